// One recording server of a site in a playback: the "PlaybackManager" session with that
// server, every request of the playback protocol, the data the server pushes while playing,
// and the caches of the sub-devices played through it.
//
// The item builds request documents and hands every item of an answer to the cache of the
// sub-device it names; it decodes nothing. Requests go out on the calling thread (the engine's
// thread, a worker of the site item's fan-out, or the engine's helper thread). Pushed documents
// arrive on the session's reader thread, wait in a bounded list and are processed on the
// engine's thread, one per posted task, in arrival order.
//
// Items are shared: the session's events and the posted tasks hold the item weakly, so a late
// event of a session finds the item gone and does nothing. An event that found its item holds
// it while it runs, so the item can outlive its site item and the engine; such an event reaches
// the engine only through the engine's event link, and finds the engine gone once it is cut.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/threads/event.h"
#include "events/event.h"
#include "playback/playback_cache.h"
#include "playback/play_state.h"
#include "playback/playback_engine_intf.h"
#include "playback/playback_engine_link.h"
#include "playback/server_caches.h"

namespace vq {

// How opening a server's session ended: opened; refused for lack of the right (final, not
// retried); failed (may be retried).
enum class TVqPlaybackSessionResult : uint8_t { psrOpened, psrRefused, psrFailed };
using enum TVqPlaybackSessionResult;

class TVqPlaybackServerItem : public std::enable_shared_from_this<TVqPlaybackServerItem> {
 public:
  // Pushed documents waiting for the engine's thread; past this a new one is dropped (logged
  // once per run of drops) and, when it ended a preload, the preload counts as ended.
  static constexpr size_t kMaxPendingPlaybackData = 256;
  // Documents and lists from a server larger than this are refused.
  static constexpr int32_t kMaxItemsPerDocument = 100000;
  static constexpr int32_t kMaxFeatures = 256;
  static constexpr int32_t kMaxEventsPerQuery = 100000;
  // Re-openings queued after lost sessions before the item gives the server up.
  static constexpr int32_t kMaxSessionReopens = 60;

  static std::shared_ptr<TVqPlaybackServerItem> Create(IVqPlaybackEngine* engine, const TGUID& site_id,
                                                       const TGUID& server_id);
  ~TVqPlaybackServerItem();
  TVqPlaybackServerItem(const TVqPlaybackServerItem&) = delete;
  TVqPlaybackServerItem& operator=(const TVqPlaybackServerItem&) = delete;

  const TGUID& GetSiteID() const { return FSiteID; }
  const TGUID& GetServerID() const { return FServerID; }
  std::string GetServerName() const;
  bool HasSession() const;
  // Opens the session and the playback. check_disconnect: the engine also hears that a
  // server's state changed (a re-opening).
  TVqPlaybackSessionResult CreateSession(bool check_disconnect);
  // Opens a lost session again (the engine's helper calls it until it gives anything but
  // psrFailed): psrRefused, without trying, after a refusal or after kMaxSessionReopens
  // attempts in a row without a session.
  TVqPlaybackSessionResult ReopenSession();
  // The last result of CreateSession; psrFailed before the first.
  TVqPlaybackSessionResult GetSessionResult() const { return FSessionResult.load(); }
  void OpenPlayback();
  void ClosePlayback() {}
  void AddDevice(const std::string& category, const std::string& device_class, const TGUID& subdevice_id,
                 const TVqPlaybackStreamReadEvent& on_read, bool add_async);
  void RemoveDevice(const TGUID& device_id, bool remove_async);
  // The requests of an asynchronous add or removal (the engine's helper thread); the reply is
  // applied later on the engine's thread. Raise on a lost session or a refusal.
  IVqDataPtr SendAddSubDevice(const TGUID& subdevice_id, const std::string& category, bool need_locate);
  IVqDataPtr SendRemoveSubDevice(const TGUID& subdevice_id);
  // The caches of the sub-devices played through this server.
  TVqPlaybackServerCaches& Devices() { return FCaches; }

