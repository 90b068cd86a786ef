// Shared names of the "Stream" session protocol: the usage of a camera stream and the error
// of a packet reader or writer that meets a command it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/exception.h"

namespace vq {

enum TVqStreamUsageType : uint8_t { suMonitoring = 0, suMonitoringLow = 1, suRecording = 2 };

// The value's own name ("suMonitoring", "suMonitoringLow", "suRecording") for log lines;
// empty for a value outside the enumeration.
std::string GetStreamUsageTypeName(TVqStreamUsageType usage);

// Raises a plain Exception (not a coded one) "Unknown Command: <command>".
[[noreturn]] void RaisePlainUnknownCommand(std::string_view command);

}  // namespace vq
