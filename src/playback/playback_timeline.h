// The clock state of one playback engine: the current time and the times that run with it (how
// far the servers were asked to load, when the next reload and the next timeline second fall,
// how far the received frames reach), the loop, and the user's and the servers' speeds. The
// clock reads these from its own thread while the engine's thread moves them, so each lives
// under a lock here and every call is one locked step.
//
// Ownership: a plain value owned by the engine.
// Threading: every call on any thread; the times and the speeds have a lock each, never held
// together and never held while calling out.
// Failures: none raise.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/utc_time.h"
#include "playback/playback_clock.h"
#include "playback/playback_common.h"

namespace vq {

class TVqPlaybackTimeline {
 public:
  // The lowest and highest speed; the clock never runs outside them.
  static constexpr double kMinSpeed = 0.1;
  static constexpr double kMaxSpeed = 64.0;
  // A clock that jumped far ahead reloads at most this many steps at once; the rest is skipped.
  static constexpr int kMaxReloadSteps = 64;

  explicit TVqPlaybackTimeline(TUTCTime now);

  // ---- Times ----
  TUTCTime Now() const;
  void SetNow(TUTCTime time);
  TUTCTime LastLoaded() const;
  void SetLastLoaded(TUTCTime time);
  TUTCTime LastFrame() const;
  void SetLastFrame(TUTCTime time);
  // Moves the last frame time further in the playing direction (never back).
  void UpdateLastFrame(TUTCTime time, TVqPlayingMode mode);
  // A play from time in direction loads afresh: the load and the reload start at time, the
  // timeline at the next whole second in that direction.
  void StartLoading(TUTCTime time, TVqPlayingMode direction);
  // The servers are asked to load up to load_time; the next reload moves a second on.
  void LoadedTo(TUTCTime load_time, TVqPlayingMode mode);
  // A shorter preload: the next reload moves by span in the playing direction.
  void PostponeReload(int64_t span, TVqPlayingMode mode);
  // After a stop the frames and the load end at the current time.
  void SettleAtNow();

  // ---- Moving the time ----
  // Where a move to time lands: the loop's start once past the loop's end. Kept until TakeMove.
  struct TMove {
    TUTCTime Time = 0;
    bool PastLoop = false;
  };
  TMove PrepareMove(TUTCTime time);
  // Makes the prepared time the current one and returns it.
  TUTCTime TakeMove();
  // The timeline second follows a time that went past it, keeping its offset in the second.
  void FollowTimeLine(TUTCTime time, bool forward);
  // Whether the reload due at time in the direction is the steps-th one still to run: false
  // once the reloads reach past time, or (then reloading from time on) after kMaxReloadSteps.
  bool ReloadDue(TUTCTime time, bool forward, int steps);
  // What the clock needs to find its next time.
  struct TClockTimes {
    TUTCTime Now = 0;
    TUTCTime LastFrame = kMinUTCTime;
    TUTCTime NextReload = 0;
    TUTCTime NextTimeLine = 0;
  };
  TClockTimes ClockTimes() const;

  // ---- Loop ----
  TVqPlaybackLoop Loop() const;
  void SetLoop(const TVqPlaybackLoop& loop);

  // ---- Speeds ----
  double Speed() const;
  double ServerSpeed() const;
  // The clock's own change: unrounded, within kMinSpeed and kMaxSpeed.
  void SetAdaptedSpeed(double speed);
  // The user's: a magnitude from kMinSpeed on is kept; unless only the direction is asked, the
  // servers' speed follows. Returns the speed before.
  double SetSpeed(double magnitude, bool only_direction);
  // Never play at speed 0 (the clock divides by it): below the lowest both speeds become 1.
  void EnsurePlayableSpeed();

 private:
  mutable std::mutex FLock;
  TUTCTime FTime = 0;
  TUTCTime FSafeTime = 0;
  TUTCTime FLastLoadedTime = 0;
  TUTCTime FNextReloadTime = 0;
  TUTCTime FNextTimeLineTime = 0;
  TUTCTime FLastFrameTime = kMinUTCTime;
  TVqPlaybackLoop FLoopData;

  mutable std::mutex FSpeedLock;
  double FSpeedMultipler = 0;
  double FServerSpeedMultipler = 0;
};

}  // namespace vq
