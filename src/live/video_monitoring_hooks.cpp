/*
 * Turns a stream usage into its log name and its place from 0 to 2; a value other than the two
 * monitoring ones counts as recording.
 */
#include "live/video_monitoring_hooks.h"

namespace vq {

const char* StreamUsageText(TVqStreamUsageType usage) {
  switch (usage) {
    case suMonitoring:
      return "suMonitoring";
    case suMonitoringLow:
      return "suMonitoringLow";
    default:
      return "suRecording";
  }
}

int StreamUsageIndex(TVqStreamUsageType usage) {
  return usage == suMonitoring ? 0 : usage == suMonitoringLow ? 1 : 2;
}

std::string StreamUsageName(TVqStreamUsageType usage) { return StreamUsageText(usage); }

}  // namespace vq
