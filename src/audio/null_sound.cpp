// The null sink: a buffer's cursor is a pure function of the process clock while it plays, and a
// thread per playing buffer sleeps on that clock until the cursor reaches the next notification
// offset. On a manual clock nothing moves until a test advances it.
#include <cmath>
#include <condition_variable>
#include <thread>

#include "audio/sound_buffer_base.h"
#include "core/clock.h"

namespace vq {

namespace {

class TVqNullSoundBuffer final : public sound::TVqRingSoundBuffer {
 public:
  TVqNullSoundBuffer(const TVqWaveFormatEx& format, uint32_t size, std::vector<TVqPositionNotify> notifies,
                     double ratio)
      : TVqRingSoundBuffer(format, size, std::move(notifies)), FRatio(ratio), FBaseAbs(size) {}

  ~TVqNullSoundBuffer() override { StopCursor(); }

 protected:
  uint64_t PlayedLocked() override {
    if (!FRunning) return FBaseAbs;
    const uint64_t elapsed = Clock().TickMs() - FBaseTick;
    const auto samples = static_cast<uint64_t>(std::floor(static_cast<double>(elapsed) * SamplesPerMs()));
    const uint64_t abs = FBaseAbs + samples * FWaveFormatEx.nBlockAlign;
    if (!FLoop) {
      const uint64_t end = FBaseAbs - FBaseAbs % FSize + FSize;
      if (abs >= end) return end;
    }
    return abs;
  }

  void SeekLocked(uint32_t position) override {
    const uint64_t now = PlayedLocked();
    FBaseAbs = now - now % FSize + position;
    if (FBaseAbs < FSize) FBaseAbs += FSize;
    FBaseTick = Clock().TickMs();
    FLastFired = FBaseAbs - 1;
    FWake.notify_all();
  }

  HRESULT FrequencyChangedLocked(uint32_t frequency) override {
    FBaseAbs = PlayedLocked();
    FBaseTick = Clock().TickMs();
    FFrequency = frequency;
    FWake.notify_all();
    return DS_OK;
  }

  HRESULT StartCursor(bool loop) override {
    StopCursor();
    {
      std::lock_guard<std::mutex> guard(FLock);
      FBaseTick = Clock().TickMs();
      FRunning = true;
      FLoop = loop;
      FStop = false;
      // The notification at the starting offset is reached at once.
      FLastFired = FBaseAbs - 1;
    }
    FThread = std::thread([this] { Run(); });
    return DS_OK;
  }

  HRESULT StopCursor() override {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FRunning) FBaseAbs = PlayedLocked();
      FRunning = false;
      FStop = true;
      FWake.notify_all();
    }
    if (FThread.joinable()) FThread.join();
    return DS_OK;
  }

 private:
  double SamplesPerMs() const { return static_cast<double>(FFrequency) * FRatio / 1000.0; }

  void Run() {
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStop) {
      const uint64_t now = PlayedLocked();
      FirePassedLocked(FLastFired, now);
      FLastFired = now;
      if (!FLoop && now % FSize == 0 && now > FBaseAbs) {
        FBaseAbs = now;
        FRunning = false;
        FPlaying = false;
        break;
      }
      Clock().WaitOnce(FWake, lock, NextDueTick(now));
    }
  }

  // The tick at which the cursor reaches the next notification offset (or the buffer's end when
  // it does not loop); never the current tick, so a rounding miss cannot spin.
  uint64_t NextDueTick(uint64_t now) {
    uint64_t next = UINT64_MAX;
    for (const auto& n : FNotifies) {
      uint64_t at = now - now % FSize + n.Offset;
      if (at <= now) at += FSize;
      next = std::min(next, at);
    }
    if (!FLoop) next = std::min(next, FBaseAbs - FBaseAbs % FSize + FSize);
    if (next == UINT64_MAX) return UINT64_MAX;
    const uint64_t samples = (next - FBaseAbs + FWaveFormatEx.nBlockAlign - 1) / FWaveFormatEx.nBlockAlign;
    const auto ms = static_cast<uint64_t>(std::ceil(static_cast<double>(samples) / SamplesPerMs()));
    const uint64_t due = FBaseTick + ms;
    const uint64_t tick = Clock().TickMs();
    return due > tick ? due : tick + 1;
  }

  const double FRatio;
  uint64_t FBaseAbs;        // absolute cursor at FBaseTick (one lap in, so "minus one" stays valid)
  uint64_t FBaseTick = 0;
  uint64_t FLastFired = 0;  // notifications up to here are signalled
  bool FRunning = false;
  bool FLoop = true;
  bool FStop = true;
  std::condition_variable FWake;
  std::thread FThread;
};

class TVqNullDirectSound final : public IVqDirectSound {
 public:
  explicit TVqNullDirectSound(double ratio) : FRatio(ratio) {}

  IVqDirectSoundBufferPtr CreateSoundBuffer(uint16_t channels, uint32_t samples_per_sec, uint16_t bits_per_sample,
                                            uint32_t buffer_size,
                                            const std::vector<TVqPositionNotify>& notifies) override {
    return std::make_shared<TVqNullSoundBuffer>(MakeWaveFormatEx(channels, samples_per_sec, bits_per_sample),
                                                buffer_size, notifies, FRatio);
  }
  std::string DeviceName() const override { return kNullSoundDevice; }

 private:
  const double FRatio;
};

}  // namespace

IVqDirectSoundPtr CreateNullDirectSound(double clock_ratio) {
  if (!(clock_ratio > 0.01 && clock_ratio < 100)) clock_ratio = 1.0;
  return std::make_shared<TVqNullDirectSound>(clock_ratio);
}

}  // namespace vq
