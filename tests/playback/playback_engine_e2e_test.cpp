// The playback engine against a real simulated recording site, on the manual process clock:
// at speeds 1, 2 and 4 the frames are shown at their recorded times (real time = recorded time
// / speed, the clock moved by the test); a gap of 10 s in the recordings is jumped; a stop lands
// on the last frame shown; backward play shows the frames at their times too; a speed below
// the lowest is refused and playback keeps its speed; event lists around a time come from
// every recording server.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "audio/audio_player.h"
#include "audio/sound_output.h"
#include "client/client_components.h"
#include "core/clock.h"
#include "events/event.h"
#include "playback/playback_engine.h"
#include "site/site_test_util.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/recording_site.h"

namespace vq {
namespace {

using testing::Eventually;

const bool kPlaybackEngineE2eCatalogue = testing::RegisterSiteCatalogue();
const TGUID kCameraSite = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000901}");
const TGUID kPlaybackEngineE2eLobby = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000901}");

// The pictures the engine showed, in order.
struct Shown {
  std::mutex lock;
  std::vector<TUTCTime> times;
  TVqPlaybackStreamReadEvent Reader() {
    return [this](const TGUID&, const TGUID&, const TVqPlaybackEvent& e) {
      if (!e.FrameValid || !e.Frame.VideoFrame) return;
      std::lock_guard<std::mutex> g(lock);
      const TUTCTime t = e.Frame.VideoFrame->GetImageTime();
      if (times.empty() || times.back() != t) times.push_back(t);
    };
  }
  TUTCTime Last() {
    std::lock_guard<std::mutex> g(lock);
    return times.empty() ? 0 : times.back();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    times.clear();
  }
  std::vector<TUTCTime> Since(TUTCTime from) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<TUTCTime> out;
    for (TUTCTime t : times) {
      if (t >= from) out.push_back(t);
    }
    return out;
  }
};

// Both recording servers: event lists and pictures come from the one that recorded them.
class PlaybackEngineE2E : public testing::RecordingSiteFixture {
 protected:
  void SetUp() override {
    RecordingSiteFixture::SetUp();
    // A period well inside the recorded hour before the site started (wall time), whichever
    // server recorded it.
    const TUTCTime now = GetSystemTimeAsUTCTime();
    period = now - now % kPeriod - 10 * kPeriod;
    // The recordings end at the period boundary before the site started: the last picture is
    // the last frame of the period before (a period later when the site started a period ago).
    last_picture = now - now % kPeriod - kPeriod + 19800;
    // From here on real time is the test's.
    clock = std::make_unique<ScopedManualClock>();
    IVqConnectionManagerPtr connections = manager;
    thread = TVqInterfacedThread::Create<TVqPlaybackEngineThread>("PlaybackEngineTest", [connections] {
      return TVqClientPlaybackManagerBase::Create(connections, 100, 3, false);
    });
    ASSERT_TRUE(thread->HasEngine());
    Run([this](TVqClientPlaybackManagerBase& e) {
      e.SetBandwithLimitInbps(-1);
      e.SetSpeedMultipler(1.0, false);
      e.Subscriptions().SubscribeCameraVideoStream(kCameraSite, kPlaybackEngineE2eLobby, 0.0, shown.Reader(), false);
    });
  }
  void TearDown() override {
    if (thread) thread->Shutdown();
    thread.reset();
    clock.reset();
    RecordingSiteFixture::TearDown();
  }

  void Run(const TVqPlaybackEngineThread::TEngineProc& proc) { ASSERT_TRUE(thread->DoProc(proc)); }
  TUTCTime Time() {
    TUTCTime t = 0;
    thread->DoProc([&](TVqClientPlaybackManagerBase& e) { t = e.GetTime(); });
    return t;
  }
  bool Clocked() {
    bool clocked = false;
    thread->DoProc([&](TVqClientPlaybackManagerBase& e) { clocked = e.ItemSide().HasClockThread(); });
    return clocked;
  }
  // Locates, sets the speed and plays forward; true once the preload has started the clock.
  bool PlayFrom(TUTCTime start, double speed, TVqPlayingMode direction = pmForward) {
    Run([&](TVqClientPlaybackManagerBase& e) {
      e.Playback_Stop(true, true);
      e.SetSpeedMultipler(speed, false);
      e.LocateTime(start, false, true);
      e.Playback_Play(direction);
    });
    return Eventually([&] { return Clocked(); });
  }

