// The playback engine's helper thread: it sends the asynchronous adds and removals of
// sub-devices to their servers and opens lost server sessions again, so that the engine's
// thread never waits on a server for them. A finished add or removal becomes a result that the
// engine's thread applies (DispatchHelperResults): the server's located data go to the caches
// and the site shows its pictures; a site left without sub-devices is freed.
//
// Ownership: owned by the engine; it keeps a reference to the engine's site registry and to
// the engine (for its time and a setting), both of which outlive it.
//
// Threading: the Queue calls and IsSubDeviceReady run on any thread, DispatchHelperResults on
// the engine's thread. The work runs on the
// helper thread, one item at a time in queue order; results_ready runs on the helper thread
// (or on the caller's, for an item that could not be queued) after each result is kept, and
// must only post. Stop (and the destructor) wakes the thread, drops what still waits and joins
// it; after Stop every item is finished at once without a server.
//
// Failures: a server call that raises is logged and its result carries no reply; a full queue
// (kMaxItems) finishes an add or removal at once without a server, and drops a re-open (both
// logged). Nothing raises to the caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/guid.h"
#include "core/utc_time.h"
#include "data/vq_data_fwd.h"
#include "playback/playback_engine_intf.h"
#include "playback/playback_site_registry.h"

namespace vq {

// A finished add or removal of one sub-device on one server.
struct TVqPlaybackHelperResult {
  bool Add = true;
  TGUID SubDeviceID;
  TGUID SiteID;
  TGUID ServerID;
  TUTCTime ProcessStart = 0;  // the playback time when the server was asked
  IVqDataPtr Reply;           // the server's answer to an add; null without one
};
using TVqPlaybackHelperResultPtr = std::unique_ptr<TVqPlaybackHelperResult>;

class TVqPlaybackHelperQueue final : public IVqPlaybackHelper {
 public:
  static constexpr size_t kMaxItems = 2000;
  static constexpr uint32_t kReopenRetryMs = 5000;

  TVqPlaybackHelperQueue(IVqPlaybackEngine& engine, TVqPlaybackSiteRegistry& sites,
                         std::function<void()> results_ready);
  ~TVqPlaybackHelperQueue() override;
  TVqPlaybackHelperQueue(const TVqPlaybackHelperQueue&) = delete;
  TVqPlaybackHelperQueue& operator=(const TVqPlaybackHelperQueue&) = delete;

  void AddSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id,
                         const std::string& category) override;
  // Drops an add of the sub-device still waiting (then the removal is finished at once).
  void RemoveSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id) override;
  void QueueSessionReopen(const TGUID& site_id, const TGUID& server_id, uint32_t delay_ms) override;
  // Whether no add or removal of the sub-device waits, runs or has a result not yet taken.
  bool IsSubDeviceReady(const TGUID& subdevice_id) override;
  void DispatchHelperResults() override;
  void Stop();

 private:
  struct TItem {
    enum class TKind : uint8_t { Add, Remove, Reopen } Kind = TKind::Add;
    TGUID SiteID;
    TGUID ServerID;
    TGUID SubDeviceID;
    std::string Category;
    uint32_t WaitMs = 0;
  };

  bool Queue(TItem item);  // false when stopped or full
  std::vector<TVqPlaybackHelperResultPtr> TakeResults();
  bool RemoveQueued(const TGUID& subdevice_id, TItem::TKind kind);
  void Finish(const TItem& item, IVqDataPtr reply, TUTCTime process_start);
  void Run();
  void Process(const TItem& item);

  IVqPlaybackEngine& FEngine;
  TVqPlaybackSiteRegistry& FSites;
  const std::function<void()> FResultsReady;

  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TItem> FItems;
  TGUID FProcessing;
  bool FTerminated = false;

  std::mutex FResultsLock;
  std::vector<TVqPlaybackHelperResultPtr> FResults;

  std::thread FThread;  // last: started once everything above is made
};

}  // namespace vq
