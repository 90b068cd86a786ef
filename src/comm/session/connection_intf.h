// The interfaces of connections and logins, and of the communication manager as connections
// and logins see it (the registry). A connection is one "Connection" link between two hosts;
// users log in over it (logins); the manager registers every connection, runs link tasks and
// checks users through the host program.
//
// Objects are for one use: connected once, disconnected (logged out) once; the first
// Disconnect / Logout tears down, later calls do nothing. None of these raise from
// Disconnect / Logout. Getters may be called from any thread and take at most the object's
// own short lock; no lock is held while owner events, host callbacks or subscribers run.
// A login's user ID is the one the host's check gave; a "UserID" a peer writes into a message
// is only ever compared with it, never taken in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comm/handshake/ssl_support.h"
#include "comm/session/session_fwd.h"
#include "comm/tasks/comm_thread_task.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"
#include "data/vq_data_pool.h"

namespace vq {

struct TVqBuiltInCommunicationUser;

// A peer's identity: its host ID and network address.
struct TVqHostInfo {
  TGUID HostID;
  TVqNetworkAddress NetworkAddress;
};

class IVqConnection;
class IVqLogin;
using IVqConnectionPtr = std::shared_ptr<IVqConnection>;
using IVqLoginPtr = std::shared_ptr<IVqLogin>;

// ---- Logins ------------------------------------------------------------------------------------

class IVqLogin {
 public:
  virtual ~IVqLogin() = default;
  // Chosen by the client side; fixed. Any thread.
  virtual TGUID GetLoginID() const = 0;
  // The connection it was made on; null once the login has left it. Any thread.
  virtual IVqConnectionPtr GetConnection() const = 0;
  // Logged in and not logged out. Any thread.
  virtual bool GetConnected() const = 0;
  virtual std::string GetLoginName() const = 0;
  // The user the host's check (or the peer's answer to our "Login") gave; never all-zero
  // for a login that exists. Any thread.
  virtual TGUID GetUserID() const = 0;
  // Ends the login: tells the peer (a logged-in login only; failures logged), tells the
  // subscribers and leaves the connection's list. Any thread, any number of times.
  virtual void Logout() = 0;
};

// The login this process made at a peer.
class IVqClientLogin : public virtual IVqLogin {
 public:
  // Opens a session of the key on a link of its own (connected, not started: the caller
  // starts it with its events). user_request may be null (no "UserRequest" item);
  // user_response receives the peer's answer (null when none). Raises EVqCommNotConnected
  // when the login is not logged in, the link's refusals otherwise
  // (EVqCommConnectFailedWithReason carries the peer's reason).
  virtual IVqClientSessionPtr CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                            IVqDataPtr& user_response, const std::string& thread_name) = 0;
  // The same, with the session's messages read into documents of `pool` (null: the default
  // pool) and the nested documents that `filter` names left packed.
  virtual IVqClientSessionPtr CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                            IVqDataPtr& user_response, const std::string& thread_name,
                                            const IVqDataPoolFromPoolPtr& pool,
                                            const TVqDataLoadFromStreamPackedFilter& filter) = 0;
};
using IVqClientLoginPtr = std::shared_ptr<IVqClientLogin>;

// A peer's login accepted here.
class IVqServerClientLogin : public virtual IVqLogin {};
using IVqServerClientLoginPtr = std::shared_ptr<IVqServerClientLogin>;

// Subscribers of the communication manager; called on the thread that logs in or out, in
// registration order, on a snapshot of the list; an exception is logged and the next one is
// still called.
class IVqLoginEvents {
 public:
  virtual ~IVqLoginEvents() = default;
  virtual void OnLogin(const IVqLoginPtr& login) = 0;
  virtual void OnLogout(const IVqLoginPtr& login) = 0;
};
using IVqLoginEventsPtr = std::shared_ptr<IVqLoginEvents>;

// ---- Connections -------------------------------------------------------------------------------

