// What the caches, the server sessions and the site item of a playback ask of the playback
// engine that owns them. The engine (one per connected client, on a window thread of its own)
// answers through its item side (playback_engine_view.h), so the items never hold the engine's
// transport; tests give a small fake.
//
// Ownership: the engine owns its site items, which own their server items and caches; these
// hold a raw pointer back to the engine and never keep it alive. A server item may outlive its
// site item and the engine (a session event holds it): its session events reach the engine
// only through the engine's event link (playback_engine_link.h), which the engine cuts before
// it goes, so a late event calls nothing here.
//
// Threading: the engine's thread is the one that made it; every command, every cache change and
// every reply applied runs there. Other threads reach the engine through these calls only:
//   - the engine's thread and the site item's fan-out workers (which run while the engine's
//     thread waits for them): everything here;
//   - the session threads (server events), the clock's thread and the helper thread: the
//     getters of the clock and state section (locked or atomic, no call-out), the settings,
//     UpdateLastFrameTime, and NotifyServerStateChanged, SetStatusText, the helper's Queue calls
//     and PostToEngineThread, which only queue or post and never run engine work on the
//     caller's stack. The rest is for the engine's thread (and its fan-out) only.
// Callbacks out of the engine (a subscription's read event, the audio player) run on the
// engine's thread.
//
// Failures: these calls do not raise, but for the site items' server calls that
// ClearAllDeviceCaches reaches. What a server or a session throws inside the engine's own work
// (the helper's requests, a posted task, the clock's hand-over) is caught there and logged,
// and playback goes on without it; a sound device that fails is logged and playback goes on
// without sound. Only EVqPlaybackBadRequest is meant for the engine's caller: a request refused
// before anything changed (the hosting thread hands it on; any other exception of a command is
// logged there and goes no further).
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
#include "playback/playback_engine_link.h"
#include "playback/playback_settings.h"
#include "site/connection_manager.h"

namespace vq {

class TVqPlaybackServerItem;

// A request the engine refuses: a speed out of range, a query it cannot bound.
class EVqPlaybackBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The engine's helper thread as its site and server items see it: sub-device adds and removals
// sent without the engine's thread waiting on a server, and lost sessions opened again.
// Threading: the Queue calls and IsSubDeviceReady on any thread, never running helper work on
//   the caller's stack; DispatchResults on the engine's thread only.
// Failures: none raise; a full queue finishes an add or removal at once without a server.
class IVqPlaybackHelper {
 public:
  virtual ~IVqPlaybackHelper() = default;

  // Queue an add / a removal of a sub-device on the helper thread.
  virtual void AddSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id,
                                 const std::string& category) = 0;
  virtual void RemoveSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id) = 0;
  // Opens a lost session again after delay_ms, on the helper thread.
  virtual void QueueSessionReopen(const TGUID& site_id, const TGUID& server_id, uint32_t delay_ms) = 0;
  // Whether no add or removal of the sub-device waits on the helper thread.
  virtual bool IsSubDeviceReady(const TGUID& subdevice_id) = 0;
  // Applies the finished adds and removals that wait for the engine's thread.
  virtual void DispatchHelperResults() = 0;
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
  // Starts the clock once every server has delivered its preload (the engine's thread).
  virtual void StartPlayingAfterPreload() = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  // Called by a camera cache for every frame it reports; a hook for other engines.
  virtual void FrameShown(const TGUID& subdevice_id, const IVqVideoFramePtr& frame) = 0;
  virtual double GetSpeedMultipler() = 0;

  // Settings (any thread) and the sound.
  virtual const TVqPlaybackSettings& Settings() const = 0;
  virtual IVqAudioPlayerPtr GetAudioPlayer() = 0;

  // The site side.
  virtual IVqConnectionManagerPtr GetConnectionManager() = 0;
  // Empties every cache of every session, leaving an empty active entry in each.
  virtual void ClearAllDeviceCaches() = 0;
  virtual void NotifyServerStateChanged() = 0;
  // Stops playback when no site of the engine has a server with a session.
  virtual void UpdateDisconnectedState(bool check) = 0;
  virtual IVqPlaybackHelper& Helper() = 0;
  // Runs task on the engine's thread, after what is already queued there (the server
  // sessions' pushed data). Never runs it on the caller's stack.
  virtual void PostToEngineThread(std::function<void()> task) = 0;
  // The way the server sessions' events reach the engine (any thread): the same link for
  // every item the engine makes, cut before the engine goes.
  virtual const TVqPlaybackEngineLinkPtr& EventLink() = 0;
};
using IVqPlaybackEnginePtr = std::shared_ptr<IVqPlaybackEngine>;

}  // namespace vq
