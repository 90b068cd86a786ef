// A server connection: one logged-in link from this process to one server of a site. It is an
// outbound connection of the process-wide communication manager, a login with the user's own
// credentials and one "SiteManager" session that lives as long as the server connection. The
// site connection makes one per server it talks to, sends its requests through it, opens
// further sessions on its login and is told once when the link is lost.
//
// For one use: connected at most once; after a disconnect the owner makes a new object.
// Threading: Connect on the owner's thread; every other operation from any thread. Disconnect
// may run at the same time on the session's reader (the link ended), the owner and the
// destructor: exactly one of them tears down, and the loss is reported at most once, only
// when Connect had succeeded.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "core/interlocked.h"
#include "core/network_address.h"
#include "data/rights/security_types.h"

namespace vq {

class IVqServerConnection;
using IVqServerConnectionPtr = std::shared_ptr<IVqServerConnection>;

// The owner of server connections. OnServerConnectionLost runs on the thread of the first
// Disconnect after a successful Connect (often the session's reader); an exception from it is
// logged and dropped.
class IVqServerConnectionEvents {
 public:
  virtual ~IVqServerConnectionEvents() = default;
  virtual void OnServerConnectionLost(const IVqServerConnectionPtr& server_connection) = 0;
};
using IVqServerConnectionEventsPtr = std::shared_ptr<IVqServerConnectionEvents>;

class IVqServerConnection {
 public:
  virtual ~IVqServerConnection() = default;
  virtual TGUID GetServerID() const = 0;
  // The address given at creation, then the peer address the link reports.
  virtual TVqNetworkAddress GetPeerAddress() const = 0;
  virtual TGUID GetUserID() const = 0;
  // Connected and not disconnected.
  virtual bool GetConnected() const = 0;
  // The "SiteManager" session runs over TLS; false without a session.
  virtual bool GetIsSecure() const = 0;
  // The server's session answer carried "Version2" = true.
  virtual bool IsVersion2() const = 0;
  // Tears the session, the login and the link down (first call only). Never raises.
  virtual void Disconnect() = 0;
  // A new session of the key on this connection's login (connected, not started). Raises
  // EVqCommNotConnected without a session, the link's refusals otherwise. The session reads
  // into documents of `pool` (null: the default pool) and leaves the nested documents that
  // `filter` names packed.
  virtual IVqClientSessionPtr CreateSession(const std::string& session_key, const std::string& thread_name) = 0;
  virtual IVqClientSessionPtr CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                            IVqDataPtr& user_response, const std::string& thread_name,
                                            const IVqDataPoolFromPoolPtr& pool,
                                            const TVqDataLoadFromStreamPackedFilter& filter) = 0;
  // A request on the "SiteManager" session; blocks until the answer, the error or the
  // time-out (0: the session's 300 s, -1: none). EVqCommNotConnected without a session.
  virtual IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& request, int32_t timeout_s) = 0;
  // The same without waiting (IVqSession::SendRequestAsync): raises when it cannot be sent,
  // else `done` gets the outcome once. This default waits on the caller's thread.
  virtual void SendRequestAsync(const std::string& command, const IVqDataPtr& request, int32_t timeout_s,
                                TVqRequestCompletion done) {
    CompleteOnThisThread(done, [&] { return SendRequest(command, request, timeout_s); });
  }
};

class IVqServerConnectionWithConnect : public IVqServerConnection {
 public:
  // Connects, logs in and opens the "SiteManager" session. Once per object: a second call
  // raises EVqCommAlreadyConnected. A server whose host ID differs from a non-null server ID
  // raises EVqCommInvalidRemoteHost before any login; a disconnect meanwhile raises
  // EVqCommConnectCancelled. Every failure leaves nothing open. The password is used for the
  // login only and is not kept.
  virtual void Connect(const std::string& login_name, const TPasswordWithText& password) = 0;
};
using IVqServerConnectionWithConnectPtr = std::shared_ptr<IVqServerConnectionWithConnect>;

// A new server connection. A null server ID adopts the host ID the server reports. The owner
// is held weakly: it outlives its server connections or is not told. It dials through
// `communication`, or the process-wide manager when that is null.
IVqServerConnectionWithConnectPtr CreateServerConnection(const TGUID& server_id, const TVqNetworkAddress& address,
                                                         const IVqServerConnectionEventsPtr& events,
                                                         IVqCommunicationPtr communication = nullptr);
// The manager a server connection given `communication` dials through: that one, else the
// process-wide one. Only tests of the site layer and the client library rely on the latter:
// no program makes it, and every site login of the gateway is given its service's own.
IVqCommunicationPtr ServerConnectionCommunication(const IVqCommunicationPtr& communication);

// Tests: called on the thread that tears a connected server connection down, once with false
// after its link has gone and before its loss is reported, and once with true after the report.
// A test holds the teardown there to reach the moment between; empty (the default) costs one
// check per teardown. Process-wide; set it before the connections it is for exist.
using TVqServerTeardownHook = std::function<void(bool loss_reported)>;
void SetServerTeardownHookForTest(TVqServerTeardownHook hook);

}  // namespace vq
