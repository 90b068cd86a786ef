// What the caches, the server sessions and the site item of a playback ask of the playback
// engine that owns them. The engine (one per connected client, on a window thread of its own)
// implements it; tests give a small fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "audio/audio_player.h"
#include "core/guid.h"
#include "core/utc_time.h"
#include "playback/playback_common.h"
#include "site/connection_manager.h"

namespace vq {

class TVqPlaybackServerItem;

// A request the engine refuses: a speed out of range, a query it cannot bound.
class EVqPlaybackBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IVqPlaybackEngine {
 public:
  virtual ~IVqPlaybackEngine() = default;

  // Clock and state.
  virtual TUTCTime GetTime() = 0;  // the current playback time
  virtual TVqPlayingMode GetPlayingState() = 0;
  // Moves the time of the last frame received further in the playing direction (never back).
  virtual void UpdateLastFrameTime(TUTCTime time) = 0;
  // The time up to which the servers were asked to load (read under the engine's lock).
  virtual TUTCTime GetLastLoadedTime() = 0;
  virtual int64_t GetPreloadTime() = 0;  // milliseconds, above 0
  virtual bool HasClockThread() = 0;
  virtual bool GetStopInProgress() = 0;
  virtual bool IsExportInProgress() = 0;
  // Starts the clock once every server has delivered its preload.
  virtual void StartPlayingAfterPreload() = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  // Called by a camera cache for every frame it reports; a hook for other engines.
  virtual void FrameShown(const TGUID& subdevice_id, const IVqVideoFramePtr& frame) = 0;

  // Settings.
  virtual int32_t GetKeyGroupsInCache() = 0;
  virtual IVqAudioPlayerPtr GetAudioPlayer() = 0;
  virtual int32_t GetBandwithLimitInKB() = 0;
  virtual bool GetLocateWithNoBandwidthLimit() = 0;
  virtual bool GetEnableLocateOnAddSubdevice() = 0;
  virtual int32_t GetHighSpeedPlaybackKeyDistance() = 0;  // 0: normal speed
  virtual double GetSpeedMultipler() = 0;
  virtual bool GetIgnoreLocateImages() = 0;

  // The site side.
  virtual IVqConnectionManagerPtr GetConnectionManager() = 0;
  // Empties every cache of every session, leaving an empty active entry in each.
  virtual void ClearAllDeviceCaches() = 0;
  virtual void NotifyServerStateChanged() = 0;
  // Stops playback when no site of the engine has a server with a session.
  virtual void UpdateDisconnectedState(bool check) = 0;
  // Whether no add or removal of the sub-device waits on the helper thread.
  virtual bool IsSubDeviceReady(const TGUID& subdevice_id) = 0;
  // Runs the helper thread's finished adds and removals that wait for the engine's thread.
  virtual void DispatchHelperResults() = 0;
  // Queue an add / a removal of a sub-device on the helper thread.
  virtual void AddSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id,
                                 const std::string& category) = 0;
  virtual void RemoveSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id) = 0;
  // Opens a lost session again after delay_ms, on the helper thread.
  virtual void QueueSessionReopen(const TGUID& site_id, const TGUID& server_id, uint32_t delay_ms) = 0;
  // Runs task on the engine's thread, after what is already queued there (the server
  // sessions' pushed data). Never runs it on the caller's stack.
  virtual void PostToEngineThread(std::function<void()> task) = 0;
};
using IVqPlaybackEnginePtr = std::shared_ptr<IVqPlaybackEngine>;

}  // namespace vq
