#include "comm/session/callback_session.h"

#include <chrono>
#include <utility>

#include "core/clock.h"
#include "data/messages/comm_errors.h"

namespace vq {

void TVqManualEvent::Set() {
  {
    std::lock_guard<std::mutex> g(m_);
    set_ = true;
  }
  cv_.notify_all();
}

bool TVqManualEvent::IsSet() const {
  std::lock_guard<std::mutex> g(m_);
  return set_;
}

bool TVqManualEvent::WaitFor(int64_t timeout_ms) const {
  std::unique_lock<std::mutex> g(m_);
  if (timeout_ms < 0) {
    cv_.wait(g, [this] { return set_; });
    return true;
  }
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return set_; });
}

TVqCallbackSession::TVqCallbackSession(const TGUID& session_id, TVqNetworkAddress network_address)
    : FSessionID(session_id), FNetworkAddress(std::move(network_address)) {}

bool TVqCallbackSession::GetCancelled() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCancelled;
}

bool WaitForEventOrCancel(const TVqManualEvent& event, const TVqManualEvent* cancel, int64_t timeout_ms,
                          const std::function<bool()>& keep_waiting) {
  // Waits in short real-time slices against a deadline on the process clock: a cancel wakes
  // every waiter within one slice without a condition variable shared by two events, and
  // tests can run the time-outs on a manual clock.
  constexpr int64_t kSliceMs = 20;
  const uint64_t deadline = Clock().TickMs() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    if (cancel && cancel->IsSet()) return event.IsSet();
    if (keep_waiting && !keep_waiting()) return event.IsSet();
    const uint64_t now = Clock().TickMs();
    if (now >= deadline) return event.IsSet();
    const int64_t left = static_cast<int64_t>(deadline - now);
    if (event.WaitFor(left < kSliceMs ? left : kSliceMs)) return true;
  }
}

void TVqCallbackSession::WaitForEvent(const TVqManualEvent& event, int64_t timeout_ms) const {
  const bool got = WaitForEventOrCancel(event, &FCancelEvent, timeout_ms);
  if (GetCancelled()) RaiseVqCommConnectCancelled();
  if (!got) RaiseVqCommConnectFailed(FNetworkAddress);
}

void TVqCallbackSession::Cancel() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FCancelled = true;
  }
  FCancelEvent.Set();
}

void TVqCallbackSession::SignalSession(const IVqClientCallbackSessionPtr& session) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FCancelled) RaiseVqCommConnectFailed(FNetworkAddress);
    FSession = session;
  }
  FSessionEvent.Set();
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
    gone.swap(FSession);
  }
  FCloseEvent.Set();
}

}  // namespace vq
