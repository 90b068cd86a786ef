// The process-wide clock: wall time as TUTCTime and a monotonic millisecond tick. Every time
// rule of the system (time-outs, delays, warning intervals, "now" stamps) reads it, so a test
// can install a TManualClock and run a five-minute time-out in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vq {

// Milliseconds since 1601-01-01 00:00:00.000 UTC (the epoch of file times). INT64_MIN and
// INT64_MAX are the minimum and maximum markers; 0 means "no time".
using TUTCTime = int64_t;

class IClock {
 public:
  virtual ~IClock() = default;

  // Wall time, the system clock rounded to the nearest millisecond. Any thread; cheap.
  virtual TUTCTime UTCNow() const noexcept = 0;
  // Monotonic milliseconds: never goes back, never wraps (CLOCK_MONOTONIC on the real
  // clock). Any thread; cheap.
  virtual uint64_t TickMs() const noexcept = 0;

  // One wait on cv, entered with `lock` held exactly as cv.wait(lock): returns when notified,
  // on a spurious wake-up, or once TickMs() has reached deadline_ms. Callers loop; use
  // WaitUntil / WaitFor below. A manual clock also wakes the waiter when it is advanced.
  virtual void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        uint64_t deadline_ms) = 0;

  // Calls `hook` (on the advancing thread, no clock lock held) every time a manual clock
  // moves, so code that waits by other means (timers of an event loop) can re-check its
  // deadlines. The real clock never calls hooks. Returns an id for RemoveTimeHook.
  virtual uint64_t AddTimeHook(std::function<void()> hook) = 0;
  virtual void RemoveTimeHook(uint64_t id) = 0;
  // False when the clock never calls hooks (the real clock), so code on a hot path can skip
  // building one. Any clock that might move by hand says true.
  virtual bool CallsTimeHooks() const noexcept { return true; }

  // The 32-bit view of the tick that time-outs take differences of, modulo 2^32.
  uint32_t Tick32() const noexcept { return static_cast<uint32_t>(TickMs()); }

  // Waits until pred() holds or the tick reaches deadline_ms; returns pred(). `lock` held.
  template <class Pred>
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ms,
                 Pred pred) {
    while (!pred()) {
      if (TickMs() >= deadline_ms) return pred();
      WaitOnce(cv, lock, deadline_ms);
    }
    return true;
  }
  // As WaitUntil with a deadline timeout_ms from now (saturating).
  template <class Pred>
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t timeout_ms,
               Pred pred) {
    const uint64_t now = TickMs();
    const uint64_t deadline = timeout_ms > UINT64_MAX - now ? UINT64_MAX : now + timeout_ms;
    return WaitUntil(cv, lock, deadline, std::move(pred));
  }
};
using IClockPtr = std::shared_ptr<IClock>;

// The clock in use. Reading it is one atomic load; the object stays valid for the whole run
// (replaced clocks are kept alive until exit, so a reader on another thread never sees one
// freed).
IClock& Clock() noexcept;
// Installs `clock` as the process-wide clock (tests) and returns the one it replaces;
// nullptr restores the real clock.
IClockPtr SetClock(IClockPtr clock);
// The real system clock.
IClockPtr RealClock();

// The 32-bit millisecond tick of the process clock; differences of two readings are taken
// modulo 2^32 and read as signed (TickDiff).
inline uint32_t GetTickCount() noexcept { return Clock().Tick32(); }
// The machine's monotonic clock in microseconds, never the installed one: for measures of the
// process's own CPU use and its threads' waits against real time, which a test clock would void.
inline int64_t SteadyNowUs() noexcept {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// later - earlier of two 32-bit ticks, read as signed: correct across the 2^32 wrap.
inline int32_t TickDiff(uint32_t later, uint32_t earlier) noexcept {
  return static_cast<int32_t>(later - earlier);
}

// A clock that moves only when told. Advance moves wall time and tick together and wakes every
// thread waiting through WaitOnce; SetUTCTime steps the wall clock alone (as when the
// system clock is set). Thread-safe.
class TManualClock final : public IClock {
 public:
  // 2024-01-01 00:00:00 UTC; the tick starts well above 0 so "tick - delay" stays positive.
  static constexpr TUTCTime kDefaultStart = 13348540800000;
  explicit TManualClock(TUTCTime start_utc = kDefaultStart, uint64_t start_tick = 1000000);

  TUTCTime UTCNow() const noexcept override;
  uint64_t TickMs() const noexcept override;
  void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                uint64_t deadline_ms) override;
  uint64_t AddTimeHook(std::function<void()> hook) override;
  void RemoveTimeHook(uint64_t id) override;

  // Moves wall time and tick forward by ms, then wakes waiters and runs the hooks.
  void Advance(uint64_t ms);
  // Sets the wall clock (forwards or backwards); the tick stays. Wakes waiters, runs hooks.
  void SetUTCTime(TUTCTime utc);
  // Number of threads inside WaitOnce right now, so a test can wait until a worker sleeps.
  size_t WaiterCount() const;

  // A thread inside WaitOnce: which, until what tick, and the tick it saw when it went to
  // sleep. Lets a test tell one wait from the other sleepers of the process.
  struct Sleeper {
    std::thread::id thread;
    uint64_t deadline_ms;
    uint64_t since_ms;
  };
  std::vector<Sleeper> Sleepers() const;

 private:
  void WakeAll(std::unique_lock<std::mutex>& guard);

  mutable std::mutex mutex_;
  TUTCTime utc_;
  uint64_t tick_;
  struct Waiter {
    std::condition_variable* cv;
    Sleeper sleeper;
  };
  std::list<Waiter> waiters_;
  std::map<uint64_t, std::function<void()>> hooks_;
  uint64_t next_hook_id_ = 1;
};

// Installs a fresh TManualClock for the life of the scope (tests), then restores the
// previous clock.
class ScopedManualClock {
 public:
  explicit ScopedManualClock(TUTCTime start_utc = TManualClock::kDefaultStart, uint64_t start_tick = 1000000);
  ~ScopedManualClock();
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  TManualClock& clock() const { return *clock_; }
  TManualClock* operator->() const { return clock_.get(); }

 private:
  std::shared_ptr<TManualClock> clock_;
  IClockPtr previous_;
};

}  // namespace vq
