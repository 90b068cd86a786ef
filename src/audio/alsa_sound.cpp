// The ALSA sink: each buffer opens its own playback stream on the device (the "default" device
// mixes several), and a writer thread per playing buffer copies the ring to it in periods of
// about 10 ms, volume applied. The play cursor is what was written minus what the device still
// holds, so notifications fire when the sound is actually heard.
#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "audio/sound_buffer_base.h"
#include "core/debug_log.h"

namespace vq {

namespace {

std::string DeviceName(const std::string& device) { return device.empty() ? "default" : device; }

class TVqAlsaSoundBuffer final : public sound::TVqRingSoundBuffer {
 public:
  TVqAlsaSoundBuffer(const std::string& device, const TVqWaveFormatEx& format, uint32_t size,
                     std::vector<TVqPositionNotify> notifies)
      : TVqRingSoundBuffer(format, size, std::move(notifies)), FDevice(device) {
    // Opened without blocking: a blocking open of a device that another program holds waits
    // until that program lets go, with the engine's thread inside it. The writer thread then
    // wants blocking writes, so the stream is switched once it is open.
    int rc = snd_pcm_open(&FPcm, FDevice.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (rc < 0) {
      DebugPrintFmt("ALSA: cannot open playback device \"%s\": %s", FDevice.c_str(), snd_strerror(rc));
      throw EVqDirectSoundBuffer(rc == -EBUSY ? DSERR_ALLOCATED : DSERR_NODRIVER, "Cannot create DirectSoundBuffer");
    }
    rc = snd_pcm_nonblock(FPcm, 0);
    if (rc < 0) {
      DebugPrintFmt("ALSA: cannot switch \"%s\" to blocking writes: %s", FDevice.c_str(), snd_strerror(rc));
      snd_pcm_close(FPcm);
      throw EVqDirectSoundBuffer(DSERR_GENERIC, "Cannot create DirectSoundBuffer");
    }
    const snd_pcm_format_t sample_format = format.wBitsPerSample == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8;
    // About 40 ms of device buffer: enough against scheduling hiccups, small enough that the
    // cursor stays close to what is heard.
    rc = snd_pcm_set_params(FPcm, sample_format, SND_PCM_ACCESS_RW_INTERLEAVED, format.nChannels,
                            format.nSamplesPerSec, 1, 40000);
    if (rc < 0) {
      DebugPrintFmt("ALSA: device \"%s\" refuses %u Hz, %u channels, %u bits: %s", FDevice.c_str(),
                    format.nSamplesPerSec, format.nChannels, format.wBitsPerSample, snd_strerror(rc));
      snd_pcm_close(FPcm);
      throw EVqDirectSoundBuffer(DSERR_BADFORMAT, "Cannot create DirectSoundBuffer");
    }
    FPeriodBytes = std::max<uint32_t>(format.nBlockAlign, format.nAvgBytesPerSec / 100 / format.nBlockAlign *
                                                              format.nBlockAlign);
  }

  ~TVqAlsaSoundBuffer() override {
    StopCursor();
    snd_pcm_close(FPcm);
  }

 protected:
  uint64_t PlayedLocked() override { return FPlayed; }

  void SeekLocked(uint32_t position) override {
    FWritten = FWritten - FWritten % FSize + FSize + position;
    FPlayed = FWritten;
    FLastFired = FPlayed - 1;
  }

  HRESULT FrequencyChangedLocked(uint32_t frequency) override {
    // The stream runs at the rate it was opened with; another rate is not a control this sink has.
    return frequency == FWaveFormatEx.nSamplesPerSec ? DS_OK : DSERR_CONTROLUNAVAIL;
  }

  HRESULT StartCursor(bool loop) override {
    StopCursor();
    const int rc = snd_pcm_prepare(FPcm);
    if (rc < 0) {
      DebugPrintFmt("ALSA: cannot prepare \"%s\": %s", FDevice.c_str(), snd_strerror(rc));
      return DSERR_GENERIC;
    }
    {
      std::lock_guard<std::mutex> guard(FLock);
      FLoop = loop;
      FStop = false;
      FLastFired = FPlayed - 1;
      FLapEnd = FWritten - FWritten % FSize + FSize;
    }
    FThread = std::thread([this] { Run(); });
    return DS_OK;
  }

  HRESULT StopCursor() override {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FStop = true;
    }
    if (FThread.joinable()) FThread.join();
    snd_pcm_drop(FPcm);
    std::lock_guard<std::mutex> guard(FLock);
    // What was handed to the device but not heard is dropped: the cursor stays at what was heard.
    FWritten = FPlayed;
    return DS_OK;
  }