  std::unique_ptr<ScopedManualClock> clock;
  std::shared_ptr<TVqPlaybackEngineThread> thread;
  Shown shown;
  TUTCTime last_picture = 0;
};

TEST_F(PlaybackEngineE2E, ShowsRecordedTimesAtSpeedsOneTwoAndFour) {
  for (double speed : {1.0, 2.0, 4.0}) {
    SCOPED_TRACE(speed);
    const TUTCTime start = period + 1000;
    ASSERT_TRUE(PlayFrom(start, speed));
    shown.Clear();
    const uint64_t t0 = (*clock)->TickMs();
    // A recorded second is five frames 200 ms apart: each shown after 200 / speed ms.
    for (int k = 1; k <= 15; ++k) {
      (*clock)->Advance(static_cast<uint64_t>(200 / speed));
      ASSERT_TRUE(Eventually([&] { return Time() >= start + 200 * k; })) << k;
      EXPECT_EQ(Time(), start + 200 * k);
      EXPECT_EQ(shown.Last(), start + 200 * k);
      EXPECT_EQ(static_cast<double>((*clock)->TickMs() - t0) * speed, 200.0 * k);
      // The preload keeps the buffer above what lowers the speed, however late the site's
      // later seconds come: an adapted speed would leave the exact steps short.
      double now_speed = 0;
      Run([&](TVqClientPlaybackManagerBase& e) { now_speed = e.GetSpeedMultipler(); });
      ASSERT_DOUBLE_EQ(now_speed, speed) << k;
    }
    std::vector<TUTCTime> want;
    for (int k = 1; k <= 15; ++k) want.push_back(start + 200 * k);
    EXPECT_EQ(shown.Since(start + 200), want);
  }
}

TEST_F(PlaybackEngineE2E, PlaysBackwardAtTheRecordedTimes) {
  const TUTCTime start = period + 5000;
  ASSERT_TRUE(PlayFrom(start, 1.0, pmBackward));
  shown.Clear();
  for (int k = 1; k <= 10; ++k) {
    (*clock)->Advance(200);
    ASSERT_TRUE(Eventually([&] { return Time() <= start - 200 * k; })) << k << " " << Time() - period;
    EXPECT_EQ(Time(), start - 200 * k);
    EXPECT_EQ(shown.Last(), start - 200 * k);
  }
}

TEST_F(PlaybackEngineE2E, JumpsAGapInTheRecordings) {
  // The last recorded second of the period, then 10 s without recording.
  ASSERT_TRUE(PlayFrom(period + 19000, 1.0));
  // Exactly to the last frame (the clock cannot pass the tick, so it stops there).
  (*clock)->Advance(800);
  ASSERT_TRUE(Eventually([&] { return Time() == period + 19800; })) << Time() - period;
  // One more tick of the clock reaches the gap; it is stepped over with the clock standing
  // still: no second of the 10 s gap is waited for.
  const uint64_t at_gap = (*clock)->TickMs();
  (*clock)->Advance(200);
  ASSERT_TRUE(Eventually([&] { return shown.Last() >= period + kPeriod; })) << shown.Last() - period;
  EXPECT_EQ((*clock)->TickMs() - at_gap, 200u);
  const std::vector<TUTCTime> after = shown.Since(period + 19900);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), period + kPeriod);
  EXPECT_EQ(Time(), period + kPeriod);
  // And plays on from there.
  ASSERT_TRUE(Eventually([&] { return Clocked(); }));
  (*clock)->Advance(400);
  ASSERT_TRUE(Eventually([&] { return shown.Last() == period + kPeriod + 400; })) << shown.Last() - period;
}

