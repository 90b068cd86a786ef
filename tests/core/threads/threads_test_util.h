// Helpers of the threading tests: a capture of log lines and a bounded real-time wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/debug_output.h"

namespace vq::test {

// Collects every line the debug log sends to the debugger output while it lives.
class LogCapture {
 public:
  LogCapture() {
    Clear();
    platform::SetDebuggerOutputSink(&Sink);
  }
  ~LogCapture() { platform::SetDebuggerOutputSink(nullptr); }

  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(Lock());
    return Store();
  }
  static int Count(std::string_view needle) {
    auto lines = Lines();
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
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Store() {
    static std::vector<std::string> s;
    return s;
  }
};

// Polls pred until it holds or a generous real-time limit passes (for real thread hand-offs,
// never for time rules, which run on the manual clock).
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vq::test
