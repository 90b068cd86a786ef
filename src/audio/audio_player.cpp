/*
 * Plays queued audio frames from several sources in step, each through its own looping sound
 * buffer, on one shared timeline. Play fills the first quarter and starts a thread; each position
 * notification then makes ProcessNotification fill the next quarter for every source. FillBuffer
 * pulls samples from DecodeFrame, which picks a frame by comparing its time with the write time,
 * or makes noise when none is due. FBufferProperties turns byte positions into times and adapts
 * the sample rate to the pace of the card. FLock guards this state and is taken before a source's
 * FFramesLock; FThreadLock comes before both.
 */
#include "audio/audio_player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_resampler.h"
#include "core/debug_log.h"
#include "core/threads/tick_count.h"
#include "platform/os_thread.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace vq {

namespace {

// A frame within this of the fill time is played at the fill time when it follows the last one.
constexpr int64_t kSnapMs = 100;
// A frame this late is dropped.
constexpr int64_t kTooLateMs = 140;
// Noise fills gaps in blocks of this length.
constexpr int64_t kNoiseBlockMs = 100;
// Queued frames further than this behind the write time are dropped when a frame arrives.
constexpr int64_t kQueueHorizonMs = 60000;
// The rate measurement starts after this much of the clock.
constexpr int64_t kRateSettleMs = 15000;

template <class T>
T Clamp(T v, T lo, T hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// ---- Buffer properties --------------------------------------------------------------------

TVqAudioPlayerBufferProperties::TVqAudioPlayerBufferProperties(int32_t preload_ms, int32_t nominal_sample_rate)
    : FNominalSampleRate(nominal_sample_rate),
      FMeasuredSampleRateCounter(std::make_unique<TVqMovingAverageMeter>(10000)),
      FAverageSampleRateCounter(std::make_unique<TVqMovingAverageMeter>(10000)),
      FAverageSampleRate(nominal_sample_rate) {
  // Samples in half the preload, which is one quarter of the buffer. With a preload of 400 ms at
  // 8000 Hz this is 200 * 8000 / 1000 = 1600 samples.
  const int32_t quarter = (preload_ms / 2) * nominal_sample_rate / 1000;
  // Four quarters of 16-bit mono samples, two bytes each: 1600 samples give 12800 bytes, twice the
  // preload. The notification positions are then 0, 3200, 6400 and 9600.
  FBufferSize = 8 * quarter;
  for (int32_t i = 0; i < 4; ++i) FNotificationPositions[static_cast<size_t>(i)] = i * 2 * quarter;
}

// Restarts the timeline at start_time but keeps the average sample rate learned so far. The write
// time is computed last because it depends on the reference time and offset set above it.
void TVqAudioPlayerBufferProperties::Reset(TUTCTime start_time) {
  FReferenceBufferTime = start_time;
  FFirstBufferTime = start_time;
  FFirstClockTimeInMS = -1;
  FReferenceOffset = 0;
  FWritePos = 0;
  FWritePosTime = GetTimeFromPosition(0);
}

// FReferenceOffset counts the bytes of completed passes through the buffer and position counts
// within the current one, so their sum grows steadily while the buffer loops.
TUTCTime TVqAudioPlayerBufferProperties::GetTimeFromPosition(int64_t position) const {
  return GetAudioTimeFromOffset(FReferenceOffset + position, FAverageSampleRate) + FReferenceBufferTime;
}

int32_t TVqAudioPlayerBufferProperties::GetPositionFromTime(TUTCTime time) const {
  return static_cast<int32_t>(GetAudioOffsetFromTime(time - FReferenceBufferTime, FAverageSampleRate) -
                              FReferenceOffset);
}

// Runs when playback crosses position 0, where FReferenceOffset equals the whole passes already
// played. The first call only starts the clock; later ones compare bytes played with time elapsed
// and steer the average rate.
void TVqAudioPlayerBufferProperties::UpdateSampleRate(int64_t tick) {
  if (FFirstClockTimeInMS == -1) {
    FFirstClockTimeInMS = tick;
    if (FReferenceOffset > 0) {
      // Time that has already played is folded into the reference before the offset is cleared. In
      // the other order the timeline would jump back by the folded amount.
      FReferenceBufferTime = GetTimeFromPosition(0);
      FFirstBufferTime = FReferenceBufferTime;
      FReferenceOffset = 0;
    }
    return;
  }
  const int64_t elapsed = tick - FFirstClockTimeInMS;
  if (elapsed < kRateSettleMs) return;
  const double lo = FNominalSampleRate * 9 / 10;
  const double hi = FNominalSampleRate * 11 / 10;
  // Samples the card consumed per second since the measurement began.
  double m = Clamp(static_cast<double>(FReferenceOffset / 2 * 1000) / static_cast<double>(elapsed), lo, hi);
  // As an example, 257600 bytes in 16000 ms are 128800 samples, or 8050 per second. The clamp to
  // 10% around nominal keeps a stalled or jumping clock from producing an absurd rate.
  FMeasuredSampleRateCounter->Add(m);
  const double average = FMeasuredSampleRateCounter->GetAverage();
  // The newest measurement weighs three quarters: an average of 8000 and a measurement of 8040
  // give 8030.
  if (average > 0) m = (average + 3 * m) / 4;
  // The timeline's lead over the wall clock, corrected over 16 s.
  const double lead = static_cast<double>(GetTimeFromPosition(0) - FFirstBufferTime - elapsed);
  // A timeline that runs ahead gets a higher rate, so each byte stands for less time and the lead
  // shrinks. A lead of 160 ms at 8000 Hz adds 160 * 8000 / 16000 = 80 Hz; the correction is capped
  // at 5% of the rate.
  const double k = Clamp(lead * m / 16000.0, -0.05 * m, 0.05 * m);
  FAverageSampleRateCounter->Add(m + k);
  const double smoothed = FAverageSampleRateCounter->GetAverage();
  auto r = static_cast<int32_t>(std::nearbyint(smoothed != 0 ? smoothed : m + k));
  // Clamped again because the correction can carry an already limited rate beyond the 10% band.
  r = Clamp(r, FNominalSampleRate * 9 / 10, FNominalSampleRate * 11 / 10);
  SetAverageSampleRate(r);
}

// Changes the slope of the timeline while the write position keeps its time. Going from 8000 to
// 8080 Hz with 16000 bytes behind it, that position would slip from 1000 ms to about 990, so the
// reference moves forward by the difference. FWritePosTime, stored by the last fill, therefore
// remains valid.
void TVqAudioPlayerBufferProperties::SetAverageSampleRate(int32_t rate) {
  const TUTCTime before = GetTimeFromPosition(FWritePos);
  FAverageSampleRate = rate;
  FReferenceBufferTime += before - GetTimeFromPosition(FWritePos);
  if (GetTimeFromPosition(FWritePos) != before) DebugPrint("Assertion failure: the write position moved in time");
}

// ---- Player -------------------------------------------------------------------------------

TVqAudioPlayer::TVqAudioPlayer(IVqDirectSoundPtr direct_sound, int32_t buffer_preload_ms)
    : FDirectSound(std::move(direct_sound)),
      FBufferProperties(buffer_preload_ms, kNominalSampleRate),
      FPlayerThreadFinishedEvent(CreateEvent(true, true)),
      FSignalEvent(CreateEvent(false, false)) {
  if (FDirectSound == nullptr) throw EVqAudioPlayer("The audio player needs an output device");
  // Four quarters of at least 20 ms each; a preload over a minute buys nothing but memory.
  if (buffer_preload_ms < 40 || buffer_preload_ms > 60000) {
    throw EVqAudioPlayer("Invalid audio buffer preload: " + std::to_string(buffer_preload_ms) + " ms");
  }
}

TVqAudioPlayer::~TVqAudioPlayer() {
  // An exception leaving a destructor would end the process, so a failure in Stop is only logged.
  try {
    Stop();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

// The caller must hold FLock, which guards the map. The returned pointer shares ownership of the
// source.
TVqAudioPlayer::TSourcePtr TVqAudioPlayer::FindSource(const TGUID& id) {
  auto it = FAudioSources.find(id);
  return it == FAudioSources.end() ? nullptr : it->second;
}

bool TVqAudioPlayer::IsPlaying() const { return FPlayerThreadRunning.load(); }

void TVqAudioPlayer::AddAudioSource(const TGUID& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // Sound buffers are created in Play for the sources known at that moment, so the set of sources
  // has to stay fixed until Stop has finished.
  if (IsPlaying()) throw EVqAudioPlayerInvalidState("Cannot add audio source while playing.");
  if (FAudioSources.count(id) != 0) return;
  auto source = std::make_shared<TSource>();
  source->FAudioSourceID = id;
  for (auto& e : source->FBufferNotifyEvents) e = CreateEvent(false, false);
  FAudioSources.emplace(id, std::move(source));
}

void TVqAudioPlayer::RemoveAudioSource(const TGUID& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (IsPlaying()) throw EVqAudioPlayerInvalidState("Cannot remove audio source while playing.");
  FAudioSources.erase(id);
}

int32_t TVqAudioPlayer::GetVolume(const TGUID& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TSourcePtr s = FindSource(id);
  return s != nullptr ? s->FVolume : 100;
}

void TVqAudioPlayer::SetVolume(const TGUID& id, int32_t value) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TSourcePtr s = FindSource(id);
  if (s == nullptr) return;
  // Stored even when there is no sound buffer yet; Play applies it once the buffer exists.
  s->FVolume = value;
  ApplyVolume(*s);
}

// Maps percent linearly to DirectSound's hundredths of a decibel: 100 gives 0, full volume; 50
// gives -5000; 0 gives -10000, silence.
void TVqAudioPlayer::ApplyVolume(TSource& source) {
  if (source.FDirectSoundBuffer != nullptr) source.FDirectSoundBuffer->SetVolume(source.FVolume * 10000 / 100 - 10000);
}

int32_t TVqAudioPlayer::GetPeakValue(const TGUID& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TSourcePtr s = FindSource(id);
  return s != nullptr ? s->FLastPeakValue : 0;
}

std::vector<TVqAudioSourcePeakValue> TVqAudioPlayer::GetAllPeakValue() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  std::vector<TVqAudioSourcePeakValue> result;
  for (const auto& [id, s] : FAudioSources) result.push_back({id, s->FLastPeakValue});
  return result;
}

// Forgets everything tied to the old timeline, including samples decoded but not yet written.
// Volume and sound buffer stay. The zeroed loudness makes the next noise block as quiet as
// possible, and the missing ID makes the gap rule treat the next numbered frame as not contiguous.
void TVqAudioPlayer::ResetSource(TSource& source, bool clear_frames) {
  if (clear_frames) {
    std::lock_guard<std::mutex> guard(source.FFramesLock);
    source.FFrames.clear();
  }
  source.FAudioDecoder.reset();
  source.FDecodedFrameData.clear();
  source.FDecodedFrameOffset = 0;
  source.FLastRMSValue = 0;
  source.FLastFrameTime = 0;
  source.FLastFrameID = InvalidAudioFrameID;
}

void TVqAudioPlayer::Reset(TUTCTime start_time, bool clear_frames) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  DebugPrint("RESET");
  FBufferProperties.Reset(start_time);
  for (auto& [id, s] : FAudioSources) ResetSource(*s, clear_frames);
}

void TVqAudioPlayer::Play() {
  std::lock_guard<std::mutex> thread_guard(FThreadLock);
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (IsPlaying()) return;
  DebugPrint("PLAY");
  for (auto& [id, s] : FAudioSources) {
    std::vector<TVqPositionNotify> notifies;
    for (size_t i = 0; i < 4; ++i) {
      // Clears signals left from an earlier run, which would otherwise be taken for positions
      // reached in this one.
      s->FBufferNotifyEvents[i]->ResetEvent();
      notifies.push_back({static_cast<uint32_t>(FBufferProperties.FNotificationPositions[i]), s->FBufferNotifyEvents[i]});
    }
    s->FDirectSoundBuffer = FDirectSound->CreateSoundBuffer(1, static_cast<uint32_t>(kNominalSampleRate), 16,
                                                            static_cast<uint32_t>(FBufferProperties.FBufferSize), notifies);
  }
  // Notification 3 expects the write position at 0, where Reset puts it, and fills up to position
  // 1. When playback then crosses position 0, notification 0 fills the second quarter, so writing
  // stays one quarter ahead.
  FExpectedNotificationIndex = 3;
  // Passing false keeps this fill out of the rate measurement, whose clock has to start with a
  // real notification.
  ProcessNotification(3, false);
  FPlayerThreadFinishedEvent->ResetEvent();
  // The flags are set before the thread starts so that it cannot see the termination request of an
  // earlier run. Its first step needs FLock, so it waits until this method has finished.
  FPlayerThreadTerminated = false;
  FPlayerThreadRunning = true;
  FPlayerThread = std::thread([this] { Run(); });
  for (auto& [id, s] : FAudioSources) {
    s->FDirectSoundBuffer->Play(true, true);
    ApplyVolume(*s);
  }
}

// FThreadLock is held to the end so that Play cannot start a new thread halfway. FLock is released
// before the wait because the player thread may need it to finish a notification; waiting with it
// held would deadlock.
void TVqAudioPlayer::Stop() {
  std::lock_guard<std::mutex> thread_guard(FThreadLock);
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    DebugPrint("STOP");
    for (auto& [id, s] : FAudioSources) {
      if (s->FDirectSoundBuffer == nullptr) continue;
      // Caught per source, so one failing buffer does not keep the others or the thread from being
      // stopped.
      try {
        s->FDirectSoundBuffer->Stop();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
      s->FDirectSoundBuffer.reset();
    }
    if (!FPlayerThread.joinable()) {
      // With no thread to set the event, it is set here so that the wait below returns.
      FPlayerThreadFinishedEvent->SetEvent();
    } else {
      // The flag goes up before the signal because the thread reads it on waking; in the other
      // order it could go back to waiting.
      FPlayerThreadTerminated = true;
      FSignalEvent->SetEvent();
    }
  }
  FPlayerThreadFinishedEvent->WaitForEver();
  if (FPlayerThread.joinable()) FPlayerThread.join();
  // Cleared only after the join, so adding and removing sources stays refused while the thread
  // could still use them.
  FPlayerThreadRunning = false;
}

void TVqAudioPlayer::QueueFrame(TSource& source, const IVqAudioFramePtr& frame, TUTCTime drop_time) {
  if (frame == nullptr) return;
  // The later of the two limits wins. With a write time of 100000 the horizon is 40000, and a
  // drop_time of 70000 raises it to 70000. Only frames already queued are tested; the arriving one
  // is appended whatever its time.
  const TUTCTime horizon = std::max(FBufferProperties.FWritePosTime - kQueueHorizonMs, drop_time);
  std::lock_guard<std::mutex> guard(source.FFramesLock);
  while (!source.FFrames.empty() && source.FFrames.front()->GetFrameTime() < horizon) source.FFrames.pop_front();
  if (source.FFrames.size() >= kMaxQueuedFrames) {
    source.FFrames.pop_front();
    DebugPrintFmt("Audio source %s: frame queue full (%zu), oldest frame dropped",
                  GUIDToString(source.FAudioSourceID).c_str(), kMaxQueuedFrames);
  }
  source.FFrames.push_back(frame);
}

void TVqAudioPlayer::AddFrame(const TGUID& id, const IVqAudioFramePtr& frame) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (TSourcePtr s = FindSource(id)) QueueFrame(*s, frame, 0);
}