// Steps onto the last recorded picture, then past it: the time stays at that picture (there is
// nothing later to show), never the far-future mark of "no frame".
TEST_F(PlaybackEngineE2E, AStepPastTheLastPictureKeepsTheTimeThere) {
  TUTCTime last = last_picture;
  Run([&](TVqClientPlaybackManagerBase& e) { e.LocateTime(last - 200, false, true); });
  ASSERT_TRUE(Eventually([&] { return shown.Last() != 0; }));
  if (shown.Last() != last - 200) last -= kPeriod;  // the site started in the period before
  Run([&](TVqClientPlaybackManagerBase& e) { e.LocateTime(last - 200, false, true); });
  ASSERT_TRUE(Eventually([&] { return shown.Last() == last - 200; })) << shown.Last() - last;
  Run([](TVqClientPlaybackManagerBase& e) { e.StepForward(); });
  ASSERT_TRUE(Eventually([&] { return shown.Last() == last; })) << shown.Last() - last;
  EXPECT_EQ(Time(), last);
  for (int i = 0; i < 2; ++i) {
    Run([](TVqClientPlaybackManagerBase& e) { e.StepForward(); });
    EXPECT_EQ(Time(), last) << Time() - last;
  }
  EXPECT_EQ(shown.Last(), last);
}

TEST_F(PlaybackEngineE2E, StopLandsOnTheLastFrameShown) {
  // Located between two frames: the clock's reload ticks fall between frames too.
  const TUTCTime start = period + 1100;
  ASSERT_TRUE(PlayFrom(start, 1.0));
  // The clock cannot pass the tick: it stops at the reload tick 1000 ms on, between frames.
  (*clock)->Advance(1000);
  ASSERT_TRUE(Eventually([&] { return Time() == start + 1000; }));
  const TUTCTime clocked = Time();
  const TUTCTime last = shown.Last();
  ASSERT_NE(clocked, last) << "the clock stood on a frame";
  Run([](TVqClientPlaybackManagerBase& e) { e.Playback_Stop(true, true); });
  EXPECT_EQ(Time(), last);
  EXPECT_FALSE(Clocked());
}

TEST_F(PlaybackEngineE2E, RefusesASpeedBelowTheLowest) {
  ASSERT_TRUE(PlayFrom(period + 1000, 2.0));
  Run([&](TVqClientPlaybackManagerBase& e) {
    // A negative speed while playing forward keeps the direction.
    EXPECT_EQ(e.SetSpeedMultipler(-2, false), pmBackward);
    EXPECT_EQ(e.GetPlayingState(), pmForward);
    // While playing, the clock lowers the speed when the frames fall behind (a loaded machine),
    // so the speeds themselves are read with playback stopped.
    e.Playback_Stop(true, true);
  });
  ASSERT_TRUE(Eventually([&] { return !Clocked(); }));
  Run([&](TVqClientPlaybackManagerBase& e) { e.SetSpeedMultipler(2.0, false); });
  for (double speed : {0.0, 0.04, -0.04}) {
    SCOPED_TRACE(speed);
    EXPECT_THROW(thread->DoProc([&](TVqClientPlaybackManagerBase& e) { e.SetSpeedMultipler(speed, false); }),
                 EVqPlaybackBadRequest);
  }
  Run([&](TVqClientPlaybackManagerBase& e) {
    EXPECT_DOUBLE_EQ(e.GetSpeedMultipler(), 2.0);
    // Rounded to one decimal, clamped to the highest.
    e.SetSpeedMultipler(2.04, false);
    EXPECT_DOUBLE_EQ(e.GetSpeedMultipler(), 2.0);
    e.SetSpeedMultipler(1000, false);
    EXPECT_DOUBLE_EQ(e.GetSpeedMultipler(), TVqClientPlaybackManagerBase::kMaxSpeed);
  });
}

