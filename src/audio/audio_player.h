// The audio player: plays the recorded sound of several audio sources in step with video
// playback. Each source has its own looping output buffer (sound_output.h), mono, 16-bit, at a
// nominal 32000 Hz; all buffers are filled together, a quarter at a time, from one timeline that
// maps buffer positions to recording times. The timeline follows the sound card's clock: once a
// buffer cycle the player measures how fast the buffer is consumed and corrects the sample rate
// of the mapping. Frames wait per source and are decoded and resampled when their time comes;
// a frame more than 140 ms late is dropped, a late frame clearly quieter than the last sound is
// dropped too, and where no frame is due the gap gets faint noise at a level taken from the
// sound before it.
//
// This is the audio seam of the playback engine: the engine makes one player on its output
// device (CreateAudioPlayer), adds its audio subscriptions as sources, queues their frames,
// and resets and starts the player when it plays at normal speed. Callers and the player's
// thread serialise on one lock; each source's queue has its own, so frames can be queued while
// a fill runs. Every time comes from the injectable clock.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/sound_output.h"
#include "core/guid.h"
#include "core/threads/meters.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqAudioPlayer, Exception);
VQ_DECLARE_EXCEPTION(EVqAudioPlayerInvalidState, EVqAudioPlayer);

// Milliseconds and byte offsets of 16-bit mono audio (64-bit, truncating).
inline int64_t GetAudioOffsetFromTime(int64_t time_ms, int64_t sample_rate) { return time_ms * sample_rate / 1000 * 2; }
inline int64_t GetAudioTimeFromOffset(int64_t offset, int64_t sample_rate) { return offset / 2 * 1000 / sample_rate; }

struct TVqAudioSourcePeakValue {
  TGUID AudioSourceID;
  int32_t PeakValue = 0;  // percent
};

// The buffers' shared geometry and the timeline from buffer positions to recording times.
class TVqAudioPlayerBufferProperties {
 public:
  TVqAudioPlayerBufferProperties(int32_t preload_ms, int32_t nominal_sample_rate);

  void Reset(TUTCTime start_time);
  TUTCTime GetTimeFromPosition(int64_t position) const;
  int32_t GetPositionFromTime(TUTCTime time) const;
  // Once per buffer cycle with the tick (ms) of its notification.
  void UpdateSampleRate(int64_t tick);
  // Sets the mapping rate, moving the reference time so that the write position keeps its time.
  void SetAverageSampleRate(int32_t rate);

  int32_t FBufferSize;
  int32_t FNominalSampleRate;
  std::array<int32_t, 4> FNotificationPositions;
  int32_t FWritePos = 0;
  TUTCTime FWritePosTime = 0;
  int64_t FFirstClockTimeInMS = -1;
  int64_t FReferenceOffset = 0;
  TUTCTime FReferenceBufferTime = 0;
  TUTCTime FFirstBufferTime = 0;
  std::unique_ptr<TVqMovingAverageMeter> FMeasuredSampleRateCounter;
  std::unique_ptr<TVqMovingAverageMeter> FAverageSampleRateCounter;
  int32_t FAverageSampleRate;
};

class IVqAudioPlayer {
 public:
  virtual ~IVqAudioPlayer() = default;
  virtual bool IsPlaying() const = 0;
  // Only while stopped (EVqAudioPlayerInvalidState "Cannot add audio source while playing." /
  // "Cannot remove audio source while playing."); an existing ID stays as it is.
  virtual void AddAudioSource(const TGUID& id) = 0;
  virtual void RemoveAudioSource(const TGUID& id) = 0;
  // Percent; 100 for a source the player does not have.
  virtual int32_t GetVolume(const TGUID& id) = 0;
  virtual void SetVolume(const TGUID& id, int32_t value) = 0;
  // Percent; 0 for a source the player does not have.
  virtual int32_t GetPeakValue(const TGUID& id) = 0;
  virtual std::vector<TVqAudioSourcePeakValue> GetAllPeakValue() = 0;
  // Re-anchors the timeline at start_time; with clear_frames every queue is emptied.
  virtual void Reset(TUTCTime start_time, bool clear_frames) = 0;
  // Makes the buffers, fills the first quarter, starts the thread and the buffers. Output
  // failures raise (sound_output.h).
  virtual void Play() = 0;
  // Stops and releases the buffers and ends the thread (waiting for it).
  virtual void Stop() = 0;
  // Frames for a source the player does not have are ignored.
  virtual void AddFrame(const TGUID& id, const IVqAudioFramePtr& frame) = 0;
  // Queues each frame of the list, first dropping queued frames older than drop_time.
  virtual void AddFrames(const TGUID& id, const IVqAudioFramesPtr& frames, TUTCTime drop_time) = 0;
};
using IVqAudioPlayerPtr = std::shared_ptr<IVqAudioPlayer>;

