// The options of an export as the export tests give them: one file of the given type over
// [start, end], counting parts from 1. Callers change what their case needs (size limit...).
#pragma once

#include <cstdint>
#include <string>

#include "core/utc_time.h"
#include "client_library/export/export_options.h"

namespace vq::testing {

inline TVqExportVideoOptions ExportOptions(TVqExportType type, const std::string& file, TUTCTime start, TUTCTime end,
                                           int32_t fps) {
  TVqExportVideoOptions o;
  o.ExportType = type;
  o.Fps = fps;
  o.SetSaveTarget(file);
  o.SetOriginalSaveTarget(file);
  o.CounterStart = 1;
  o.ExportStart = start;
  o.ExportEnd = end;
  return o;
}

}  // namespace vq::testing
