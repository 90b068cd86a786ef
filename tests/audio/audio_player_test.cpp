// The player on the manual clock with the null sink: the sink's cursor moves only when the test
// moves the clock, so every fill happens at a known cursor position, and the test waits (really)
// only for the player's thread to process the notification the cursor reached.
#include "audio/audio_player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/sound_buffer_base.h"
#include "core/clock.h"
#include "support/eventually.h"

namespace vq {
namespace {

constexpr TUTCTime T0 = 13348540800000;
const TGUID kSourceA = StringToGUID("{0A000000-0000-0000-0000-000000000001}");
const TGUID kSourceB = StringToGUID("{0B000000-0000-0000-0000-000000000002}");

// PCM at the player's own rate plays sample for sample, so what lands in a buffer shows exactly
// which frame played where.
IVqAudioFramePtr Tone(TUTCTime time, TVqAudioFrameID id, int16_t value, int ms) {
  std::vector<int16_t> samples(static_cast<size_t>(32 * ms), value);
  return CreateAudioFrame(time, id, TVqAudioFormat::Create(TVqAudioCodec::acPCM_S16, 32000, 512000), samples.data(),
                          samples.size() * 2);
}

class AudioPlayerTest : public ::testing::Test {
 protected:
  explicit AudioPlayerTest(double card_ratio = 1.0)
      : ratio_(card_ratio), player_(std::make_shared<TVqAudioPlayer>(CreateNullDirectSound(card_ratio), 1000)) {}

  void TearDown() override { player_->Stop(); }

  // The sample at a byte offset of a source's buffer.
  int16_t SampleAt(const TGUID& source, size_t offset) {
    const auto bytes = dynamic_cast<sound::TVqRingSoundBuffer&>(*player_->GetSourceBuffer(source)).Contents();
    return static_cast<int16_t>(bytes[offset] | (bytes[offset + 1] << 8));
  }
  // Every sample of [from, to) lies in [lo, hi]; and not all are equal (noise, not silence).
  void ExpectNoise(const TGUID& source, size_t from, size_t to, int lo, int hi) {
    const auto bytes = dynamic_cast<sound::TVqRingSoundBuffer&>(*player_->GetSourceBuffer(source)).Contents();
    bool varied = false;
    const int16_t first = static_cast<int16_t>(bytes[from] | (bytes[from + 1] << 8));
    for (size_t i = from; i < to; i += 2) {
      const int16_t s = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
      ASSERT_GE(s, lo) << "at " << i;
      ASSERT_LE(s, hi) << "at " << i;
      varied = varied || s != first;
    }
    EXPECT_TRUE(varied) << from << ".." << to;
  }
  // Notifications the cursor has reached after `ms` of clock, plus the one Play processes.
  uint64_t Reached(uint64_t ms) const {
    const auto samples = static_cast<uint64_t>(std::floor(static_cast<double>(ms) * (32000.0 * ratio_ / 1000.0)));
    return samples * 2 / 32000 + 2;
  }
  // Moves the clock on and waits until the player has processed what the cursor reached.
  void Advance(uint64_t ms) {
    clock_->Advance(ms);
    played_ms_ += ms;
    const uint64_t want = Reached(played_ms_);
    ASSERT_TRUE(testing::Eventually([&] { return player_->GetProcessedNotifications() >= want; }))
        << player_->GetProcessedNotifications() << " of " << want;
  }
  void StartPlaying() {
    player_->Play();
    played_ms_ = 0;
    ASSERT_TRUE(testing::Eventually([&] { return player_->GetProcessedNotifications() >= 2; }));
  }

