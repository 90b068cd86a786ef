// TVqPoolCpuLook: whether the pool's busy workers already keep the CPUs full, so that one more
// worker would only wait for a CPU too. A pool that starts a worker whenever none is idle
// helps while its workers block (a task waiting on a call or on another task) or while a CPU
// is free; when they are runnable and wait on the kernel's run queue, the CPUs are short, and
// under saturation a gateway grew to ten or more threads a phone that way.
//
// Reads the kernel's own figures per thread (/proc/self/task/<tid>/stat for the state and
// schedstat for the time spent runnable but not running), compared with the previous look at
// the same thread: a thread first seen, or seen last longer ago than a short window, counts as
// not waiting, so a pool that was quiet a while grows at once as before.
// Threading: one caller at a time (the pool's watch); it keeps the last figures.
// Failures: none raised; a thread whose files cannot be read (it ended) counts as not waiting.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vq {

class TVqPoolCpuLook {
 public:
  // Looks further back than this are stale: they average a quiet while in.
  static constexpr int64_t kWindowUs = 50000;
  // The share of the runnable threads' time since the last look spent waiting for a CPU above
  // which the CPUs are short.
  static constexpr double kShortShare = 0.25;

  // True when at least `enough` of the threads are runnable and those together waited for a
  // CPU for at least kShortShare of the time since their last look (now_us: a monotonic
  // microsecond count). Stops reading once that holds, so a look costs a few reads while the
  // CPUs are short. `enough` 0 is never short.
  bool CpusShort(const std::vector<pid_t>& tids, size_t enough, int64_t now_us);

 private:
  struct Look {
    uint64_t waited_ns = 0;
    int64_t at_us = 0;
  };
  std::unordered_map<pid_t, Look> last_;
};

}  // namespace vq
