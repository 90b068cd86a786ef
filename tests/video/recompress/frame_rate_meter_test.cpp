// The camera frame rate a re-encoding encoder is told: the first interval decides at once
// whether the encoder made at the assumed 30 fps is made anew, later windows of 30 intervals
// give a steadier rate, and times that stand still or go back never give a rate of their own.
#include <gtest/gtest.h>

#include <vector>

#include "video/recompress/frame_rate_meter.h"

namespace vq {
namespace {

using TChange = TVqFrameRateMeter::TChange;

// Feeds `count` pictures `step_ms` apart from `start`; the changes they gave, in order.
std::vector<TChange> Feed(TVqFrameRateMeter& meter, TUTCTime start, TUTCTime step_ms, int count) {
  std::vector<TChange> changes;
  for (int i = 0; i < count; ++i) {
    if (TChange c = meter.Add(start + step_ms * i); c != TChange::None) changes.push_back(c);
  }
  return changes;
}

TEST(FrameRateMeterTest, TheFirstIntervalDecidesAndWindowsOf30StepsFollow) {
  struct Case {
    const char* name;
    TUTCTime step_ms;
    std::vector<TChange> first;  // over the first two pictures
    int fps;
  };
  for (const Case& c : {Case{"10 fps", 100, {TChange::First}, 10}, Case{"30 fps", 33, {}, 30},
                        Case{"still times", 0, {}, 30}, Case{"slower than 1 fps", 5000, {TChange::First}, 1},
                        Case{"faster than 60 fps", 5, {TChange::First}, 60}}) {
    SCOPED_TRACE(c.name);
    TVqFrameRateMeter meter;
    EXPECT_EQ(Feed(meter, 1000000, c.step_ms, 2), c.first);
    EXPECT_EQ(meter.GetFps(), c.fps);
  }

  // 10 fps known; the camera goes to 25 fps: nothing until 30 intervals have passed.
  TVqFrameRateMeter meter;
  Feed(meter, 1000000, 100, 2);
  const TUTCTime from = 1000000 + 100;
  EXPECT_TRUE(Feed(meter, from + 40, 40, 29).empty());
  EXPECT_EQ(meter.GetFps(), 10);
  EXPECT_EQ(meter.Add(from + 40 * 30), TChange::Steady);
  EXPECT_EQ(meter.GetFps(), 25);
  // The same rate again is no change.
  EXPECT_TRUE(Feed(meter, from + 40 * 31, 40, 30).empty());
}

TEST(FrameRateMeterTest, TimesThatGoBackStartTheMeasureAnew) {
  TVqFrameRateMeter meter;
  Feed(meter, 1000000, 100, 2);
  ASSERT_EQ(meter.GetFps(), 10);
  // A restarted camera's clock: the window starts again at the earlier time, and a full window
  // from there gives its rate.
  EXPECT_EQ(meter.Add(500000), TChange::None);
  EXPECT_TRUE(Feed(meter, 500000 + 50, 50, 29).empty());
  EXPECT_EQ(meter.Add(500000 + 50 * 30), TChange::Steady);
  EXPECT_EQ(meter.GetFps(), 20);
}

}  // namespace
}  // namespace vq
