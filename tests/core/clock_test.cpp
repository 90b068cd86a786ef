/*
 * Exercises the process-wide clock, both the real one and a manual one that moves only when told
 * to. ScopedManualClock installs a manual clock for its scope, and Clock(), GetTickCount() and
 * WaitFor then follow it, so a five-minute time-out needs no real waiting. Tests with a waiting
 * thread keep one order: start the waiter, wait until it is registered as a sleeper, then move the
 * clock or notify. The futures are still timed in real time, so their 30-second limits only bound
 * how long a failure takes to show.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/test_clock.h"

namespace vq {
namespace {

using testing::WaitForSleepers;

TEST(ClockTest, RealClockIsCloseToTheSystemAndMonotonic) {
  IClock& clock = Clock();
  const auto sys_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The added constant moves milliseconds since the Unix epoch onto the epoch that UTCNow counts
  // from. The two clocks are read one after the other, hence the two-second tolerance.
  EXPECT_NEAR(static_cast<double>(clock.UTCNow()), static_cast<double>(sys_ms + 11644473600000), 2000.0);
  uint64_t previous = clock.TickMs();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t t = clock.TickMs();
    // Equal ticks are fine, since many reads fall within one millisecond.
    ASSERT_GE(t, previous);
    previous = t;
  }
  EXPECT_EQ(clock.Tick32(), static_cast<uint32_t>(clock.TickMs()) & 0xFFFFFFFFu) ;
}

TEST(ClockTest, RealClockWaitTimesOut) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  const uint64_t start = Clock().TickMs();
  // The condition never holds, so only the deadline can end the wait, and the result is the
  // condition's last value.
  EXPECT_FALSE(Clock().WaitFor(cv, lock, 20, [] { return false; }));
  EXPECT_GE(Clock().TickMs(), start + 20);
}

TEST(ClockTest, ManualClockReplacesAndRestoresTheProcessClock) {
  IClock* real = &Clock();
  {
    ScopedManualClock clock(5000, 100);
    EXPECT_EQ(Clock().UTCNow(), 5000);
    EXPECT_EQ(Clock().TickMs(), 100u);
    // Advance moves both times together: 5000 becomes 5250 and tick 100 becomes 350.
    clock->Advance(250);
    EXPECT_EQ(Clock().UTCNow(), 5250);
    EXPECT_EQ(GetTickCount(), 350u);
    clock->SetUTCTime(1000);  // the wall clock steps back, the tick does not
    EXPECT_EQ(Clock().UTCNow(), 1000);
    EXPECT_EQ(Clock().TickMs(), 350u);
  }
  EXPECT_EQ(&Clock(), real);
}

TEST(ClockTest, TickDifferencesSurviveTheWrap) {
  ScopedManualClock clock(TManualClock::kDefaultStart, 0xFFFFFFF0ull);
  const uint32_t before = GetTickCount();
  // The tick goes from FFFFFFF0 to 100000010 hex, whose low 32 bits are 10. Unsigned subtraction
  // still gives 20 hex, which TickDiff returns as a signed number, so the reverse order gives -20.
  clock->Advance(0x20);
  const uint32_t after = GetTickCount();
  EXPECT_LT(after, before);  // the 32-bit view wrapped
  EXPECT_EQ(TickDiff(after, before), 0x20);
  EXPECT_EQ(TickDiff(before, after), -0x20);
}

TEST(ClockTest, AFiveMinuteTimeOutRunsWhenTheClockIsAdvanced) {
  ScopedManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(m);
    return Clock().WaitFor(cv, lock, 5 * 60 * 1000, [] { return false; });
  });
  // The deadline is counted from the tick at which the wait begins. Advancing before the waiter
  // sleeps would push its deadline back, and the five minutes moved below would not reach it.
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  clock->Advance(4 * 60 * 1000);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->Advance(60 * 1000);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST(ClockTest, NotifiedWaiterSeesItsConditionBeforeTheDeadline) {
  ScopedManualClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  auto waiter = std::async(std::launch::async, [&] {
    std::unique_lock<std::mutex> lock(m);
    return Clock().WaitFor(cv, lock, 60000, [&] { return ready; });
  });
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  {
    // Changing the flag under the mutex keeps the waiter from missing the notification between
    // testing its condition and going to sleep.
    std::lock_guard<std::mutex> guard(m);
    ready = true;
  }
  cv.notify_all();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// A test picks one wait among the process's sleepers by its thread and deadline, and sees it
// go back to sleep after a move that does not reach the deadline.
TEST(ClockTest, ManualClockNamesItsSleepersWithTheirDeadlines) {
  ScopedManualClock clock;
  const uint64_t start = clock->TickMs();
  std::mutex m;
  std::condition_variable cv;
  std::promise<std::thread::id> id;
  auto waiter = std::async(std::launch::async, [&] {
    id.set_value(std::this_thread::get_id());
    std::unique_lock<std::mutex> lock(m);
    return Clock().WaitFor(cv, lock, 1000, [] { return false; });
  });
  const std::thread::id thread = id.get_future().get();
  // The since_ms test tells a new sleep from the one before the move. After Advance(999) the same
  // thread must be asleep again since start + 999, with its deadline still at start + 1000.
  auto sleeping_since = [&](uint64_t seen) {
    return [&, seen](const TManualClock::Sleeper& s) {
      return s.thread == thread && s.deadline_ms == start + 1000 && s.since_ms >= seen;
    };
  };
  ASSERT_TRUE(testing::WaitForSleeper(clock.clock(), sleeping_since(start)));
  clock->Advance(999);
  ASSERT_TRUE(testing::WaitForSleeper(clock.clock(), sleeping_since(start + 999)));
  EXPECT_NE(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  clock->Advance(1);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  // A finished wait must also leave the list of sleepers.
  for (const TManualClock::Sleeper& s : clock->Sleepers()) EXPECT_NE(s.thread, thread);
}

TEST(ClockTest, TimeHooksRunOnEveryMove) {
  ScopedManualClock clock;
  int calls = 0;
  const uint64_t id = clock->AddTimeHook([&] { ++calls; });
  clock->Advance(1);
  // Setting the wall clock counts as a move too, although the tick stands still, which makes two
  // calls.
  clock->SetUTCTime(0);
  EXPECT_EQ(calls, 2);
  clock->RemoveTimeHook(id);
  clock->Advance(1);
  EXPECT_EQ(calls, 2);
}

// Socket waits skip building a hook when the clock says it never calls one: only the real
// clock may say so, and a clock of anyone else's making (which may forward its hooks to a
// manual clock) must not.
TEST(ClockTest, OnlyTheRealClockSaysItCallsNoHooks) {
  // CallsTimeHooks is left out on purpose here, so the test sees the answer that IClock gives by
  // default.
  class ForwardingClock final : public IClock {
   public:
    TUTCTime UTCNow() const noexcept override { return inner_.UTCNow(); }
    uint64_t TickMs() const noexcept override { return inner_.TickMs(); }
    void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ms) override {
      inner_.WaitOnce(cv, lock, deadline_ms);
    }
    uint64_t AddTimeHook(std::function<void()> hook) override { return inner_.AddTimeHook(std::move(hook)); }
    void RemoveTimeHook(uint64_t id) override { inner_.RemoveTimeHook(id); }

   private:
    TManualClock inner_;
  };
  EXPECT_FALSE(RealClock()->CallsTimeHooks());
  EXPECT_FALSE(Clock().CallsTimeHooks());
  ForwardingClock forwarding;
  EXPECT_TRUE(forwarding.CallsTimeHooks());
  ScopedManualClock manual;
  EXPECT_TRUE(manual->CallsTimeHooks());
  EXPECT_TRUE(Clock().CallsTimeHooks());
}

}  // namespace
}  // namespace vq