void TVqAudioPlayer::AddFrames(const TGUID& id, const IVqAudioFramesPtr& frames, TUTCTime drop_time) {
  if (frames == nullptr) return;
  // Held across the whole list, so the player thread cannot fill a quarter with only part of it
  // queued.
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TSourcePtr s = FindSource(id);
  if (s == nullptr) return;
  for (int32_t i = 0; i < frames->GetCount(); ++i) QueueFrame(*s, frames->GetFrame(i), drop_time);
}

TVqAudioPlayer::TTimeline TVqAudioPlayer::GetTimeline() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const auto& p = FBufferProperties;
  return {p.FBufferSize,          p.FWritePos,           p.FAverageSampleRate, p.FNotificationPositions,
          p.FReferenceOffset,     p.FWritePosTime,       p.FReferenceBufferTime};
}

IVqDirectSoundBufferPtr TVqAudioPlayer::GetSourceBuffer(const TGUID& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TSourcePtr s = FindSource(id);
  return s != nullptr ? s->FDirectSoundBuffer : nullptr;
}

size_t TVqAudioPlayer::GetQueuedFrameCount(const TGUID& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TSourcePtr s = FindSource(id);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> queue_guard(s->FFramesLock);
  return s->FFrames.size();
}

// Fills the quarter after the one just entered, for every source. The caller must hold FLock.
void TVqAudioPlayer::ProcessNotification(int32_t index, bool from_thread) {
  auto& p = FBufferProperties;
  // Taken before the catch-up below, so the time spent decoding missed quarters does not distort
  // the rate measurement.
  const int64_t tick = GetTickCount64();
  // Missed notifications are caught up in order first (at most three).
  while (index != FExpectedNotificationIndex) {
    DebugPrintFmt("Missed DirectSoundNotification: %d (received=%d)", FExpectedNotificationIndex, index);
    // Each nested call gets exactly the expected index, so it does not nest further. If 1 was
    // expected and 3 arrives, 1 and 2 are processed here and 3 below.
    ProcessNotification(FExpectedNotificationIndex, false);
  }
  FExpectedNotificationIndex = (index + 1) % 4;
  // The position stays at the buffer's end until the next notification. Moving a full buffer into
  // the reference offset leaves the sum, and so the write time, unchanged.
  if (p.FWritePos == p.FBufferSize) {
    p.FReferenceOffset += p.FBufferSize;
    p.FWritePos = 0;
  }
  // Once per pass at most, and not for caught-up notifications, whose tick would be later than the
  // moment they stand for.
  if (from_thread && index == 0) p.UpdateSampleRate(tick);
  const int32_t expected = p.FNotificationPositions[static_cast<size_t>((index + 1) % 4)];
  if (p.FWritePos != expected) {
    DebugPrintFmt("Incorrect WritePos value: Notify=%d, WritePos=%d (expected=%d)", index, p.FWritePos, expected);
  }
  int32_t end = p.FNotificationPositions[static_cast<size_t>((index + 2) % 4)];
  // Position 0 as an end means the end of the buffer: notification 2 looks up (2 + 2) % 4 = 0 and
  // fills the last quarter.
  if (end == 0) end = p.FBufferSize;
  for (auto& [id, s] : FAudioSources) FillBuffer(*s, end);
  // Advanced after the loop because every source has to be filled from the same start.
  p.FWritePos = end;
  p.FWritePosTime = p.GetTimeFromPosition(end);
  ++FProcessed;
}