class IVqConnection {
 public:
  virtual ~IVqConnection() = default;
  // Chosen by the dialling side; the key of the manager's registry. Any thread.
  virtual TGUID GetConnectionID() const = 0;
  // This side's and the peer's host ID and address as the handshake gave them; empty before
  // Connect. Any thread.
  virtual TVqHostInfo GetLocalHost() const = 0;
  virtual TVqHostInfo GetPeerHost() const = 0;
  // Connected and not disconnected. Any thread.
  virtual bool GetConnected() const = 0;
  // The peer announced itself as a mobile client.
  virtual bool GetMobile() const = 0;
  // The link runs over TLS.
  virtual bool GetIsSecure() const = 0;
  // Client login with that ID, else server-client login, else null. Any thread.
  virtual IVqLoginPtr GetLogin(const TGUID& login_id) const = 0;
  virtual IVqClientLoginPtr GetClientLogin(const TGUID& login_id) const = 0;
  virtual IVqServerClientLoginPtr GetServerClientLogin(const TGUID& login_id) const = 0;
  // Logs a user in at the peer and returns the login (the caller owns it; Logout ends it).
  // Blocks the calling thread (any but the connection's reader) for the peer's answer.
  // Raises EVqCommNotConnected when the connection is not (or no longer) connected,
  // EVqCommLoginFailed when the peer refuses, EVqCommTimeout when the peer does not answer
  // within the command time limit.
  virtual IVqClientLoginPtr CreateLogin(const std::string& login_name, const TPasswordWithText& password) = 0;
  virtual IVqClientLoginPtr CreateLogin(const TVqBuiltInCommunicationUser& user) = 0;
  // Closes the link, logs out every login. Any thread, any number of times.
  virtual void Disconnect() = 0;
};

class IVqClientConnection : public virtual IVqConnection {
 public:
  // Connects, runs the handshake and the ConnectionInfo exchange; once per object. A host ID
  // that is not all-zero must match the peer's. Raises the communication errors (see
  // connection.h).
  virtual void Connect(const TVqHostInfo& host) = 0;
  virtual void Connect(const TVqNetworkAddress& host) = 0;
};
using IVqClientConnectionPtr = std::shared_ptr<IVqClientConnection>;

class IVqServerClientConnection : public virtual IVqConnection {
 public:
  // Serves the link on the calling (accepting) task until it ends, then disconnects. Never
  // raises.
  virtual void RunReader() = 0;
};
using IVqServerClientConnectionPtr = std::shared_ptr<IVqServerClientConnection>;

// Subscribers of the communication manager, called as IVqLoginEvents are (any thread,
// snapshot, failures logged and skipped).
class IVqConnectionDisconnectEvents {
 public:
  virtual ~IVqConnectionDisconnectEvents() = default;
  virtual void OnConnectionDisconnected(const IVqConnectionPtr& connection) = 0;
};
using IVqConnectionDisconnectEventsPtr = std::shared_ptr<IVqConnectionDisconnectEvents>;

class IVqConnectionEvents : public IVqConnectionDisconnectEvents {
 public:
  virtual void OnConnectionConnected(const IVqConnectionPtr& connection) = 0;
};
using IVqConnectionEventsPtr = std::shared_ptr<IVqConnectionEvents>;

// ---- What connections and logins need of the manager ------------------------------------------
// The manager answers to its connections through one registry made of the narrower interfaces
// below, one per concern; code that needs one concern (session admission) takes only that.

// Link registration: the manager's list of connections, its connect/disconnect subscribers and
// the tasks links run on.
class IVqLinkRegistry {
 public:
  virtual ~IVqLinkRegistry() = default;
  // Registers the connection by its ID; raises EVqCommunicationShutDown after shutdown.
  virtual void AddConnection(const IVqConnectionPtr& connection) = 0;
  virtual void RemoveConnection(const IVqConnectionPtr& connection) = 0;
  // Fan-outs to subscribers; a failing subscriber is logged and skipped.
  virtual void NotifyConnectionConnected(const IVqConnectionPtr& connection) = 0;
  virtual void NotifyConnectionDisconnected(const IVqConnectionPtr& connection) = 0;
  // A named task of the manager's task manager, not started.
  virtual IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) = 0;
};

