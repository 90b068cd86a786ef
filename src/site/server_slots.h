// The server connections of one site connection: one slot per server ID, which exists while
// its connect runs, so other callers find the connect in progress and wait for it. A link that
// has just ended stays in its slot until its loss is reported; a caller meanwhile connects anew
// instead of being refused by the dead link.
//
// Ownership: the table holds the slots, each slot its server connection; releasing a slot's
// last reference disconnects that connection, always outside the table's lock.
// Threading: any thread. The table's lock and each slot's lock are held for their own steps
// only, never across a connect or a disconnect.
// Failures: none of its own; a wait for another caller's connect gives up after 120 s (the
// connect itself is bounded well below that by the link's connect and handshake limits).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "core/guid_array.h"
#include "site/server_connection.h"

namespace vq {

// One server connection entry. Releasing the last reference disconnects.
struct TVqServerSlot {
  std::mutex lock;
  std::condition_variable done_cv;
  bool connecting = true;
  IVqServerConnectionWithConnectPtr value;

  IVqServerConnectionWithConnectPtr Get();
  void Set(const IVqServerConnectionWithConnectPtr& v);
  void Finish();
  // The connect is over and left no live link: the server's loss may not have been reported
  // yet (the link reports it only after its own teardown), but the slot is of no more use.
  bool IsStale();
  // False when the connect did not finish in time.
  bool WaitFinished();
  ~TVqServerSlot();
};
using TVqServerSlotPtr = std::shared_ptr<TVqServerSlot>;

class TVqServerSlots {
 public:
  using TEntries = std::vector<std::pair<TGUID, TVqServerSlotPtr>>;

  TVqServerSlotPtr Find(const TGUID& server_id) const;
  void Remove(const TVqServerSlotPtr& slot);
  // The server's connection, connected or not; null when it has no slot (or the ID is null).
  IVqServerConnectionPtr Connection(const TGUID& server_id) const;
  TGUIDArray ConnectedIDs() const;
  // Enters a connection whose connect is over (the first server's).
  void AddConnected(const IVqServerConnectionWithConnectPtr& connection);
  // The slot a connect to server_id goes to: the live one there (mine false: another caller's
  // connect may be running, its outcome is the caller's), or a new one the caller connects
  // (mine true). A stale slot there is taken out into `stale`, for the caller to release
  // outside the lock; null when `connected` says the site connection has ended.
  TVqServerSlotPtr Claim(const TGUID& server_id, const std::function<bool()>& connected, bool& mine,
                         TVqServerSlotPtr& stale);
  // Empties the table; the caller disconnects and releases what it held.
  TEntries TakeAll();

 private:
  mutable std::mutex lock_;
  TEntries slots_;  // at most one per server ID
};

}  // namespace vq
