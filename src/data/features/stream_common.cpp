#include "data/features/stream_common.h"

#include <string>

namespace vq {

std::string GetStreamUsageTypeName(TVqStreamUsageType usage) {
  switch (usage) {
    case suMonitoring:
      return "suMonitoring";
    case suMonitoringLow:
      return "suMonitoringLow";
    case suRecording:
      return "suRecording";
  }
  return std::string();
}

void RaisePlainUnknownCommand(std::string_view command) {
  // The command is the peer's word: it goes into the text as an argument, never as a format.
  throw Exception("Unknown Command: " + std::string(command));
}

}  // namespace vq
