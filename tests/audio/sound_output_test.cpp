/*
 * Exercises playback sinks that share a DirectSound-style interface: one whose cursor follows a
 * clock the tests move by hand, one that plays through ALSA, and the setting that chooses between
 * them. A buffer is created with byte offsets paired with events; a test starts it, advances the
 * clock or waits on the device, and then reads the cursor and the events. Refused calls are
 * compared by exception text, which carries both the failed operation and the result code. No
 * sound card is needed, because the ALSA tests use an absent device, ALSA's null device and a
 * plugin that acts as a busy one.
 */
#include "audio/sound_output.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "audio/sound_buffer_base.h"
#include "core/clock.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tool_process.h"

namespace vq {
namespace {

// The zero timeout makes this a poll, so Eventually can retry it without one attempt blocking.
bool Signalled(const IEventPtr& e) { return e->WaitFor(0) == TWaitResult::wrSignaled; }

// Only EVqDirectSoundBase is caught, so another exception type still fails the test. A call that
// raises nothing gives a text that matches none of the expected messages.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EVqDirectSoundBase& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(SoundOutputTexts, ResultTextsAndMessages) {
  EXPECT_EQ(DSResultToText(0x12345678), "[0x12345678] \"Unknown DirectSound error\"");
  EXPECT_EQ(DSResultToText(DS_OK), "[0x00000000] \"The request completed successfully.\"");
  EXPECT_EQ(DSResultToText(DSERR_NODRIVER), "[0x88780078] \"No sound driver is available for use.\"");
  // The unsigned literal does not fit a signed 32-bit value, hence the cast. The text prints the
  // code in lowercase, zero-padded hex.
  EXPECT_EQ(DSResultToText(static_cast<HRESULT>(0x887800A0u)),
            "[0x887800a0] \"Another application has a higher priority level, preventing this call from succeeding\"");
  // Two channels of 16 bits make a 4-byte block, and 44100 blocks a second give 176400 bytes.
  const TVqWaveFormatEx f = MakeWaveFormatEx(2, 44100, 16);
  EXPECT_EQ(f.nBlockAlign, 4);
  EXPECT_EQ(f.nAvgBytesPerSec, 176400u);
  EXPECT_EQ(f.wFormatTag, 1);
}

// At 32000 samples of 2 bytes the cursor covers 64 bytes per millisecond, so the 128000-byte ring
// lasts 2000 ms and offset 32000 is reached after 500 ms.
class SoundOutputNullSink : public ::testing::Test {
 protected:
  ScopedManualClock clock_;
  IEventPtr at0_ = CreateEvent(false, false);
  IEventPtr at32000_ = CreateEvent(false, false);
  IVqDirectSoundBufferPtr Make(double ratio = 1.0) {
    return CreateNullDirectSound(ratio)->CreateSoundBuffer(1, 32000, 16, 128000, {{0, at0_}, {32000, at32000_}});
  }
};

TEST_F(SoundOutputNullSink, CursorRunsOnTheClockAndNotificationsFireWhereItPasses) {
  IVqDirectSoundBufferPtr b = Make();
  EXPECT_EQ(b->GetSize(), 128000u);
  EXPECT_EQ(b->GetChannels(), 1);
  EXPECT_EQ(b->GetSamplesPerSec(), 32000u);
  EXPECT_EQ(b->GetBitsPerSample(), 16);
  EXPECT_FALSE(b->GetPlaying());
  b->Pause();  // nothing when stopped
  b->Play(true, true);
  b->Play(true, true);  // nothing when playing
  EXPECT_TRUE(b->GetPlaying());
  ASSERT_TRUE(testing::Eventually([&] { return Signalled(at0_); })) << "the starting offset is reached at once";
  clock_->Advance(100);
  EXPECT_EQ(b->GetPosition(), 6400u);  // 32000 samples/s, 2 bytes each
  clock_->Advance(400);
  ASSERT_TRUE(testing::Eventually([&] { return Signalled(at32000_); }));
  // 500 ms have passed already, so this completes 2000 ms, exactly one turn of the ring: byte
  // 128000 wraps to 0.
  clock_->Advance(1500);
  EXPECT_EQ(b->GetPosition(), 0u) << "looped";
  ASSERT_TRUE(testing::Eventually([&] { return Signalled(at0_); }));
  b->Pause();
  clock_->Advance(300);
  EXPECT_EQ(b->GetPosition(), 0u) << "paused cursors stand";
  b->Play(false, true);
  clock_->Advance(250);
  // Only the 250 ms since the resume count, 250 * 64 = 16000. Had the 300 ms of the pause been
  // included, the cursor would be at 35200.
  EXPECT_EQ(b->GetPosition(), 16000u);
  b->Stop();
  EXPECT_FALSE(b->GetPlaying());
  EXPECT_EQ(b->GetPosition(), 0u);
}

TEST_F(SoundOutputNullSink, ClockRatioAndFrequencyMoveTheCursorFasterOrSlower) {
  IVqDirectSoundBufferPtr fast = Make(1.15);
  fast->Play(true, true);
  clock_->Advance(1000);
  // The ratio scales the sample rate: 32000 * 1.15 = 36800 samples in one second, at 2 bytes each.
  EXPECT_EQ(fast->GetPosition(), 73600u);  // 36800 samples
  fast->Stop();
  IVqDirectSoundBufferPtr b = Make();
  b->SetFrequency(16000);
  EXPECT_EQ(b->GetFrequency(), 16000u);
  b->Play(true, true);
  clock_->Advance(1000);
  // Half the creation rate gives half the distance: 16000 samples, or 32000 bytes, in the same
  // second.
  EXPECT_EQ(b->GetPosition(), 32000u);
  b->Stop();
}

TEST_F(SoundOutputNullSink, RefusedCallsCarryTheirOperationAndResultText) {
  IVqDirectSoundBufferPtr b = Make();
  EXPECT_EQ(MessageOf([&] { b->SetVolume(-20000); }),
            "Cannot SET volume to -20000 ([0x80070057] \"An invalid parameter was passed to the returning function.\")");
  b->SetVolume(-5000);
  EXPECT_EQ(b->GetVolume(), -5000);
  // rfind with position 0 matches only at the start of the text, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(MessageOf([&] { b->SetFrequency(50); }).rfind("Cannot SET frequency to 50 Hz ([0x80070057]", 0), 0u);
  // The offset equal to the size is already out of range.
  EXPECT_EQ(MessageOf([&] { b->SetPosition(128000); }).rfind("Cannot SET position to 128000 (", 0), 0u);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // 127998 + 4 ends two bytes past the ring. The write is refused and does not wrap to the start.
  EXPECT_EQ(MessageOf([&] { b->LoadFromMemory(127998, bytes, 4); }).rfind("DirectSoundBuffer.Lock failed (", 0), 0u);
  // 127996 + 4 ends exactly at 128000 and is accepted. Clearing the last two bytes then leaves 1
  // and 2 in place and zeroes where 3 was.
  b->LoadFromMemory(127996, bytes, 4);
  b->Clear(127998, 2);
  const std::vector<uint8_t> contents = dynamic_cast<sound::TVqRingSoundBuffer&>(*b).Contents();
  EXPECT_EQ(contents[127996], 1);
  EXPECT_EQ(contents[127997], 2);
  EXPECT_EQ(contents[127998], 0);
  EXPECT_EQ(MessageOf([&] { CreateNullDirectSound()->CreateSoundBuffer(1, 32000, 16, 0, {}); }),
            "Cannot create DirectSoundBuffer ([0x80070057] \"An invalid parameter was passed to the returning function.\")");
  // Notification offsets follow the same bound as positions: 1000 is one past the last byte of a
  // 1000-byte buffer.
  EXPECT_EQ(MessageOf([&] { CreateNullDirectSound()->CreateSoundBuffer(1, 32000, 16, 1000, {{1000, at0_}}); })
                .rfind("Cannot set DirectSoundBuffer notifications (", 0),
            0u);
  EXPECT_EQ(MessageOf([&] { CreateNullDirectSound()->CreateSoundBuffer(1, 32000, 12, 1000, {}); }),
            "Cannot create DirectSoundBuffer ([0x88780064] \"The specified wave format is not supported.\")");
}

TEST(SoundOutputAlsa, AMissingDeviceIsAClearErrorAndNamedInTheLog) {
  testing::LogCapture log;
  try {
    CreateAlsaDirectSound("hw:97,0");
    FAIL();
  } catch (const EVqDirectSound& e) {
    EXPECT_EQ(e.Message(), "Cannot initialize DirectSound ([0x88780078] \"No sound driver is available for use.\")");
  }
  // The exception text does not name the device, so the log line is what tells which one failed.
  EXPECT_EQ(log.Count("ALSA: cannot open playback device \"hw:97,0\""), 1);
}

TEST(SoundOutputAlsa, PlaysThroughAlsasNullDevice) {
  // ALSA's "null" device takes samples without a sound card: the sink opens it, its cursor
  // moves as the device takes the ring, the notification fires, and Stop brings it back to 0.
  IEventPtr quarter = CreateEvent(false, false);
  IVqDirectSoundPtr ds = CreateAlsaDirectSound("null");
  // 12800 bytes are 200 ms of sound, and the event sits at the halfway point.
  IVqDirectSoundBufferPtr b = ds->CreateSoundBuffer(1, 32000, 16, 12800, {{6400, quarter}});
  b->LoadFromMemory(0, std::vector<uint8_t>(12800, 7).data(), 12800);
  b->SetVolume(-600);
  // Unlike the null sink, this one refuses a new frequency after the buffer has been created.
  EXPECT_EQ(MessageOf([&] { b->SetFrequency(16000); }).rfind("Cannot SET frequency to 16000 Hz ([0x8878001e]", 0), 0u);
  b->Play(true, true);
  EXPECT_TRUE(b->GetPlaying());
  EXPECT_TRUE(quarter->WaitFor(60000) == TWaitResult::wrSignaled);
  b->Stop();
  EXPECT_FALSE(b->GetPlaying());
  EXPECT_EQ(b->GetPosition(), 0u);
}

// A device that another program holds (tests/support/alsa_busy_pcm.c): a buffer on it is
// refused at once, with the reason, instead of the caller (the playback engine's thread) waiting
// inside ALSA until the device is let go.
TEST(SoundOutputAlsa, ABusyDeviceIsRefusedAtOnce) {
  const std::filesystem::path dir = testing::ScratchPath("alsa_busy");
  std::filesystem::create_directories(dir);
  const std::string release = (dir / "release").string();
  {
    std::ofstream conf(dir / "busy.conf");
    conf << "pcm_type.vqbusy { lib \"" << VQ_ALSA_BUSY_PCM << "\" }\npcm.vqbusy { type vqbusy }\n";
  }
  // ALSA reads the colon-separated files in order, so the standard configuration stays in force
  // and the second file only adds the vqbusy device. The variable has to be set before the sink
  // first opens a device.
  const std::string config = std::string(snd_config_topdir()) + "/alsa.conf:" + (dir / "busy.conf").string();
  ASSERT_EQ(setenv("ALSA_CONFIG_PATH", config.c_str(), 1), 0);
  ASSERT_EQ(setenv("VQ_ALSA_BUSY_RELEASE", release.c_str(), 1), 0);
  testing::LogCapture log;
  // The device is free when the sink is made, and taken by another program before the sound starts.
  IVqDirectSoundPtr ds = CreateAlsaDirectSound("vqbusy");
  // The open runs on its own thread so that a blocked call shows up as a timeout here and does not
  // hang the whole test run.
  std::future<std::string> made = std::async(std::launch::async, [&] {
    return MessageOf([&] { ds->CreateSoundBuffer(1, 32000, 16, 12800, {}); });
  });
  if (made.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Without this release a blocked open would never end, and neither would the wait below it.
    std::ofstream(release).put('x');  // the other program lets go
    made.wait();
    ADD_FAILURE() << "the open waited for the busy device";
  }
  EXPECT_EQ(made.get(), "Cannot create DirectSoundBuffer ([0x8878000a] \"The request failed because resources, such as "
                        "a priority level, were already in use by another caller.\")");
  EXPECT_EQ(log.Count("ALSA: cannot open playback device \"vqbusy\": Device or resource busy"), 1);
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("VQ_ALSA_BUSY_RELEASE");
  unsetenv("ALSA_CONFIG_PATH");
  std::filesystem::remove_all(dir);
}

TEST(SoundOutputSetting, TheSettingChoosesTheSinkAndAMissingCardPlaysIntoTheNullSink) {
  struct Case {
    const char* setting;
    const char* device;  // what the sink plays into
    int fallback_lines;
  };
  // "none" selects the null sink directly and "null" is ALSA's own device, so neither logs a
  // fallback. The absent card ends in the same sink as "none", but with one log line giving the
  // reason.
  for (const Case& c : {Case{"none", "none", 0}, Case{"null", "null", 0}, Case{"hw:97,0", "none", 1}}) {
    testing::LogCapture log;
    IVqDirectSoundPtr ds = CreateConfiguredDirectSound(c.setting);
    ASSERT_NE(ds, nullptr) << c.setting;
    EXPECT_EQ(ds->DeviceName(), c.device) << c.setting;
    EXPECT_EQ(log.Count("is not available (Cannot initialize DirectSound"), c.fallback_lines) << c.setting;
    // Whichever sink it is, it makes buffers.
    EXPECT_NE(ds->CreateSoundBuffer(1, 32000, 16, 12800, {}), nullptr) << c.setting;
  }
}

}  // namespace
}  // namespace vq
