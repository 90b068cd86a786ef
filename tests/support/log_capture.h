// Collects the lines the debug log sends to the debugger output while a capture lives. One
// capture at a time: the sink is process-wide.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/debug_output.h"

namespace vq::testing {

class LogCapture {
 public:
  LogCapture() {
    Clear();
    platform::SetDebuggerOutputSink(&Sink);
  }
  ~LogCapture() { platform::SetDebuggerOutputSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(Lock());
    return Store();
  }
  // The lines so far, leaving the capture empty.
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(Lock());
    return std::exchange(Store(), {});
  }
  // The lines so far, one per line, for failure messages.
  static std::string Text() {
    std::string text;
    for (const std::string& line : Lines()) text += line + "\n";
    return text;
  }
  // How many lines so far contain `needle`.
  static int Count(std::string_view needle) {
    const auto lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  static void Clear() {
    std::lock_guard<std::mutex> guard(Lock());
    Store().clear();
  }

 private:
  static void Sink(std::string_view line) {
    std::lock_guard<std::mutex> guard(Lock());
    Store().emplace_back(line);
  }
  // Never destroyed: a thread of the process that outlives the test (a pool's worker naming
  // itself as it starts) may have taken the sink just before a capture ended, and write its
  // line after the program's statics are gone.
  static std::mutex& Lock() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<std::string>& Store() {
    static auto* s = new std::vector<std::string>;
    return *s;
  }
};

}  // namespace vq::testing
