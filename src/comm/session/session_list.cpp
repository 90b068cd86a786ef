/*
 * Takes one session out of the locked list by identity, and disconnects each non-null session the
 * base list reports as removed.
 */
#include "comm/session/session_list.h"

#include <exception>
#include <mutex>

#include "core/debug_log.h"

namespace vq {

void TVqSessionList::Extract(const IVqSessionPtr& session) {
  std::lock_guard<std::recursive_mutex> g(Mutex());
  int32_t index = 0;
  const IVqSessionPtr* items = Data();
  const int32_t n = Count();
  for (; index < n; ++index) {
    if (items[index] == session) break;
  }
  // Still under the lock taken above, so the index found stays right; it equals n when nothing
  // matched.
  if (index < n) (void)TVqList<IVqSessionPtr>::Extract(index);
}

void TVqSessionList::ItemRemoved(const IVqSessionPtr& session) {
  if (!session) return;
  // The destructor's Clear can lead here, and an exception escaping a destructor would terminate
  // the process.
  try {
    session->Disconnect();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

IVqSessionListPtr CreateSessionList() { return std::make_shared<TVqSessionList>(); }

}  // namespace vq
