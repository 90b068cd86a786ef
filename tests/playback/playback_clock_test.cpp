// The playback clock on the manual process clock: frames shown at their recorded times at
// speeds 1, 2 and 4 (real time = recorded time / speed, nothing waited for real); a starved
// buffer steps the speed down by 20 % and, once the data keep up, back by 15 % to the speed
// asked for; the end of the data, a gap and a loop's end reach the engine; the wait table.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "playback/playback_clock.h"
#include "playback/playback_engine.h"
#include "support/eventually.h"

namespace vq {
namespace {

using testing::Eventually;

constexpr TUTCTime kStart = 13348540800000;  // a whole second

// An engine of recorded frames every 200 ms over ten seconds; the clock's work runs inline.
class FakeEngine : public IVqPlaybackClockHost {
 public:
  std::mutex lock;
  TUTCTime time = kStart;
  TVqPlayingMode mode = pmForward;
  double speed = 1.0;
  double server_speed = 1.0;
  std::vector<TUTCTime> frames;
  std::vector<TUTCTime> shown;      // the frame shown at each applied time, when it changed
  std::vector<uint64_t> shown_at;   // the clock's tick at each
  std::vector<double> adapted;      // speeds the clock set
  std::vector<uint64_t> adapted_at;
  int ended = 0;
  TNoMoreData ended_with = nmdHasData;
  TUTCTime jumped_to = 0;
  int loop_ends = 0;
  TVqPlaybackLoop loop;
  // How far the servers' data reach: a minute ahead of the time unless set.
  std::function<TUTCTime(TUTCTime)> reach = [](TUTCTime t) { return t + 60000; };
  TUTCTime gap_after = 0;  // a jump is reported for the next frame past this time

  FakeEngine() {
    for (TUTCTime t = kStart; t < kStart + 10000; t += 200) frames.push_back(t);
  }

  void GetNextSyncData(TVqPlaybackSyncData& rec) override {
    std::lock_guard<std::mutex> g(lock);
    rec = TVqPlaybackSyncData{};
    TUTCTime next = 0;
    for (TUTCTime f : frames) {
      if (f > time) {
        next = f;
        break;
      }
    }
    rec.NoMore = next == 0 ? nmdDueEndOfRecords : nmdHasData;
    rec.NextTime = next;
    rec.LastFrameTime = reach(time);
    if (gap_after != 0 && time >= gap_after && next - time > 5000) rec.Jump = true;
  }
  void ApplyClockTime(TUTCTime t) override {
    std::lock_guard<std::mutex> g(lock);
    time = t;
    TUTCTime at = 0;
    for (TUTCTime f : frames) {
      if (f <= t) at = f;
    }
    if (shown.empty() || shown.back() != at) {
      shown.push_back(at);
      shown_at.push_back(Clock().TickMs());
    }
  }
  void RunOnEngine(std::function<void()> task, std::function<void()> done) override {
    task();
    done();
  }
  TUTCTime GetTime() override {
    std::lock_guard<std::mutex> g(lock);
    return time;
  }
  TVqPlayingMode GetPlayingState() override { return mode; }
  double GetSpeedMultipler() override {
    std::lock_guard<std::mutex> g(lock);
    return speed;
  }
  double GetServerSpeedMultipler() override { return server_speed; }
  void SetAdaptedSpeed(double s) override {
    std::lock_guard<std::mutex> g(lock);
    speed = s;
    adapted.push_back(s);
    adapted_at.push_back(Clock().TickMs());
  }
  int64_t GetPreloadTimeForSpeed() override {
    return TVqPlaybackClockHost::PreloadTimeForSpeed(server_speed);
  }
  bool HasAudio() override { return false; }
  TVqPlaybackLoop GetLoop() override {
    std::lock_guard<std::mutex> g(lock);
    return loop;
  }
  void PostClockEnded(TNoMoreData no_more) override {
    std::lock_guard<std::mutex> g(lock);
    ++ended;
    ended_with = no_more;
  }
  void PostClockJump(TUTCTime next) override {
    std::lock_guard<std::mutex> g(lock);
    jumped_to = next;
  }
  void PostLoopEnd() override {
    std::lock_guard<std::mutex> g(lock);
    ++loop_ends;
  }

