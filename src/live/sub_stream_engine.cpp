/*
 * Routes stream IDs to weakly held sub-streams, with a change count that lets a reader reuse its
 * route without locking.
 */
#include "live/sub_stream_engine.h"

namespace vq {

void TVqStreamTable::Register(const TGUID& stream_id, const TVqCameraSubItemPtr& sub_item) {
  FTable[stream_id] = sub_item;  // the caller holds the stream-list lock
  FGeneration.fetch_add(1, std::memory_order_release);
}

void TVqStreamTable::Unregister(const TGUID& stream_id) {
  FTable.erase(stream_id);
  FGeneration.fetch_add(1, std::memory_order_release);
}

TVqCameraSubItemPtr TVqStreamTable::Find(const TGUID& stream_id) const {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FTable.find(stream_id);
  return it == FTable.end() ? nullptr : it->second.lock();
}

void TVqStreamTable::Follow(const TGUID& stream_id, TVqStreamRoute& route) const {
  if (route.Generation != FGeneration.load(std::memory_order_acquire) || route.StreamID != stream_id) {
    std::lock_guard<std::mutex> g(FLock);
    // Relaxed is enough here: writers raise the count under this same lock.
    route.Generation = FGeneration.load(std::memory_order_relaxed);
    route.StreamID = stream_id;
    auto it = FTable.find(stream_id);
    // An unknown ID is remembered as an empty route, so its later packets also skip the lock until
    // the table changes.
    route.SubItem = it == FTable.end() ? std::weak_ptr<TVqCameraSubItem>() : it->second;
  }
}

}  // namespace vq
