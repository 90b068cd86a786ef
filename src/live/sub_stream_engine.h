// What a camera's sub-stream and its session need of the engine that holds them: whether it
// runs, work on the process pool counted for its Stop, the reconnect schedule, the table that
// routes a session's packets by stream ID, and the client's hooks. The engine implements it;
// the sub-streams reach it through a weak reference, so they stand below the engine and never
// call it by its own name.
//
// The stream table is the engine's: a session registers its stream ID under the table's lock,
// and every packet of every session is routed through it on the session's reader thread, which
// keeps its own route (TVqStreamRoute) and looks the table up again only when it changed.
// Failure: of the engine's own calls only RunSubStreamWork raises, when the pool refuses the
// work; the hooks raise as video_monitoring_hooks.h says.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/guid.h"
#include "live/video_monitoring_hooks.h"
#include "video/frame/video_frame_types.h"

namespace vq {

// Where a session's packets last went: the sub-stream its stream ID named, valid while the
// stream table has not changed since. Each session's reader keeps its own.
struct TVqStreamRoute {
  uint64_t Generation = UINT64_MAX;
  TGUID StreamID;
  std::weak_ptr<TVqCameraSubItem> SubItem;
  // The reader's bytes not yet given to the engine's inbound meter, and when it last gave.
  int64_t UnmeteredBytes = 0;
  uint32_t MeteredTick = 0;
  bool Metered = false;
};

// The stream-ID table the sessions keep.
class TVqStreamTable {
 public:
  // The caller holds Lock().
  void Register(const TGUID& stream_id, const TVqCameraSubItemPtr& sub_item);
  void Unregister(const TGUID& stream_id);
  std::mutex& Lock() const { return FLock; }
  TVqCameraSubItemPtr Find(const TGUID& stream_id) const;
  // Points `route` at the sub-stream of `stream_id`: the table's lock and hash are paid only
  // when it changed since the route's last look (a change counts only once it is made).
  void Follow(const TGUID& stream_id, TVqStreamRoute& route) const;

 private:
  mutable std::mutex FLock;
  // Looked up for every frame of every camera: hashed, where a tree walked several ids.
  std::unordered_map<TGUID, std::weak_ptr<TVqCameraSubItem>, GUIDHash> FTable;
  // Counts the table's changes, so a reader's route knows when to look again.
  std::atomic<uint64_t> FGeneration{0};
};

class IVqSubStreamEngine : public IVqVideoMonitoringHooks {
 public:
  virtual bool Started() const = 0;
  virtual TVqVideoFrameLossType DefaultLossType() const = 0;
  // Runs `work` on the process pool, counted so the engine's Stop waits for it; it holds the
  // engine. Raises when the pool refuses it.
  virtual void RunSubStreamWork(const std::string& name, std::function<void()> work) = 0;
  // Puts the sub-stream in the reconnect tick's waiting list (one entry per sub-stream).
  virtual void ScheduleReconnect(const TGUID& camera_id, TVqStreamUsageType usage) = 0;
  // A session of a sub-stream began at tick_ms (its silence counts from there).
  virtual void SessionStarted(uint64_t tick_ms) = 0;
  virtual TVqStreamTable& StreamTable() = 0;
};

}  // namespace vq
