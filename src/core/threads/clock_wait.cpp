#include "core/threads/clock_wait.h"

#include <algorithm>

#include "core/clock.h"

namespace vq::threads {

uint32_t NowTick32() { return Clock().Tick32(); }

int64_t NowTickMs() { return static_cast<int64_t>(Clock().TickMs()); }

Deadline Deadline::After(uint32_t timeout_ms) {
  Deadline d;
  if (timeout_ms == kInfinite) return d;
  d.infinite_ = false;
  // A zero wait is a look, passed on any clock: a test that puts in its own clock between the
  // making of the deadline and its check (a worker's poll on a thread the test does not wait
  // for) would otherwise have the poll wait for the new clock to reach the old one's tick.
  d.tick_ = timeout_ms == 0 ? 0 : NowTickMs() + timeout_ms;
  return d;
}

Deadline Deadline::AtTick(int64_t tick_ms) {
  Deadline d;
  d.infinite_ = false;
  d.tick_ = tick_ms;
  return d;
}

int64_t Deadline::RemainingMs() const { return std::max<int64_t>(0, tick_ - NowTickMs()); }

void WaitStep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Deadline& deadline) {
  if (deadline.Infinite()) {
    cv.wait(lock);
    return;
  }
  Clock().WaitOnce(cv, lock, static_cast<uint64_t>(deadline.Tick()));
}

}  // namespace vq::threads
