// The transport of a playback engine as its players drive it (the gateway's playback relay, the
// export driver): play either way, stop, continue, step, locate, loop, speed and bandwidth, and
// the time and state they read back. The engine implements it; a player holds this part, and
// the engine's other parts (subscriptions, queries, settings, the export seam) apart.
//
// Threading: every call on the engine's thread (its hosting thread runs a player's calls there
//   while the player waits). GetTime and GetPlayingState also on any thread.
// Ownership: the engine's; a reference stays valid while the engine lives.
// Failures: a request refused before anything changed raises EVqPlaybackBadRequest (a speed out
//   of range); what the servers raise inside a step or a locate reaches the caller after
//   playback went on as before. Nothing else raises.
#pragma once

#include <cstdint>

#include "core/utc_time.h"
#include "playback/playback_common.h"

namespace vq {

class IVqPlaybackTransport {
 public:
  virtual ~IVqPlaybackTransport() = default;

  virtual TVqPlayingState Playback_GetState() = 0;
  virtual void Playback_Play(TVqPlayingMode direction) = 0;
  virtual void Playback_Stop(bool need_locate, bool wait_for_thread) = 0;
  // state null: the state before the last stop (then forgotten).
  virtual void Playback_Continue(const TVqPlayingState* state) = 0;
  virtual void StepForward() = 0;
  virtual void StepBackward() = 0;
  virtual void LocateTime(TUTCTime target, bool set_time_line, bool locate_for_disabled_devices) = 0;
  virtual void Locate(TUTCTime target, bool locate_for_disabled_devices, bool clear_disabled_devices) = 0;
  // Ignored while playing.
  virtual void SetLoop(bool loop, TUTCTime start_time, TUTCTime end_time, bool just_in_cache) = 0;
  // A step or locate plays on half a second later instead of at once.
  virtual void SetDelayedResumeAfterStep(bool value) = 0;
  // Refuses a magnitude below the lowest speed (after rounding) unless only the direction is
  // asked, and clamps above the highest. The sign never turns the playing direction.
  virtual TVqPlayingMode SetSpeedMultipler(double speed, bool only_direction) = 0;
  // -1: no limit; the servers' caches are emptied.
  virtual void SetBandwithLimitInbps(int32_t limit) = 0;
  virtual void SetBandwithLimitInKB(int32_t limit) = 0;

  virtual TUTCTime GetTime() = 0;
  // Moves the time without locating (the pictures stay).
  virtual void SetTime(TUTCTime time) = 0;
  virtual TVqPlayingMode GetPlayingState() = 0;
  virtual double GetSpeedMultipler() = 0;
  virtual TUTCTime GetLastLoadedTime() = 0;
  // Empties every cache of every session, leaving an empty active entry in each.
  virtual void ClearAllDeviceCaches() = 0;
  // Whether no site has a server with a session (as last checked).
  virtual bool IsDisconnected() const = 0;
  // Checks that again; with stop, a disconnected engine stops playing.
  virtual void UpdateDisconnectedState(bool stop) = 0;
};

}  // namespace vq
