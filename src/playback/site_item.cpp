/*
 * Sends playback commands for a site to its recording servers and folds their answers into one.
 * The constructor opens the sessions in parallel and keeps in FServers those that got one; the
 * other methods walk that list. ForEachServer returns after every action has ended, so its lambdas
 * may capture the caller's locals by reference. The merged time queries start from the limit that
 * loses the comparison, kMaxUTCTime for the earliest and kMinUTCTime for the latest, and return it
 * when no server gives a valid time.
 */
#include "playback/site_item.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "client/domain/site_manager.h"
#include "core/debug_log.h"
#include "core/threads/async_call.h"
#include "data/compressed_reply.h"
#include "data/vq_data.h"
#include "site/site_component.h"

namespace vq {

namespace {

// Three tries with a pause after each failure, so a server that fails them all adds 150 ms of
// pauses to the time of the calls.
constexpr int kSessionAttempts = 3;
constexpr int kSessionAttemptPauseMs = 50;
constexpr int32_t kEventInfoTimeoutS = 120;

}  // namespace

// A null manager, a site without a connection and a CheckRight that throws a standard exception
// all give false, so callers handle a single kind of refusal.
bool TVqPlaybackSiteItem::IsSiteAccessible(const IVqConnectionManagerPtr& connections, const TGUID& site_id) {
  IVqSiteConnectionPtr site = connections ? connections->GetSiteConnection(site_id) : nullptr;
  if (!site) return false;
  try {
    return site->CheckRight(kPlaybackRight);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return false;
  }
}

// Runs on a pool thread for each server being opened. A result other than psrFailed ends the
// tries; whether there is a session is judged afterwards with HasSession. The signal comes last
// because the constructor waits for it without a timeout.
void TVqPlaybackSiteItem::CreateServerSession(TVqPlaybackServerItem& server) {
  for (int attempt = 0; attempt < kSessionAttempts; ++attempt) {
    if (server.CreateSession(false) != psrFailed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSessionAttemptPauseMs));
  }
  server.Play().SetActionSignal(true);
}

// A missing connection or right sets fail_to_connect and leaves the item without servers. A
// standard exception later on is only logged: fail_to_connect stays false and the item keeps the
// servers added to FServers by then.
TVqPlaybackSiteItem::TVqPlaybackSiteItem(IVqPlaybackEngine* engine, const TGUID& site_id,
                                         bool show_connection_errors, bool& fail_to_connect)
    : FClientPlaybackMgr(engine), FSiteID(site_id) {
  fail_to_connect = false;
  IVqConnectionManagerPtr connections = engine ? engine->GetConnectionManager() : nullptr;
  FSiteConnection = connections ? connections->GetSiteConnection(site_id) : nullptr;
  if (!FSiteConnection) {
    fail_to_connect = true;
    DebugPrint("Playback: Disconnected from site.");
    return;
  }
  if (!IsSiteAccessible(connections, site_id)) {
    fail_to_connect = true;
    DebugPrint("Playback: You does not have a right to replay this camera.");
    return;
  }
  try {
    std::shared_ptr<TVqClientSiteManager> site_manager;
    try {
      site_manager = FSiteConnection->ManagerAs<TVqClientSiteManager>(TVqClientComponentOrder::SiteManager);
      site_manager->RefreshSiteServers();
    } catch (const std::exception&) {
      // Without the site's server table every server of the connection is tried.
    }
    std::vector<TVqPlaybackServerItemPtr> opening;
    for (const TGUID& server_id : FSiteConnection->GetServerIDs()) {
      IVqSiteServerPtr known = site_manager ? site_manager->GetServer(server_id) : nullptr;
      // A server that the table does not know or marks as disconnected is listed as failed at
      // once, which spares the caller its session attempts.
      if (site_manager && (!known || known->State == ssDisconnected)) {
        FFailedServers.push_back(FSiteConnection->GetServerAddress(server_id));
        continue;
      }
      TVqPlaybackServerItemPtr server = TVqPlaybackServerItem::Create(engine, FSiteConnection->GetSiteID(), server_id);
      // Cleared before the task is queued. Cleared afterwards, it could wipe the signal of a task
      // that had already finished, and the wait below would never end.
      server->Play().SetActionSignal(false);
      opening.push_back(server);
      CallProcedureAsync([server] { CreateServerSession(*server); });
    }
    // All waits come before the first HasSession, so no session is judged while its task is still
    // trying. The wait lasts about as long as the slowest server, and FServers keeps the order of
    // GetServerIDs whatever order the servers answered in.
    for (const TVqPlaybackServerItemPtr& server : opening) server->Play().GetActionEvent()->WaitForEver();
    for (TVqPlaybackServerItemPtr& server : opening) {
      if (server->HasSession()) {
        // std::move is only a cast here: the pointer is taken when the pair is built inside the
        // vector, so GetServerID can still be called through it in the same statement.
        FServers.emplace_back(server->GetServerID(), std::move(server));
      } else {
        FFailedServers.push_back(FSiteConnection->GetServerAddress(server->GetServerID()));
      }
    }
    engine->UpdateDisconnectedState(true);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    DebugPrint("Playback: Disconnected from site.");
  }
  // Also reached after an exception in the block above, so servers that had failed before it are
  // still listed. Both cases write to the log; show_connection_errors only decides whether the
  // text goes without its prefix.
  if (!FFailedServers.empty()) {
    std::string text = "Failed to connect to the following servers: ";
    for (const TVqNetworkAddress& a : FFailedServers) text += "\n\r    " + a.ToString();
    DebugPrint(show_connection_errors ? text : "Playback: " + text);
  }
}

