// The bounded hand-off between a notification session's reader and the dispatch, which takes
// items out on a pool worker while there are any (it holds no thread of its own). The reader
// never waits: a push into a full queue fails at once and the item is dropped, so a
// slow receiver can lose notifications but cannot stall reception. The queue remembers which
// components lost a notification, so that they can reload once the backlog is gone, and writes
// a rate-limited line about the drops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "comm/session/session_intf.h"

namespace vq {

// The receiving component of a "Notify" datagram ("ComponentID"); empty for anything else.
std::string NotifyComponentID(const IVqDatagram& datagram);

class TVqNotifyQueue {
 public:
  static constexpr size_t kDefaultCapacity = 300;
  // At most one drop line per interval of the injectable clock.
  static constexpr uint64_t kDropLogIntervalMs = 2000;

  explicit TVqNotifyQueue(std::string name, size_t capacity = kDefaultCapacity);

  // False (the datagram dropped) when full or shut down. The receiver of a dropped "Notify"
  // is remembered for the later refresh.
  bool TryPush(const IVqDatagramPtr& datagram);

  // What the dispatch takes next: a datagram, the components to refresh (once the queue has
  // been drained after drops), the end, or nothing (all three empty) when there is no work.
  struct TItem {
    IVqDatagramPtr Datagram;
    std::set<std::string> RefreshComponents;
    bool Shutdown = false;
    bool Empty() const { return !Datagram && RefreshComponents.empty() && !Shutdown; }
  };
  // Never waits. Only one thread at a time may take items (the dispatch's pass): it takes
  // what has been queued in one go, under the lock once, and then hands it out one at a time
  // without the lock, so the reader's pushes and the dispatch no longer meet on the lock at
  // every notice. Items taken that way still count against the capacity until handed out.
  TItem TryPop();
  // Every later TryPop returns Shutdown; later pushes are dropped.
  void Shutdown();

  size_t Count() const;
  uint64_t DroppedCount() const;

 private:
  const std::string FName;
  const size_t FCapacity;
  mutable std::mutex FLock;
  std::deque<IVqDatagramPtr> FItems;
  std::deque<IVqDatagramPtr> FTaken;       // the taking thread's, no lock: taken, not handed out
  std::atomic<size_t> FTakenCount{0};      // FTaken's size, for the pushes' capacity check
  std::set<std::string> FLostComponents;  // receivers of drops since the last refresh
  std::atomic<bool> FShutdown{false};  // written under the lock; TryPop reads it without
  uint64_t FDropped = 0;            // in all
  uint64_t FDroppedSinceLog = 0;    // since the last drop line
  uint64_t FLastDropLogMs = 0;
  bool FDropLogged = false;
};

}  // namespace vq
