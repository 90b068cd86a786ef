// Sessions: a dedicated link for one kind of traffic (its session key, e.g. "SiteManager" or
// "Stream") that belongs to a login. Requests and datagrams travel wrapped as {UserID, Data};
// responses and errors as the channel sends them. A client session dials its own link to the
// peer of its login's connection; a server session is made by the communication manager for
// an accepted "Session" link and handed to the session manager registered for its key.
//
// Contract of every session: one use (connected once, disconnected once); the getters and
// senders may be called from any thread, at any time, without locks held by the caller being
// touched; the owner's events run on the session's reader thread. The user of a session is
// always its login's user, checked by the host: the "UserID" a peer writes into a message is
// only a claim and is never taken as the user.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "comm/channel/request_completion.h"
#include "comm/session/connection_intf.h"
#include "comm/session/session_fwd.h"
#include "comm/transport/try_write.h"
#include "data/vq_data_fwd.h"

namespace vq {

class TVqRoomPoller;

inline constexpr int kSessionDefaultTimeoutS = 300;

// What identifies a session to its owner.
struct TVqSessionInfo {
  IVqLoginPtr FLogin;  // shared with the session; may be null in an inert stand-in
  TGUID FSessionID;
  std::string FSessionKey;

  // The peer of the connection that carries the login (not of the session's own link); empty
  // when the login or its connection is gone.
  TVqHostInfo GetPeerHost() const;
  // The login's user as the host's check gave it; all-zero without a login.
  TGUID GetUserID() const;
};

class IVqSession {
 public:
  virtual ~IVqSession() = default;
  // Fixed at creation. Any thread.
  virtual TGUID GetSessionID() const = 0;
  virtual std::string GetSessionKey() const = 0;
  // The login the session belongs to (shared; the session keeps it alive). Any thread.
  virtual IVqLoginPtr GetLogin() const = 0;
  // Connected and not yet disconnected. Any thread; may change right after the call.
  virtual bool GetConnected() const = 0;
  // The session's own link runs over TLS. Any thread.
  virtual bool GetIsSecure() const = 0;
  // The peer of the login's connection; empty once that is gone. Any thread.
  virtual TVqHostInfo GetPeerHost() const = 0;
  // The login's user as the host checked it (never a peer's claim). Any thread.
  virtual TGUID GetUserID() const = 0;
  // The default request time limit in seconds (300 unless changed). Any thread.
  virtual int32_t GetTimeoutInSeconds() const = 0;
  virtual void SetTimeoutInSeconds(int32_t seconds) = 0;
  // Sends a one-way message as the login's user; data may be null (no "Data" item). Any
  // thread. Raises EVqCommSessionNotStarted before Start, EVqCommNotConnected when not
  // connected, the socket's error when the send fails.
  virtual void SendDatagram(const std::string& command, const IVqDataPtr& data) = 0;
  // SendDatagram without waiting for room on the link or for another sender, for a thread a
  // slow peer must not hold up: kNotSent when nothing went (send it again as usual, or drop
  // it), kPartial when the rest waits in the link for FinishSend (or any later send). Raises
  // as SendDatagram. This default, for sessions without a link of their own, sends nothing.
  virtual TVqTryWrite TrySendDatagram(const std::string& /*command*/, const IVqDataPtr& /*data*/) {
    return TVqTryWrite::kNotSent;
  }
  // Sends the rest of a partial TrySendDatagram, waiting as SendDatagram; nothing when none.
  virtual void FinishSend() {}
  // The rest of a partial TrySendDatagram, sent as far as the link takes it now: kSent once
  // nothing is left, kPartial while some waits for room. Raises as SendDatagram.
  virtual TVqTryWrite TryFinishSend() { return TVqTryWrite::kSent; }
  // Runs `ready` once on the poller's thread when the session's link can take bytes again (or
  // has failed or closed), for a sender that got kNotSent or kPartial and would not wait; the
  // call must not block. False when the link cannot be watched (`ready` never runs): the
  // sender then has only the waiting sends. This default has no link to watch.
  virtual bool WatchForRoom(TVqRoomPoller& /*poller*/, std::function<void()> /*ready*/) { return false; }
  // The most bytes the session's link keeps queued in the system unsent
  // (IVqSocket::SetSendBacklogLimit): a sender of a stream whose peer may stop reading learns
  // so within that much. Raises the socket's error. This default has no link.
  virtual void SetSendBacklogLimit(uint32_t /*bytes*/) {}
  // The session's link acknowledges what it receives at the system's delayed pace
  // (IVqSocket::SetDelayedAcks), for a session that mostly receives. Any thread. This default
  // has no link.
  virtual void SetDelayedAcks(bool /*on*/) {}
  // Sends a request as the login's user and waits for the answer (the caller's thread
  // blocks; on the reader thread the link is served meanwhile). timeout_s: 0 the session's
  // default, -1 no limit. Returns the peer's document (may be null). Raises as SendDatagram,
  // plus the peer's error (EVqRemoteException / EVqRemoteVqException) and EVqCommTimeout.
  virtual IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& data, int32_t timeout_s) = 0;
  // SendRequest without waiting: returns once the request is sent, and `done` gets the answer
  // or the error exactly once (on the reader thread, at the time-out, or at the link's loss;
  // see IVqTCPChannel::SendRequestAsync). Raises, without calling `done`, when the request
  // cannot go out. This default, for sessions without a channel, waits on the caller's thread
  // and hands every outcome to `done`.
  virtual void SendRequestAsync(const std::string& command, const IVqDataPtr& data, int32_t timeout_s,
                                TVqRequestCompletion done) {
    CompleteOnThisThread(done, [&] { return SendRequest(command, data, timeout_s); });
  }
  // As above with user_id written as the claimed "UserID" (a relay speaking for its own
  // users); the receiving side still sees the session's user.
  virtual void SendDatagramAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data) = 0;
  virtual IVqDataPtr SendRequestAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data,
                                   int32_t timeout_s) = 0;
  // Closes the link and fails waiting requests; the owner's OnDisconnect comes once, on the
  // calling thread or the reader's. Any thread, any number of times; never raises.
  virtual void Disconnect() = 0;
};