// What a link's handshake takes from the manager.
class IVqLinkSettings {
 public:
  virtual ~IVqLinkSettings() = default;
  // A fresh TLS provider with the current level, for one handshake.
  virtual IVqCommunicationSSLProviderPtr CreateSSLProvider() = 0;
  // The host ID this process sends in handshakes.
  virtual TGUID GetLocalHostID() const = 0;
  // Outbound connections present themselves as a mobile client.
  virtual bool GetEmulateMobileClientForOutboundConnections() const = 0;
};

// The host program's check of a user's credentials.
class IVqUserCheck {
 public:
  virtual ~IVqUserCheck() = default;
  // Returns the user ID of an accepted user; raises EVqCommLoginFailed (refusal),
  // EVqCommUserAuthenticationCallback (accepted without a user ID). The host is not asked for
  // an all-zero login ID or an empty name.
  virtual TGUID AuthenticateUser(const TGUID& login_id, const TVqNetworkAddress& peer_address,
                                 const std::string& login_name, const TPasswordWithText& password) = 0;
};

// Login bookkeeping: tells the login subscribers; a failing subscriber is logged and skipped.
class IVqLoginNotifier {
 public:
  virtual ~IVqLoginNotifier() = default;
  virtual void NotifyLogin(const IVqLoginPtr& login) = 0;
  virtual void NotifyLogout(const IVqLoginPtr& login) = 0;
};

// Session lookup: the session manager registered for a key decides on a new session.
class IVqSessionManagerLookup {
 public:
  virtual ~IVqSessionManagerLookup() = default;
  // Asks the session manager registered for the key whether it accepts a new session; raises
  // its refusal, or EVqCommSessionManager "Session manager not assigned for <key>".
  virtual TVqSessionAdmission SessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) = 0;
};

class TVqSessionLinkPlace;
class IVqSocket;

// The bounds on logged-in peers' session links (comm/session/session_link_bounds.h).
class IVqSessionLinkAdmission {
 public:
  virtual ~IVqSessionLinkAdmission() = default;
  // A place for a new session link of the login from peer_ip on its plain socket, which the
  // link holds until it ends; raises EVqCommTooManySessionLinks when the login holds its limit.
  virtual std::shared_ptr<TVqSessionLinkPlace> TakeSessionLinkPlace(const IVqLoginPtr& login, const std::string& peer_ip,
                                                                    const std::weak_ptr<IVqSocket>& socket) = 0;
};

// Everything a connection needs of the manager.
class IVqConnectionRegistry : public IVqLinkRegistry,
                              public IVqLinkSettings,
                              public IVqUserCheck,
                              public IVqLoginNotifier,
                              public IVqSessionManagerLookup,
                              public IVqSessionLinkAdmission {};
using IVqConnectionRegistryPtr = std::shared_ptr<IVqConnectionRegistry>;

// What a login needs of its connection.
class IVqLoginRegistry {
 public:
  virtual ~IVqLoginRegistry() = default;
  // Lists the login; raises EVqCommNotConnected when the connection is not connected.
  virtual void AddClientLogin(const IVqClientLoginPtr& login) = 0;
  virtual void RemoveClientLogin(const IVqClientLoginPtr& login) = 0;
  virtual void RemoveServerClientLogin(const IVqServerClientLoginPtr& login) = 0;
  virtual void NotifyLogout(const IVqLoginPtr& login) = 0;
  virtual IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) = 0;
  // "Login" at the peer; returns the user ID. EVqCommLoginFailed when refused.
  virtual TGUID SendLogin(const TGUID& login_id, const std::string& login_name, const TPasswordWithText& password) = 0;
  virtual void SendLogout(const TGUID& login_id) = 0;
  // "CallbackSession" at the peer: asks it to dial a session link back for the login.
  // Returns the peer's user response (an empty document when none); EVqCommConnectFailed
  // with the peer's address when the peer answers "Result" false; the peer's errors as the
  // channel raises them.
  virtual IVqDataPtr SendCallbackSession(const TGUID& login_id, const TGUID& session_id, const std::string& session_key,
                                         const TGUID& user_id, const TPasswordWithText& password,
                                         const IVqDataPtr& user_request) = 0;
  virtual IVqCommunicationSSLProviderPtr GetSSLProvider() = 0;
};
using IVqLoginRegistryPtr = std::shared_ptr<IVqLoginRegistry>;

}  // namespace vq
