// Waits that go with the manual test clock (src/core/clock.h). ReadyWithTheClockStill proves
// that a wait ended on the event a test is about and not on a time rule: the clock stands still
// while the wait runs, so no deadline of the code under test can pass. The real-time limits
// only keep a hang from stalling the suite; they are generous enough for a loaded two-core
// machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>

#include "core/clock.h"
#include "support/eventually.h"

namespace vq::testing {

// Waits (really) until `n` threads sleep on the manual clock, so that moving it on reaches them.
// It counts every sleeper of the process, the delayed-procedure thread's next call among them:
// where one wait must have its deadline before the clock moves, use WaitForSleeper.
inline bool WaitForSleepers(TManualClock& clock, size_t n) {
  return Eventually([&] { return clock.WaiterCount() >= n; });
}

// Waits (really) until a thread that `is_it` picks sleeps on the manual clock: one wait told
// from the process's other sleepers by its thread, its deadline and the tick it last saw.
template <class Pick>
bool WaitForSleeper(TManualClock& clock, Pick is_it) {
  return Eventually([&] {
    for (const TManualClock::Sleeper& sleeper : clock.Sleepers()) {
      if (is_it(sleeper)) return true;
    }
    return false;
  });
}

// Moves the clock on in steps of 100 ms, with a short real pause for the threads each step
// wakes, until `done()` holds; false when `max_ms` of it have passed first. For deadlines that
// a thread takes when it gets there, which a loaded machine may delay past a single advance.
template <class Done>
bool AdvanceUntil(TManualClock& clock, uint64_t max_ms, Done done) {
  for (uint64_t moved = 0; !done(); moved += 100) {
    if (moved > max_ms) return false;
    clock.Advance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether `f` became ready within `limit` while `clock` stood still. When it did not, the clock
// is moved on until it is, so that the test fails instead of hanging.
template <class T>
bool ReadyWithTheClockStill(TManualClock& clock, std::future<T>& f,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (f.wait_for(limit) == std::future_status::ready) return true;
  while (f.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.Advance(100);
  return false;
}

// The same for a call run on a thread of its own.
inline bool ReturnsWithTheClockStill(TManualClock& clock, const std::function<void()>& call,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::future<void> done = std::async(std::launch::async, call);
  const bool still = ReadyWithTheClockStill(clock, done, limit);
  done.get();
  return still;
}

}  // namespace vq::testing
