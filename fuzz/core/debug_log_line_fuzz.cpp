// Peers' texts end up in log lines: whatever they hold, each call stays one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/debug_log.h"
#include "platform/debug_output.h"

namespace {
size_t g_lines = 0;
void Sink(std::string_view line) {
  ++g_lines;
  for (char c : line) {
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::platform::SetDebuggerOutputSink(&Sink);
  g_lines = 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vq::DebugPrint(text);
  vq::DebugPrintProcMsg(text);
  vq::DebugPrintFmt("%s", std::string(text).c_str());
  if (g_lines != 3) std::abort();
  return 0;
}
