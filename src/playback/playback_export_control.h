// What the export driver moves of an engine by itself (IVqPlaybackExportSeam): the hook that
// tells the engine an export runs, the load ahead, the time reached and the export play. Kept
// apart from the engine's transport: the export play runs without the clock.
//
// Ownership: owned by the engine; it reads and moves the engine's timeline, site registry,
//   playing state, settings and preload span, which outlive it, and loads through load_to (the
//   engine's own step of the servers' loading).
// Threading: the seam's calls on the engine's thread; IsExportInProgress on any thread (the
//   hook lives under a lock of its own).
// Failures: none raise but for what the site items raise (a server that fails).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "playback/playback_export_hooks.h"
#include "playback/playback_settings.h"
#include "playback/playback_site_registry.h"
#include "playback/playback_timeline.h"

namespace vq {

class TVqPlaybackExportControl final : public IVqPlaybackExportSeam {
 public:
  TVqPlaybackExportControl(TVqPlaybackTimeline& timeline, const TVqPlaybackSiteRegistry& sites,
                           std::atomic<TVqPlayingMode>& playing, TVqPlaybackSettings& settings,
                           std::atomic<int64_t>& preload_time, std::function<void(TUTCTime)> load_to)
      : FTimeline(timeline),
        FSites(sites),
        FPlaying(playing),
        FSettings(settings),
        FPreloadTime(preload_time),
        FLoadTo(std::move(load_to)) {}

  bool IsExportInProgress() const;

  // ---- IVqPlaybackExportSeam ----
  void SetExportHook(IVqPlaybackExportHookPtr hook) override;
  std::vector<TVqPlaybackSiteItem*> GetSiteItems() const override { return FSites.Items(); }
  void PlaybackStepTo(TUTCTime load_time) override { FLoadTo(load_time); }
  void SetLastLoadedTime(TUTCTime time) override { FTimeline.SetLastLoaded(time); }
  void StartExportPlay(TUTCTime time, int32_t key_distance) override;
  void StopExportPlay(TUTCTime time) override;
  void SetPreloadTime(int64_t span) override { FPreloadTime = span; }
  TUTCTime GetLastFrameTime() const override { return FTimeline.LastFrame(); }

 private:
  TVqPlaybackTimeline& FTimeline;
  const TVqPlaybackSiteRegistry& FSites;
  std::atomic<TVqPlayingMode>& FPlaying;
  TVqPlaybackSettings& FSettings;
  std::atomic<int64_t>& FPreloadTime;
  const std::function<void(TUTCTime)> FLoadTo;

  mutable std::mutex FLock;  // FHook only
  IVqPlaybackExportHookPtr FHook;
};

}  // namespace vq