  ScopedManualClock clock_;
  const double ratio_;
  std::shared_ptr<TVqAudioPlayer> player_;
  uint64_t played_ms_ = 0;
};

TEST_F(AudioPlayerTest, BuffersFillAQuarterAtATimeTwoQuartersAhead) {
  const auto t = player_->GetTimeline();
  EXPECT_EQ(t.BufferSize, 128000);
  EXPECT_EQ(t.NotificationPositions, (std::array<int32_t, 4>{0, 32000, 64000, 96000}));
  player_->AddAudioSource(kSourceA);
  player_->Reset(T0, true);
  // 20 ms frames with consecutive IDs, each its own level.
  for (int i = 0; i < 150; ++i) {
    player_->AddFrame(kSourceA, Tone(T0 + 20 * i, static_cast<TVqAudioFrameID>(i + 1), static_cast<int16_t>(1000 + i), 20));
  }
  player_->Play();
  // Play itself filled the first quarter; the cursor's start at 0 fills the second.
  ASSERT_TRUE(testing::Eventually([&] { return player_->GetProcessedNotifications() >= 2; }));
  EXPECT_EQ(player_->GetTimeline().WritePos, 64000);
  EXPECT_EQ(player_->GetTimeline().WritePosTime, T0 + 1000);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(SampleAt(kSourceA, 1280 * i + 640), 1000 + i) << i;
  Advance(500);  // notification 1: up to 96000
  EXPECT_EQ(player_->GetTimeline().WritePos, 96000);
  Advance(500);  // notification 2: up to the buffer's end
  EXPECT_EQ(player_->GetTimeline().WritePos, 128000);
  EXPECT_EQ(SampleAt(kSourceA, 127998), 1099);
  Advance(500);  // notification 3: the next cycle begins, 0..32000 again
  const auto after = player_->GetTimeline();
  EXPECT_EQ(after.ReferenceOffset, 128000);
  EXPECT_EQ(after.WritePos, 32000);
  EXPECT_EQ(after.WritePosTime, T0 + 2500);
  EXPECT_EQ(SampleAt(kSourceA, 0), 1100);
  EXPECT_EQ(SampleAt(kSourceA, 31998), 1124);
  // 1124 after the display gamma is 3095: 9 % of full scale.
  EXPECT_EQ(player_->GetPeakValue(kSourceA), 9);
}

TEST_F(AudioPlayerTest, TooLateFramesAreDroppedAndGapsGetFadingNoise) {
  player_->AddAudioSource(kSourceA);
  player_->Reset(T0, true);
  player_->AddFrame(kSourceA, Tone(T0 - 150, 1, 5000, 20));   // 150 ms late: dropped
  player_->AddFrame(kSourceA, Tone(T0 - 120, 2, 3000, 100));  // 120 ms late: played at once
  StartPlaying();
  EXPECT_EQ(SampleAt(kSourceA, 0), 3000);
  EXPECT_EQ(SampleAt(kSourceA, 6398), 3000);
  // Then nothing is due: 100 ms blocks of noise at 1/8 of the last level, halving each block.
  ExpectNoise(kSourceA, 6400, 12800, -375, 374);
  ExpectNoise(kSourceA, 12800, 19200, -187, 186);
  ExpectNoise(kSourceA, 19200, 25600, -93, 92);
  EXPECT_EQ(player_->GetQueuedFrameCount(kSourceA), 0u);
}

TEST_F(AudioPlayerTest, LateFramesPlayOnlyWhenAtLeastHalfAsLoud) {
  struct Case {
    int late_ms;
    int16_t value;
    bool played;
  };
  const Case cases[] = {{120, 3000, true}, {120, 1000, false}, {150, 3000, false}, {0, 1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late_ms);
    player_->Stop();
    player_->AddAudioSource(kSourceA);
    player_->Reset(T0, true);
    player_->AddFrame(kSourceA, Tone(T0, 1, 4000, 100));
    // Its ID follows, so only lateness decides; at 0 ms it is simply on time.
    player_->AddFrame(kSourceA, Tone(T0 + 100 - c.late_ms, 2, c.value, 100));
    StartPlaying();
    EXPECT_EQ(SampleAt(kSourceA, 6398), 4000);
    if (c.played) {
      EXPECT_EQ(SampleAt(kSourceA, 6400), c.value);
    } else {
      ExpectNoise(kSourceA, 6400, 12800, -500, 499);
    }
  }
}

TEST_F(AudioPlayerTest, EarlyFramesSnapToTheFillTimeOnlyWhenTheyFollowTheLastOne) {
  for (TVqAudioFrameID next : {2, 3}) {
    SCOPED_TRACE(next);
    player_->Stop();
    player_->AddAudioSource(kSourceA);
    player_->Reset(T0, true);
    player_->AddFrame(kSourceA, Tone(T0, 1, 4000, 100));
    player_->AddFrame(kSourceA, Tone(T0 + 180, next, 2500, 100));  // 80 ms ahead of T0 + 100
    StartPlaying();
    if (next == 2) {
      EXPECT_EQ(SampleAt(kSourceA, 6400), 2500) << "played at once";
    } else {
      // A frame is missing: it waits for its time; at T0 + 200 it is 20 ms late and plays.
      ExpectNoise(kSourceA, 6400, 12800, -500, 499);
      EXPECT_EQ(SampleAt(kSourceA, 12800), 2500);
    }
  }
}

TEST_F(AudioPlayerTest, SeveralSourcesShareOneTimeline) {
  player_->AddAudioSource(kSourceA);
  player_->AddAudioSource(kSourceB);
  player_->AddAudioSource(kSourceA);  // an existing ID stays as it is
  player_->Reset(T0, true);
  for (int i = 0; i < 10; ++i) player_->AddFrame(kSourceA, Tone(T0 + 100 * i, static_cast<TVqAudioFrameID>(i + 1), 2000, 100));
  for (int i = 0; i < 8; ++i) player_->AddFrame(kSourceB, Tone(T0 + 200 + 100 * i, static_cast<TVqAudioFrameID>(i + 1), -3000, 100));
  player_->AddFrame(StringToGUID("{0C000000-0000-0000-0000-000000000003}"), Tone(T0, 1, 1, 100));  // ignored
  StartPlaying();
  EXPECT_EQ(SampleAt(kSourceA, 0), 2000);
  EXPECT_EQ(SampleAt(kSourceA, 63998), 2000);
  // B has nothing until T0 + 200: the faintest noise, then its frames at their place.
  ExpectNoise(kSourceB, 0, 12800, -1, 0);
  EXPECT_EQ(SampleAt(kSourceB, 12800), -3000);
  EXPECT_EQ(SampleAt(kSourceB, 63998), -3000);
  const auto peaks = player_->GetAllPeakValue();
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0].AudioSourceID, kSourceA);
  EXPECT_EQ(peaks[1].AudioSourceID, kSourceB);
  EXPECT_GT(peaks[1].PeakValue, peaks[0].PeakValue);

