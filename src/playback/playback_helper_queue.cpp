/*
 * Feeds one worker thread from a bounded queue and carries its outcomes back through a second
 * list. An add or removal goes from Queue through Run and Process to Finish, which keeps a result
 * and calls results_ready; DispatchHelperResults later applies it on the engine's thread. A
 * re-open ends in Process and leaves no result. FLock guards the queue, FProcessing and the stop
 * flag, FResultsLock guards the results, and no method holds both at once.
 */
#include "playback/playback_helper_queue.h"

#include <algorithm>

#include "core/clock.h"
#include "core/debug_log.h"
#include "platform/os_thread.h"
#include "playback/server_item.h"
#include "playback/site_item.h"

namespace vq {

TVqPlaybackHelperQueue::TVqPlaybackHelperQueue(IVqPlaybackEngine& engine, TVqPlaybackSiteRegistry& sites,
                                               std::function<void()> results_ready)
    : FEngine(engine), FSites(sites), FResultsReady(std::move(results_ready)), FThread([this] { Run(); }) {}

TVqPlaybackHelperQueue::~TVqPlaybackHelperQueue() { Stop(); }

void TVqPlaybackHelperQueue::Stop() {
  {
    std::lock_guard<std::mutex> g(FLock);
    // Set under the lock, so the worker cannot test the flag, miss the wake and then sleep for
    // good.
    FTerminated = true;
    FItems.clear();
  }
  FWake.notify_all();
  // An item already being processed runs to its end first; joinable lets the destructor call Stop
  // again after an explicit one.
  if (FThread.joinable()) FThread.join();
}

bool TVqPlaybackHelperQueue::Queue(TItem item) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FTerminated || FItems.size() >= kMaxItems) return false;
    FItems.push_back(std::move(item));
  }
  FWake.notify_all();
  return true;
}

bool TVqPlaybackHelperQueue::RemoveQueued(const TGUID& subdevice_id, TItem::TKind kind) {
  std::lock_guard<std::mutex> g(FLock);
  const size_t before = FItems.size();
  // Sees waiting items only, since Run takes an item out of the list before working on it. Every
  // match goes, duplicates included.
  FItems.erase(std::remove_if(FItems.begin(), FItems.end(),
                              [&](const TItem& i) { return i.Kind == kind && i.SubDeviceID == subdevice_id; }),
               FItems.end());
  return FItems.size() != before;
}

void TVqPlaybackHelperQueue::AddSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id,
                                      const std::string& category) {
  TItem item{TItem::TKind::Add, site_id, server_id, subdevice_id, category, 0};
  if (Queue(item)) return;
  // A full queue: the add is reported done without data, so the camera is shown again.
  DebugPrint("Playback helper queue is full: a sub-device is added without its located picture");
  Finish(item, nullptr, 0);
}

void TVqPlaybackHelperQueue::RemoveSubdeviceAsync(const TGUID& site_id, const TGUID& server_id,
                                                  const TGUID& subdevice_id) {
  TItem item{TItem::TKind::Remove, site_id, server_id, subdevice_id, {}, 0};
  // A dropped add never reached its server, so no removal is sent and the result alone lets the
  // site drop the sub-device. If Run has already taken the add, the removal queues up behind it.
  const bool dropped_add = RemoveQueued(subdevice_id, TItem::TKind::Add);
  if (!dropped_add && Queue(item)) return;
  Finish(item, nullptr, 0);
}

void TVqPlaybackHelperQueue::QueueSessionReopen(const TGUID& site_id, const TGUID& server_id, uint32_t delay_ms) {
  if (!Queue(TItem{TItem::TKind::Reopen, site_id, server_id, {}, {}, delay_ms})) {
    DebugPrint("Playback helper queue is full: a lost session is not re-opened");
  }
}

bool TVqPlaybackHelperQueue::IsSubDeviceReady(const TGUID& subdevice_id) {
  {
    std::lock_guard<std::mutex> g(FLock);
    // FProcessing is the default id while idle or during a re-open, so that id must not count as
    // busy.
    if (FProcessing == subdevice_id && subdevice_id != TGUID{}) return false;
    const bool waits = std::any_of(FItems.begin(), FItems.end(), [&](const TItem& i) {
      return i.Kind != TItem::TKind::Reopen && i.SubDeviceID == subdevice_id;
    });
    if (waits) return false;
  }
  // Looked at after the queue: Run clears FProcessing only once Finish has kept the result, so an
  // item cannot slip between the two checks.
  std::lock_guard<std::mutex> g(FResultsLock);
  return std::none_of(FResults.begin(), FResults.end(), [&](const auto& r) { return r->SubDeviceID == subdevice_id; });
}

