// The playback engine's side of its clock: it starts and stops the clock thread
// (playback_clock.h), answers what the clock asks (the next frame time and whether the data
// reach it, the speeds, the loop) and carries the clock's commands (a time to show, the data ran
// out, a gap to step over, the loop's end) to the engine's thread. Work a stopped clock handed
// over moves no time: every command carries the generation of the clock that sent it, and one
// of an older clock is dropped.
//
// Ownership: owned by the engine, beside the timeline, the site registry, the sound and the
//   playing state it reads (the engine's, which outlive it). The clock it runs holds a raw
//   pointer to it; Stop (and the destructor) joins the clock first.
// Threading: Start, Stop and SetReferenceTime on the engine's thread. Running on any thread
//   (locked). The clock's questions (IVqPlaybackClockHost) come from the clock's thread but for
//   GetNextSyncData and ApplyClockTime, which run on the engine's thread through RunOnEngine;
//   the engine side's calls all run on the engine's thread.
// Failures: a time the engine fails to apply is logged and the clock goes on; nothing raises to
//   the clock. Start raises only when the thread cannot be made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "playback/playback_clock.h"
#include "playback/playback_site_registry.h"
#include "playback/playback_sound.h"
#include "playback/playback_timeline.h"

namespace vq {

class TVqPlaybackClockHost final : public IVqPlaybackClockHost {
 public:
  // Gaps in the recordings longer than this are jumped (below kJumpBelowSpeed).
  static constexpr int64_t kJumpGapMs = 5000;
  static constexpr double kJumpBelowSpeed = 10.0;

  // What the engine does for its clock. Post runs a task on the engine's thread while the
  // engine lives (dropped after; never on the caller's stack); the others run on that thread.
  struct TEngineSide {
    std::function<void(std::function<void()>)> Post;
    std::function<void(TUTCTime)> ApplyTime;   // the clock's time becomes the engine's
    std::function<void(TNoMoreData)> Ended;    // the data ran out (end of records or bandwidth)
    std::function<void(TUTCTime)> Jump;        // the next frame lies beyond a gap
    std::function<void()> LoopEnd;             // the end of a loop not played from the cache
  };

  TVqPlaybackClockHost(TEngineSide engine, TVqPlaybackTimeline& timeline, const TVqPlaybackSiteRegistry& sites,
                       const std::atomic<TVqPlayingMode>& playing, const TVqPlaybackSound& sound);
  ~TVqPlaybackClockHost() override;
  TVqPlaybackClockHost(const TVqPlaybackClockHost&) = delete;
  TVqPlaybackClockHost& operator=(const TVqPlaybackClockHost&) = delete;

  // Milliseconds of data kept ahead of the clock for the servers' speed.
  static int64_t PreloadTimeForSpeed(double server_speed);

  // Starts a clock; the one running before is stopped first.
  void Start();
  // Stops and joins the clock, if one runs; what it handed over and is still queued is dropped.
  void Stop();
  bool Running() const;
  // The running clock counts its time from the engine's current one, from now.
  void SetReferenceTime();
  // Whether the servers' data ran out under a clock since the last call: the next play then
  // loads afresh.
  bool TakeDataRanOut();

  // ---- IVqPlaybackClockHost ----
  void GetNextSyncData(TVqPlaybackSyncData& rec) override;
  void ApplyClockTime(TUTCTime time) override;
  void RunOnEngine(std::function<void()> task, std::function<void()> done) override;
  TUTCTime GetTime() override { return FTimeline.Now(); }
  TVqPlayingMode GetPlayingState() override { return FPlaying.load(); }
  double GetSpeedMultipler() override { return FTimeline.Speed(); }
  double GetServerSpeedMultipler() override { return FTimeline.ServerSpeed(); }
  void SetAdaptedSpeed(double speed) override { FTimeline.SetAdaptedSpeed(speed); }
  int64_t GetPreloadTimeForSpeed() override;
  bool HasAudio() override { return FSound.SourceCount() > 0; }
  TVqPlaybackLoop GetLoop() override { return FTimeline.Loop(); }
  void PostClockEnded(TNoMoreData no_more) override;
  void PostClockJump(TUTCTime next_time) override;
  void PostLoopEnd() override;

 private:
  // Posts command to the engine's thread; it runs there only while the clock that was running
  // when it was posted still runs.
  void PostFromClock(std::function<void()> command);

  const TEngineSide FEngine;
  TVqPlaybackTimeline& FTimeline;
  const TVqPlaybackSiteRegistry& FSites;
  const std::atomic<TVqPlayingMode>& FPlaying;
  const TVqPlaybackSound& FSound;

  mutable std::mutex FLock;  // FClock only; never held while the clock is started or joined
  TVqPlaybackClockPtr FClock;
  std::atomic<uint64_t> FGeneration{0};
  bool FDataRanOut = false;  // the engine's thread only
};

}  // namespace vq
