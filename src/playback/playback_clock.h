// The playback clock: while an engine plays, one thread asks the engine for the time of the next
// frame to show, waits until the playback time reaches it at the current speed, and hands that
// time to the engine's thread. It lowers the speed when the servers' data do not keep up and
// raises it again when they do, jumps gaps in the recordings, and tells the engine when the data
// or a loop run out.
//
// Real time is the process clock's monotonic tick (`Clock().TickMs()`), never the wall clock,
// so a change of the system time neither stalls nor races playback, and a test moves a manual
// clock instead of waiting. The clock never holds a lock of its own while the engine's thread
// applies a time, and the engine never waits for the clock while the clock waits for it: a
// hand-over ends when the engine has applied the time or when the clock is terminated.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/utc_time.h"
#include "playback/playback_common.h"
#include "playback/server_item.h"

namespace vq {

// What the clock learns of the engine at each cycle.
struct TVqPlaybackSyncData {
  TNoMoreData NoMore = nmdHasData;
  TUTCTime NextTime = 0;       // the next frame to show; 0 when stopped
  bool Jump = false;           // the next frame lies beyond a gap of more than 5 s
  TUTCTime LastFrameTime = kMinUTCTime;  // how far the servers' data reach
};

// Loop play between two times.
struct TVqPlaybackLoop {
  bool Enable = false;
  TUTCTime EndTime = 0;
  TUTCTime StartTime = 0;
  bool JustInCache = false;  // only what is cached: the engine wraps by itself and the clock runs on

  void Clear() { *this = TVqPlaybackLoop{}; }
  bool IsReachEnd(TUTCTime t) const { return Enable && EndTime < t; }
};

// The engine as the clock sees it. GetNextSyncData and ApplyClockTime run on the engine's
// thread (through RunOnEngine), so the caches are only ever read where they are changed; the
// rest may be called from the clock's thread.
class IVqPlaybackClockHost {
 public:
  virtual ~IVqPlaybackClockHost() = default;
  virtual void GetNextSyncData(TVqPlaybackSyncData& rec) = 0;
  virtual void ApplyClockTime(TUTCTime time) = 0;
  // Runs task, then done, on the engine's thread. Both are dropped when the engine is gone or
  // has stopped the clock that asked (that clock is terminated then).
  virtual void RunOnEngine(std::function<void()> task, std::function<void()> done) = 0;
  virtual TUTCTime GetTime() = 0;
  virtual TVqPlayingMode GetPlayingState() = 0;
  virtual double GetSpeedMultipler() = 0;
  virtual double GetServerSpeedMultipler() = 0;
  // An automatic change: the speed asked of the servers stays as it was.
  virtual void SetAdaptedSpeed(double speed) = 0;
  virtual int64_t GetPreloadTimeForSpeed() = 0;
  virtual bool HasAudio() = 0;
  virtual TVqPlaybackLoop GetLoop() = 0;
  // The clock ended by itself: the data ran out (end of records or bandwidth).
  virtual void PostClockEnded(TNoMoreData no_more) = 0;
  // The next frame lies beyond a gap: the engine steps over it.
  virtual void PostClockJump(TUTCTime next_time) = 0;
  // The end of a loop that is not played from the cache was reached.
  virtual void PostLoopEnd() = 0;
};

// The speed rules of the clock, apart from its thread so that tests can drive them.
class TVqPlaybackSpeedAdapter {
 public:
  static constexpr uint32_t kAdaptIntervalMs = 300;
  static constexpr uint32_t kMeterWindowMs = 1000;

  explicit TVqPlaybackSpeedAdapter(double speed, double server_speed)
      : FAdaptedSpeed(speed), FSavedSpeed(server_speed) {}

  // One adaptation at tick `now`; false when the engine is stopped. no_more may become
  // nmdDueBandwidth (speed at most 1 and the buffer short) or go back to nmdHasData.
  bool Adapt(IVqPlaybackClockHost& host, uint64_t now, TNoMoreData& no_more, TUTCTime last_frame,
             TUTCTime next_time);

  double AdaptedSpeed() const { return FAdaptedSpeed; }
  double SavedSpeed() const { return FSavedSpeed; }

 private:
  double MeanShortfall(uint64_t now, int64_t shortfall);

  double FAdaptedSpeed;
  double FSavedSpeed;       // -1: none
  int64_t FSavedTarget = -1;
  bool FAdapted = false;
  uint64_t FLastAdaptTick = 0;
  std::deque<std::pair<uint64_t, int64_t>> FSamples;
};

class TVqPlaybackClock : public std::enable_shared_from_this<TVqPlaybackClock> {
 public:
  // Waits of this many milliseconds or less are not made: the time moves at once.
  static constexpr uint64_t kShortestWaitMs = 4;

  // Starts the thread at once.
  static std::shared_ptr<TVqPlaybackClock> Start(IVqPlaybackClockHost* host);
  ~TVqPlaybackClock();
  TVqPlaybackClock(const TVqPlaybackClock&) = delete;
  TVqPlaybackClock& operator=(const TVqPlaybackClock&) = delete;

  // Ends the thread's cycle at its next wait; any thread.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // Terminates and joins. Never call it on the clock's own thread. The clock never waits for
  // anything that a terminate does not end, so this returns promptly from any thread.
  void Stop();
  // Re-bases the playback time on the engine's current time, from now.
  void SetReferenceTime();

  // The playback time now: the reference time plus the real time since it at the speed.
  TUTCTime PlaybackTimeAt(uint64_t tick, double speed, TVqPlayingMode mode) const;
  // Real milliseconds to wait for a frame `distance` playback milliseconds away at `speed`.
  static uint64_t WaitMs(int64_t distance, double speed);

 private:
  explicit TVqPlaybackClock(IVqPlaybackClockHost* host);
  void Execute();
  bool WaitForTime(TUTCTime target, double speed, TVqPlayingMode mode);
  // false: the clock ends (loop end reached or terminated while handing over).
  bool SetTimeSync(TUTCTime time);
  // Runs task on the engine's thread and waits for it or for the clock's end; false on the end.
  bool CallOnEngine(std::function<void()> task);

  IVqPlaybackClockHost* const FHost;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::atomic<bool> FTerminated{false};
  uint64_t FReferenceTick = 0;
  TUTCTime FReferenceTime = 0;
  uint64_t FHandOverSent = 0;
  uint64_t FHandOverDone = 0;
  std::thread FThread;
};
using TVqPlaybackClockPtr = std::shared_ptr<TVqPlaybackClock>;

}  // namespace vq
