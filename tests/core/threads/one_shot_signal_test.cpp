// The one-shot signal: a set signal is seen at once on either clock; a sleeping waiter is woken
// by the set (on the futex under the real clock, through the clock under a manual one); a
// time-out follows the process clock. With a spin gate a set during the spin finds no sleeper,
// a wait beyond the spin still sleeps, and the gate learns each wait's length.
#include "core/threads/one_shot_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "core/clock.h"
#include "support/eventually.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::ReadyWithTheClockStill;
using testing::WaitForSleepers;

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

enum class ClockKind { kReal, kManual };

class OneShotSignalTest : public ::testing::TestWithParam<ClockKind> {
 protected:
  void SetUp() override {
    if (GetParam() == ClockKind::kManual) clock_ = std::make_unique<ScopedManualClock>();
  }
  // Waits until the waiter sleeps where the clock in use puts it.
  bool WaiterAsleep(const TVqOneShotSignal& signal) {
    if (clock_) return WaitForSleepers(clock_->clock(), 1);
    return Eventually([&] { return signal.SleeperForTesting(); });
  }
  std::unique_ptr<ScopedManualClock> clock_;
};

TEST_P(OneShotSignalTest, ASetSignalIsSeenAtOnceAndStaysSet) {
  TVqOneShotSignal signal;
  EXPECT_FALSE(signal.IsSet());
  EXPECT_FALSE(signal.Wait(0));
  signal.Set();
  signal.Set();  // a second set changes nothing
  EXPECT_TRUE(signal.IsSet());
  EXPECT_TRUE(signal.Wait(0));
  EXPECT_TRUE(signal.Wait(kNoLimit));
  EXPECT_TRUE(signal.Wait(5000));
}

