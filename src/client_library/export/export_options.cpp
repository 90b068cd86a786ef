/*
 * Builds the output names of an export from its options and a running counter: numbered pictures
 * in a folder, or numbered parts beside the file first chosen. GetNextFileName moves the counter
 * on, so two calls give two names.
 */
#include "client_library/export/export_options.h"

#include <string_view>

namespace vq {

namespace {

// The extension of a path's last component, with its dot; empty when it has none.
size_t ExtensionStart(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "a.b/clip" has no extension, so the part
  // suffix goes at its end.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return path.size();
  return dot;
}

}  // namespace

std::string TVqExportVideoOptions::CreateCountedFileName(int64_t counter, int32_t length) {
  std::string digits = std::to_string(counter);
  // Counter 7 with length 2 wants 3 digits and gives "007"; -7 gives "-007", the sign not counted.
  const size_t want = length >= 0 ? static_cast<size_t>(length) + 1 : 1;
  const bool negative = !digits.empty() && digits[0] == '-';
  const size_t have = digits.size() - (negative ? 1 : 0);
  if (have < want) digits.insert(negative ? 1 : 0, want - have, '0');
  return digits;
}

std::string TVqExportVideoOptions::GetFileName() const {
  if (ExportType == etFrames) return SaveTarget + "/" + CreateCountedFileName(CounterStart, 11) + ExportFormat;
  return SaveTarget;
}

std::string TVqExportVideoOptions::GetNextFileName() {
  const size_t ext = ExtensionStart(OriginalSaveTarget);
  std::string name = OriginalSaveTarget.substr(0, ext) + "_" + CreateCountedFileName(CounterStart, 2) +
                     OriginalSaveTarget.substr(ext);
  ++CounterStart;
  return name;
}

}  // namespace vq