std::vector<TVqPlaybackHelperResultPtr> TVqPlaybackHelperQueue::TakeResults() {
  std::vector<TVqPlaybackHelperResultPtr> ready;
  std::lock_guard<std::mutex> g(FResultsLock);
  ready.swap(FResults);
  return ready;
}

void TVqPlaybackHelperQueue::DispatchHelperResults() {
  const std::vector<TVqPlaybackHelperResultPtr> ready = TakeResults();
  if (ready.empty()) return;
  std::vector<TVqPlaybackSiteItem*> shown;
  const TUTCTime now = FEngine.GetTime();
  for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
    const TVqPlaybackHelperResult& p = **it;
    TVqPlaybackSiteItem* site = FSites.Find(p.SiteID);
    if (!site) continue;
    try {
      if (p.Add) {
        // Located data count only for the moment they were asked for: asked at 1000 and applied at
        // 1040, the reply is dropped, but the site is still shown at 1040.
        if (p.Reply && p.ProcessStart == now) {
          if (TVqPlaybackServerItem* server = site->GetServerByID(p.ServerID)) {
            server->UpDateDevices(p.Reply, utLocate, nullptr, false, now);
          }
        }
        if (std::find(shown.begin(), shown.end(), site) == shown.end()) shown.push_back(site);
      } else if (site->DeviceRemoved(p.SubDeviceID) == 0) {
        // Taken out of shown before Remove frees the site, or the last loop would use a dead
        // pointer. Older results of that site then find none and are skipped.
        shown.erase(std::remove(shown.begin(), shown.end(), site), shown.end());
        FSites.Remove(site);
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  for (TVqPlaybackSiteItem* site : shown) site->ShowNearestCameras(now, ntBigest, utLocate, true, false);
}

void TVqPlaybackHelperQueue::Finish(const TItem& item, IVqDataPtr reply, TUTCTime process_start) {
  auto result = std::make_unique<TVqPlaybackHelperResult>();
  result->Add = item.Kind == TItem::TKind::Add;
  result->SubDeviceID = item.SubDeviceID;
  result->SiteID = item.SiteID;
  result->ServerID = item.ServerID;
  result->ProcessStart = process_start;
  result->Reply = std::move(reply);
  {
    std::lock_guard<std::mutex> g(FResultsLock);
    FResults.push_back(std::move(result));
  }
  if (FResultsReady) FResultsReady();
}

void TVqPlaybackHelperQueue::Run() {
  SetCurrentThreadName("PlaybackHelperThread");
  for (;;) {
    TItem item;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [&] { return FTerminated || !FItems.empty(); });
      if (FTerminated) return;
      item = std::move(FItems.front());
      FItems.pop_front();
      if (item.Kind != TItem::TKind::Reopen) FProcessing = item.SubDeviceID;
    }
    try {
      Process(item);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    std::lock_guard<std::mutex> g(FLock);
    FProcessing = TGUID{};
  }
}

void TVqPlaybackHelperQueue::Process(const TItem& item) {
  if (item.Kind == TItem::TKind::Reopen) {
    if (item.WaitMs > 0) {
      std::unique_lock<std::mutex> lock(FLock);
      // New items wake this wait but do not end it; only Stop does, or the delay running out.
      if (Clock().WaitFor(FWake, lock, item.WaitMs, [&] { return FTerminated; })) return;
    }
    // The server item is taken under the registry's lock and kept alive by its own reference,
    // so a site item freed meanwhile on the engine's thread is never touched.
    TVqPlaybackServerItemPtr server = FSites.FindServer(item.SiteID, item.ServerID);
    if (!server || server->HasSession()) return;
    if (server->ReopenSession() == psrFailed) {
      TItem again = item;
      // The retry joins the back of the queue, so items already waiting run first.
      again.WaitMs = kReopenRetryMs;
      Queue(std::move(again));
    }
    return;
  }
  // Read before the request, so playback time that passes during it shows up as a mismatch in
  // DispatchHelperResults.
  const TUTCTime process_start = FEngine.GetTime();
  IVqDataPtr reply;
  if (TVqPlaybackServerItemPtr server = FSites.FindServer(item.SiteID, item.ServerID)) {
    try {
      const bool locate = FEngine.Settings().GetEnableLocateOnAddSubdevice();
      reply = item.Kind == TItem::TKind::Add ? server->SendAddSubDevice(item.SubDeviceID, item.Category, locate)
                                             : server->SendRemoveSubDevice(item.SubDeviceID);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  // Reached with a null reply too, when the server is gone or raised, so the engine's thread still
  // applies the add or removal.
  Finish(item, std::move(reply), process_start);
}

}  // namespace vq