class TVqAudioPlayer final : public IVqAudioPlayer {
 public:
  static constexpr int32_t kNominalSampleRate = 32000;
  // A queue holds at most this many frames (about ten minutes of 20 ms frames); beyond it the
  // oldest go, with a log line.
  static constexpr size_t kMaxQueuedFrames = 32768;

  TVqAudioPlayer(IVqDirectSoundPtr direct_sound, int32_t buffer_preload_ms);
  ~TVqAudioPlayer() override;

  bool IsPlaying() const override;
  void AddAudioSource(const TGUID& id) override;
  void RemoveAudioSource(const TGUID& id) override;
  int32_t GetVolume(const TGUID& id) override;
  void SetVolume(const TGUID& id, int32_t value) override;
  int32_t GetPeakValue(const TGUID& id) override;
  std::vector<TVqAudioSourcePeakValue> GetAllPeakValue() override;
  void Reset(TUTCTime start_time, bool clear_frames) override;
  void Play() override;
  void Stop() override;
  void AddFrame(const TGUID& id, const IVqAudioFramePtr& frame) override;
  void AddFrames(const TGUID& id, const IVqAudioFramesPtr& frames, TUTCTime drop_time) override;

  // What tests and diagnostics read: the timeline, and the notifications processed so far.
  struct TTimeline {
    int32_t BufferSize, WritePos, AverageSampleRate;
    std::array<int32_t, 4> NotificationPositions;
    int64_t ReferenceOffset;
    TUTCTime WritePosTime, ReferenceBufferTime;
  };
  TTimeline GetTimeline();
  uint64_t GetProcessedNotifications() const { return FProcessed.load(); }
  // The source's output buffer while playing (tests read what was written).
  IVqDirectSoundBufferPtr GetSourceBuffer(const TGUID& id);
  // Frames waiting in the source's queue (0 for a source the player does not have).
  size_t GetQueuedFrameCount(const TGUID& id);

 private:
  struct TSource {
    TGUID FAudioSourceID;
    std::mutex FFramesLock;
    std::deque<IVqAudioFramePtr> FFrames;  // guarded by FFramesLock
    IVqDirectSoundBufferPtr FDirectSoundBuffer;
    std::array<IEventPtr, 4> FBufferNotifyEvents;
    IVqAudioDecoderPtr FAudioDecoder;
    std::string FDecodedFrameData;
    size_t FDecodedFrameOffset = 0;
    TVqAudioFrameID FLastFrameID = InvalidAudioFrameID;
    TUTCTime FLastFrameTime = 0;
    int32_t FLastRMSValue = 0;
    int32_t FLastPeakValue = 0;
    int32_t FVolume = 100;
    std::minstd_rand FNoise{0x5EED};
    bool FDecoderFailureLogged = false;
  };
  using TSourcePtr = std::shared_ptr<TSource>;

  TSourcePtr FindSource(const TGUID& id);
  void QueueFrame(TSource& source, const IVqAudioFramePtr& frame, TUTCTime drop_time);
  void ResetSource(TSource& source, bool clear_frames);
  void ApplyVolume(TSource& source);
  void ProcessNotification(int32_t index, bool from_thread);
  void FillBuffer(TSource& source, int32_t end);
  bool DecodeFrame(TSource& source, TUTCTime time);
  void FillWithNoise(TSource& source);
  void Run();

  const IVqDirectSoundPtr FDirectSound;
  std::map<TGUID, TSourcePtr> FAudioSources;
  std::recursive_mutex FLock;
  TVqAudioPlayerBufferProperties FBufferProperties;
  int32_t FExpectedNotificationIndex = 0;
  std::thread FPlayerThread;
  std::mutex FThreadLock;  // held while the thread is started or joined
  std::atomic<bool> FPlayerThreadRunning{false};
  std::atomic<bool> FPlayerThreadTerminated{false};
  IEventPtr FPlayerThreadFinishedEvent;
  IEventPtr FSignalEvent;
  std::atomic<uint64_t> FProcessed{0};
};

// A player on the device with the given preload (the playback engine uses 1000 ms).
IVqAudioPlayerPtr CreateAudioPlayer(IVqDirectSoundPtr direct_sound, int32_t buffer_preload_ms);

}  // namespace vq
