#include "core/threads/meters.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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

// A burst within a tick (frames taken in one read) gives a rate beyond an int32_t: the
// integer form holds at its largest value instead of an undefined conversion.
TEST(SpeedMeterTest, TheIntegerRateOfABurstHoldsAtItsLargest) {
  ScopedManualClock clock;
  TVqSpeedMeter m(10000);
  m.Add(0);
  clock->Advance(1);
  EXPECT_EQ(m.AddInt32(1000), 1000 * 1000);
  EXPECT_EQ(m.AddInt32(3e9), INT32_MAX);  // 3e9 bytes over 2 ms
  EXPECT_GT(m.GetValue(), double(INT32_MAX));
}

// A meter fed for many windows on end (a link's meter sees thousands of samples a window):
// every rate equals the one worked out from the kept samples themselves, through the drops of
// samples that left the window and the compaction of the list behind them, with values that
// do not add up exactly in binary.
TEST(SpeedMeterTest, LongRunMatchesTheWindowsOwnSum) {
  struct Case {
    const char* name;
    int32_t window_ms;
    uint32_t step_ms;
    double value;
    int samples;
  };
  const Case cases[] = {
      {"whole bytes, dense", 3000, 1, 40000, 20000},
      {"fractions, dense", 1000, 1, 0.1, 9000},
      {"fractions, sparse", 500, 7, 1.7, 3000},
      {"steps as long as the window", 100, 100, 3, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    TVqSpeedMeter m(c.window_ms);
    std::vector<std::pair<int64_t, double>> kept;  // tick since the start, value
    int64_t now = 0;
    m.Add(0);  // the start mark goes with the first span; the reference starts here
    kept.emplace_back(0, 0);
    for (int i = 1; i <= c.samples; ++i) {
      clock->Advance(c.step_ms);
      now += c.step_ms;
      // Varying values: a sum that drifts would show.
      const double value = c.value * (1 + i % 5);
      size_t first = 0;
      while (kept.size() - first > 1 && now - kept[first].first >= c.window_ms) ++first;
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first));
      kept.emplace_back(now, value);
      double sum = 0;
      for (size_t k = 1; k < kept.size(); ++k) sum += kept[k].second;
      const double expected = sum * 1000 / static_cast<double>(std::max<int64_t>(now - kept.front().first, 1));
      const double got = i % 3 == 0 ? m.Test(value) : m.Add(value);
      ASSERT_NEAR(got, expected, std::abs(expected) * 1e-9) << "sample " << i;
      if (i % 3 == 0) kept.pop_back();  // Test keeps nothing
    }
  }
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
