#include "comm/session/callback_session.h"

#include <chrono>
#include <utility>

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

void TVqCallbackSession::WaitForEvent(const TVqManualEvent& event, int64_t timeout_ms) const {
  // Both events are polled in short slices: a cancel wakes every waiter within that slice
  // without a shared condition variable between the two events.
  constexpr int64_t kSliceMs = 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool got = false;
  for (;;) {
    if (FCancelEvent.IsSet()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      got = event.IsSet();
      break;
    }
    if (event.WaitFor(left < kSliceMs ? left : kSliceMs)) {
      got = true;
      break;
    }
  }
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