// A received request. The owner may keep it and answer from any thread at any later time;
// one released unanswered is answered with an error for the peer. Getters: any thread.
class IVqRequest {
 public:
  virtual ~IVqRequest() = default;
  // The session it came on (kept alive by the request).
  virtual IVqSessionPtr GetSession() const = 0;
  // The session's user, never the "UserID" the sender wrote.
  virtual TGUID GetUserID() const = 0;
  virtual const std::string& GetCommand() const = 0;
  // Null when the sender gave none.
  virtual IVqDataPtr GetData() const = 0;
  virtual bool GetAnswered() const = 0;
  // Only the first answer goes out; later ones are ignored. A send failure (the link is gone)
  // raises the socket's error.
  virtual void SendResponse(const IVqDataPtr& response) = 0;
  // Sends e as an error document: coded exceptions with their code, others as the generic
  // internal-failure text unless their class lets the text out.
  virtual void SendError(const std::exception& e) = 0;
};

// A received one-way message. Getters: any thread.
class IVqDatagram {
 public:
  virtual ~IVqDatagram() = default;
  virtual IVqSessionPtr GetSession() const = 0;
  // The session's user, never the "UserID" the sender wrote.
  virtual TGUID GetUserID() const = 0;
  virtual const std::string& GetCommand() const = 0;
  // Null when the sender gave none.
  virtual IVqDataPtr GetData() const = 0;
  // Bytes of the channel message (for rate accounting).
  virtual int32_t GetMessageSize() const = 0;
};

// The owner's receiver, held by the session from Start until it disconnects.
class IVqSessionEvents {
 public:
  virtual ~IVqSessionEvents() = default;
  // On the reader thread, one at a time in arrival order; blocking here holds the link. An
  // exception is sent back as the request's error (logged unless of the communication family).
  virtual void OnRequest(const IVqRequestPtr& request) = 0;
  // On the reader thread; an exception is logged and goes no further.
  virtual void OnDatagram(const IVqDatagramPtr& datagram) = 0;
  // At most once, on the thread that disconnects (any); no lock of the session held.
  // Exceptions are logged.
  virtual void OnDisconnect(const IVqSessionPtr& session) = 0;
};

