// A signal that is set once and waited for, for handing one result to a thread that sleeps
// until it comes (a channel request's answer).
//
// On the real clock the waiter sleeps on a futex: it costs one system call to sleep and the
// setter one to wake it, and none when the setter comes first. A condition variable costs a
// third: the woken waiter takes its mutex back marked as contended, so letting it go is a
// futex call of its own. Under a test's clock the wait goes through the clock (Clock().WaitFor),
// so a manual clock sees the waiter asleep and ends the wait when moved past its deadline.
//
// A waiter whose kind of wait has lately been short (a channel's answers on a quick link) may
// spin a little before it sleeps (TVqSpinGate): an answer that comes meanwhile is taken without
// a sleep and a wake-up, and its setter finds no sleeper and makes no system call. That saves a
// context switch on both sides and the waiter's wait for a CPU once woken, which on a virtual
// machine is most of a quick round trip. Only on the real clock: under a test's clock the wait
// goes through the clock as above.
//
// Threading: Set from any thread, any number of times (the first counts); waits from any
// thread. The object must outlive the Set that wakes its waiter (hold it by shared_ptr on both
// sides).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/threads/adaptive_spin.h"

namespace vq {

class TVqOneShotSignal {
 public:
  // Sets the signal and wakes its waiters. Memory written before it is visible to a waiter
  // that sees the signal set.
  void Set() noexcept;
  bool IsSet() const noexcept { return (state_.load(std::memory_order_acquire) & kSet) != 0; }
  // Waits until set (true) or until timeout_ms of the process clock have passed (false;
  // 0xFFFFFFFF: no limit). With a spin gate the waiter may spin first as the gate allows, and
  // the gate learns how long the wait lasted (on the real clock only).
  bool Wait(uint32_t timeout_ms, TVqSpinGate* spin = nullptr);

  // A waiter sleeps on the futex (tests: the real clock's counterpart of a manual clock's
  // WaiterCount).
  bool SleeperForTesting() const { return (state_.load() & kSleeping) != 0; }

 private:
  static constexpr uint32_t kSet = 1;
  static constexpr uint32_t kSleeping = 2;      // a waiter sleeps on the futex
  static constexpr uint32_t kClockWaiter = 4;   // a waiter sleeps on cv_ (a test's clock)

  bool WaitOnFutex(uint32_t timeout_ms, TVqSpinGate* spin);
  bool WaitOnClock(uint32_t timeout_ms);

  std::atomic<uint32_t> state_{0};
  std::mutex mutex_;  // cv_'s, under a test's clock only
  std::condition_variable cv_;
};

}  // namespace vq