  TUTCTime StepForward(bool first_step, bool send_cache);
  TUTCTime StepBackward(bool send_cache);
  void Locate(TUTCTime target, bool locate_for_disabled_devices, bool clear_disabled_devices);
  IVqDataPtr GetImageByTime(TUTCTime target, bool need_image);
  void UpdateFromLocate(TUTCTime target);
  void PlayForward(TUTCTime target);
  void PlayBackward(TUTCTime target);
  void Stop(TUTCTime target);
  void PlaybackStep(TUTCTime load_time);
  void SetSpeedMultipler(double speed);
  void SetBandwithLimitInKB(int32_t limit);
  void SetMotionInfo(const TGUID& subdevice_id, const TGUID& detector_id, bool state);
  TUTCTime GetNextEventTime();
  TUTCTime GetPrevEventTime();
  TUTCTime GetBigestActualTime();
  // Null when the query failed or its answer could not be read.
  std::unique_ptr<std::vector<IVqEventPtr>> GetEventList(TUTCTime target, int32_t count, bool before);
  bool IsFeatureSupported(const std::string& feature) const;
  // Resets the preload signal for a new preload; sets it when no session can bring one.
  void ResetPrelaodEventState();
  // Where the server's play stands (play number, playing, data left, preload, signals).
  TVqPlaybackPlayState& Play() { return FPlay; }
  std::vector<std::string> GetFeatures() const;

  // The session's events, public for tests that stand in for a session.
  void OnSessionDatagram(const IVqDatagramPtr& datagram);
  void OnSessionDisconnect(const IVqSessionPtr& session);
  // Appends a pushed document (bounded) and posts its processing to the engine's thread.
  void QueuePlaybackData(const IVqDataPtr& data);
  // Processes the oldest waiting pushed document (the engine's thread).
  void ProcessPlaybackData();
  // Applies an update document to the caches; the time stamp of its last camera or audio
  // item, or the smallest time when it has none.
  TUTCTime UpDateDevices(const IVqDataPtr& data, TVqUpDateType update_type, const std::vector<TGUID>* disabled,
                         bool first_step, TUTCTime target);

 private:
  TVqPlaybackServerItem(IVqPlaybackEngine* engine, const TGUID& site_id, const TGUID& server_id);

  IVqClientSessionPtr GetSession() const;  // raises EVqCommNotConnected without one
  IVqClientSessionPtr TakeSession();
  // The engine for a session event: none once the engine has started to go.
  TVqPlaybackEngineLink::TUse UseEngine() const;
  // Runs one step request; true when the answer holds an item at the engine's current time.
  bool RunStepForward(TUTCTime reference, bool first_step, bool send_cache);
  void AddDisabledDevices(const IVqDataPtr& request) const;
  void SendPlay(const std::string& command, TUTCTime target, bool forward);
  void StartPlay(TUTCTime target, bool forward);

  IVqPlaybackEngine* const FClientPlaybackMgr;
  // The session's events reach the engine only through it (null without an engine).
  const TVqPlaybackEngineLinkPtr FEventLink;
  const TGUID FSiteID;
  const TGUID FServerID;
  mutable std::mutex FSessionLock;
  IVqClientSessionPtr FSession;
  std::atomic<TVqPlaybackSessionResult> FSessionResult{psrFailed};
  TVqPlaybackServerCaches FCaches;
  mutable std::mutex FStateLock;  // features and server name
  std::vector<std::string> FFeatures;
  std::string FServerName;
  TVqPlaybackPlayState FPlay;
  std::mutex FPlaybackDataLock;
  std::deque<IVqDataPtr> FPlaybackDataList;
  uint64_t FDroppedPlaybackData = 0;
  std::atomic<int32_t> FReopens{0};
};
using TVqPlaybackServerItemPtr = std::shared_ptr<TVqPlaybackServerItem>;

}  // namespace vq