  size_t Shown() {
    std::lock_guard<std::mutex> g(lock);
    return shown.size();
  }
  TUTCTime Time() {
    std::lock_guard<std::mutex> g(lock);
    return time;
  }
};

class PlaybackClockTest : public ::testing::Test {
 protected:
  ScopedManualClock clock;
};

TEST_F(PlaybackClockTest, ShowsRecordedTimesAtTheSpeed) {
  for (double speed : {1.0, 2.0, 4.0}) {
    SCOPED_TRACE(speed);
    FakeEngine engine;
    engine.speed = engine.server_speed = speed;
    const uint64_t t0 = clock->TickMs();
    TVqPlaybackClockPtr playback = TVqPlaybackClock::Start(&engine);
    // Each frame is 200 ms of recording: 200 / speed ms of real time.
    for (int k = 1; k <= 20; ++k) {
      clock->Advance(static_cast<uint64_t>(200 / speed));
      ASSERT_TRUE(Eventually([&] { return engine.Time() >= kStart + 200 * k; })) << k;
      // The clock never runs ahead of the real time.
      EXPECT_EQ(engine.Time(), kStart + 200 * k);
    }
    playback->Stop();
    std::lock_guard<std::mutex> g(engine.lock);
    ASSERT_EQ(engine.shown.size(), 20u);
    for (size_t i = 0; i < engine.shown.size(); ++i) {
      EXPECT_EQ(engine.shown[i], kStart + 200 * static_cast<TUTCTime>(i + 1));
      EXPECT_EQ(static_cast<double>(engine.shown_at[i] - t0) * speed, static_cast<double>(200 * (i + 1)));
    }
  }
}

TEST_F(PlaybackClockTest, StarvedBufferStepsTheSpeedDownAndBack) {
  FakeEngine engine;
  engine.frames.clear();
  for (TUTCTime t = kStart; t < kStart + 600000; t += 200) engine.frames.push_back(t);
  engine.speed = engine.server_speed = 4.0;  // a buffer target of 8000 ms
  // 1500 ms buffered until the speed has been lowered twice, then 7900 ms.
  engine.reach = [&engine](TUTCTime t) { return t + (engine.adapted.size() < 2 ? 1500 : 7900); };
  TVqPlaybackClockPtr playback = TVqPlaybackClock::Start(&engine);
  ASSERT_TRUE(Eventually([&] {
    // Moved only while the clock's thread sleeps on it, so the tick the fake reads when the
    // speed is set is the one the adapter read.
    if (clock->WaiterCount() >= 1) clock->Advance(20);
    std::lock_guard<std::mutex> g(engine.lock);
    return !engine.adapted.empty() && std::fabs(engine.adapted.back() - 4.0) < 1e-9;
  }));
  playback->Stop();
  std::lock_guard<std::mutex> g(engine.lock);
  const std::vector<double>& s = engine.adapted;
  ASSERT_GE(s.size(), 4u);
  EXPECT_NEAR(s[0], 3.2, 1e-9);
  EXPECT_NEAR(s[1], 2.56, 1e-9);
  // Down by 20 % while the mean shortfall of the last second stays above half the target,
  // never below 1; then up by 15 % to the speed asked for, where the saved speed is forgotten.
  size_t i = 1;
  while (i + 1 < s.size() && s[i + 1] < s[i]) {
    EXPECT_NEAR(s[i + 1], std::max(1.0, s[i] * 0.8), 1e-9);
    ++i;
  }
  for (; i + 1 < s.size(); ++i) EXPECT_NEAR(s[i + 1], std::min(4.0, s[i] * 1.15), 1e-9) << i;
  EXPECT_NEAR(s.back(), 4.0, 1e-9);
  // At most one step per 300 ms.
  for (size_t k = 1; k < engine.adapted_at.size(); ++k) {
    EXPECT_GT(engine.adapted_at[k] - engine.adapted_at[k - 1], TVqPlaybackSpeedAdapter::kAdaptIntervalMs);
  }
}

TEST_F(PlaybackClockTest, ShortBufferAtSpeedOneWaitsForBandwidth) {
  // The next frame 2500 ms beyond the last frame received (target 4000 ms): the clock ends
  // at once with bandwidth as the reason, the time unmoved.
  {
    FakeEngine engine;
    engine.frames = {kStart + 2600};
    engine.reach = [](TUTCTime) { return kStart + 100; };
    TVqPlaybackClockPtr playback = TVqPlaybackClock::Start(&engine);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(engine.lock);
      return engine.ended == 1;
    }));
    EXPECT_EQ(engine.ended_with, nmdDueBandwidth);
    EXPECT_EQ(engine.Time(), kStart);
  }
  // Within half the target it is waited for and shown.
  {
    FakeEngine engine;
    engine.frames = {kStart + 2600, kStart + 2800};
    engine.reach = [](TUTCTime) { return kStart + 1000; };
    TVqPlaybackClockPtr playback = TVqPlaybackClock::Start(&engine);
    clock->Advance(2600);
    ASSERT_TRUE(Eventually([&] { return engine.Time() == kStart + 2600; }));
    EXPECT_EQ(engine.ended, 0);
    playback->Stop();
  }
}