// Event lists around a time: each recording server answers the subscribed detectors' events
// strictly before (after) the time, up to the count; the engine joins them, nearest first.
TEST_F(PlaybackEngineE2E, EventListsAroundATimeFromEveryServer) {
  const TGUID door = *TryStringToGUID("{DE7E0000-0000-4000-8000-000000000901}");
  constexpr TUTCTime kT0 = 13400000000000;  // the stored events' reference (fixtures server0/, server1/)
  Run([&](TVqClientPlaybackManagerBase& e) {
    e.Subscriptions().SubscribeDetector(kCameraSite, door, [](const TGUID&, const TGUID&, const TVqPlaybackEvent&) {});
  });
  struct Case {
    TUTCTime at;  // seconds from kT0
    int32_t count;
    bool before;
    std::vector<TUTCTime> seconds;
  };
  for (const Case& c : {Case{0, 1, true, {-1, -2}}, Case{0, 1, false, {1, 2}}, Case{0, 5, false, {1, 2, 3}},
                        Case{0, 5, true, {-1, -2}}, Case{2, 2, true, {1, 0, -1, -2}}, Case{3, 5, false, {}},
                        Case{0, 0, false, {}}}) {
    SCOPED_TRACE(::testing::Message() << c.at << " s, " << c.count << (c.before ? " before" : " after"));
    std::unique_ptr<std::vector<IVqEventPtr>> list;
    Run([&](TVqClientPlaybackManagerBase& e) { list = e.Queries().GetEventList(kT0 + c.at * 1000, c.count, c.before); });
    ASSERT_NE(list, nullptr);
    std::vector<TUTCTime> seconds;
    for (const IVqEventPtr& event : *list) seconds.push_back((event->GetEventTime() - kT0) / 1000);
    EXPECT_EQ(seconds, c.seconds);
  }
}

// A sound device whose buffers cannot be made: the player's Play raises.
class FailingSound final : public IVqDirectSound {
 public:
  IVqDirectSoundBufferPtr CreateSoundBuffer(uint16_t, uint32_t, uint16_t, uint32_t,
                                            const std::vector<TVqPositionNotify>&) override {
    throw EVqDirectSoundBuffer(DSERR_ALLOCATED, "Cannot create DirectSoundBuffer");
  }
  std::string DeviceName() const override { return "busy"; }
};

class PlaybackEngineAudioE2E : public PlaybackEngineE2E {
 protected:
  const TGUID kDoor = *TryStringToGUID("{A0D10000-0000-4000-8000-000000000901}");

  // An engine with audio playback on the sound device, a camera and an audio source subscribed.
  void MakeAudioEngine(const IVqDirectSoundPtr& sound) {
    IVqConnectionManagerPtr connections = manager;
    audio = TVqInterfacedThread::Create<TVqPlaybackEngineThread>("PlaybackAudioTest", [connections, sound] {
      return TVqClientPlaybackManagerBase::Create(connections, 100, 3, sound);
    });
    ASSERT_TRUE(audio->HasEngine());
    ASSERT_TRUE(audio->DoProc([&](TVqClientPlaybackManagerBase& e) {
      player = e.ItemSide().GetAudioPlayer();
      e.SetBandwithLimitInbps(-1);
      e.SetSpeedMultipler(1.0, false);
      e.Subscriptions().SubscribeCameraVideoStream(kCameraSite, kPlaybackEngineE2eLobby, 0.0, shown.Reader(), false);
      e.Subscriptions().SubscribeAudioSource(kCameraSite, kDoor, [](const TGUID&, const TGUID&, const TVqPlaybackEvent&) {});
    }));
    ASSERT_NE(player, nullptr);
  }
  void TearDown() override {
    if (audio) audio->Shutdown();
    audio.reset();
    PlaybackEngineE2E::TearDown();
  }
  void RunAudio(const TVqPlaybackEngineThread::TEngineProc& proc) { ASSERT_TRUE(audio->DoProc(proc)); }
  bool AudioClocked() {
    bool clocked = false;
    audio->DoProc([&](TVqClientPlaybackManagerBase& e) { clocked = e.ItemSide().HasClockThread(); });
    return clocked;
  }

  std::shared_ptr<TVqPlaybackEngineThread> audio;
  IVqAudioPlayerPtr player;
};