  player_->SetVolume(kSourceB, 50);
  EXPECT_EQ(player_->GetVolume(kSourceB), 50);
  EXPECT_EQ(player_->GetSourceBuffer(kSourceB)->GetVolume(), -5000);
  EXPECT_EQ(player_->GetVolume(StringToGUID("{0C000000-0000-0000-0000-000000000003}")), 100);
  EXPECT_EQ(player_->GetPeakValue(StringToGUID("{0C000000-0000-0000-0000-000000000003}")), 0);
  try {
    player_->AddAudioSource(StringToGUID("{0C000000-0000-0000-0000-000000000003}"));
    FAIL();
  } catch (const EVqAudioPlayerInvalidState& e) {
    EXPECT_EQ(e.Message(), "Cannot add audio source while playing.");
  }
  try {
    player_->RemoveAudioSource(kSourceA);
    FAIL();
  } catch (const EVqAudioPlayerInvalidState& e) {
    EXPECT_EQ(e.Message(), "Cannot remove audio source while playing.");
  }
  player_->Stop();
  EXPECT_FALSE(player_->IsPlaying());
  EXPECT_EQ(player_->GetSourceBuffer(kSourceA), nullptr);
  player_->RemoveAudioSource(kSourceA);
  EXPECT_EQ(player_->GetAllPeakValue().size(), 1u);
}

TEST_F(AudioPlayerTest, QueuesDropFramesFarBehindTheWriteTimeOrBeforeTheDropTime) {
  player_->AddAudioSource(kSourceA);
  player_->Reset(T0 + 70000, true);
  player_->AddFrame(kSourceA, Tone(T0, 1, 1, 20));
  player_->AddFrame(kSourceA, Tone(T0 + 20, 2, 1, 20));
  EXPECT_EQ(player_->GetQueuedFrameCount(kSourceA), 1u) << "70 s behind the write time";
  IVqAudioFrameListPtr list = CreateAudioFrameList(Tone(T0 + 69000, 3, 1, 20));
  list->AddFrame(Tone(T0 + 69020, 4, 1, 20));
  player_->AddFrames(kSourceA, list, T0 + 69010);
  EXPECT_EQ(player_->GetQueuedFrameCount(kSourceA), 1u) << "everything before the drop time went";
  player_->Reset(T0, true);
  EXPECT_EQ(player_->GetQueuedFrameCount(kSourceA), 0u);
}

class AudioPlayerFastCardTest : public AudioPlayerTest {
 protected:
  AudioPlayerFastCardTest() : AudioPlayerTest(1.15) {}
};

TEST_F(AudioPlayerFastCardTest, ACardRunning15PercentFastIsFollowedUpTo110Percent) {
  player_->AddAudioSource(kSourceA);
  player_->Reset(T0, true);
  StartPlaying();
  // Steps shorter than a quarter, so the cursor reaches one notification at a time.
  for (int i = 0; i < 180; ++i) {
    Advance(100);
    if (HasFatalFailure()) return;
  }
  const auto t = player_->GetTimeline();
  EXPECT_EQ(t.AverageSampleRate, 35200);
  // The write position kept its time through the change.
  EXPECT_EQ(t.WritePosTime, GetAudioTimeFromOffset(t.ReferenceOffset + t.WritePos, t.AverageSampleRate) +
                                t.ReferenceBufferTime);
}

TEST_F(AudioPlayerTest, ANominalCardKeepsTheNominalRate) {
  player_->AddAudioSource(kSourceA);
  player_->Reset(T0, true);
  StartPlaying();
  for (int i = 0; i < 36; ++i) {
    Advance(500);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(player_->GetTimeline().AverageSampleRate, 32000);
}

}  // namespace
}  // namespace vq
