/*
 * Turns sound result codes into readable error texts and runs the part of a ring buffer that does
 * not depend on the sink. A buffer is checked once when it is made, and later arithmetic relies on
 * that: the block size is never zero and the buffer size is a whole number of blocks. Calls then
 * check their arguments, record the result and either throw or pass cursor work to the sink's
 * virtual methods. FLock guards the bytes and settings, but starting and stopping the cursor
 * happens outside it, because the sink's own thread needs that lock to report passed offsets.
 */
#include "audio/sound_output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "audio/sound_buffer_base.h"

namespace vq {

namespace {

// Code is unsigned so that values with the top bit set can be written as plain hex; the signed
// HRESULT is cast before it is compared.
struct ResultText {
  uint32_t Code;
  const char* Text;
};

constexpr ResultText kResultTexts[] = {
    {0x00000000, "The request completed successfully."},
    {0x0878000A, "The buffer was created, but another 3D algorithm was substituted."},
    {0x08780014, "The method succeeded, but not all the optional effects were obtained."},
    {0x80004001, "The function called is not supported at this time."},
    {0x80004002, "The requested COM interface is not available."},
    {0x80004005, "An undetermined error occurred inside the DirectSound subsystem."},
    {0x80040110, "The object does not support aggregation."},
    {0x80070005, "The request failed because access was denied."},
    {0x8007000E, "The DirectSound subsystem could not allocate sufficient memory to complete the caller's request."},
    {0x80070057, "An invalid parameter was passed to the returning function."},
    {0x8878000A, "The request failed because resources, such as a priority level, were already in use by another caller."},
    {0x8878001E, "The buffer control (volume, pan, and so on) requested by the caller is not available."},
    {0x88780032, "This function is not valid for the current state of this object."},
    {0x88780046, "The caller does not have the priority level required for the function to succeed."},
    {0x88780064, "The specified wave format is not supported."},
    {0x88780078, "No sound driver is available for use."},
    {0x88780082, "The object is already initialized."},
    {0x88780096, "The buffer memory has been lost and must be restored."},
    {0x887800A0, "Another application has a higher priority level, preventing this call from succeeding"},
    {0x887800AA, "The IDirectSound::Initialize method has not been called or has not been called successfully before "
                 "other methods were called."},
    {0x887800B4, "The buffer size is not great enough to enable effects processing."},
    {0x887800BE, "A DirectSound object of class CLSID_DirectSound8 or later is required for the requested "
                 "functionality."},
    {0x887800C8, "A circular loop of send effects was detected."},
    {0x887800D2, "The GUID specified in an audiopath file does not match a valid mix-in buffer."},
    {0x887800DC, "The effects requested could not be found on the system, or they are in the wrong order or in the "
                 "wrong location; for example, an effect expected in hardware was found in software."},
    {0x88781161, "The requested object was not found."},
};

// The frequencies a buffer accepts, as the layer it replaces did.
constexpr uint32_t kMinFrequency = 100;
// Both limits are inclusive and apply to the format's rate at creation as well as to later
// frequency changes.
constexpr uint32_t kMaxFrequency = 200000;

}  // namespace

// An unlisted code still yields its hex digits, in lower case: DSERR_ALLOCATED prints as
// [0x8878000a] followed by its quoted text.
std::string DSResultToText(HRESULT code) {
  const auto u = static_cast<uint32_t>(code);
  const char* text = "Unknown DirectSound error";
  for (const auto& t : kResultTexts) {
    if (t.Code == u) text = t.Text;
  }
  // Eight digits and the terminating zero fit with room to spare.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%.8" PRIx32, u);
  return std::string("[0x") + hex + "] \"" + text + "\"";
}

EVqDirectSoundBase::EVqDirectSoundBase(HRESULT code, const std::string& msg)
    : Exception(msg + " (" + DSResultToText(code) + ")") {}

TVqWaveFormatEx MakeWaveFormatEx(uint16_t channels, uint32_t samples_per_sec, uint16_t bits_per_sample) {
  TVqWaveFormatEx f;
  f.wFormatTag = 1;
  f.nChannels = channels;
  f.nSamplesPerSec = samples_per_sec;
  f.wBitsPerSample = bits_per_sample;
  // The product is cut to 16 bits before the shift. 16 bits by 2 channels gives 32 >> 3 = 4 bytes,
  // while 16 bits by 4096 channels wraps to 0, which the buffer's constructor rejects.
  f.nBlockAlign = static_cast<uint16_t>(static_cast<uint16_t>(bits_per_sample * channels) >> 3);
  f.nAvgBytesPerSec = samples_per_sec * f.nBlockAlign;
  f.cbSize = 0;
  return f;
}

namespace sound {

TVqRingSoundBuffer::TVqRingSoundBuffer(const TVqWaveFormatEx& format, uint32_t size,
                                       std::vector<TVqPositionNotify> notifies)
    : FWaveFormatEx(format), FSize(size), FNotifies(std::move(notifies)), FFrequency(format.nSamplesPerSec) {
  // This test has to come before the size test, which divides by nBlockAlign.
  const bool bad_format = format.nBlockAlign == 0 || format.nSamplesPerSec < kMinFrequency ||
                          format.nSamplesPerSec > kMaxFrequency || (format.wBitsPerSample != 8 && format.wBitsPerSample != 16);
  if (bad_format) throw EVqDirectSoundBuffer(DSERR_BADFORMAT, "Cannot create DirectSoundBuffer");
  // Sizes as the layer it replaces allowed them: at least 4 bytes, at most 256 MiB.
  if (size < 4 || size > (256u << 20) || size % format.nBlockAlign != 0) {
    throw EVqDirectSoundBuffer(DSERR_INVALIDPARAM, "Cannot create DirectSoundBuffer");
  }
  for (const auto& n : FNotifies) {
    // FirePassedLocked calls SetEvent without a null test, so an entry without an event must not
    // get past here.
    if (n.Offset >= size || n.Event == nullptr) {
      throw EVqDirectSoundBuffer(DSERR_INVALIDPARAM, "Cannot set DirectSoundBuffer notifications");
    }
  }
  std::sort(FNotifies.begin(), FNotifies.end(),
            [](const TVqPositionNotify& a, const TVqPositionNotify& b) { return a.Offset < b.Offset; });
  FRing.assign(size, 0);
}

void TVqRingSoundBuffer::Check(HRESULT result, const std::string& operation) {
  // Stored before the throw, so FDSResult holds the failure after the exception has left.
  FDSResult = result;
  if (result != DS_OK) throw EVqDirectSoundBuffer(result, operation);
}

uint32_t TVqRingSoundBuffer::GetPosition() {
  std::lock_guard<std::mutex> guard(FLock);
  FDSResult = DS_OK;
  return static_cast<uint32_t>(PlayedLocked() % FSize);
}

void TVqRingSoundBuffer::SetPosition(uint32_t position) {
  std::lock_guard<std::mutex> guard(FLock);
  Check(position < FSize ? DS_OK : DSERR_INVALIDPARAM, "Cannot SET position to " + std::to_string(position));
  // Rounds down to a block start: with 4-byte blocks, 10 becomes 8. FLock is not recursive, so
  // Play and Stop call this method without holding it.
  SeekLocked(position - position % FWaveFormatEx.nBlockAlign);
}

uint32_t TVqRingSoundBuffer::GetFrequency() {
  std::lock_guard<std::mutex> guard(FLock);
  FDSResult = DS_OK;
  return FFrequency;
}

void TVqRingSoundBuffer::SetFrequency(uint32_t frequency) {
  std::lock_guard<std::mutex> guard(FLock);
  const std::string operation = "Cannot SET frequency to " + std::to_string(frequency) + " Hz";
  Check(frequency >= kMinFrequency && frequency <= kMaxFrequency ? DS_OK : DSERR_INVALIDPARAM, operation);
  // The sink is told before FFrequency is assigned here, so it can still work out the bytes played
  // so far at the old rate. If it fails, the throw skips the assignment below.
  Check(FrequencyChangedLocked(frequency), operation);
  FFrequency = frequency;
}

int32_t TVqRingSoundBuffer::GetVolume() {
  std::lock_guard<std::mutex> guard(FLock);
  FDSResult = DS_OK;
  return FVolume;
}

void TVqRingSoundBuffer::SetVolume(int32_t volume) {
  std::lock_guard<std::mutex> guard(FLock);
  Check(volume >= -10000 && volume <= 0 ? DS_OK : DSERR_INVALIDPARAM, "Cannot SET volume to " + std::to_string(volume));
  FVolume = volume;
}

void TVqRingSoundBuffer::LoadFromMemory(uint32_t offset, const void* memory, uint32_t size) {
  std::lock_guard<std::mutex> guard(FLock);
  // Subtracting avoids the overflow that offset + size could have. The range does not wrap: in a
  // 1000-byte buffer, offset 900 takes 100 bytes but not 101, so a caller crossing the end must
  // split the write.
  Check(offset <= FSize && size <= FSize - offset ? DS_OK : DSERR_INVALIDPARAM, "DirectSoundBuffer.Lock failed");
  if (size == 0) return;
  if (memory != nullptr) {
    std::memcpy(FRing.data() + offset, memory, size);
  } else {
    std::memset(FRing.data() + offset, 0, size);
  }
}

void TVqRingSoundBuffer::Play(bool play_from_start, bool play_with_loop) {
  if (FPlaying) return;
  // Must precede StartCursor, which runs on from the current position.
  if (play_from_start) SetPosition(0);
  const HRESULT result = StartCursor(play_with_loop);
  FPlaying = result == DS_OK;
  Check(result, "DirectSoundBuffer.Play failed");
}

void TVqRingSoundBuffer::Pause() {
  if (!FPlaying) return;
  // A failed stop throws before the flag is cleared, so the buffer still counts as playing. FLock
  // must be free here, since the null sink joins its thread inside StopCursor.
  Check(StopCursor(), "DirectSoundBuffer.Stop failed");
  FPlaying = false;
}

void TVqRingSoundBuffer::Stop() {
  Pause();
  // Rewinds even when the buffer was already paused and Pause returned at once.
  SetPosition(0);
}

std::vector<uint8_t> TVqRingSoundBuffer::Contents() {
  std::lock_guard<std::mutex> guard(FLock);
  return FRing;
}

void TVqRingSoundBuffer::FirePassedLocked(uint64_t from, uint64_t to) {
  if (to <= from || FNotifies.empty()) return;
  const uint64_t span = to - from;
  for (const auto& n : FNotifies) {
    // The first absolute position of this offset after `from`.
    const uint64_t base = from - from % FSize;
    // With size 1000, offset 200 and a move from 1500 to 2300, base is 1000 and at is 1200; that
    // is already passed, so it becomes 2200 and the event is set.
    uint64_t at = base + n.Offset;
    if (at <= from) at += FSize;
    // The next hit lies at most one lap after from, so a move of a full lap or more reaches every
    // offset.
    if (span >= FSize || at <= to) n.Event->SetEvent();
  }
}

}  // namespace sound

}  // namespace vq
