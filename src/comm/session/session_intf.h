// Sessions: a dedicated link for one kind of traffic (its session key, e.g. "SiteManager" or
// "Stream") that belongs to a login. Requests and datagrams travel wrapped as {UserID, Data};
// responses and errors as the channel sends them. A client session dials its own link to the
// peer of its login's connection; a server session is made by the communication manager for
// an accepted "Session" link and handed to the session manager registered for its key.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "comm/connection/connection_intf.h"
#include "data/vq_data_fwd.h"
#include "data/vq_data.h"
#include "data/vq_data_pool.h"

namespace vq {

class IVqSession;
class IVqRequest;
class IVqDatagram;
class IVqSessionEvents;
using IVqSessionPtr = std::shared_ptr<IVqSession>;
using IVqRequestPtr = std::shared_ptr<IVqRequest>;
using IVqDatagramPtr = std::shared_ptr<IVqDatagram>;
using IVqSessionEventsPtr = std::shared_ptr<IVqSessionEvents>;

inline constexpr int kSessionDefaultTimeoutS = 300;

// What identifies a session to its owner.
struct TVqSessionInfo {
  IVqLoginPtr FLogin;
  TGUID FSessionID;
  std::string FSessionKey;

  // The peer of the connection that carries the login (not of the session's own link).
  TVqHostInfo GetPeerHost() const;
  TGUID GetUserID() const;
};

class IVqSession {
 public:
  virtual ~IVqSession() = default;
  virtual TGUID GetSessionID() const = 0;
  virtual std::string GetSessionKey() const = 0;
  virtual IVqLoginPtr GetLogin() const = 0;
  virtual bool GetConnected() const = 0;
  virtual bool GetIsSecure() const = 0;
  virtual TVqHostInfo GetPeerHost() const = 0;
  virtual TGUID GetUserID() const = 0;
  virtual int32_t GetTimeoutInSeconds() const = 0;
  virtual void SetTimeoutInSeconds(int32_t seconds) = 0;
  // Sends with the login's user ID. Raise EVqCommSessionNotStarted before Start,
  // EVqCommNotConnected when not connected. Any thread.
  virtual void SendDatagram(const std::string& command, const IVqDataPtr& data) = 0;
  // timeout_s: 0 the session's default, -1 no limit. Raises the peer's error, EVqCommTimeout.
  virtual IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& data, int32_t timeout_s) = 0;
  virtual void SendDatagramAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data) = 0;
  virtual IVqDataPtr SendRequestAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data,
                                   int32_t timeout_s) = 0;
  // Closes the link; the owner's OnDisconnect comes once. Any thread, any number of times.
  virtual void Disconnect() = 0;
};

// A received request; answer it from any thread, at any later time.
class IVqRequest {
 public:
  virtual ~IVqRequest() = default;
  virtual IVqSessionPtr GetSession() const = 0;
  virtual TGUID GetUserID() const = 0;
  virtual std::string GetCommand() const = 0;
  virtual IVqDataPtr GetData() const = 0;  // null when the sender gave none
  virtual bool GetAnswered() const = 0;
  virtual void SendResponse(const IVqDataPtr& response) = 0;
  virtual void SendError(const std::exception& e) = 0;
};

class IVqDatagram {
 public:
  virtual ~IVqDatagram() = default;
  virtual IVqSessionPtr GetSession() const = 0;
  virtual TGUID GetUserID() const = 0;
  virtual std::string GetCommand() const = 0;
  virtual IVqDataPtr GetData() const = 0;
  virtual int32_t GetMessageSize() const = 0;
};

// The owner's receiver: requests and datagrams on the session's reader thread, one at a time
// in arrival order; OnDisconnect at most once.
class IVqSessionEvents {
 public:
  virtual ~IVqSessionEvents() = default;
  virtual void OnRequest(const IVqRequestPtr& request) = 0;
  virtual void OnDatagram(const IVqDatagramPtr& datagram) = 0;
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
  virtual IVqClientLoginPtr GetClientLogin() const = 0;
  // Attaches the events, joins the login's session list and starts the reader. A second
  // Start raises EVqCommAlreadyConnected; Start on a disconnected session gives the events
  // OnDisconnect and raises EVqCommNotConnected.
  virtual void Start(const IVqSessionEventsPtr& events) = 0;
};
using IVqClientSessionPtr = std::shared_ptr<IVqClientSession>;

class IVqServerClientSession : public virtual IVqSession {
 public:
  virtual void Start(const IVqSessionEventsPtr& events) = 0;
  // Runs the reader on the calling thread when it is the session's task, else starts it.
  virtual void StartReader() = 0;
};
using IVqServerClientSessionPtr = std::shared_ptr<IVqServerClientSession>;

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
using IVqSessionManagerPtr = std::shared_ptr<IVqSessionManager>;

// What a session needs of its login.
class IVqSessionRegistry {
 public:
  virtual ~IVqSessionRegistry() = default;
  // Joins the login's session list; EVqCommNotConnected once the login is logged out.
  virtual void AddSession(const IVqSessionPtr& session) = 0;
  virtual void RemoveSession(const IVqSessionPtr& session) = 0;
  virtual IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) = 0;
  virtual IVqCommunicationSSLProviderPtr GetSSLProvider() = 0;
};
using IVqSessionRegistryPtr = std::shared_ptr<IVqSessionRegistry>;

}  // namespace vq
