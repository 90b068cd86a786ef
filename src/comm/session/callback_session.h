// Callback sessions: the side that holds a client callback login cannot dial its peer, so it
// asks the peer over the connection to dial the session link back. The rendezvous below
// hands the link that this side's communication manager accepts to the thread that waits
// for it in the session's constructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "comm/session/session_intf.h"
#include "comm/transport/tcp_connection.h"
#include "core/network_address.h"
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

// One manual-reset event.
class TVqManualEvent {
 public:
  void Set();
  bool IsSet() const;
  // True when set before the time ran out; timeout_ms < 0 waits without limit.
  bool WaitFor(int64_t timeout_ms) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Waits until event is set, cancel (when given) is set, keep_waiting (when given) answers
// false, or timeout_ms on the process clock (src/core/clock.h) ran out; true when event is set.
bool WaitForEventOrCancel(const TVqManualEvent& event, const TVqManualEvent* cancel, int64_t timeout_ms,
                          const std::function<bool()>& keep_waiting = {});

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
  void WaitForEvent(const TVqManualEvent& event, int64_t timeout_ms) const;
  // Sets the flag before the event, so a woken waiter always sees it.
  void Cancel();
  bool GetCancelled() const;
  // The peer answered the "CallbackSession" request.
  void Signal() { FSignalEvent.Set(); }
  void Waitfor() const { WaitForEvent(FSignalEvent, kSignalTimeoutMs); }
  // Hands the waiting session to the accepting thread; EVqCommConnectFailed once cancelled.
  void SignalSession(const IVqClientCallbackSessionPtr& session);
  IVqClientCallbackSessionPtr WaitForSession() const;
  // The accepting thread is done with the session (always called, success or not).
  void Close();
  void WaitForClose() const { FCloseEvent.WaitFor(-1); }

 private:
  const TGUID FSessionID;
  const TVqNetworkAddress FNetworkAddress;
  mutable std::mutex FLock;  // FCancelled, FSession
  bool FCancelled = false;
  TVqManualEvent FCancelEvent;
  TVqManualEvent FSignalEvent;
  TVqManualEvent FSessionEvent;
  TVqManualEvent FCloseEvent;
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
