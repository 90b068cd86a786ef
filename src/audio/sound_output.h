// The audio-output layer the player plays through: a sound device that makes looping PCM
// buffers, each with a play cursor and events signalled when the cursor reaches chosen byte
// offsets. It keeps the calls and result texts of the DirectSound layer it replaces; two sinks
// implement it: the null sink (servers have no sound card: its cursor runs on the injectable
// clock, so tests drive playback by moving a manual clock) and the ALSA sink.
//
// Every failure raises EVqDirectSound (device) or EVqDirectSoundBuffer (buffer) with the message
// "<operation> (<result text>)", the result text being DSResultToText of the result code.
// A buffer's calls come from one thread at a time (the player holds its lock around them); its
// cursor runs on a thread of its own while it plays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/threads/event.h"

namespace vq {

using HRESULT = int32_t;

inline constexpr HRESULT DS_OK = 0;
inline constexpr HRESULT DSERR_ALLOCATED = static_cast<HRESULT>(0x8878000Au);
inline constexpr HRESULT DSERR_GENERIC = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT DSERR_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT DSERR_INVALIDPARAM = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DSERR_CONTROLUNAVAIL = static_cast<HRESULT>(0x8878001Eu);
inline constexpr HRESULT DSERR_INVALIDCALL = static_cast<HRESULT>(0x88780032u);
inline constexpr HRESULT DSERR_BADFORMAT = static_cast<HRESULT>(0x88780064u);
inline constexpr HRESULT DSERR_NODRIVER = static_cast<HRESULT>(0x88780078u);
inline constexpr HRESULT DSERR_UNINITIALIZED = static_cast<HRESULT>(0x887800AAu);

// "[0x<8 hex digits>] "<text>"", the text of the code or "Unknown DirectSound error".
std::string DSResultToText(HRESULT code);

class EVqDirectSoundBase : public Exception {
 public:
  // Message "<msg> (<DSResultToText(code)>)".
  EVqDirectSoundBase(HRESULT code, const std::string& msg);
  const char* ClassName() const noexcept override { return "EVqDirectSoundBase"; }
};
VQ_DECLARE_EXCEPTION(EVqDirectSound, EVqDirectSoundBase);
VQ_DECLARE_EXCEPTION(EVqDirectSoundBuffer, EVqDirectSoundBase);

struct TVqWaveFormatEx {
  uint16_t wFormatTag = 1;
  uint16_t nChannels = 0;
  uint32_t nSamplesPerSec = 0;
  uint32_t nAvgBytesPerSec = 0;
  uint16_t nBlockAlign = 0;
  uint16_t wBitsPerSample = 0;
  uint16_t cbSize = 0;
};
// PCM: block align (bits * channels) shr 3 in 16 bits, bytes per second rate * block align.
TVqWaveFormatEx MakeWaveFormatEx(uint16_t channels, uint32_t samples_per_sec, uint16_t bits_per_sample);

// A byte offset of the buffer and the event set when the play cursor reaches it.
struct TVqPositionNotify {
  uint32_t Offset = 0;
  IEventPtr Event;
};

class IVqDirectSoundBuffer {
 public:
  virtual ~IVqDirectSoundBuffer() = default;
  virtual uint32_t GetSize() const = 0;
  virtual uint16_t GetChannels() const = 0;
  virtual uint32_t GetSamplesPerSec() const = 0;
  virtual uint16_t GetBitsPerSample() const = 0;
  virtual bool GetPlaying() const = 0;
  // The play cursor, a byte offset of the buffer.
  virtual uint32_t GetPosition() = 0;
  virtual void SetPosition(uint32_t position) = 0;
  virtual uint32_t GetFrequency() = 0;
  virtual void SetFrequency(uint32_t frequency) = 0;
  // Hundredths of a decibel: 0 full, -10000 silent.
  virtual int32_t GetVolume() = 0;
  virtual void SetVolume(int32_t volume) = 0;
  // Zero bytes over the range.
  virtual void Clear(uint32_t offset, uint32_t size) = 0;
  // Copies size bytes (zeros when memory is null) to offset; the range lies inside the buffer.
  virtual void LoadFromMemory(uint32_t offset, const void* memory, uint32_t size) = 0;
  // Nothing when already playing; from offset 0 when asked; looping when asked.
  virtual void Play(bool play_from_start, bool play_with_loop) = 0;
  // Nothing when not playing.
  virtual void Pause() = 0;
  // Pause, then position 0.
  virtual void Stop() = 0;
};
using IVqDirectSoundBufferPtr = std::shared_ptr<IVqDirectSoundBuffer>;

class IVqDirectSound {
 public:
  virtual ~IVqDirectSound() = default;
  // A cleared looping PCM buffer of buffer_size bytes with the notification positions.
  virtual IVqDirectSoundBufferPtr CreateSoundBuffer(uint16_t channels, uint32_t samples_per_sec,
                                                    uint16_t bits_per_sample, uint32_t buffer_size,
                                                    const std::vector<TVqPositionNotify>& notifies) = 0;
  // What the device plays into, for log lines: the ALSA device's name, or kNullSoundDevice.
  virtual std::string DeviceName() const = 0;
};
using IVqDirectSoundPtr = std::shared_ptr<IVqDirectSound>;

// The null sink: buffers play into nothing, their cursors moving at the buffer's frequency times
// clock_ratio on the process clock (a ratio other than 1 plays a sound card whose clock is off).
IVqDirectSoundPtr CreateNullDirectSound(double clock_ratio = 1.0);
// The ALSA sink on the named PCM device ("default" when empty); each buffer opens its own
// stream on it. A device that cannot be opened raises EVqDirectSound "Cannot initialize
// DirectSound" with DSERR_NODRIVER, and the log line names the device and ALSA's reason. No
// open waits: a device that another program holds raises at once, with DSERR_ALLOCATED (a
// buffer's "Cannot create DirectSoundBuffer" too).
IVqDirectSoundPtr CreateAlsaDirectSound(const std::string& device = {});

// The client's "SoundDevice" setting: this value chooses the null sink.
inline constexpr char kNullSoundDevice[] = "none";
// The sound device the setting chooses: kNullSoundDevice the null sink, empty ALSA's default
// device, any other text that ALSA device. A device that cannot be opened gives the null sink
// with a log line naming it: a host without a sound card plays silently, its playback and
// export unaffected.
IVqDirectSoundPtr CreateConfiguredDirectSound(const std::string& sound_device_setting);

}  // namespace vq
