/*
 * Prints operator lines whole under one process-wide lock, and offers an escape that callers apply
 * to a peer's text beforehand, since Report prints its line as given.
 */
#include "sitesim/activity_log.h"

#include <cstdio>
#include <mutex>

#include "core/debug_log.h"

namespace vq::tools {

void Report(std::string_view line) {
  static std::mutex lock;
  {
    std::lock_guard<std::mutex> g(lock);
    std::fprintf(stdout, "sitesim: %.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  }
  DebugPrint(line);
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      // A line feed becomes \x0A, while bytes from 0x80 up pass through unchanged.
      std::snprintf(buf, sizeof(buf), "\\x%02X", c);
      out += buf;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vq::tools
