#include "core/threads/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/exception.h"
#include "core/threads/clock_wait.h"
#include "core/threads/tick_count.h"
#include "support/eventually.h"

namespace vq {
namespace {

using testing::Eventually;

TEST(EventTest, ManualAndAutomaticReset) {
  auto manual = std::make_shared<TVqInterfacedEvent>(TVqInterfacedEvent::TVqResetMode::rmManualReset, false);
  auto automatic = std::make_shared<TVqInterfacedEvent>(TVqInterfacedEvent::TVqResetMode::rmAutomaticReset, false);
  EXPECT_EQ(manual->WaitFor(0), TWaitResult::wrTimeout);
  manual->SetEvent();
  automatic->SetEvent();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(manual->WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(automatic->WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(automatic->WaitFor(0), TWaitResult::wrTimeout);
  manual->ResetEvent();
  EXPECT_EQ(manual->WaitFor(0), TWaitResult::wrTimeout);
}

TEST(EventTest, TimeoutsRunOnTheClock) {
  ScopedManualClock clock;
  auto e = CreateEvent(false, false);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = static_cast<int>(e->WaitFor(5000)); });
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));
  clock->Advance(4999);
  EXPECT_EQ(result.load(), -1);
  clock->Advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<int>(TWaitResult::wrTimeout));
}

TEST(EventTest, WaitForMultipleEventsAnyAndAll) {
  ScopedManualClock clock;
  auto a = CreateEvent(false, false);
  auto b = CreateEvent(true, false);
  // Neither set: nil after the time-out.
  std::thread t([&] { EXPECT_EQ(WaitForMultipleEvents({a, b}, 10, false), nullptr); });
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() == 1; }));
  clock->Advance(10);
  t.join();
  // Both set: the first one; an automatic event is taken, a manual one stays set.
  a->SetEvent();
  b->SetEvent();
  EXPECT_EQ(WaitForMultipleEvents({a, b}, 0, false), a);
  EXPECT_EQ(WaitForMultipleEvents({a, b}, 0, false), b);
  EXPECT_EQ(WaitForMultipleEvents({a, b}, 0, false), b);
  // All: only when both are set at once; the result is the first event.
  EXPECT_EQ(WaitForMultipleEvents({a, b}, 0, true), nullptr);
  a->SetEvent();
  EXPECT_EQ(WaitForMultipleEvents({a, b}, 0, true), a);
  EXPECT_EQ(a->WaitFor(0), TWaitResult::wrTimeout);   // taken by the wait for all
  EXPECT_EQ(b->WaitFor(0), TWaitResult::wrSignaled);  // manual: still set
  EXPECT_THROW(WaitForMultipleEvents({}, 0, false), EArgumentException);
  EXPECT_THROW(WaitForMultipleEvents({a, nullptr}, 0, false), EArgumentException);
}

// Producers set automatic events while consumers wait on several of them (any or all): every
// set of an automatic event is taken exactly once or stays pending; no wake-up is lost.
TEST(EventTest, MultiWaitsLoseNoWakeUps) {
  constexpr int kRounds = 3000;
  for (bool wait_all : {false, true}) {
    SCOPED_TRACE(wait_all ? "all" : "any");
    auto a = CreateEvent(false, false);
    auto b = CreateEvent(false, false);
    auto ack = CreateEvent(false, false);
    std::atomic<int> taken{0};
    std::thread consumer([&] {
      for (int i = 0; i < kRounds; ++i) {
        IEventPtr got = WaitForMultipleEvents({a, b}, 0xFFFFFFFFu, wait_all);
        ASSERT_NE(got, nullptr);
        taken.fetch_add(1);
        ack->SetEvent();
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      if (wait_all || i % 2 == 0) a->SetEvent();
      if (wait_all || i % 2 == 1) b->SetEvent();
      ASSERT_EQ(ack->WaitFor(0xFFFFFFFFu), TWaitResult::wrSignaled);
    }
    consumer.join();
    EXPECT_EQ(taken.load(), kRounds);
    EXPECT_EQ(a->WaitFor(0), TWaitResult::wrTimeout);
    EXPECT_EQ(b->WaitFor(0), TWaitResult::wrTimeout);
  }
}

// A poll (a zero time-out) must not wait even when the clock changes under it: a pool worker's
// look at its task's start event, made on the real clock just as a test put in a manual clock
// far behind it, waited for the manual clock to reach the real one's tick.
TEST(EventTest, AZeroWaitIsALookOnAnyClock) {
  threads::Deadline zero;
  {
    ScopedManualClock ahead(TManualClock::kDefaultStart, 50'000'000);
    zero = threads::Deadline::After(0);
  }
  ScopedManualClock behind(TManualClock::kDefaultStart, 1'000'000);
  EXPECT_TRUE(zero.Passed());
  EXPECT_EQ(zero.RemainingMs(), 0);
  auto event = std::make_shared<TVqInterfacedEvent>(TVqInterfacedEvent::TVqResetMode::rmManualReset, false);
  EXPECT_EQ(event->WaitFor(0), TWaitResult::wrTimeout);
  EXPECT_EQ(WaitForMultipleEvents({event}, 0, false), nullptr);
}

TEST(TickCountTest, SixtyFourBitsAcrossTheWrap) {
  ScopedManualClock clock(TManualClock::kDefaultStart, 0xFFFFFFFFull - 10);
  TVqTickCount64::InitTickCount64();
  const int64_t first = GetTickCount64();
  EXPECT_GE(first, int64_t{1} << 32);
  clock->Advance(25);  // the 32-bit tick wraps
  EXPECT_EQ(GetTickCount64() - first, 25);

  TVqTimeout timeout;
  timeout.Init(0);
  uint32_t left = 99;
  EXPECT_TRUE(timeout.GetRemaining(left));
  EXPECT_EQ(left, 0u);
  clock->Advance(1);
  left = 99;
  EXPECT_FALSE(timeout.GetRemaining(left));
  EXPECT_EQ(left, 99u);  // untouched
  timeout.Init(-1);
  clock->Advance(100000);
  EXPECT_TRUE(timeout.GetRemaining(left));
  EXPECT_EQ(left, 0xFFFFFFFFu);
  timeout.Init(300);
  clock->Advance(100);
  EXPECT_TRUE(timeout.GetRemaining(left));
  EXPECT_EQ(left, 200u);
}

}  // namespace
}  // namespace vq
