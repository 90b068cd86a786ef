// What both sinks share: the buffer's bytes in memory, the argument checks and result texts of
// every call, the playing flag, and the rule that signals a notification event when the play
// cursor reaches its offset. A sink supplies the cursor and starts and stops it.
#pragma once

#include <atomic>
#include <mutex>

#include "audio/sound_output.h"

namespace vq::sound {

class TVqRingSoundBuffer : public IVqDirectSoundBuffer {
 public:
  TVqRingSoundBuffer(const TVqWaveFormatEx& format, uint32_t size, std::vector<TVqPositionNotify> notifies);

  uint32_t GetSize() const override { return FSize; }
  uint16_t GetChannels() const override { return FWaveFormatEx.nChannels; }
  uint32_t GetSamplesPerSec() const override { return FWaveFormatEx.nSamplesPerSec; }
  uint16_t GetBitsPerSample() const override { return FWaveFormatEx.wBitsPerSample; }
  bool GetPlaying() const override { return FPlaying.load(); }
  uint32_t GetPosition() override;
  void SetPosition(uint32_t position) override;
  uint32_t GetFrequency() override;
  void SetFrequency(uint32_t frequency) override;
  int32_t GetVolume() override;
  void SetVolume(int32_t volume) override;
  void Clear(uint32_t offset, uint32_t size) override { LoadFromMemory(offset, nullptr, size); }
  void LoadFromMemory(uint32_t offset, const void* memory, uint32_t size) override;
  void Play(bool play_from_start, bool play_with_loop) override;
  void Pause() override;
  void Stop() override;

  // A copy of the buffer's bytes (tests read what a player wrote).
  std::vector<uint8_t> Contents();

 protected:
  // The sink's cursor, with FLock held: the absolute count of bytes played since the buffer was
  // made (its offset is this modulo the size).
  virtual uint64_t PlayedLocked() = 0;
  // Moves the cursor to an offset, FLock held.
  virtual void SeekLocked(uint32_t position) = 0;
  // The frequency changed, FLock held (the sink re-bases its clock).
  virtual HRESULT FrequencyChangedLocked(uint32_t frequency) = 0;
  // Starts and stops the cursor (FLock not held: the sink's thread takes it).
  virtual HRESULT StartCursor(bool loop) = 0;
  virtual HRESULT StopCursor() = 0;

  // Signals every notification whose offset the cursor passed in (from, to] (absolute counts),
  // each at most once however far the cursor moved. FLock held.
  void FirePassedLocked(uint64_t from, uint64_t to);

  const TVqWaveFormatEx FWaveFormatEx;
  const uint32_t FSize;
  std::mutex FLock;
  std::vector<uint8_t> FRing;              // guarded by FLock
  std::vector<TVqPositionNotify> FNotifies;  // sorted by offset
  uint32_t FFrequency;                     // guarded by FLock
  int32_t FVolume = 0;                     // guarded by FLock
  std::atomic<bool> FPlaying{false};
  std::atomic<HRESULT> FDSResult{DS_OK};

 private:
  void Check(HRESULT result, const std::string& operation);
};

}  // namespace vq::sound
