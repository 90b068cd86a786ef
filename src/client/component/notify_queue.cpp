/*
 * Passes datagrams to one taking thread through two deques: TryPush appends to FItems under FLock,
 * and TryPop swaps that whole backlog into FTaken and serves from it without locking. Once both
 * are empty, TryPop hands over the components whose notifications were dropped. Shutdown sets a
 * flag that both sides check.
 */
#include "client/component/notify_queue.h"

#include "core/clock.h"
#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

TVqNotifyQueue::TVqNotifyQueue(std::string name, size_t capacity) : FName(std::move(name)), FCapacity(capacity) {}

std::string NotifyComponentID(const IVqDatagram& datagram) {
  if (datagram.GetCommand() != "Notify") return {};
  IVqDataPtr data = datagram.GetData();
  return data ? data->ReadString("ComponentID") : std::string();
}

bool TVqNotifyQueue::TryPush(const IVqDatagramPtr& datagram) {
  uint64_t report = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Both deques count: with a capacity of 300, 100 items queued and 200 taken but not handed out
    // refuse the next push.
    if (!FShutdown && FItems.size() + FTakenCount.load(std::memory_order_relaxed) < FCapacity) {
      FItems.push_back(datagram);
      return true;
    }
    if (FShutdown) return false;
    ++FDropped;
    ++FDroppedSinceLog;
    if (std::string component_id = datagram ? NotifyComponentID(*datagram) : std::string(); !component_id.empty()) {
      FLostComponents.insert(std::move(component_id));
    }
    const uint64_t now = Clock().TickMs();
    // The flag lets the first drop log at any clock value. Drops at 0, 500 and 2100 ms give a line
    // for 1 at 0 and a line for 2 at 2100.
    if (!FDropLogged || now - FLastDropLogMs >= kDropLogIntervalMs) {
      FDropLogged = true;
      FLastDropLogMs = now;
      report = FDroppedSinceLog;
      FDroppedSinceLog = 0;
    }
  }
  // The name goes in as an argument, never as the format.
  if (report) {
    DebugPrintFmt("%s: notification queue full (%zu), %llu notification(s) dropped", FName.c_str(), FCapacity,
                  static_cast<unsigned long long>(report));
  }
  return false;
}

TVqNotifyQueue::TItem TVqNotifyQueue::TryPop() {
  TItem item;
  if (!FTaken.empty()) {
    // Shutdown cannot clear FTaken, which belongs to the taking thread, so the rest of the batch
    // is discarded here.
    if (FShutdown.load(std::memory_order_acquire)) {
      FTaken.clear();
      FTakenCount.store(0, std::memory_order_relaxed);
      item.Shutdown = true;
      return item;
    }
    item.Datagram = std::move(FTaken.front());
    FTaken.pop_front();
    FTakenCount.fetch_sub(1, std::memory_order_relaxed);
    return item;
  }
  std::lock_guard<std::mutex> g(FLock);
  if (FShutdown) {
    item.Shutdown = true;
  } else if (!FItems.empty()) {
    FTaken.swap(FItems);
    // One less than the batch, because its front leaves at once: 5 queued items leave 4 counted.
    // Storing under the lock keeps a push from missing the moved items.
    FTakenCount.store(FTaken.size() - 1, std::memory_order_relaxed);
    item.Datagram = std::move(FTaken.front());
    FTaken.pop_front();
  } else {
    // Drained: what was dropped is older than anything still to come, so a reload now
    // brings the receivers up to date.
    item.RefreshComponents.swap(FLostComponents);
  }
  return item;
}

void TVqNotifyQueue::Shutdown() {
  std::lock_guard<std::mutex> g(FLock);
  FShutdown.store(true, std::memory_order_release);
  FItems.clear();
}

size_t TVqNotifyQueue::Count() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems.size() + FTakenCount.load(std::memory_order_relaxed);
}

uint64_t TVqNotifyQueue::DroppedCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDropped;
}

}  // namespace vq