 private:
  void Run() {
    std::vector<uint8_t> block(FPeriodBytes);
    for (;;) {
      uint32_t n = 0;
      {
        std::lock_guard<std::mutex> guard(FLock);
        if (FStop) break;
        // A buffer that does not loop ends with its first pass.
        if (!FLoop && FWritten >= FLapEnd) break;
        const uint64_t lap_end = FWritten - FWritten % FSize + FSize;
        n = static_cast<uint32_t>(std::min<uint64_t>(FPeriodBytes, lap_end - FWritten));
        std::memcpy(block.data(), FRing.data() + FWritten % FSize, n);
        ApplyVolume(block.data(), n);
      }
      const snd_pcm_uframes_t frames = n / FWaveFormatEx.nBlockAlign;
      snd_pcm_sframes_t wrote = snd_pcm_writei(FPcm, block.data(), frames);
      if (wrote < 0) {
        wrote = snd_pcm_recover(FPcm, static_cast<int>(wrote), 1);
        if (wrote < 0) {
          DebugPrintFmt("ALSA: writing to \"%s\" failed: %s", FDevice.c_str(), snd_strerror(static_cast<int>(wrote)));
          // The cursor stands from here on; the buffer says so instead of claiming to play.
          FPlaying = false;
          break;
        }
        continue;
      }
      snd_pcm_sframes_t delay = 0;
      if (snd_pcm_delay(FPcm, &delay) < 0 || delay < 0) delay = 0;
      std::lock_guard<std::mutex> guard(FLock);
      FWritten += static_cast<uint64_t>(wrote) * FWaveFormatEx.nBlockAlign;
      const uint64_t held = static_cast<uint64_t>(delay) * FWaveFormatEx.nBlockAlign;
      const uint64_t heard = FWritten > held ? FWritten - held : 0;
      if (heard > FPlayed) FPlayed = heard;
      FirePassedLocked(FLastFired, FPlayed);
      FLastFired = FPlayed;
    }
    if (!FLoop) FPlaying = false;
  }

  void ApplyVolume(uint8_t* data, uint32_t size) const {
    if (FVolume == 0 || FWaveFormatEx.wBitsPerSample != 16) return;
    const double gain = FVolume <= -10000 ? 0.0 : std::pow(10.0, FVolume / 2000.0);
    for (uint32_t i = 0; i + 1 < size; i += 2) {
      int16_t s;
      std::memcpy(&s, data + i, 2);
      s = static_cast<int16_t>(std::lround(s * gain));
      std::memcpy(data + i, &s, 2);
    }
  }

  const std::string FDevice;
  snd_pcm_t* FPcm = nullptr;
  uint32_t FPeriodBytes = 0;
  uint64_t FWritten = FSize;  // absolute bytes handed to the device (one lap in)
  uint64_t FPlayed = FSize;   // absolute bytes heard
  uint64_t FLastFired = FSize - 1;
  uint64_t FLapEnd = 2 * static_cast<uint64_t>(FSize);  // where a pass without looping ends
  bool FLoop = true;
  bool FStop = true;
  std::thread FThread;
};

class TVqAlsaDirectSound final : public IVqDirectSound {
 public:
  explicit TVqAlsaDirectSound(std::string device) : FDevice(std::move(device)) {
    // The device is opened once here so that a host without it fails at creation, as a missing
    // sound driver did, and not at the first buffer.
    snd_pcm_t* pcm = nullptr;
    const int rc = snd_pcm_open(&pcm, FDevice.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (rc < 0) {
      DebugPrintFmt("ALSA: cannot open playback device \"%s\": %s", FDevice.c_str(), snd_strerror(rc));
      throw EVqDirectSound(rc == -EBUSY ? DSERR_ALLOCATED : DSERR_NODRIVER, "Cannot initialize DirectSound");
    }
    snd_pcm_close(pcm);
  }

  IVqDirectSoundBufferPtr CreateSoundBuffer(uint16_t channels, uint32_t samples_per_sec, uint16_t bits_per_sample,
                                            uint32_t buffer_size,
                                            const std::vector<TVqPositionNotify>& notifies) override {
    return std::make_shared<TVqAlsaSoundBuffer>(FDevice, MakeWaveFormatEx(channels, samples_per_sec, bits_per_sample),
                                                buffer_size, notifies);
  }
  std::string DeviceName() const override { return FDevice; }

 private:
  const std::string FDevice;
};

}  // namespace

IVqDirectSoundPtr CreateAlsaDirectSound(const std::string& device) {
  return std::make_shared<TVqAlsaDirectSound>(DeviceName(device));
}

IVqDirectSoundPtr CreateConfiguredDirectSound(const std::string& sound_device_setting) {
  if (sound_device_setting == kNullSoundDevice) return CreateNullDirectSound();
  try {
    return CreateAlsaDirectSound(sound_device_setting);
  } catch (const EVqDirectSound& e) {
    DebugPrintFmt("Sound device \"%s\" is not available (%s): playing into the null sink",
                  DeviceName(sound_device_setting).c_str(), e.what());
    return CreateNullDirectSound();
  }
}

}  // namespace vq
