// Waiting on condition variables by the injectable clock (core/clock.h), so time-outs, delays
// and warning intervals follow a test's manual clock instead of the wall. Waits without a
// deadline do not involve the clock at all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vq::threads {

// The platform's "wait without limit" time-out.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The injectable clock's 32-bit millisecond tick (wraps every ~49.7 days).
uint32_t NowTick32();
// The injectable clock's monotonic millisecond tick (never wraps).
int64_t NowTickMs();

// A point on the injectable clock's monotonic tick, or none (wait without limit).
class Deadline {
 public:
  // kInfinite gives no deadline.
  static Deadline After(uint32_t timeout_ms);
  // At the tick `tick_ms` of the injectable clock's monotonic tick (passed already when behind).
  static Deadline AtTick(int64_t tick_ms);
  static Deadline Never() { return Deadline(); }
  bool Infinite() const { return infinite_; }
  bool Passed() const { return !infinite_ && NowTickMs() >= tick_; }
  // Milliseconds left (0 when passed); only meaningful when not infinite.
  int64_t RemainingMs() const;
  int64_t Tick() const { return tick_; }

 private:
  int64_t tick_ = 0;
  bool infinite_ = true;
};

// One wait step with `lock` held: sleeps until `cv` is notified (or spuriously), or until the
// deadline. Callers loop on their predicate; use WaitUntil.
void WaitStep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Deadline& deadline);

// Waits until pred() holds (true) or the deadline passes (false, pred() still false).
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const Deadline& deadline,
               Pred pred) {
  while (!pred()) {
    if (deadline.Passed()) return false;
    WaitStep(lock, cv, deadline);
  }
  return true;
}

}  // namespace vq::threads
