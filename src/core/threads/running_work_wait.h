// TVqRunningWorkWait: marks the calling thread, while the scope lives, as waiting for work that
// another thread is doing already and ends within a few steps (a lock held for a few steps: a
// link poller set's). A watch that adds threads for work that blocks (the link poller's) leaves
// such waits out: another thread could not get past them, it would only queue there too. Under
// saturation a gateway's poller added a thread every 2 ms for readers queued on its own lock.
// Not for longer work another thread does (a camera's shared encode): under saturation that
// thread may get a sliver of a CPU for seconds, and whatever the watch holds back for it waits
// as long (docs/comm.md has the runs that showed it).
//
// Threading: the scope on the waiting thread; ThreadMark may be read by another thread while
// the marked thread lives (its storage is the thread's).
// Failures: none.
#pragma once

#include <atomic>

namespace vq {

class TVqRunningWorkWait {
 public:
  TVqRunningWorkWait() noexcept { ThreadMark().fetch_add(1, std::memory_order_relaxed); }
  ~TVqRunningWorkWait() { ThreadMark().fetch_sub(1, std::memory_order_relaxed); }
  TVqRunningWorkWait(const TVqRunningWorkWait&) = delete;
  TVqRunningWorkWait& operator=(const TVqRunningWorkWait&) = delete;

  // The calling thread's count of such waits under way: above 0 while it waits so.
  static std::atomic<int>& ThreadMark() noexcept;
};

}  // namespace vq