// Waits with and without a limit, each asleep before the set: the set alone ends them (under a
// manual clock, with the clock standing still).
TEST_P(OneShotSignalTest, SetWakesASleepingWaiter) {
  for (uint32_t timeout : {kNoLimit, 60000u}) {
    SCOPED_TRACE(timeout);
    auto signal = std::make_shared<TVqOneShotSignal>();
    std::future<bool> waited = std::async(std::launch::async, [signal, timeout] { return signal->Wait(timeout); });
    ASSERT_TRUE(WaiterAsleep(*signal));
    signal->Set();
    if (clock_) {
      EXPECT_TRUE(ReadyWithTheClockStill(clock_->clock(), waited));
    } else {
      ASSERT_TRUE(Eventually([&] { return waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    }
    EXPECT_TRUE(waited.get());
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, OneShotSignalTest, ::testing::Values(ClockKind::kReal, ClockKind::kManual),
                         [](const auto& info) { return info.param == ClockKind::kReal ? "RealClock" : "ManualClock"; });

TEST(OneShotSignalTimeTest, ATimeOutFollowsTheManualClock) {
  ScopedManualClock clock;
  auto signal = std::make_shared<TVqOneShotSignal>();
  std::future<bool> waited = std::async(std::launch::async, [signal] { return signal->Wait(5000); });
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  clock->Advance(4999);
  // Still asleep on the clock after the advance woke it: the deadline has not come.
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  EXPECT_NE(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  clock->Advance(1);
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(signal->IsSet());
}

TEST(OneShotSignalTimeTest, ATimeOutOnTheRealClockEndsTheFutexWait) {
  TVqOneShotSignal signal;
  EXPECT_FALSE(signal.Wait(1));
  EXPECT_FALSE(signal.IsSet());
}

// A spin no test can outlast: a waiter admitted to it spins until the set.
constexpr std::chrono::hours kEndlessSpin{1};

bool Ready(const std::future<bool>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// A set that comes while the waiter spins ends the wait with no sleeper to wake; the gate learns
// how long that wait lasted.
TEST(OneShotSignalSpinTest, ASetDuringTheSpinFindsNoSleeper) {
  for (uint32_t timeout : {kNoLimit, 60000u}) {
    SCOPED_TRACE(timeout);
    TVqSpinGate gate(kEndlessSpin, 1);
    const auto budget_before = gate.Budget();
    auto signal = std::make_shared<TVqOneShotSignal>();
    std::future<bool> waited =
        std::async(std::launch::async, [signal, timeout, &gate] { return signal->Wait(timeout, &gate); });
    ASSERT_TRUE(Eventually([&] { return gate.Spinners() == 1; }));
    signal->Set();
    EXPECT_TRUE(waited.get());
    EXPECT_FALSE(signal->SleeperForTesting());
    EXPECT_EQ(gate.Spinners(), 0);
    EXPECT_LT(gate.Budget(), budget_before);  // the quick wait pulled the learned length down
  }
}

// The waits that must still sleep and be woken: the budget spent before the set, no budget after
// slow waits, the spinner's place taken by another waiter.
TEST(OneShotSignalSpinTest, AWaitBeyondTheSpinSleepsAndIsWoken) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds ceiling;
    bool slow_before;
    bool place_taken;
  };
  const std::vector<Case> cases = {
      {"spin spent", std::chrono::microseconds(1), false, false},
      {"slow waits lately", std::chrono::microseconds(50), true, false},
      {"place taken", kEndlessSpin, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TVqSpinGate gate(c.ceiling, 1);
    if (c.slow_before) {
      for (int i = 0; i < 10; ++i) gate.Record(std::chrono::seconds(1));
    }
    std::atomic<bool> release{false};
    std::future<bool> other;
    if (c.place_taken) {
      other = std::async(std::launch::async, [&] { return gate.Spin([&] { return release.load(); }); });
      ASSERT_TRUE(Eventually([&] { return gate.Spinners() == 1; }));
    }
    auto signal = std::make_shared<TVqOneShotSignal>();
    std::future<bool> waited =
        std::async(std::launch::async, [signal, &gate] { return signal->Wait(kNoLimit, &gate); });
    ASSERT_TRUE(Eventually([&] { return signal->SleeperForTesting(); }));
    signal->Set();
    ASSERT_TRUE(Eventually([&] { return Ready(waited); }));
    EXPECT_TRUE(waited.get());
    if (c.place_taken) {
      release = true;
      EXPECT_TRUE(other.get());
    }
  }
}

// Waits that run into their time-out are long ones: after a few the waiters stop spinning. A
// wait that finds the signal already set learns nothing.
TEST(OneShotSignalSpinTest, LongWaitsEndTheSpinning) {
  TVqSpinGate gate(std::chrono::microseconds(100), 1);
  ASSERT_GT(gate.Budget().count(), 0);
  for (int i = 0; i < 8; ++i) {
    TVqOneShotSignal signal;
    EXPECT_FALSE(signal.Wait(2, &gate));
  }
  EXPECT_EQ(gate.Budget().count(), 0);

  TVqSpinGate fresh(std::chrono::microseconds(100), 1);
  const auto budget = fresh.Budget();
  TVqOneShotSignal set;
  set.Set();
  EXPECT_TRUE(set.Wait(kNoLimit, &fresh));
  EXPECT_EQ(fresh.Budget(), budget);
}

// Under a test's clock the wait goes through the clock as before: no spin, nothing learned.
TEST(OneShotSignalSpinTest, AManualClockWaitDoesNotSpin) {
  ScopedManualClock clock;
  TVqSpinGate gate(kEndlessSpin, 1);
  const auto budget = gate.Budget();
  auto signal = std::make_shared<TVqOneShotSignal>();
  std::future<bool> waited = std::async(std::launch::async, [signal, &gate] { return signal->Wait(kNoLimit, &gate); });
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  EXPECT_EQ(gate.Spinners(), 0);
  signal->Set();
  EXPECT_TRUE(ReadyWithTheClockStill(clock.clock(), waited));
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(gate.Budget(), budget);
}

}  // namespace
}  // namespace vq
