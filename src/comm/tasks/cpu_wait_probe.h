// TVqCpuWaitProbe: whether threads that have been busy for a while wait for a CPU. The link
// poller adds a thread to a set whose threads all stay in stints, which helps while a stint
// blocks (a handler waiting on a call) or while other CPUs are free; when the stints are
// runnable but wait on the kernel's run queue, the CPUs are short, and another thread only
// waits too (under saturation a gateway grew to about one thread a phone that way).
//
// Reads the kernel's own figures per thread (/proc/self/task/<tid>/stat for the state and
// schedstat for the time spent runnable but not running), compared with the previous look at
// the same thread: a thread first seen, or seen last longer ago than a short window, counts as
// not waiting, so a set stuck after a quiet while gets its thread as before.
// Threading: one caller at a time (the poller's watch thread); it keeps the last figures.
// Failures: none raised; a thread whose files cannot be read (it ended) counts as not waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vq {

class TVqCpuWaitProbe {
 public:
  // Looks further back than this are stale: they average a quiet while in.
  static constexpr int64_t kWindowUs = 50000;
  // The share of the threads' time since the last look spent waiting for a CPU above which the
  // CPUs are short.
  static constexpr double kShortShare = 0.25;

  // True when every thread is runnable and together they waited for a CPU for at least
  // kShortShare of the time since their last look (now_us: a monotonic microsecond count).
  bool WaitForCpu(const std::vector<pid_t>& tids, int64_t now_us);

 private:
  struct Look {
    uint64_t waited_ns = 0;
    int64_t at_us = 0;
  };
  std::unordered_map<pid_t, Look> last_;
};

}  // namespace vq
