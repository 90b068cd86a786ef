// Callback sessions: the side that holds a client callback login cannot dial its peer, so it
// asks the peer over the connection to dial the session link back. The rendezvous below
// hands the link that this side's communication manager accepts to the thread that waits
// for it in the session's constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "comm/session/session_intf.h"
#include "comm/transport/tcp_connection.h"
#include "core/network_address.h"
#include "core/threads/event.h"
#include "core/version.h"

namespace vq {

// A client session whose link the peer dials. The accepting thread of this side binds the
// link (SetConnected), waits for the owner's Start and then runs the reader on itself.
class IVqClientCallbackSession : public virtual IVqClientSession {
 public:
  virtual IVqServerClientSessionPtr GetServerClientSession() = 0;
  // Binds the accepted link; raises EVqCommNotConnected when the session is not connected
  // afterwards. Wakes the constructor's wait in every case.
  virtual void SetConnected(TVqVersion version, const IVqTCPConnectionPtr& tcp_connection,
                            const IVqCommunicationThreadTaskPtr& reader_thread) = 0;
  // Waits up to 30 s for Start or Disconnect: EVqCommConnectCancelled when neither came,
  // EVqCommNotConnected when the session is not connected; else true.
  virtual bool WaitForStart() = 0;
};
using IVqClientCallbackSessionPtr = std::shared_ptr<IVqClientCallbackSession>;

// Waits until event (a manual-reset event) is set, cancel (when given) is set, keep_waiting
// (when given) answers false, or timeout_ms on the process clock (src/core/clock.h) ran out;
// true when event is set. Without keep_waiting the wait sleeps on the events; keep_waiting,
// which nothing signals, is asked (and the events looked at) every 20 ms of real time.
bool WaitForEventOrCancel(const IEventPtr& event, const IEventPtr& cancel, int64_t timeout_ms,
                          const std::function<bool()>& keep_waiting = {});
// A manual-reset event that has been set.
bool IsEventSet(const IEventPtr& event);

// The rendezvous of one callback session between the asking thread and the accepting one.
// Every operation may run on any thread. Once cancelled it stays cancelled.
class TVqCallbackSession {
 public:
  static constexpr int64_t kSignalTimeoutMs = 5000;
  static constexpr int64_t kSessionTimeoutMs = 5000;

  TVqCallbackSession(const TGUID& session_id, TVqNetworkAddress network_address);
  TGUID GetSessionID() const { return FSessionID; }
  // Waits for event or a cancel: EVqCommConnectCancelled once cancelled; EVqCommConnectFailed
  // (with the peer address) when the time ran out.
  void WaitForEvent(const IEventPtr& event, int64_t timeout_ms) const;
  // Sets the flag before the event, so a woken waiter always sees it.
  void Cancel();
  bool GetCancelled() const;
  // The peer answered the "CallbackSession" request.
  void Signal() { FSignalEvent->SetEvent(); }
  // Waits (bounded) until the peer answered the request: Signal, not the session.
  void WaitForSignal() const { WaitForEvent(FSignalEvent, kSignalTimeoutMs); }
  // Hands the waiting session to the accepting thread; EVqCommConnectFailed once cancelled.
  void SignalSession(const IVqClientCallbackSessionPtr& session);
  IVqClientCallbackSessionPtr WaitForSession() const;
  // The accepting thread is done with the session (always called, success or not).
  void Close();
  void WaitForClose() const { FCloseEvent->WaitForEver(); }

 private:
  const TGUID FSessionID;
  const TVqNetworkAddress FNetworkAddress;
  mutable std::mutex FLock;  // FCancelled, FSession
  bool FCancelled = false;
  const IEventPtr FCancelEvent = CreateEvent(true, false);
  const IEventPtr FSignalEvent = CreateEvent(true, false);
  const IEventPtr FSessionEvent = CreateEvent(true, false);
  const IEventPtr FCloseEvent = CreateEvent(true, false);
  IVqClientCallbackSessionPtr FSession;
};
using TVqCallbackSessionPtr = std::shared_ptr<TVqCallbackSession>;

// What a callback session needs of its login: the pending rendezvous objects, listed by
// session ID until the accepting side takes them, and the request to the peer.
class IVqCallbackSessionRegistry {
 public:
  virtual ~IVqCallbackSessionRegistry() = default;
  // Appends the rendezvous under its session ID. Any thread.
  virtual void AddCallbackSession(const TVqCallbackSessionPtr& callback) = 0;
  // Removes and returns the first rendezvous with that ID; null when none. Any thread.
  virtual TVqCallbackSessionPtr ExtractCallbackSession(const TGUID& session_id) = 0;
  // Sends "CallbackSession" for this login and the session's ID and key, waits for the answer
  // and returns the peer's user response. Raises what the connection's request raises.
  virtual IVqDataPtr RequestCallbackSession(const IVqClientCallbackSessionPtr& session,
                                            const TPasswordWithText& password, const IVqDataPtr& user_request) = 0;
};
using IVqCallbackSessionRegistryPtr = std::shared_ptr<IVqCallbackSessionRegistry>;

}  // namespace vq
