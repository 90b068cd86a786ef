/*
 * Plays the sub-devices of one recording server for the engine, over a session of its own. Steps,
 * locates and added sub-devices are requests whose replies are loaded at once, while a running
 * play is pushed as datagrams, which are queued and then handled on the engine's thread. Both ways
 * end in UpDateDevices, which hands each item to the cache of its sub-device. FPlay holds the
 * state of the running play, and its playback ID ties pushed data to it. When the session is lost,
 * a reopening is queued with the engine's helper, and CreateSession then announces every cache to
 * the server again. The session, the server's name and features, and the queue each have a lock,
 * and no request is sent while one is held.
 */
#include "playback/server_item.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/security/security_manager.h"
#include "core/debug_log.h"
#include "data/compressed_reply.h"
#include "data/messages/comm_errors.h"
#include "data/messages/vq_exception.h"
#include "data/vq_data.h"
#include "data/vq_data_pool.h"
#include "playback/camera_cache.h"
#include "playback/event_audio_cache.h"

namespace vq {

namespace {

constexpr const char* kSessionKey = "PlaybackManager";
constexpr int32_t kEventQueryTimeoutS = 300;

// The limit a locate asks for: none when the engine locates without one (or is gone).
int32_t LocateBandwithLimitInKB(IVqPlaybackEngine* engine) {
  if (!engine || engine->Settings().GetLocateWithNoBandwidthLimit()) return -1;
  return engine->Settings().GetBandwithLimitInKB();
}

// Tells a refusal that retrying cannot cure from any other failure: OpenPlayback passes it on, and
// CreateSession turns it into psrRefused, after which no reopening is tried.
bool IsRightsRefusal(const std::exception& e) {
  const auto* coded = dynamic_cast<const VqException*>(&e);
  return coded && coded->MessageCode() == kMsgNoRightForAction;
}

bool Contains(const std::vector<TGUID>& ids, const TGUID& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Round to the nearest whole number, halves to the even one, held to the 32-bit range.
int32_t RoundToInt32(double value) {
  const double r = std::nearbyint(value);
  // The comparison is written negated so that a NaN, for which every comparison is false, ends
  // here as well and never reaches the cast, which would be undefined for it. An infinite value
  // ends at one of the two limits.
  if (!(r > INT32_MIN)) return INT32_MIN;
  if (!(r < INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(r);
}

// The number of a document's items, refused beyond the limit.
int32_t CheckedCount(const IVqDataPtr& list, int32_t limit, const char* what) {
  const int32_t count = list->GetCount();
  // Raised before any item is read, so a reply over the limit is dropped whole instead of being
  // loaded in part.
  if (count > limit) throw Exception(std::string("Too many ") + what + " from the server (" + std::to_string(count) + ")");
  return count;
}

}  // namespace

std::shared_ptr<TVqPlaybackServerItem> TVqPlaybackServerItem::Create(IVqPlaybackEngine* engine, const TGUID& site_id,
                                                                     const TGUID& server_id) {
  // The item has to be owned by a shared_ptr: the session callbacks and the posted calls take
  // weak_from_this, which stays empty for an object held in any other way.
  return std::shared_ptr<TVqPlaybackServerItem>(new TVqPlaybackServerItem(engine, site_id, server_id));
}

TVqPlaybackServerItem::TVqPlaybackServerItem(IVqPlaybackEngine* engine, const TGUID& site_id, const TGUID& server_id)
    : FClientPlaybackMgr(engine),
      FEventLink(engine ? engine->EventLink() : nullptr),
      FSiteID(site_id),
      FServerID(server_id) {}

TVqPlaybackServerItem::~TVqPlaybackServerItem() {
  // TakeSession has emptied FSession before Disconnect runs, so nothing can pick up the session
  // while it closes. Events that still arrive find their weak pointer expired.
  if (IVqClientSessionPtr session = TakeSession()) session->Disconnect();
}

std::string TVqPlaybackServerItem::GetServerName() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FServerName;
}

std::vector<std::string> TVqPlaybackServerItem::GetFeatures() const {
  std::lock_guard<std::mutex> g(FStateLock);
  return FFeatures;
}

bool TVqPlaybackServerItem::IsFeatureSupported(const std::string& feature) const {
  std::lock_guard<std::mutex> g(FStateLock);
  return std::find(FFeatures.begin(), FFeatures.end(), feature) != FFeatures.end();
}

bool TVqPlaybackServerItem::HasSession() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  return FSession != nullptr;
}

IVqClientSessionPtr TVqPlaybackServerItem::GetSession() const {
  IVqClientSessionPtr session;
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    session = FSession;
  }
  // The connection is tested on a copy, outside the lock. A missing and an unconnected session
  // raise alike, so methods that do not ask HasSession first, such as Stop and PlaybackStep, rely
  // on their own catch when there is no session.
  if (!session || !session->GetConnected()) RaiseVqCommNotConnected();
  return session;
}

IVqClientSessionPtr TVqPlaybackServerItem::TakeSession() {
  std::lock_guard<std::mutex> g(FSessionLock);
  // Moving out leaves FSession null, so of two callers only one gets the session and disconnects
  // it.
  return std::move(FSession);
}

// ---- Session ----

TVqPlaybackSessionResult TVqPlaybackServerItem::CreateSession(bool check_disconnect) {
  IVqPlaybackEngine* engine = FClientPlaybackMgr;
  IVqConnectionManagerPtr connections = engine ? engine->GetConnectionManager() : nullptr;
  std::string thread_text;
  // This block only finds the server's name and address for the session's label. A failure is
  // logged and the opening goes on.
  try {
    IVqSiteConnectionPtr site = connections ? connections->GetSiteConnection(FSiteID) : nullptr;
    if (site) {
      const std::string name = site->GetServerName(FServerID);
      {
        std::lock_guard<std::mutex> g(FStateLock);
        FServerName = name;
      }
      const TVqNetworkAddress address = site->GetServerAddress(FServerID);
      thread_text = name + " (" + address.IP + ":" + std::to_string(address.TCPPort) + ")";
    } else {
      thread_text = GUIDToString(FServerID);
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  IVqClientSessionPtr session;
  TVqPlaybackSessionResult result = psrOpened;
  try {
    if (!connections) RaiseVqCommNotConnected();
    session = connections->CreateSession(FSiteID, FServerID, kSessionKey, "TVqPlaybackServerItem Session: " + thread_text,
                                         CreateVqDataPoolFromPool(), {"Data", "Items", "?", "MotionInfos", "?", "Data"});
    {
      // Stored before Start, because OnSessionDisconnect ignores a session that is not the one in
      // FSession, and OpenPlayback fetches it from there through GetSession.
      std::lock_guard<std::mutex> g(FSessionLock);
      FSession = session;
    }
    // The session keeps these callbacks and the item keeps the session, so a strong pointer here
    // would make a cycle and neither would ever be freed.
    const std::weak_ptr<TVqPlaybackServerItem> weak = weak_from_this();
    session->Start(std::make_shared<TVqSessionEventsWrapper>(
        nullptr,
        [weak](const IVqDatagramPtr& d) {
          if (auto self = weak.lock()) self->OnSessionDatagram(d);
        },
        [weak](const IVqSessionPtr& s) {
          if (auto self = weak.lock()) self->OnSessionDisconnect(s);
        }));
    // The caches are emptied before OpenPlayback, whose AddSubDevice replies fill them again; the
    // other way round the fresh pictures would be lost. The engine's call empties the caches of
    // its other servers too.
    if (engine) {
      engine->ClearAllDeviceCaches();
      if (check_disconnect) engine->NotifyServerStateChanged();
    }
    OpenPlayback();
    FReopens = 0;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    if (session) {
      session->Disconnect();
      std::lock_guard<std::mutex> g(FSessionLock);
      // The session may have been taken by OnSessionDisconnect, or replaced, in the meantime; only
      // the one opened here is cleared.
      if (FSession == session) FSession.reset();
    }
    result = IsRightsRefusal(e) ? psrRefused : psrFailed;
  }
  FSessionResult = result;
  if (result == psrRefused) {
    DebugPrintFmt("Playback refused by server %s: no right to replay", GUIDToString(FServerID).c_str());
  }
  return result;
}

TVqPlaybackSessionResult TVqPlaybackServerItem::ReopenSession() {
  // A refusal is final for this item. The order matters for the counter: neither a refused nor an
  // open session uses up an attempt.
  if (FSessionResult == psrRefused) return psrRefused;
  if (HasSession()) return psrOpened;
  // Attempt number kMaxSessionReopens still runs and the next one is given up. CreateSession sets
  // the count back to 0 when it succeeds, so the limit holds for failures in a row. Giving up is
  // reported as psrRefused, the same answer as a real refusal.
  if (++FReopens > kMaxSessionReopens) {
    DebugPrintFmt("Playback server %s: no session after %d attempts, given up", GUIDToString(FServerID).c_str(),
                  kMaxSessionReopens);
    return psrRefused;
  }
  return CreateSession(true);
}

void TVqPlaybackServerItem::OpenPlayback() {
  if (!HasSession()) return;
  IVqPlaybackEngine* engine = FClientPlaybackMgr;
  try {
    IVqDataPtr request = CreateVqData();
    request->WriteUTCTime("Time", engine ? engine->GetTime() : 0);
    request->WriteBoolean("CanRecompressWhileStepping", true);
    request->WriteInteger("BandwithLimitInKB", engine ? engine->Settings().GetBandwithLimitInKB() : 0);
    IVqDataPtr reply = GetSession()->SendRequest("OpenPlayback", request, 0);
    std::vector<std::string> features;
    if (reply) {
      const IVqDataPtr list = reply->ReadVqData("Features");
      const int32_t count = CheckedCount(list, kMaxFeatures, "features");
      for (int32_t i = 0; i < count; ++i) features.push_back(list->ReadString(i));
    }
    std::lock_guard<std::mutex> g(FStateLock);
    FFeatures = std::move(features);
  } catch (const std::exception& e) {
    // A refusal of the right reaches the caller, which reports it once and never retries.
    if (IsRightsRefusal(e)) throw;
    DebugPrintProcException(e);
    // Ends the opening before any sub-device is announced; the features stay as they were before.
    return;
  }
  std::vector<std::pair<TGUID, std::string>> devices;
  // IDs and categories are copied first, so no cache pointer is held across the requests below,
  // each of which waits for the server.
  for (TVqPlaybackSubdeviceItem* cache : FCaches.GetDevices()) {
    devices.emplace_back(cache->GetSubDeviceID(), cache->GetCategory());
  }
  for (const auto& [id, category] : devices) {
    // The try stands inside the loop, so one sub-device that fails does not keep the later ones
    // from being announced.
    try {
      IVqDataPtr request = CreateVqData();
      request->WriteGUID("SubDeviceID", id);
      request->WriteString("Category", category);
      request->WriteBoolean("NeedLocate", true);
      IVqDataPtr reply = GetSession()->SendRequest("AddSubDevice", request, 0);
      UpDateDevices(reply, utLocate, nullptr, false, engine ? engine->GetTime() : 0);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

TVqPlaybackEngineLink::TUse TVqPlaybackServerItem::UseEngine() const {
  return FEventLink ? FEventLink->Use() : TVqPlaybackEngineLink::TUse();
}

void TVqPlaybackServerItem::OnSessionDatagram(const IVqDatagramPtr& datagram) {
  // The use is held until the method ends, which covers the engine pointer that QueuePlaybackData
  // posts through.
  const TVqPlaybackEngineLink::TUse use = UseEngine();
  if (!use) return;  // nobody is left to play it
  if (IVqDataPtr data = datagram->GetData()) QueuePlaybackData(data);
}

void TVqPlaybackServerItem::QueuePlaybackData(const IVqDataPtr& data) {
  {
    std::lock_guard<std::mutex> g(FPlaybackDataLock);
    // The queue is bounded in case the engine's thread falls behind. When it is full the new
    // document is dropped and the waiting ones stay. Only the first drop is logged, and then the
    // total once there is room again: five drops in a row make two log lines.
    if (FPlaybackDataList.size() >= kMaxPendingPlaybackData) {
      if (++FDroppedPlaybackData == 1) {
        DebugPrintFmt("Playback data of server %s dropped: %zu documents wait already", GUIDToString(FServerID).c_str(),
                      FPlaybackDataList.size());
      }
      // Nobody waits for a preload whose end was dropped.
      bool last = false;
      try {
        // A document whose "Last" cannot be read counts as not the last one.
        last = data->ReadBoolean("Last");
      } catch (const std::exception&) {
      }
      if (last) FPlay.GetFinishPreloadEvent()->SetEvent();
      return;
    }
    if (FDroppedPlaybackData > 0) {
      DebugPrintFmt("Playback data of server %s taken again after %llu dropped", GUIDToString(FServerID).c_str(),
                    static_cast<unsigned long long>(FDroppedPlaybackData));
      FDroppedPlaybackData = 0;
    }
    FPlaybackDataList.push_back(data);
  }
  if (!FClientPlaybackMgr) return;
  const std::weak_ptr<TVqPlaybackServerItem> weak = weak_from_this();
  // One call is posted for each queued document, and ProcessPlaybackData takes one off per call,
  // so the two must stay paired for the queue to drain. The call holds a weak pointer and does
  // nothing if the item has gone by then.
  FClientPlaybackMgr->PostToEngineThread([weak] {
    if (auto self = weak.lock()) self->ProcessPlaybackData();
  });
}

void TVqPlaybackServerItem::ProcessPlaybackData() {
  IVqDataPtr doc;
  {
    std::lock_guard<std::mutex> g(FPlaybackDataLock);
    if (FPlaybackDataList.empty()) return;
    doc = std::move(FPlaybackDataList.front());
    FPlaybackDataList.pop_front();
  }
  IVqPlaybackEngine* engine = FClientPlaybackMgr;
  // The document is already off the queue here, so data that arrives with no play running is
  // discarded and does not pile up.
  if (!FPlay.GetPlaying() || !engine) return;
  try {
    // Data pushed for another play is discarded, since its items would mix with those of the
    // current one. A document without an ID counts as -1.
    const int32_t playback_id = doc->IndexOf("PlaybackID") >= 0 ? doc->ReadInteger("PlaybackID") : -1;
    if (playback_id != FPlay.GetPlaybackID()) return;
    const TVqPlayingMode mode = engine->GetPlayingState();
    TUTCTime packet_time = kMinUTCTime;
    // In a stopped state neither line runs: no item is loaded, and packet_time falls back to the
    // document's own time below.
    if (mode == pmForward) packet_time = UpDateDevices(doc, utPlayForwad, nullptr, false, kMinUTCTime);
    if (mode == pmBackward) packet_time = UpDateDevices(doc, utPlayBackward, nullptr, false, kMinUTCTime);
    const TUTCTime time = ReadPlaybackTime(doc, "Time");
    if (time == 0) return;
    FPlay.SetLastPacketTime(time);
    if (!TimeValid(packet_time)) packet_time = time;
    const bool last = doc->ReadBoolean("Last");
    const bool exporting = engine->IsExportInProgress();
    if (last) {
      // Outside an export any document marked last ends the wait for the preload. An export waits
      // for more: the event is set below only when the document has also reached the time the
      // servers were last asked to load.
      if (!exporting) FPlay.GetFinishPreloadEvent()->SetEvent();
      const TUTCTime next = ReadPlaybackTime(doc, "NextTimeAfterReload");
      if (TimeValid(next)) FPlay.SetNextTimeAfterReload(next);
    }
    const TUTCTime loaded = engine->GetLastLoadedTime();
    if (exporting) {
      if (last && time == loaded) FPlay.GetFinishPreloadEvent()->SetEvent();
      return;
    }
    // A last document with another time belongs to an earlier load request, so the preload is not
    // complete yet and playing does not start.
    if (last && time == loaded) {
      FPlay.SetPreloadDone(true);
      if (mode != pmStopped) engine->StartPlayingAfterPreload();
      return;
    }
    FPlay.SetPreloadDone(false);
    // With a clock thread there is no buffering progress to show.
    if (engine->HasClockThread()) return;
    const double preload = static_cast<double>(std::max<int64_t>(1, engine->GetPreloadTime()));
    // With a preload of 5000, loaded 20000 and a packet at 18000, this gives 1 - 2000/5000 = 0.6,
    // shown as 60.0%. Both times become doubles before the subtraction, so far-apart values cannot
    // overflow, and the divisor is at least 1. A packet further away than the whole preload shows
    // as 0%.
    const double fraction = std::clamp(1.0 - std::fabs(static_cast<double>(loaded) - static_cast<double>(packet_time)) / preload, 0.0, 1.0);
    if (engine->GetStopInProgress()) {
      engine->SetStatusText("Stopping in progress...");
    } else {
      char text[64];
      std::snprintf(text, sizeof text, "Buffering (%0.1f%% completed)...", fraction * 100.0);
      engine->SetStatusText(text);
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqPlaybackServerItem::OnSessionDisconnect(const IVqSessionPtr& session) {
  IVqClientSessionPtr taken;
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    // A late event of a replaced session must not take the current one. Our own disconnects after
    // TakeSession also end here, as FSession is already null.
    if (!FSession || static_cast<IVqSession*>(FSession.get()) != session.get()) return;
    taken = std::move(FSession);
  }
  // No more data will come from this session, so whoever waits for the end of the preload is
  // released.
  FPlay.GetFinishPreloadEvent()->SetEvent();
  taken->Disconnect();
  // The engine is used only for what queues or reads: asking the connection manager, which
  // may wait on the site's locks, is done between two uses, so the engine's going never waits
  // on it.
  IVqConnectionManagerPtr connections;
  bool exporting = false;
  {
    const TVqPlaybackEngineLink::TUse use = UseEngine();
    if (use) {
      use.Engine()->NotifyServerStateChanged();
      connections = use.Engine()->GetConnectionManager();
      exporting = use.Engine()->IsExportInProgress();
    }
  }
  // No reopening is queued while the connection manager itself is not connected, during an export,
  // or after a refusal.
  if (connections && connections->GetConnected() && !exporting && FSessionResult != psrRefused) {
    const TVqPlaybackEngineLink::TUse use = UseEngine();
    if (use) use.Engine()->Helper().QueueSessionReopen(FSiteID, FServerID, 2000);
  }
  OutputDebugPrint("      ***    Session to Server disconnected!");
}

// ---- Devices ----

void TVqPlaybackServerItem::AddDevice(const std::string& category, const std::string& device_class,
                                      const TGUID& subdevice_id, const TVqPlaybackStreamReadEvent& on_read,
                                      bool add_async) {
  // The cache is made and listed before the server is asked, so items in the reply find it in
  // UpDateDevices. An unknown category makes no cache and sends nothing.
  IVqPlaybackEngine* engine = FClientPlaybackMgr;
  TVqPlaybackSubdeviceItemPtr cache;
  if (category == kPlaybackCategoryCamera) {
    cache = std::make_unique<TVqPlaybackCameraItem>(engine, device_class, subdevice_id, FSiteID, on_read,
                                                    engine ? engine->Settings().GetKeyGroupsInCache() : 3);
  } else if (category == kPlaybackCategoryDetector) {
    cache = std::make_unique<TVqPlaybackEventItem>(device_class, subdevice_id, FSiteID, on_read);
  } else if (category == kPlaybackCategoryAudio) {
    cache = std::make_unique<TVqPlaybackAudioItem>(engine, device_class, subdevice_id, FSiteID, on_read,
                                                   engine ? engine->GetAudioPlayer() : nullptr);
  } else {
    return;
  }
  // A sub-device that already has a cache keeps it, and the server is not asked a second time.
  if (!FCaches.AddDevice(subdevice_id, std::move(cache))) return;
  // Without a session the cache simply stays listed; OpenPlayback announces it once a session
  // opens.
  if (!HasSession()) return;
  if (add_async && engine) {
    engine->Helper().AddSubdeviceAsync(FSiteID, FServerID, subdevice_id, category);
    return;
  }
  try {
    IVqDataPtr request = CreateVqData();
    request->WriteGUID("SubDeviceID", subdevice_id);
    request->WriteString("Category", category);
    request->WriteBoolean("NeedLocate", engine && engine->Settings().GetEnableLocateOnAddSubdevice());
    IVqDataPtr reply = GetSession()->SendRequest("AddSubDevice", request, 0);
    if (reply) UpDateDevices(reply, utLocate, nullptr, false, engine ? engine->GetTime() : 0);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

IVqDataPtr TVqPlaybackServerItem::SendAddSubDevice(const TGUID& subdevice_id, const std::string& category,
                                                  bool need_locate) {
  // Unlike AddDevice, this only sends: the caches are left alone, and the reply or whatever was
  // raised goes to the caller.
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("SubDeviceID", subdevice_id);
  request->WriteString("Category", category);
  request->WriteBoolean("NeedLocate", need_locate);
  return GetSession()->SendRequest("AddSubDevice", request, 0);
}

IVqDataPtr TVqPlaybackServerItem::SendRemoveSubDevice(const TGUID& subdevice_id) {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("SubDeviceID", subdevice_id);
  return GetSession()->SendRequest("RemoveSubDevice", request, 1);
}

void TVqPlaybackServerItem::RemoveDevice(const TGUID& device_id, bool remove_async) {
  // The cache goes first. Until the server has dealt with the removal it may still send items of
  // this sub-device; they find no cache and are skipped.
  FCaches.RemoveDevice(device_id);
  if (!HasSession()) return;
  if (remove_async && FClientPlaybackMgr) {
    FClientPlaybackMgr->Helper().RemoveSubdeviceAsync(FSiteID, FServerID, device_id);
    return;
  }
  try {
    IVqDataPtr request = CreateVqData();
    request->WriteGUID("SubDeviceID", device_id);
    GetSession()->SendRequest("RemoveSubDevice", request, 1);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqPlaybackServerItem::AddDisabledDevices(const IVqDataPtr& request) const {
  // Uses the switches as they are at this moment, so a sub-device must be switched before the
  // request is built.
  request->WriteVqData("DisabledDevices")->AddGUIDs(FCaches.GetDeviceIDsByEnabled(false));
}

// ---- Update documents ----

TUTCTime TVqPlaybackServerItem::UpDateDevices(const IVqDataPtr& data, TVqUpDateType update_type,
                                              const std::vector<TGUID>* disabled, bool first_step, TUTCTime target) {
  if (!data) return kMinUTCTime;
  TUTCTime result = kMinUTCTime;
  try {
    FPlay.SetNoMoreData(data->ReadBoolean("NoMoreData") ? nmdDueEndOfRecords : nmdHasData);
    const IVqDataPtr list = data->ReadVqData("Items");
    const int32_t count = CheckedCount(list, kMaxItemsPerDocument, "items");
    // The caches are looked up in a pass of their own because the clearing below must be finished
    // before anything is loaded: a sub-device can have several items in one document, and clearing
    // between them would throw away those just loaded.
    std::vector<std::pair<IVqDataPtr, TVqPlaybackSubdeviceItem*>> items;
    items.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      IVqDataPtr item = list->ReadVqData(i);
      items.emplace_back(item, FCaches.GetDeviceByID(item->ReadGUID("SubDeviceID")));
    }
    // On a first step the caches of switched-off sub-devices start afresh and take their items as
    // from a locate, whatever the update type.
    const bool locate_disabled = first_step && disabled && !disabled->empty();
    if (locate_disabled) {
      for (const auto& [item, cache] : items) {
        if (cache && Contains(*disabled, cache->GetSubDeviceID())) cache->Clear(false);
      }
    }
    for (const auto& [item, cache] : items) {
      // The item belongs to a sub-device that has no cache here, for example one just removed.
      if (!cache) continue;
      if (locate_disabled && Contains(*disabled, cache->GetSubDeviceID())) {
        cache->LoadFromLocate(item, target, false);
      } else {
        switch (update_type) {
          case utStepBackward: cache->LoadFromStepBackward(item); break;
          case utStepForwad: cache->LoadFromStepForward(item); break;
          case utLocate: cache->LoadFromLocate(item, target, true); break;
          case utPlayForwad: cache->LoadFromPlayForward(item); break;
          case utPlayBackward: cache->LoadFromPlayBackward(item); break;
        }
      }
      if (cache->GetCategory() == kPlaybackCategoryCamera || cache->GetCategory() == kPlaybackCategoryAudio) {
        // Each camera or audio item overwrites the result, so the last one in the document counts,
        // not the latest: camera 5000, audio 4800, detector 5100 gives 4800.
        result = ReadPlaybackTime(item, "TimeStamp", kMinUTCTime);
        if (TimeValid(result) && FClientPlaybackMgr) FClientPlaybackMgr->UpdateLastFrameTime(result);
      }
    }
  } catch (const std::exception& e) {
    // Items loaded before the failure stay in their caches, and the time reached so far is
    // returned.
    DebugPrintProcException(e);
  }
  return result;
}

// ---- Steps, locate and play ----

bool TVqPlaybackServerItem::RunStepForward(TUTCTime reference, bool first_step, bool send_cache) {
  // Sends one request and loads its reply. Returns true when the reply holds an item at exactly
  // the current time, which tells StepForward that the server has not moved past it yet. What the
  // request raises goes to StepForward's catch.
  IVqDataPtr request = CreateVqData();
  request->WriteUTCTime("ReferenceTime", reference);
  if (send_cache) {
    if (IVqDataPtr cached = FCaches.CollectCachedItems(utStepForwad)) request->WriteVqData("ItemsInCache", cached);
  }
  AddDisabledDevices(request);
  const std::vector<TGUID> disabled = FCaches.GetDeviceIDsByEnabled(false);
  IVqDataPtr reply = GetSession()->SendRequest("StepForward", request, 0);
  UpDateDevices(reply, utStepForwad, &disabled, first_step, kMinUTCTime);
  if (!reply) return false;
  const TUTCTime now = FClientPlaybackMgr ? FClientPlaybackMgr->GetTime() : 0;
  const IVqDataPtr list = reply->ReadVqData("Items");
  const int32_t count = CheckedCount(list, kMaxItemsPerDocument, "items");
  for (int32_t i = 0; i < count; ++i) {
    const TUTCTime t = ReadPlaybackTime(list->ReadVqData(i), "TimeStamp");
    if (TimeValid(t) && t == now) return true;
  }
  return false;
}

TUTCTime TVqPlaybackServerItem::StepForward(bool first_step, bool send_cache) {
  if (!HasSession()) return kMinUTCTime;
  const TUTCTime now = FClientPlaybackMgr ? FClientPlaybackMgr->GetTime() : 0;
  const std::vector<TVqPlaybackSubdeviceItem*> caches = FCaches.GetDevices();
  try {
    // The server is asked only when at least one cache, switched on or not, has no next item;
    // otherwise the step is served from what is already held.
    const bool needed =
        std::any_of(caches.begin(), caches.end(), [](TVqPlaybackSubdeviceItem* c) { return TimeNotValid(c->NextTime()); });
    // With the clock at 10000 and an item at 10000 in the reply, a second request goes out from
    // 10001. There is never a third.
    if (needed && RunStepForward(now, first_step, send_cache)) RunStepForward(now + 1, first_step, send_cache);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  // Runs also after a failed request, on what the caches hold. If nothing lies ahead kMaxUTCTime
  // is returned, while a server without a session returns kMinUTCTime.
  TUTCTime result = kMaxUTCTime;
  for (TVqPlaybackSubdeviceItem* cache : caches) {
    if (!cache->GetEnabled()) continue;
    cache->GetClosestItem(now, ntSmallest, true);
    TUTCTime candidate = cache->NextTime();
    if (!cache->GetVisible()) {
      const TUTCTime active = cache->ActiveTime();
      // A cache that is not visible offers its active item itself when that is not behind the
      // current time. At 1000, a visible cache with next 1200 and a hidden one with active 1100
      // make the step land on 1100.
      if (active >= now) candidate = active;
    }
    if (TimeValid(candidate) && candidate < result) result = candidate;
  }
  return result;
}

TUTCTime TVqPlaybackServerItem::StepBackward(bool send_cache) {
  if (!HasSession()) return kMinUTCTime;
  const TUTCTime now = FClientPlaybackMgr ? FClientPlaybackMgr->GetTime() : 0;
  const std::vector<TVqPlaybackSubdeviceItem*> caches = FCaches.GetDevices();
  try {
    bool needed = false;
    bool multiple = false;
    for (TVqPlaybackSubdeviceItem* cache : caches) {
      // A switched-off sub-device makes the request necessary even when its cache holds an earlier
      // item.
      if (TimeNotValid(cache->PrevTime()) || !cache->GetEnabled()) {
        needed = true;
        multiple = multiple || cache->IsTimeMultipleOccourInCurrentKeyGroup(now);
      }
    }
    if (needed) {
      IVqDataPtr request = CreateVqData();
      // When a cache reports the current time more than once in its key group, the reference moves
      // one back: at 10000 the request asks from 9999.
      request->WriteUTCTime("ReferenceTime", multiple ? now - 1 : now);
      if (send_cache) {
        if (IVqDataPtr cached = FCaches.CollectCachedItems(utStepBackward)) request->WriteVqData("ItemsInCache", cached);
      }
      AddDisabledDevices(request);
      const std::vector<TGUID> disabled = FCaches.GetDeviceIDsByEnabled(false);
      UpDateDevices(GetSession()->SendRequest("StepBackward", request, 0), utStepBackward, &disabled, true, kMinUTCTime);
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  TUTCTime result = kMinUTCTime;
  for (TVqPlaybackSubdeviceItem* cache : caches) {
    if (!cache->GetEnabled()) continue;
    cache->GetClosestItem(now, ntBigest, true);
    const TUTCTime active = cache->ActiveTime();
    TUTCTime candidate;
    if (!cache->GetVisible()) {
      // A hidden cache offers its active item unless that lies ahead. A visible detector offers
      // its active item only when it is strictly earlier, as an event may lie well before the
      // current time. Cameras and audio offer the item before the active one.
      candidate = active > now ? cache->PrevTime() : active;
    } else if (cache->GetCategory() == kPlaybackCategoryDetector) {
      candidate = active < now ? active : cache->PrevTime();
    } else {
      candidate = cache->PrevTime();
    }
    // Only times strictly before the current one count, so a step back cannot stand still. At
    // 1000, candidates 1000, 900 and 940 give 940.
    if (TimeValid(candidate) && candidate < now && candidate > result) result = candidate;
  }
  return result;
}

void TVqPlaybackServerItem::Locate(TUTCTime target, bool locate_for_disabled_devices, bool clear_disabled_devices) {
  if (!HasSession()) return;
  for (TVqPlaybackSubdeviceItem* cache : FCaches.GetDevices()) {
    // Cleared before the request, so if it fails these caches stay empty instead of showing
    // pictures of the old time. Switched-off ones keep theirs unless clearing them is asked for.
    if (cache->GetEnabled() || clear_disabled_devices) cache->Clear(false);
  }
  try {
    IVqPlaybackEngine* engine = FClientPlaybackMgr;
    IVqDataPtr request = CreateVqData();
    request->WriteUTCTime("Time", target);
    request->WriteInteger("BandwithLimitInKB", LocateBandwithLimitInKB(engine));
    // Naming the switched-off sub-devices makes the server leave them out; without the list it
    // locates them too.
    if (!locate_for_disabled_devices) AddDisabledDevices(request);
    UpDateDevices(GetSession()->SendRequest("LocateBackward", request, 0), utLocate, nullptr, false, target);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

IVqDataPtr TVqPlaybackServerItem::GetImageByTime(TUTCTime target, bool need_image) {
  if (!HasSession()) return nullptr;
  try {
    IVqPlaybackEngine* engine = FClientPlaybackMgr;
    IVqDataPtr request = CreateVqData();
    request->WriteUTCTime("Time", target);
    request->WriteVqData("ImageByTime")->WriteBoolean("WriteFrameData", need_image);
    request->WriteInteger("BandwithLimitInKB", LocateBandwithLimitInKB(engine));
    // The caller picks the camera by switching the other sub-devices off first. The reply is
    // handed back unread, so the caches and the shown pictures do not change.
    AddDisabledDevices(request);
    return GetSession()->SendRequest("LocateBackward", request, 0);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return nullptr;
  }
}

void TVqPlaybackServerItem::UpdateFromLocate(TUTCTime target) {
  for (TVqPlaybackSubdeviceItem* cache : FCaches.GetDevices()) cache->UpdateFromLocate(target);
}

void TVqPlaybackServerItem::SendPlay(const std::string& command, TUTCTime target, bool forward) {
  IVqPlaybackEngine* engine = FClientPlaybackMgr;
  const bool doubles = IsFeatureSupported("DoubleSpeedMultipler");
  const int64_t distance =
      engine ? std::clamp<int64_t>(engine->Settings().GetHighSpeedPlaybackKeyDistance(), 0, 86400) : 0;
  const int32_t limit = engine ? engine->Settings().GetBandwithLimitInKB() : 0;
  IVqDataPtr request = CreateVqData();
  request->WriteUTCTime("ReferenceTime", target);
  request->WriteInteger("PlaybackID", FPlay.GetPlaybackID());
  auto write_speed = [&](double speed) {
    if (doubles) {
      request->WriteDouble("SpeedMultipler", speed);
    } else {
      // A server without the feature takes whole speeds only: 1.5 is sent as 2, and 2.5 also as 2.
      request->WriteInteger("SpeedMultipler", RoundToInt32(speed));
    }
  };
  if (forward) {
    request->WriteInteger("BandwithLimitInKB", limit);
    if (distance >= 1) {
      // A key distance replaces the user's speed, but only forward: a distance of 2 sends speed
      // 2000 / 125 = 16 with 2000 between frames. Backward the distance is ignored.
      write_speed(static_cast<double>(distance * 1000 / 125));
      request->WriteInteger("TimeBetweenFramesInMS", static_cast<int32_t>(distance * 1000));
    } else {
      write_speed(engine ? engine->GetSpeedMultipler() : 1.0);
    }
  } else {
    write_speed(engine ? engine->GetSpeedMultipler() : 1.0);
    request->WriteInteger("BandwithLimitInKB", limit);
  }
  GetSession()->SendRequest(command, request, 0);
}

void TVqPlaybackServerItem::StartPlay(TUTCTime target, bool forward) {
  // What an earlier play pushed says nothing of this one: kept, a server without a session (or
  // not yet answering) would look starved to the clock as soon as it passed that time, and
  // stop the site's whole play.
  FPlay.SetLastPacketTime(kMinUTCTime);
  if (!HasSession()) {
    FPlay.SetPreloadDone(true);  // a server without a session does not hold the preload up
    return;
  }
  for (TVqPlaybackSubdeviceItem* cache : FCaches.GetDevices()) {
    // Drops what the cameras had buffered from before but keeps the active item, so a picture
    // stays until new data arrives. Detector and audio caches are left as they are.
    if (cache->GetCategory() == kPlaybackCategoryCamera) cache->ClearWithoutActive();
  }
  FCaches.RenumberCameraItems();
  // Has to come before SendPlay: the request carries FPlay's playback ID, and ProcessPlaybackData
  // discards whatever is pushed while FPlay is not playing or under another ID.
  FPlay.StartPlay();
  try {
    SendPlay(forward ? "PlayForward" : "PlayBackward", target, forward);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqPlaybackServerItem::PlayForward(TUTCTime target) { StartPlay(target, true); }
void TVqPlaybackServerItem::PlayBackward(TUTCTime target) { StartPlay(target, false); }

void TVqPlaybackServerItem::Stop(TUTCTime target) {
  // The caches are first placed at target and only then emptied around their active item; clearing
  // first could throw away the very item to be shown. Both happen before the request and without a
  // session too.
  FCaches.UpdateChannelImages(ntSmallest, target, ccmCheckNone);
  FCaches.ClearDeviceCachesWithoutActive();
  try {
    IVqDataPtr request = CreateVqData();
    request->WriteUTCTime("Time", target);
    request->WriteInteger("PlaybackID", FPlay.GetPlaybackID());
    GetSession()->SendRequest("Stop", request, 0);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqPlaybackServerItem::PlaybackStep(TUTCTime load_time) {
  try {
    IVqDataPtr data = CreateVqData();
    data->WriteUTCTime("Time", load_time);
    data->WriteInteger("PlaybackID", FPlay.GetPlaybackID());
    // Sent as a datagram, so no reply is waited for. The loaded data comes back through
    // OnSessionDatagram under the same playback ID.
    GetSession()->SendDatagram("PlaybackStep", data);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqPlaybackServerItem::SetSpeedMultipler(double speed) {
  // Other servers are not told of a change during a play; they get the speed with the next play
  // request.
  if (!IsFeatureSupported("DoubleSpeedMultipler")) return;
  try {
    IVqDataPtr request = CreateVqData();
    // Rounded to tenths: 1.26 becomes 12.6, then 13, and is sent as 1.3.
    request->WriteDouble("SpeedMultipler", std::nearbyint(speed * 10) / 10);
    GetSession()->SendRequest("SetSpeedMultipler", request, 0);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqPlaybackServerItem::SetBandwithLimitInKB(int32_t limit) {
  try {
    IVqDataPtr request = CreateVqData();
    request->WriteInteger("BandwithLimitInKB", limit);
    GetSession()->SendRequest("SetBandwithLimit", request, 0);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqPlaybackServerItem::SetMotionInfo(const TGUID& subdevice_id, const TGUID& detector_id, bool state) {
  if (!HasSession()) return;
  try {
    IVqDataPtr request = CreateVqData();
    request->WriteGUID("SubDeviceID", subdevice_id);
    request->WriteVqData("MotionInfos")->WriteBoolean(GUIDToName(detector_id), state);
    GetSession()->SendRequest("SetMotionInfo", request, 0);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  // Runs also when the request failed, so items cached under the old setting are not shown any
  // longer.
  if (TVqPlaybackSubdeviceItem* cache = FCaches.GetDeviceByID(subdevice_id)) cache->Clear(true);
}

// ---- Time queries ----

TUTCTime TVqPlaybackServerItem::GetNextEventTime() {
  const TUTCTime now = FClientPlaybackMgr ? FClientPlaybackMgr->GetTime() : 0;
  // A starved play answers as if nothing lay ahead, so items still in the caches do not count
  // until data arrives again.
  if (FPlay.CheckStarved(now, true)) return kMaxUTCTime;
  return FCaches.NextTime();
}

TUTCTime TVqPlaybackServerItem::GetPrevEventTime() {
  const TUTCTime now = FClientPlaybackMgr ? FClientPlaybackMgr->GetTime() : 0;
  if (FPlay.CheckStarved(now, false)) return kMinUTCTime;
  return FCaches.PrevTime();
}

TUTCTime TVqPlaybackServerItem::GetBigestActualTime() {
  const TUTCTime now = FClientPlaybackMgr ? FClientPlaybackMgr->GetTime() : 0;
  // kMinUTCTime is the neutral answer when the latest time is sought, so a starved server does not
  // win over another. Starvation is judged as in forward play, whatever the direction.
  if (FPlay.CheckStarved(now, true)) return kMinUTCTime;
  return FCaches.ActiveTime();
}

std::unique_ptr<std::vector<IVqEventPtr>> TVqPlaybackServerItem::GetEventList(TUTCTime target, int32_t count,
                                                                              bool before) {
  // Goes through the connection manager and not the session, so it works without one. The two
  // failures differ for the caller: a query that fails gives an empty list, a reply that cannot be
  // read gives null.
  auto list = std::make_unique<std::vector<IVqEventPtr>>();
  IVqDataPtr reply;
  try {
    IVqConnectionManagerPtr connections = FClientPlaybackMgr ? FClientPlaybackMgr->GetConnectionManager() : nullptr;
    if (!connections) RaiseVqCommNotConnected();
    IVqDataPtr request = CreateVqData();
    request->WriteUTCTime("Time", target);
    // Held between 0 and kMaxEventsPerQuery, the same limit the reply is checked against, so a
    // reply that keeps to the count asked for is not refused.
    request->WriteInteger("EventCount", std::clamp(count, 0, kMaxEventsPerQuery));
    request->WriteVqData("SubDevices")->AddGUIDs(FCaches.GetEventDeviceIDs());
    // Goes with ClientDecompressResponse below: the reply may come compressed and has to be
    // unpacked before "Events" is read.
    ClientSetCompressionForRequest(request);
    reply = connections->CallRegisteredProc(FSiteID, FServerID, kSessionKey,
                                            before ? "GetEventsBeforeTime" : "GetEventsAfterTime", request,
                                            kEventQueryTimeoutS);
    ClientDecompressResponse(reply);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return list;
  }
  try {
    if (!reply) return list;
    const IVqDataPtr events = reply->ReadVqData("Events");
    const int32_t n = CheckedCount(events, kMaxEventsPerQuery, "events");
    for (int32_t i = 0; i < n; ++i) list->push_back(TVqEvent::Create(events->ReadVqData(i)));
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    // The events read so far are given up with the list, so the caller never takes a part for the
    // whole.
    return nullptr;
  }
  return list;
}

// ---- Preload and action signals ----

void TVqPlaybackServerItem::ResetPrelaodEventState() {
  // A server without a session will never report the end of a preload, so its event is set at once
  // and a wait on it returns. To have any effect this must run before the play request goes out.
  if (HasSession()) {
    FPlay.GetFinishPreloadEvent()->ResetEvent();
  } else {
    FPlay.GetFinishPreloadEvent()->SetEvent();
  }
}

}  // namespace vq