void TVqAudioPlayer::FillBuffer(TSource& source, int32_t end) {
  auto& p = FBufferProperties;
  int32_t missing = end - p.FWritePos;
  if (missing <= 0) return;
  std::string block(static_cast<size_t>(missing), '\0');
  int32_t pos = p.FWritePos;
  // The write time follows each copied piece, so the next frame is judged against the moment at
  // which its first sample would play.
  TUTCTime t = p.FWritePosTime;
  size_t filled = 0;
  while (missing > 0) {
    // Every pass either takes a queued frame or makes a noise block, so this ends.
    if (!DecodeFrame(source, t)) continue;
    const size_t available = source.FDecodedFrameData.size() - source.FDecodedFrameOffset;
    const size_t n = std::min(available, static_cast<size_t>(missing));
    std::memcpy(block.data() + filled, source.FDecodedFrameData.data() + source.FDecodedFrameOffset, n);
    source.FDecodedFrameOffset += n;
    if (source.FDecodedFrameOffset >= source.FDecodedFrameData.size()) {
      source.FDecodedFrameData.clear();
      source.FDecodedFrameOffset = 0;
    }
    filled += n;
    missing -= static_cast<int32_t>(n);
    pos += static_cast<int32_t>(n);
    // Recomputed from the position instead of adding up durations, so rounding does not accumulate
    // over many small frames.
    t = p.GetTimeFromPosition(pos);
  }
  if (source.FDirectSoundBuffer != nullptr) {
    source.FDirectSoundBuffer->LoadFromMemory(static_cast<uint32_t>(p.FWritePos), block.data(),
                                              static_cast<uint32_t>(block.size()));
  }
}

