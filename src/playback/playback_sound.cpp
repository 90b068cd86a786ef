/*
 * Wraps an audio player that exists only once Open was given a device; until then the calls meant
 * for it do nothing. Start moves the timeline to the given time and plays, and a failure in either
 * step is logged and ends in Stop.
 */
#include "playback/playback_sound.h"

#include <cmath>

#include "core/debug_log.h"

namespace vq {

void TVqPlaybackSound::Open(const IVqDirectSoundPtr& sound) {
  if (!sound) return;
  FPlayer = CreateAudioPlayer(sound, 1000);
  FDeviceName = sound->DeviceName();
}

// The tolerance absorbs rounding: 1.00005 is normal speed, 1.001 is not.
bool TVqPlaybackSound::AtNormalSpeed(double speed) { return std::fabs(speed - 1.0) < 0.0001; }

void TVqPlaybackSound::AddSource(const TGUID& source_id) {
  if (FPlayer) FPlayer->AddAudioSource(source_id);
}

void TVqPlaybackSound::RemoveSource(const TGUID& source_id) {
  if (FPlayer) FPlayer->RemoveAudioSource(source_id);
}

void TVqPlaybackSound::ResetTimeline(TUTCTime time) {
  if (FPlayer) FPlayer->Reset(time, true);
}

void TVqPlaybackSound::Start(TUTCTime time, TVqPlayingMode playing) {
  // A second Start while playing must not reset the timeline of the running sound.
  if (!FPlayer || playing != pmForward || FPlayer->IsPlaying()) return;
  try {
    // From the clock's time (the play's start, or where a stall or another speed left it); the
    // frames the preload queued stay.
    FPlayer->Reset(time, false);
    FPlayer->Play();
  } catch (const std::exception& e) {
    DebugPrintFmt("Sound output on \"%s\" failed, playback goes on without sound: %s", FDeviceName.c_str(), e.what());
    Stop();
  }
}

void TVqPlaybackSound::Stop() {
  if (!FPlayer) return;
  try {
    FPlayer->Stop();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

}  // namespace vq
