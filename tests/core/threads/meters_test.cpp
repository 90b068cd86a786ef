#include "core/threads/meters.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace vq {
namespace {

TEST(SpeedMeterTest, StartMarkThenSlidingSpan) {
  ScopedManualClock clock;
  TVqSpeedMeter m(10000);
  EXPECT_FALSE(m.IsValid());
  EXPECT_DOUBLE_EQ(m.Add(600), 600.0 * 1000 / 600000);  // the start mark lies 600000 ms back
  clock->Advance(100);
  EXPECT_DOUBLE_EQ(m.Add(50), 50.0 * 1000 / 100);  // start mark dropped; first sample marks the span
  EXPECT_DOUBLE_EQ(m.Add(50), 100.0 * 1000 / 101);  // same tick: stored one tick later
  // The clock still reads T+100, which differs from the last tick (T+101): no bump.
  EXPECT_DOUBLE_EQ(m.Test(99), 199.0 * 1000 / 100);
  EXPECT_DOUBLE_EQ(m.GetValue(), 199.0 * 1000 / 100);
  EXPECT_DOUBLE_EQ(m.Add(0), 100.0 * 1000 / 100);  // Test kept nothing
  EXPECT_FALSE(m.IsValid());
  clock->Advance(2900);
  EXPECT_FALSE(m.IsValid());  // 3000 ms since the first Add: not yet more
  clock->Advance(1);
  EXPECT_TRUE(m.IsValid());
}

TEST(AverageSpeedMeterTest, ZeroUntilTheWindowFilledThenSumPerSecond) {
  ScopedManualClock clock(TManualClock::kDefaultStart, 1024000);  // a bucket boundary
  TVqAverageSpeedMeter m(1000);
  struct Step {
    uint64_t advance;
    int32_t add;
    double expect;
    int32_t buckets;
  };
  const Step steps[] = {
      {0, 100, 0, 1},    {50, 100, 0, 1},  // same 128 ms bucket
      {128, 10, 0, 2},   {500, 10, 0, 3},
      {400, 10, 30, 3},  // 1078 ms: the first bucket (200) expired, running: 10+10+10
      {200, 5, 25, 3},   // 1278 ms: the second expired too: 10+10+5
  };
  for (const Step& s : steps) {
    clock->Advance(s.advance);
    m.Add(s.add);
    EXPECT_DOUBLE_EQ(m.GetAverageSpeedInSec(), s.expect);
    EXPECT_EQ(m.GetCount(), s.buckets);
  }
  EXPECT_FALSE(m.IsInitializing());
  m.Reset();
  EXPECT_TRUE(m.IsInitializing());
  EXPECT_DOUBLE_EQ(m.GetAverageSpeedInSec(), 0);
}

TEST(MovingAverageMeterTest, FixedPointAverageMaxMin) {
  ScopedManualClock clock;
  TVqMovingAverageMeter m(10000);
  m.Add(1.5);
  m.Add(2.25);
  EXPECT_DOUBLE_EQ(m.GetAverage(), 1.875);
  EXPECT_DOUBLE_EQ(m.GetMax(), 2.25);
  EXPECT_DOUBLE_EQ(m.GetMin(), 1.5);
  m.Add(-0.00001);  // truncated toward zero: stores 0
  EXPECT_DOUBLE_EQ(m.GetMin(), 0);
  clock->Advance(10001);
  EXPECT_DOUBLE_EQ(m.GetAverage(), 0);
  EXPECT_DOUBLE_EQ(m.GetMax(), 0);
  EXPECT_DOUBLE_EQ(m.GetMin(), 0);
}

}  // namespace
}  // namespace vq