// Makes samples for the given time available. True means that FDecodedFrameData has unread bytes;
// false means that a frame was taken from the queue without giving any, and the caller should try
// again.
bool TVqAudioPlayer::DecodeFrame(TSource& source, TUTCTime time) {
  if (source.FDecodedFrameOffset < source.FDecodedFrameData.size()) return true;
  IVqAudioFramePtr head;
  TUTCTime due = 0;
  {
    std::lock_guard<std::mutex> guard(source.FFramesLock);
    if (!source.FFrames.empty()) {
      head = source.FFrames.front();
      due = head->GetFrameTime();
      // Small timing jitter is absorbed here. At time 1000, a frame due at 1060 plays at once if
      // its ID follows the last one; after a gap it stays queued and noise fills in. A frame due
      // at 950 counts as on time either way.
      if (std::llabs(due - time) < kSnapMs &&
          (GetAudioGAPSizeInFrames(head->GetFrameID(), source.FLastFrameID) == 0 || due <= time)) {
        due = time;
      }
      if (due <= time) {
        source.FFrames.pop_front();
      } else {
        head.reset();
      }
    }
  }
  if (head == nullptr) {
    // The next frame will not continue the sound directly, so it starts with a fresh decoder.
    source.FAudioDecoder.reset();
    FillWithNoise(source);
    return true;
  }
  // Recorded before the frame can be dropped or fail to decode, so its successor still counts as
  // contiguous.
  source.FLastFrameTime = head->GetFrameTime();
  source.FLastFrameID = head->GetFrameID();
  // More than 140 ms late, the frame is dropped without the cost of decoding it. Exactly 140 ms
  // still goes on to the loudness test below.
  if (due < time - kTooLateMs) {
    source.FAudioDecoder.reset();
    return false;
  }
  std::string samples;
  try {
    IVqAVFramePtr decoded = head->DecodeFrame(source.FAudioDecoder);
    if (decoded == nullptr) return false;
    int32_t rate = head->GetAudioFormat().SampleRate;
    if (rate <= 0) rate = decoded->GetAVFrame()->sample_rate;
    samples = TVqAudioResampler::ResampleFrame(decoded, static_cast<uint32_t>(rate), kNominalSampleRate);
  } catch (const std::exception& e) {
    // A frame whose format cannot be decoded is skipped; one line per source until one decodes.
    if (!source.FDecoderFailureLogged) {
      DebugPrintFmt("Audio source %s: frame skipped: %s", GUIDToString(source.FAudioSourceID).c_str(),
                    ExceptionMsg(e).c_str());
      source.FDecoderFailureLogged = true;
    }
    return false;
  }
  source.FDecoderFailureLogged = false;
  if (samples.empty()) return false;
  TVqAudioPeakValue peak;
  const int32_t rms = TVqSoundDetection::CalculateRMSValue(samples, peak);
  source.FLastPeakValue = peak.PeakValueInPercent();
  // Frames between 100 and 140 ms late get here with due still behind time. They are skipped if
  // less than half as loud as the last sound played, so playback catches up in quiet passages:
  // after an RMS of 800, a late frame at 399 is dropped and one at 400 plays.
  if (due < time && rms < source.FLastRMSValue / 2) {
    source.FAudioDecoder.reset();
    return false;
  }
  source.FLastRMSValue = rms;
  source.FDecodedFrameData = std::move(samples);
  source.FDecodedFrameOffset = 0;
  return true;
}

