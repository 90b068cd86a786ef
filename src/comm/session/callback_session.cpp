/*
 * Lets one thread wait for a session that another delivers, with a timeout and a way to cancel.
 * State is changed under FLock before the matching event is set, so a woken waiter finds it in
 * place.
 */
#include "comm/session/callback_session.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <utility>

#include "core/clock.h"
#include "data/messages/comm_errors.h"

namespace vq {

bool IsEventSet(const IEventPtr& event) { return event->WaitFor(0) == TWaitResult::wrSignaled; }

TVqCallbackSession::TVqCallbackSession(const TGUID& session_id, TVqNetworkAddress network_address)
    : FSessionID(session_id), FNetworkAddress(std::move(network_address)) {}

bool TVqCallbackSession::GetCancelled() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCancelled;
}

// Returns whether the event is set, checking it once more on cancel, timeout or a false
// keep_waiting, so an event that arrives together with one of these still counts. A timeout of
// zero or less makes the deadline now, leaving just that check.
bool WaitForEventOrCancel(const IEventPtr& event, const IEventPtr& cancel, int64_t timeout_ms,
                          const std::function<bool()>& keep_waiting) {
  constexpr uint64_t kSliceMs = 20;
  const uint64_t deadline = Clock().TickMs() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  std::vector<IEventPtr> events{event};
  if (cancel) events.push_back(cancel);
  for (;;) {
    if (keep_waiting && !keep_waiting()) return IsEventSet(event);
    const uint64_t now = Clock().TickMs();
    if (now >= deadline) return IsEventSet(event);
    // keep_waiting is asked in slices of real time: it must be asked again even while the
    // process clock stands still (a manual clock in tests).
    const uint64_t wait = keep_waiting ? 0 : deadline - now;
    // The cap keeps a very long wait from being truncated by the 32-bit cast; the loop then waits
    // out the rest.
    IEventPtr got = WaitForMultipleEvents(events, static_cast<uint32_t>(std::min<uint64_t>(wait, 0xFFFFFFFEu)), false);
    if (got == event) return true;
    if (got) return IsEventSet(event);  // cancelled
    if (keep_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }
}

void TVqCallbackSession::WaitForEvent(const IEventPtr& event, int64_t timeout_ms) const {
  const bool got = WaitForEventOrCancel(event, FCancelEvent, timeout_ms);
  // Asked first, so a cancel wins even when the event was set as well.
  if (GetCancelled()) RaiseVqCommConnectCancelled();
  if (!got) RaiseVqCommConnectFailed(FNetworkAddress);
}

void TVqCallbackSession::Cancel() {
  {
    std::lock_guard<std::mutex> g(FLock);
    // Set before the event, or a woken waiter could miss the flag and report a failed connect
    // instead of a cancelled one.
    FCancelled = true;
  }
  FCancelEvent->SetEvent();
}

void TVqCallbackSession::SignalSession(const IVqClientCallbackSessionPtr& session) {
  {
    std::lock_guard<std::mutex> g(FLock);
    // A session that arrives after the cancel is not stored, and its deliverer learns so by the
    // exception.
    if (FCancelled) RaiseVqCommConnectFailed(FNetworkAddress);
    FSession = session;
  }
  FSessionEvent->SetEvent();
}

IVqClientCallbackSessionPtr TVqCallbackSession::WaitForSession() const {
  WaitForEvent(FSessionEvent, kSessionTimeoutMs);
  std::lock_guard<std::mutex> g(FLock);
  return FSession;
}

void TVqCallbackSession::Close() {
  IVqClientCallbackSessionPtr gone;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Swapped out so that this reference is released on return, outside FLock and after the close
    // event is set.
    gone.swap(FSession);
  }
  FCloseEvent->SetEvent();
}

}  // namespace vq