// Three callables as a receiver; an empty one ignores its event.
class TVqSessionEventsWrapper final : public IVqSessionEvents {
 public:
  TVqSessionEventsWrapper(std::function<void(const IVqRequestPtr&)> on_request,
                          std::function<void(const IVqDatagramPtr&)> on_datagram,
                          std::function<void(const IVqSessionPtr&)> on_disconnect)
      : FOnRequest(std::move(on_request)), FOnDatagram(std::move(on_datagram)), FOnDisconnect(std::move(on_disconnect)) {}
  void OnRequest(const IVqRequestPtr& r) override {
    if (FOnRequest) FOnRequest(r);
  }
  void OnDatagram(const IVqDatagramPtr& d) override {
    if (FOnDatagram) FOnDatagram(d);
  }
  void OnDisconnect(const IVqSessionPtr& s) override {
    if (FOnDisconnect) FOnDisconnect(s);
  }

 private:
  std::function<void(const IVqRequestPtr&)> FOnRequest;
  std::function<void(const IVqDatagramPtr&)> FOnDatagram;
  std::function<void(const IVqSessionPtr&)> FOnDisconnect;
};

class IVqClientSession : public virtual IVqSession {
 public:
  // The login that opened it. Any thread.
  virtual IVqClientLoginPtr GetClientLogin() const = 0;
  // Attaches the events, joins the login's session list and starts the reader. A second
  // Start raises EVqCommAlreadyConnected; Start on a disconnected session gives the events
  // OnDisconnect and raises EVqCommNotConnected.
  virtual void Start(const IVqSessionEventsPtr& events) = 0;
};

class IVqServerClientSession : public virtual IVqSession {
 public:
  // Attaches the events and joins the login's session list (the reader is started apart).
  // Raises as IVqClientSession::Start. Any thread.
  virtual void Start(const IVqSessionEventsPtr& events) = 0;
  // Runs the reader on the calling thread when it is the session's task (returns when the
  // link ends), else starts that task. A disconnected session raises
  // EVqCommConnectCancelled; any failure disconnects the session first.
  virtual void StartReader() = 0;
};

// A session manager's acceptance of a new server session.
struct TVqSessionAdmission {
  // Sent back to the client inside the success result; null: none.
  IVqDataPtr UserResponse;
  // Receives the session's requests, datagrams and disconnect; null: nobody does (requests are
  // answered "not answered").
  IVqSessionEventsPtr Events;
  // Called once with the started session; empty: not called.
  TVqSessionOnConnected OnConnected;
};

// Decides on new server sessions of the key it is registered for.
class IVqSessionManager {
 public:
  virtual ~IVqSessionManager() = default;
  // Returns to accept, raises to refuse: the peer then reads "Error in session manager event: "
  // followed by the exception's message. info's login is authenticated (its user ID is the
  // one the host's check gave, whatever the peer claims); user_request is the peer's document
  // (empty when it sent none). Runs on the link's task, no lock of the communication layer
  // held; may block that link only. When the session cannot be made after the acceptance,
  // the admission's Events get OnDisconnect with an inert session carrying the same info.
  virtual TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) = 0;
};

// What a session needs of its login. Any thread.
class IVqSessionRegistry {
 public:
  virtual ~IVqSessionRegistry() = default;
  // Joins the login's session list (which then disconnects it at logout);
  // EVqCommNotConnected once the login is logged out.
  virtual void AddSession(const IVqSessionPtr& session) = 0;
  // Leaves the list without disconnecting; nothing when absent.
  virtual void RemoveSession(const IVqSessionPtr& session) = 0;
  // A named reader task of the communication manager, not started;
  // EVqCommunicationShutDown (or the task manager's refusal) after shutdown.
  virtual IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) = 0;
  // A fresh TLS provider for one handshake of a session link.
  virtual IVqCommunicationSSLProviderPtr GetSSLProvider() = 0;
};

}  // namespace vq
