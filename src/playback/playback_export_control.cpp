/*
 * Runs an export's play without the clock: shared state is set first, then each site starts in
 * turn.
 */
#include "playback/playback_export_control.h"

#include <utility>

#include "playback/site_item.h"

namespace vq {

bool TVqPlaybackExportControl::IsExportInProgress() const {
  std::lock_guard<std::mutex> g(FLock);
  return FHook != nullptr;
}

void TVqPlaybackExportControl::SetExportHook(IVqPlaybackExportHookPtr hook) {
  IVqPlaybackExportHookPtr before;  // released outside the lock
  std::lock_guard<std::mutex> g(FLock);
  before = std::exchange(FHook, std::move(hook));
}

void TVqPlaybackExportControl::StartExportPlay(TUTCTime time, int32_t key_distance) {
  // These steps come before the loop because a site can read state and settings through the
  // engine.
  FSettings.SetHighSpeedPlaybackKeyDistance(key_distance);
  FTimeline.SetLastFrame(time);
  FPlaying = pmForward;
  FTimeline.SetSpeed(1.0, true);  // the direction only: the servers' speed stays
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->PlayForward(time);
}

void TVqPlaybackExportControl::StopExportPlay(TUTCTime time) {
  // The sites stop first, while the state still reads forward and the key distance still holds.
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->Stop(time);
  FPlaying = pmStopped;
  FSettings.SetHighSpeedPlaybackKeyDistance(0);
}

}  // namespace vq
