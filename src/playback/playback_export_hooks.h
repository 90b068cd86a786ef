// The seam between the playback engine and the export driver (src/client_library/export): what
// the driver hands the engine while it exports, and what it drives of the engine instead of the
// clock.
//
// Threading: every call on the engine's thread (the driver runs there, through the engine's
//   hosting thread).
// Ownership: the engine keeps the hook set until it is set to null; the site items handed out
//   are the engine's and stay valid while no sub-device is unsubscribed.
// Failures: none of these raise but for what the site items raise (a server that fails).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/utc_time.h"

namespace vq {

class TVqPlaybackSiteItem;

// What the export driver hands the engine while it runs: the engine only asks whether one runs
// (a finished preload then starts no clock).
class IVqPlaybackExportHook {
 public:
  virtual ~IVqPlaybackExportHook() = default;
};
using IVqPlaybackExportHookPtr = std::shared_ptr<IVqPlaybackExportHook>;

// What the export driver moves of an engine by itself: the time, the loading and the play.
class IVqPlaybackExportSeam {
 public:
  virtual ~IVqPlaybackExportSeam() = default;

  // While a hook is set an export runs: a finished preload starts no clock.
  virtual void SetExportHook(IVqPlaybackExportHookPtr hook) = 0;
  // Every site item, in subscription order (the driver shows, preloads and waits through them).
  virtual std::vector<TVqPlaybackSiteItem*> GetSiteItems() const = 0;
  // Asks every server to load up to load_time (forward or backward by the playing state).
  virtual void PlaybackStepTo(TUTCTime load_time) = 0;
  virtual void SetLastLoadedTime(TUTCTime time) = 0;
  // The export play: forward at speed 1 for the engine only and without the clock (the driver
  // moves the time and asks for the data), every server sending key frames only, this many
  // seconds apart (0: every frame).
  virtual void StartExportPlay(TUTCTime time, int32_t key_distance) = 0;
  // Ends the export play at time: every site stops, the servers send every frame again.
  virtual void StopExportPlay(TUTCTime time) = 0;
  // The span a preload asks for (the export driver's, at most a minute).
  virtual void SetPreloadTime(int64_t span) = 0;
  // How far the received frames reach.
  virtual TUTCTime GetLastFrameTime() const = 0;
};

}  // namespace vq
