// The one-shot signal: a set signal is seen at once on either clock; a sleeping waiter is woken
// by the set (on the futex under the real clock, through the clock under a manual one); a
// time-out follows the process clock.
#include "core/threads/one_shot_signal.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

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

}  // namespace
}  // namespace vq
