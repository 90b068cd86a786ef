// TVqCpuWaitProbe: whether threads that have been busy for a while wait for a CPU. The link
// poller adds a thread to a set whose threads all stay in stints, which helps while a stint
// blocks (a handler waiting on a call) or while other CPUs are free; when the stints are
// runnable but wait on the kernel's run queue, the CPUs are short, and another thread only
// waits too (under saturation a gateway grew to about one thread a phone that way).
//
// The kernel's figures are read by the runtime pool's own look (thread_pool_cpu_look.h), asked
// for every thread: a thread first seen, or seen last longer ago than its window, counts as not
// waiting, so a set stuck after a quiet while gets its thread as before.
// Threading: one caller at a time (the poller's watch thread); it keeps the last figures.
// Failures: none raised; a thread whose files cannot be read (it ended) counts as not waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "core/threads/thread_pool_cpu_look.h"

namespace vq {

class TVqCpuWaitProbe {
 public:
  // True when every thread is runnable and together they waited for a CPU for at least
  // TVqPoolCpuLook::kShortShare of the time since their last look (now_us: a monotonic
  // microsecond count).
  bool WaitForCpu(const std::vector<pid_t>& tids, int64_t now_us);

 private:
  TVqPoolCpuLook look_;
};

}  // namespace vq
