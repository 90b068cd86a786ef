// What the simulator tells its operator: one line per event on stdout (flushed, so a test or
// a pipe sees it at once) and the same line in the debug log. Names and commands that came
// from a peer are shown with control characters escaped, so a peer cannot forge lines.
#pragma once

#include <string>
#include <string_view>

namespace vq::tools {

// Writes "sitesim: <line>". Thread-safe.
void Report(std::string_view line);
// The text with bytes below 0x20, 0x7F and '\\' written as \xNN / \\.
std::string Printable(std::string_view text);

}  // namespace vq::tools