TVqPlaybackSiteItem::~TVqPlaybackSiteItem() = default;

// The pointer is borrowed: FServers keeps the ownership, so it must not outlive this item. An
// index out of range gives null.
TVqPlaybackServerItem* TVqPlaybackSiteItem::GetServer(int32_t index) const {
  if (index < 0 || index >= GetServerCount()) return nullptr;
  return FServers[static_cast<size_t>(index)].second.get();
}

TVqPlaybackServerItem* TVqPlaybackSiteItem::GetServerByID(const TGUID& server_id) const {
  for (const auto& [id, server] : FServers) {
    if (id == server_id) return server.get();
  }
  return nullptr;
}

// ---- Fan-out ----

void TVqPlaybackSiteItem::RunServerAsyncAction(const TServerAction& action, bool wait) {
  if (!wait) {
    // Not waited for, so it leaves the action events to the waited fan-outs.
    for (const auto& entry : FServers) {
      TVqPlaybackServerItemPtr server = entry.second;
      // The action is copied because this call returns while the tasks may still be running. For
      // the same reason an unwaited action must not capture the caller's locals by reference.
      CallProcedureAsync([server, action] {
        try {
          action(*server);
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      });
    }
    return;
  }
  std::vector<IEventPtr> handles;
  for (const auto& entry : FServers) {
    TVqPlaybackServerItemPtr server = entry.second;
    server->Play().SetActionSignal(false);
    handles.push_back(server->Play().GetActionEvent());
    try {
      // A reference to the action is enough here, since the wait at the end keeps the caller's
      // object alive until the tasks have signalled.
      CallProcedureAsync([server, &action] {
        try {
          action(*server);
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
        // Set after a logged exception too: a task that ended without signalling would block the
        // caller for ever.
        server->Play().SetActionSignal(true);
      });
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      // The task was not queued, so nothing else would set this event; setting it here lets the
      // final wait pass.
      server->Play().SetActionSignal(true);
    }
  }
  // Every action has ended before the fan-out returns, however many servers there are.
  for (const IEventPtr& handle : handles) handle->WaitForEver();
}

// With one server an exception from the action reaches the caller; with more, the pool task logs
// it and the caller sees a normal return. A command therefore can't rely on exceptions to report
// that a server failed.
void TVqPlaybackSiteItem::ForEachServer(const TServerAction& action) {
  if (FServers.empty()) return;
  if (FServers.size() == 1) {
    action(*FServers.front().second);
    return;
  }
  RunServerAsyncAction(action, true);
}

// ---- Devices ----

void TVqPlaybackSiteItem::AddDevice(const std::string& category, const std::string& device_class,
                                    const TGUID& subdevice_id, const TVqPlaybackStreamReadEvent& on_read,
                                    bool add_async) {
  for (const auto& entry : FServers) entry.second->AddDevice(category, device_class, subdevice_id, on_read, add_async);
  // Counts the sub-device once for the site, however many servers hold it, and only when the loop
  // has ended without an exception.
  ++FDeviceCount;
}

// The accounting runs once whether the loop over the servers ends or throws. A synchronous removal
// lowers the device count at once; an asynchronous one stores how many server confirmations
// DeviceRemoved has to see before the count drops.
int32_t TVqPlaybackSiteItem::RemoveDevice(const TGUID& subdevice_id, bool remove_async) {
  auto account = [&]() -> int32_t {
    if (!remove_async) return --FDeviceCount;
    std::lock_guard<std::mutex> g(FWaitForRemoveLock);
    // emplace leaves an existing entry alone, so a second removal of the same sub-device does not
    // restart a countdown that is still running.
    FWaitForRemove.emplace(subdevice_id, static_cast<int32_t>(FServers.size()));
    return -1;
  };
  try {
    for (const auto& entry : FServers) entry.second->RemoveDevice(subdevice_id, remove_async);
  } catch (...) {
    account();
    throw;
  }
  return account();
}

// Counts down the confirmations of one asynchronous removal. With three servers the entry goes
// from 3 to 2 to 1, and the third call erases it and lowers the device count. A sub-device without
// a pending entry changes nothing and just gets the current count.
int32_t TVqPlaybackSiteItem::DeviceRemoved(const TGUID& subdevice_id) {
  std::lock_guard<std::mutex> g(FWaitForRemoveLock);
  auto it = FWaitForRemove.find(subdevice_id);
  if (it == FWaitForRemove.end()) return FDeviceCount;
  if (it->second < 2) {
    FWaitForRemove.erase(it);
    const int32_t count = --FDeviceCount;
    return std::max(count, 0);
  }
  --it->second;
  return FDeviceCount;
}

// The sub-device has a cache on each server, and one enabled cache is enough. A sub-device that no
// server knows reads as disabled.
bool TVqPlaybackSiteItem::GetDeviceEnabled(const TGUID& subdevice_id) const {
  for (const auto& entry : FServers) {
    if (TVqPlaybackSubdeviceItem* cache = entry.second->Devices().GetDeviceByID(subdevice_id); cache && cache->GetEnabled()) {
      return true;
    }
  }
  return false;
}

void TVqPlaybackSiteItem::SetDeviceEnabled(const TGUID& subdevice_id, bool enabled, bool clear_cache) {
  for (const auto& entry : FServers) {
    if (TVqPlaybackSubdeviceItem* cache = entry.second->Devices().GetDeviceByID(subdevice_id)) {
      cache->SetEnabled(enabled);
      if (clear_cache) cache->Clear(true);
    }
  }
}

// ---- Commands ----

TUTCTime TVqPlaybackSiteItem::StepForward(bool first_step, bool send_cache) {
  // The lambda may run on several pool threads at once, so the shared result is compared and set
  // under this lock. The server's own step stays outside it, otherwise the servers would step one
  // after another.
  std::mutex lock;
  TUTCTime result = kMaxUTCTime;
  ForEachServer([&](TVqPlaybackServerItem& server) {
    const TUTCTime t = server.StepForward(first_step, send_cache);
    std::lock_guard<std::mutex> g(lock);
    // The nearest step wins: servers answering 500, an invalid time and 300 give 300.
    if (TimeValid(t) && t < result) result = t;
  });
  return result;
}

TUTCTime TVqPlaybackSiteItem::StepBackward(bool send_cache) {
  std::mutex lock;
  TUTCTime result = kMinUTCTime;
  ForEachServer([&](TVqPlaybackServerItem& server) {
    const TUTCTime t = server.StepBackward(send_cache);
    std::lock_guard<std::mutex> g(lock);
    // Going backward the nearest step is the latest one, so of 500 and 300 the result is 500.
    if (TimeValid(t) && t > result) result = t;
  });
  return result;
}

// Every server is marked as playing and gets a new playback ID on this thread before the first
// command goes out, so no server starts while another still carries its earlier state.
// PlayBackward keeps the same order.
void TVqPlaybackSiteItem::PlayForward(TUTCTime target) {
  for (const auto& entry : FServers) {
    entry.second->Play().SetPlaying(true);
    entry.second->Play().IncPlaybackID();
  }
  ForEachServer([target](TVqPlaybackServerItem& server) { server.PlayForward(target); });
}

void TVqPlaybackSiteItem::PlayBackward(TUTCTime target) {
  for (const auto& entry : FServers) {
    entry.second->Play().SetPlaying(true);
    entry.second->Play().IncPlaybackID();
  }
  ForEachServer([target](TVqPlaybackServerItem& server) { server.PlayBackward(target); });
}

void TVqPlaybackSiteItem::Stop(TUTCTime target) {
  // Cleared on all servers ahead of the fan-out, so the playing state is off even where the
  // server's own Stop has not begun yet.
  for (const auto& entry : FServers) entry.second->Play().SetPlaying(false);
  ForEachServer([target](TVqPlaybackServerItem& server) { server.Stop(target); });
}

void TVqPlaybackSiteItem::PlaybackStep(TUTCTime load_time) {
  ForEachServer([load_time](TVqPlaybackServerItem& server) { server.PlaybackStep(load_time); });
}

void TVqPlaybackSiteItem::Locate(TUTCTime target, bool locate_for_disabled_devices, bool clear_disabled_devices) {
  if (FServers.empty()) return;
  ForEachServer([&](TVqPlaybackServerItem& server) {
    server.Locate(target, locate_for_disabled_devices, clear_disabled_devices);
  });
  // Comes after the fan-out, so the caches are compared only when every server's Locate has ended.
  // Without an engine there is no setting to ask, and the pictures are shown.
  if (!FClientPlaybackMgr || !FClientPlaybackMgr->Settings().GetIgnoreLocateImages()) {
    ShowNearestCameras(target, ntBigest, utLocate, true, true);
  }
}

// Works through the servers on the calling thread and then shows the nearest pictures without
// asking the ignore setting that Locate respects. Unlike Locate it passes false for
// force_show_all.
void TVqPlaybackSiteItem::UpDateFromLocate(TUTCTime target, bool clear_no_more) {
  for (const auto& entry : FServers) {
    entry.second->UpdateFromLocate(target);
    if (clear_no_more) entry.second->Play().SetNoMoreData(nmdHasData);
  }
  ShowNearestCameras(target, ntBigest, utLocate, true, false);
}

void TVqPlaybackSiteItem::SetMotionInfo(const TGUID& subdevice_id, const TGUID& detector_id, bool state) {
  ForEachServer([&](TVqPlaybackServerItem& server) { server.SetMotionInfo(subdevice_id, detector_id, state); });
}

void TVqPlaybackSiteItem::SetBandwithLimitInKB(int32_t limit) {
  ForEachServer([limit](TVqPlaybackServerItem& server) { server.SetBandwithLimitInKB(limit); });
}

void TVqPlaybackSiteItem::SetSpeedMultipler(double speed) {
  // The one fan-out that does not wait: the call may return before the servers have the new speed,
  // so the value is captured by copy.
  RunServerAsyncAction([speed](TVqPlaybackServerItem& server) { server.SetSpeedMultipler(speed); }, false);
}

// Picks one time per sub-device across the servers' caches and shows a cache that has it. With
// ntBigest and active times 100, 120 and 120, the time is 120: the second cache is shown, the
// third is only made visible, and the first just receives the force flag.
void TVqPlaybackSiteItem::ShowNearestCameras(TUTCTime target, TVqNearestType near_type, TVqUpDateType source,
                                             bool on_screen, bool force_show_all) {
  // Stands before the check for servers, so waiting helper results are dispatched even when the
  // site has none.
  if (FClientPlaybackMgr) FClientPlaybackMgr->Helper().DispatchHelperResults();
  if (FServers.empty()) return;
  // The first server's devices stand for the whole site, because AddDevice gives each sub-device
  // to every server.
  for (TVqPlaybackSubdeviceItem* first : FServers.front().second->Devices().GetDevices()) {
    const TGUID id = first->GetSubDeviceID();
    std::vector<TVqPlaybackSubdeviceItem*> caches;
    for (const auto& entry : FServers) {
      if (TVqPlaybackSubdeviceItem* cache = entry.second->Devices().GetDeviceByID(id)) caches.push_back(cache);
    }
    bool found = false;
    TUTCTime chosen = kMinUTCTime;
    for (TVqPlaybackSubdeviceItem* cache : caches) {
      const TUTCTime t = cache->ActiveTime();
      if (TimeNotValid(t)) continue;
      // The first valid time is taken whatever its value, so the initial value of chosen never
      // takes part in the comparison.
      if (!found || (near_type == ntBigest ? t >= chosen : t <= chosen)) chosen = t;
      found = true;
    }
    const bool ready = !FClientPlaybackMgr || FClientPlaybackMgr->Helper().IsSubDeviceReady(id);
    if (found && TimeValid(chosen)) {
      bool shown = false;
      for (TVqPlaybackSubdeviceItem* cache : caches) {
        cache->SetForceShowAllItem(force_show_all);
        if (cache->ActiveTime() != chosen) continue;
        // The first cache with the chosen time takes the place even if the helper is not ready and
        // Show is skipped. Later caches with the same time are only marked visible, so the picture
        // is not shown twice.
        if (!shown) {
          if (ready) cache->Show(target, source, on_screen);
          shown = true;
        } else {
          cache->SetVisible(true);
        }
      }
    } else if (ready) {
      // No server has a valid time, so a single cache hides the camera on behalf of the site. A
      // sub-device that is not ready is left as it is.
      first->Hide(target);
    }
  }
}

void TVqPlaybackSiteItem::UpdateChannelImages(TVqNearestType near_type, TUTCTime target, TVqCheckCacheMode mode) {
  ForEachServer([&](TVqPlaybackServerItem& server) { server.Devices().UpdateChannelImages(near_type, target, mode); });
}

void TVqPlaybackSiteItem::ClearDeviceCaches(bool create_empty) {
  for (const auto& entry : FServers) entry.second->Devices().ClearDeviceCaches(create_empty);
}

void TVqPlaybackSiteItem::ClearDeviceCachesWithoutActive() {
  for (const auto& entry : FServers) entry.second->Devices().ClearDeviceCachesWithoutActive();
}

void TVqPlaybackSiteItem::ResetPreloadEventStates() {
  for (const auto& entry : FServers) entry.second->ResetPrelaodEventState();
}

// Appends without clearing, so a caller can gather the events of several sites in one list.
void TVqPlaybackSiteItem::CollectPreloadEventHandles(std::vector<IEventPtr>& handles) const {
  for (const auto& entry : FServers) handles.push_back(entry.second->Play().GetFinishPreloadEvent());
}

// True for a site without servers, so such a site does not hold up a wait for preloading.
bool TVqPlaybackSiteItem::IsPreloadDone() const {
  return std::all_of(FServers.begin(), FServers.end(), [](const auto& e) { return e.second->Play().GetPreloadDone(); });
}

// One server with a session keeps the site connected; a site without servers counts as
// disconnected.
bool TVqPlaybackSiteItem::CheckDisconnected() const {
  return std::none_of(FServers.begin(), FServers.end(), [](const auto& e) { return e.second->HasSession(); });
}

// ---- Merged time queries ----

void TVqPlaybackSiteItem::ProcessNoMoreFlag(TNoMoreData server, TUTCTime running_result, TNoMoreData& no_more) {
  // Bandwidth outranks the other states and stays once set. Callers start with nmdDueEndOfRecords,
  // which survives only while every server reports it and the running time is not valid. Servers
  // reporting end of records, data and bandwidth in turn, with no valid time at the first, move
  // the state from nmdDueEndOfRecords to nmdHasData to nmdDueBandwidth.
  if (no_more == nmdDueBandwidth) return;
  if (server == nmdDueBandwidth) {
    no_more = nmdDueBandwidth;
  } else if (server != nmdDueEndOfRecords || TimeValid(running_result)) {
    no_more = nmdHasData;
  }
}

TUTCTime TVqPlaybackSiteItem::GetNextEventTime(TNoMoreData& no_more) {
  no_more = nmdDueEndOfRecords;
  TUTCTime result = kMaxUTCTime;
  for (const auto& entry : FServers) {
    const TUTCTime t = entry.second->GetNextEventTime();
    if (TimeValid(t) && t < result) result = t;
    // Called after the server's time is merged, so a server at the end of its records that still
    // gave a valid time turns the state to nmdHasData.
    ProcessNoMoreFlag(entry.second->Play().GetNoMoreData(), result, no_more);
  }
  return result;
}

TUTCTime TVqPlaybackSiteItem::GetPrevEventTime(TNoMoreData& no_more) {
  no_more = nmdDueEndOfRecords;
  TUTCTime result = kMinUTCTime;
  for (const auto& entry : FServers) {
    const TUTCTime t = entry.second->GetPrevEventTime();
    if (TimeValid(t) && t > result) result = t;
    ProcessNoMoreFlag(entry.second->Play().GetNoMoreData(), result, no_more);
  }
  return result;
}

TUTCTime TVqPlaybackSiteItem::GetBigestActualTime(TNoMoreData& no_more) {
  no_more = nmdDueEndOfRecords;
  TUTCTime result = kMinUTCTime;
  for (const auto& entry : FServers) {
    const TUTCTime t = entry.second->GetBigestActualTime();
    if (TimeValid(t) && t > result) result = t;
    ProcessNoMoreFlag(entry.second->Play().GetNoMoreData(), result, no_more);
  }
  return result;
}

TUTCTime TVqPlaybackSiteItem::GetNextTimeAfterReload() const {
  TUTCTime result = kMaxUTCTime;
  for (const auto& entry : FServers) {
    const TUTCTime t = entry.second->Play().GetNextTimeAfterReload();
    if (TimeValid(t) && t < result) result = t;
  }
  return result;
}

TUTCTime TVqPlaybackSiteItem::GetPrevTimeAfterReload() const {
  TUTCTime result = kMinUTCTime;
  for (const auto& entry : FServers) {
    const TUTCTime t = entry.second->Play().GetNextTimeAfterReload();
    if (TimeValid(t) && t > result) result = t;
  }
  return result;
}

// Returns the time of the server that is furthest along in the playing direction: the latest going
// forward, otherwise the earliest. When stopped, the servers are not asked and the result is
// kMaxUTCTime.
TUTCTime TVqPlaybackSiteItem::GetLastDisplayTime(TVqPlayingMode playing) {
  if (playing == pmStopped) return kMaxUTCTime;
  TUTCTime result = playing == pmForward ? kMinUTCTime : kMaxUTCTime;
  for (const auto& entry : FServers) {
    const TUTCTime t = entry.second->Devices().GetLastDisplayTime(playing);
    if (!TimeValid(t)) continue;
    result = playing == pmForward ? std::max(result, t) : std::min(result, t);
  }
  return result;
}

// The outputs are reset first, so an image_time of kMinUTCTime afterwards means that no picture
// was found. A reply that can't be read is logged and the search goes on with the next server. On
// equal times the earlier server in FServers keeps the picture, because a later one must be
// strictly newer.
void TVqPlaybackSiteItem::GetImageByTime(const TGUID& camera_id, TUTCTime target, TGUID& server_id,
                                         TUTCTime& image_time) {
  server_id = TGUID{};
  image_time = kMinUTCTime;
  for (const auto& entry : FServers) {
    IVqDataPtr reply = entry.second->GetImageByTime(target, false);
    if (!reply) continue;
    try {
      const IVqDataPtr items = reply->ReadVqData("Items");
      const int32_t count = std::min(items->GetCount(), TVqPlaybackServerItem::kMaxItemsPerDocument);
      for (int32_t i = 0; i < count; ++i) {
        const IVqDataPtr item = items->ReadVqData(i);
        if (item->ReadGUID("SubDeviceID") != camera_id) continue;
        const TUTCTime t = ReadPlaybackTime(item, "TimeStamp", kMaxUTCTime);
        if (TimeValid(t) && t > image_time) {
          image_time = t;
          server_id = entry.first;
        }
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

// Null means that a server threw, which drops the lists gathered so far; a server that returns no
// list is merely skipped. The lists are joined in server order and not sorted by time. The count
// goes to each server unchanged, so two servers asked for 50 can give 100 events.
std::unique_ptr<std::vector<IVqEventPtr>> TVqPlaybackSiteItem::GetEventList(TUTCTime target, int32_t count,
                                                                            bool before) {
  auto joined = std::make_unique<std::vector<IVqEventPtr>>();
  try {
    for (const auto& entry : FServers) {
      std::unique_ptr<std::vector<IVqEventPtr>> list = entry.second->GetEventList(target, count, before);
      if (list) joined->insert(joined->end(), list->begin(), list->end());
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return nullptr;
  }
  return joined;
}

// Asks through the site connection and not through the server sessions. A null request is replaced
// by a new document, while a given one is itself passed to the compression helper. The reply is
// decompressed before it is returned, and a standard exception gives null.
IVqDataPtr TVqPlaybackSiteItem::GetEventInfo(const IVqDataPtr& request) {
  try {
    IVqDataPtr data = request ? request : CreateVqData();
    ClientSetCompressionForRequest(data);
    IVqDataPtr reply = FSiteConnection->CallRegisteredProc("PlaybackManager", "GetEventList", data, kEventInfoTimeoutS);
    ClientDecompressResponse(reply);
    return reply;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return nullptr;
  }
}

// For a site without servers this is true while IsAnyServerSupportFeature is false, so "all" does
// not imply "any" there.
bool TVqPlaybackSiteItem::IsAllServerSupportFeature(const std::string& feature) const {
  return std::all_of(FServers.begin(), FServers.end(), [&](const auto& e) { return e.second->IsFeatureSupported(feature); });
}

bool TVqPlaybackSiteItem::IsAnyServerSupportFeature(const std::string& feature) const {
  return std::any_of(FServers.begin(), FServers.end(), [&](const auto& e) { return e.second->IsFeatureSupported(feature); });
}

}  // namespace vq
