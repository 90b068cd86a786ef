// The sound of a playback: the audio player of the engine's audio subscriptions on one sound
// device, and the rules of when it plays. It plays forward only (the player's timeline runs one
// way) and only at normal speed; a play's start resets its timeline, the clock's start starts
// it, a stop or a stall stops it.
//
// Ownership: owned by the engine; the player is shared with the audio caches, which queue their
//   frames on it.
// Threading: Open, Start, Stop, ResetTimeline and the source calls on the engine's thread; the
//   source count and Player on any thread.
// Failures: a sound device that fails to start or stop is logged, and playback goes on without
//   sound; nothing raises to the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "audio/audio_player.h"
#include "audio/sound_output.h"
#include "core/guid.h"
#include "core/utc_time.h"
#include "playback/playback_common.h"

namespace vq {

class TVqPlaybackSound {
 public:
  // With no device the engine plays without sound (the source count is still kept).
  void Open(const IVqDirectSoundPtr& sound);
  IVqAudioPlayerPtr Player() const { return FPlayer; }
  static bool AtNormalSpeed(double speed);

  // ---- Sources ----
  void AddSource(const TGUID& source_id);
  void RemoveSource(const TGUID& source_id);
  // The count of audio subscriptions (also without a device).
  void SourceSubscribed() { FSources.fetch_add(1); }
  void SourceUnsubscribed() { FSources.fetch_sub(1); }
  int32_t SourceCount() const { return FSources.load(); }

  // ---- Playing ----
  // A play starts at time: the sound's timeline starts there, the queued frames dropped.
  void ResetTimeline(TUTCTime time);
  // Plays from time (keeping the frames queued) when playing forward and not playing yet.
  void Start(TUTCTime time, TVqPlayingMode playing);
  void Stop();

 private:
  IVqAudioPlayerPtr FPlayer;
  std::string FDeviceName;  // the player's device, for log lines
  std::atomic<int32_t> FSources{0};
};

}  // namespace vq