// The sound follows the clock: an engine made with audio playback plays its audio subscriptions
// through the player on its sound device (here the null sink), which starts when the preload is
// done and the clock runs, stops when the data cannot keep up and when the speed leaves 1, starts
// again at speed 1, and stops with playback.
TEST_F(PlaybackEngineAudioE2E, TheSoundStartsAfterThePreloadAndFollowsTheSpeed) {
  MakeAudioEngine(CreateConfiguredDirectSound(kNullSoundDevice));
  EXPECT_EQ(player->GetAllPeakValue().size(), 1u) << "the subscription is a source of the player";
  EXPECT_FALSE(player->IsPlaying());
  RunAudio([&](TVqClientPlaybackManagerBase& e) {
    e.LocateTime(period + 1000, false, true);
    e.Playback_Play(pmForward);
    // The preload's data is handled on this thread, so it cannot be done yet.
    EXPECT_FALSE(e.ItemSide().HasClockThread());
    EXPECT_FALSE(player->IsPlaying()) << "sound before the preload is done";
  });
  ASSERT_TRUE(Eventually([&] { return AudioClocked(); }));
  EXPECT_TRUE(player->IsPlaying());

  RunAudio([&](TVqClientPlaybackManagerBase& e) { e.SetSpeedMultipler(2.0, false); });
  EXPECT_FALSE(player->IsPlaying()) << "sound at speed 2";
  RunAudio([&](TVqClientPlaybackManagerBase& e) { e.SetSpeedMultipler(1.0, false); });
  EXPECT_TRUE(player->IsPlaying()) << "no sound back at speed 1";

  // The clock ends for want of data, as it does when the servers fall behind: back to preloading.
  RunAudio([&](TVqClientPlaybackManagerBase& e) { e.ClockSide().PostClockEnded(nmdDueBandwidth); });
  RunAudio([&](TVqClientPlaybackManagerBase& e) {
    EXPECT_FALSE(e.ItemSide().HasClockThread());
    EXPECT_EQ(e.GetPlayingState(), pmForward);
  });
  EXPECT_FALSE(player->IsPlaying()) << "sound while the data does not keep up";

  RunAudio([&](TVqClientPlaybackManagerBase& e) { e.Playback_Stop(true, true); });
  EXPECT_FALSE(player->IsPlaying());
  RunAudio([&](TVqClientPlaybackManagerBase& e) { e.Subscriptions().UnSubscribeAudioSource(kCameraSite, kDoor); });
  EXPECT_EQ(player->GetAllPeakValue().size(), 0u);
  // Without audio playback there is no player.
  Run([&](TVqClientPlaybackManagerBase& e) { EXPECT_EQ(e.ItemSide().GetAudioPlayer(), nullptr); });
}

// A sound device that fails when the sound starts costs the sound only: the engine plays on,
// clocked, and shows the recorded pictures.
TEST_F(PlaybackEngineAudioE2E, ASoundDeviceThatFailsLeavesPlaybackWithoutSound) {
  testing::LogCapture capture;
  MakeAudioEngine(std::make_shared<FailingSound>());
  const TUTCTime start = period + 1000;
  RunAudio([&](TVqClientPlaybackManagerBase& e) {
    e.LocateTime(start, false, true);
    e.Playback_Play(pmForward);
  });
  ASSERT_TRUE(Eventually([&] { return AudioClocked(); }));
  EXPECT_FALSE(player->IsPlaying());
  EXPECT_EQ(capture.Count("Sound output on \"busy\" failed, playback goes on without sound"), 1);
  shown.Clear();
  (*clock)->Advance(400);
  ASSERT_TRUE(Eventually([&] { return shown.Last() == start + 400; })) << shown.Last() - start;
  RunAudio([&](TVqClientPlaybackManagerBase& e) {
    EXPECT_EQ(e.GetPlayingState(), pmForward);
    // The speed's way back to 1 tries the device again, and fails as quietly.
    e.SetSpeedMultipler(2.0, false);
    e.SetSpeedMultipler(1.0, false);
    EXPECT_EQ(e.GetPlayingState(), pmForward);
  });
  EXPECT_EQ(capture.Count("playback goes on without sound"), 2);
}

}  // namespace
}  // namespace vq