TEST_F(PlaybackClockTest, EndOfRecordsGapAndLoopReachTheEngine) {
  {
    FakeEngine engine;
    engine.frames = {kStart + 200};
    TVqPlaybackClockPtr playback = TVqPlaybackClock::Start(&engine);
    clock->Advance(200);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(engine.lock);
      return engine.ended == 1;
    }));
    std::lock_guard<std::mutex> g(engine.lock);
    EXPECT_EQ(engine.ended_with, nmdDueEndOfRecords);
    EXPECT_EQ(engine.time, kStart + 200);
  }
  {
    FakeEngine engine;
    engine.frames = {kStart + 200, kStart + 9000};
    engine.gap_after = kStart + 200;
    TVqPlaybackClockPtr playback = TVqPlaybackClock::Start(&engine);
    clock->Advance(200);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(engine.lock);
      return engine.jumped_to != 0;
    }));
    // Jumped at once, without waiting out the gap.
    EXPECT_EQ(engine.jumped_to, kStart + 9000);
    EXPECT_EQ(engine.Time(), kStart + 200);
    EXPECT_TRUE(playback->Terminated());
  }
  {
    FakeEngine engine;
    engine.loop = TVqPlaybackLoop{true, kStart + 1000, kStart, false};
    TVqPlaybackClockPtr playback = TVqPlaybackClock::Start(&engine);
    // Frame by frame, each shown before the clock moves on (a clock moved faster than the
    // thread follows would pass the loop's end between two frames).
    for (int k = 1; k <= 5; ++k) {
      clock->Advance(200);
      ASSERT_TRUE(Eventually([&] { return engine.Time() == kStart + 200 * k; })) << k;
    }
    clock->Advance(200);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(engine.lock);
      return engine.loop_ends == 1;
    }));
    // The first time past the loop's end ends the clock instead of moving the engine's time.
    EXPECT_EQ(engine.Time(), kStart + 1000);
  }
}

TEST_F(PlaybackClockTest, StopsWhileWaitingWithTheClockStill) {
  FakeEngine engine;
  engine.frames = {kStart + 60000};
  TVqPlaybackClockPtr playback = TVqPlaybackClock::Start(&engine);
  ASSERT_TRUE(Eventually([&] { return clock->WaiterCount() >= 1; }));
  playback->Stop();
  EXPECT_TRUE(playback->Terminated());
  EXPECT_EQ(engine.Time(), kStart);
  EXPECT_EQ(engine.ended, 0);
}

// The wait is the distance scaled by the speed plus half a millisecond, rounded half to even: an
// even distance at speed 1 waits exactly as long, an odd one a millisecond more (40 -> 40,
// 41 -> 42, 3 -> 4, 5 -> 6); no distance or no speed waits nothing.
TEST(PlaybackClockWait, AddsHalfAMillisecondToTheScaledDistanceAndRoundsHalvesToEven) {
  struct Case {
    int64_t distance;
    double speed;
    uint64_t wait;
  };
  for (const Case& c : {Case{40, 1, 40}, Case{41, 1, 42}, Case{40, 2, 20}, Case{3, 1, 4}, Case{5, 1, 6},
                        Case{0, 1, 0}, Case{-10, 1, 0}, Case{100, 0, 0}}) {
    EXPECT_EQ(TVqPlaybackClock::WaitMs(c.distance, c.speed), c.wait) << c.distance << " at " << c.speed;
  }
}

TEST(PlaybackClockWait, PreloadTimeStepsUpWithTheSpeedAndStaysBoundedPastTheHighest) {
  EXPECT_EQ(TVqPlaybackClockHost::PreloadTimeForSpeed(1), 4000);
  EXPECT_EQ(TVqPlaybackClockHost::PreloadTimeForSpeed(3), 8000);
  EXPECT_EQ(TVqPlaybackClockHost::PreloadTimeForSpeed(12.5), 13000);
  // A speed past the highest never makes a preload that overflows.
  EXPECT_EQ(TVqPlaybackClockHost::PreloadTimeForSpeed(1e12), 64000);
}

}  // namespace
}  // namespace vq