void TVqAudioPlayer::FillWithNoise(TSource& source) {
  const int64_t count = GetAudioOffsetFromTime(kNoiseBlockMs, FBufferProperties.FAverageSampleRate) / 2;
  // One eighth of the last loudness, but at least 1, since a level of 0 would give the
  // distribution an upper bound below its lower one. An RMS of 800 gives values from -100 to 99.
  const int32_t level = std::max(source.FLastRMSValue / 8, 1);
  std::uniform_int_distribution<int32_t> noise(-level, level - 1);
  std::string data(static_cast<size_t>(count) * 2, '\0');
  for (int64_t i = 0; i < count; ++i) {
    const auto s = static_cast<uint16_t>(static_cast<int16_t>(noise(source.FNoise)));
    data[static_cast<size_t>(2 * i)] = static_cast<char>(s & 0xFF);
    data[static_cast<size_t>(2 * i + 1)] = static_cast<char>(s >> 8);
  }
  source.FDecodedFrameData = std::move(data);
  source.FDecodedFrameOffset = 0;
  // Halved with each block, so a long gap fades: levels of 100, 50, 25 and on down to 1. The peak
  // shown for the source falls in the same way.
  source.FLastRMSValue /= 2;
  source.FLastPeakValue /= 2;
}

void TVqAudioPlayer::Run() {
  platform::SetOsThreadName("AudioPlayer");
  // Only the first source's events are watched, because all buffers share the same positions and
  // one notification fills every source. They are placed in front so that an event's place in the
  // set is its notification index, with FSignalEvent last.
  auto wait_set = [this] {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    std::vector<IEventPtr> set;
    if (!FAudioSources.empty()) {
      const auto& first = FAudioSources.begin()->second->FBufferNotifyEvents;
      set.assign(first.begin(), first.end());
    }
    set.push_back(FSignalEvent);
    return set;
  };
  std::vector<IEventPtr> events = wait_set();
  for (;;) {
    IEventPtr signalled = WaitForMultipleEvents(events, 0xFFFFFFFF, false);
    if (signalled == nullptr) continue;
    if (signalled == FSignalEvent) {
      if (FPlayerThreadTerminated) break;
      // A signal without a stop request rebuilds the set from the current sources.
      events = wait_set();
      continue;
    }
    const auto index = static_cast<int32_t>(std::find(events.begin(), events.end(), signalled) - events.begin());
    try {
      std::lock_guard<std::recursive_mutex> guard(FLock);
      // Stop may have released the buffers while this thread was waiting for FLock, so the flag is
      // tested again under the lock.
      if (!FPlayerThreadTerminated) ProcessNotification(index, true);
    } catch (const std::exception& e) {
      // An error costs one notification and not the thread; the next notification catches up on
      // whatever index is still expected.
      DebugPrintProcException(e);
    }
  }
  // The last thing the thread does, so once Stop wakes from its wait the join has little left to
  // wait for.
  FPlayerThreadFinishedEvent->SetEvent();
}

IVqAudioPlayerPtr CreateAudioPlayer(IVqDirectSoundPtr direct_sound, int32_t buffer_preload_ms) {
  return std::make_shared<TVqAudioPlayer>(std::move(direct_sound), buffer_preload_ms);
}

}  // namespace vq
