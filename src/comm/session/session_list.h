// The locked list of sessions that logins, the stream writer and the gateway keep. Letting a
// session go from the list (Remove, Delete, Clear, shrinking SetCount, SetItem / SetItems
// replacement, the list's end) disconnects it; extracting it (Extract..., ExtractItems, Move)
// does not. Items compare by identity, keep their order, and may repeat (Add) or not
// (AddIfNotExists). Disconnect runs on the removing thread while the list's lock is held, so
// a session's Disconnect must not wait for a thread that needs this list's lock.
#pragma once

#include <memory>

#include "comm/session/session_intf.h"
#include "containers/list.h"

namespace vq {

class IVqSessionList : public virtual IVqList<IVqSessionPtr> {
 public:
  using IVqBaseList<IVqSessionPtr>::Extract;
  // Locks. Takes the first occurrence out without disconnecting it; nothing when absent.
  virtual void Extract(const IVqSessionPtr& session) = 0;
};
using IVqSessionListPtr = std::shared_ptr<IVqSessionList>;

class TVqSessionList final : public TVqList<IVqSessionPtr>, public virtual IVqSessionList {
 public:
  TVqSessionList() = default;
  // Clears first so that every remaining session is disconnected.
  ~TVqSessionList() override { Clear(); }
  using TVqList<IVqSessionPtr>::Extract;
  void Extract(const IVqSessionPtr& session) override;

 protected:
  // Disconnects the session; its failure goes to the debug log only.
  void ItemRemoved(const IVqSessionPtr& session) override;
};

IVqSessionListPtr CreateSessionList();

}  // namespace vq
