/*
 * Logs in to one site server, holds the resulting session and takes the whole link down again,
 * once. Connect builds connection, login and session in that order, and requests then go through
 * the stored session. A teardown can start from the caller, from the session's own end, from a
 * failed Connect or from the destructor; all meet in DoDisconnect, which may run on another thread
 * while Connect is still working. The state object and the lock-guarded session pointer settle
 * such races, and the loss of an established link is reported to the events object at most once.
 */
#include "site/server_connection.h"

#include "comm/manager/communication.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"

namespace vq {
namespace {

std::mutex g_teardown_hook_lock;
std::shared_ptr<const TVqServerTeardownHook> g_teardown_hook;

// Copies the pointer under the lock and calls the hook outside it, so a hook may replace itself
// without deadlock and stays alive until it returns.
void RunTeardownHook(bool loss_reported) {
  std::shared_ptr<const TVqServerTeardownHook> hook;
  {
    std::lock_guard<std::mutex> g(g_teardown_hook_lock);
    hook = g_teardown_hook;
  }
  if (hook) (*hook)(loss_reported);
}

class TVqServerConnection final : public IVqServerConnectionWithConnect,
                                  public std::enable_shared_from_this<TVqServerConnection> {
 public:
  TVqServerConnection(const TGUID& server_id, const TVqNetworkAddress& address,
                      const IVqServerConnectionEventsPtr& events, IVqCommunicationPtr communication)
      : FCommunication(std::move(communication)), FServerID(server_id), FPeerAddress(address), FEvents(events) {}
  // Nothing is reported from here: the last shared reference is gone, so there is no owner left to
  // hand to the events object.
  ~TVqServerConnection() override { DoDisconnect(false); }

  TGUID GetServerID() const override {
    std::lock_guard<std::mutex> g(FLock);
    return FServerID;
  }
  TVqNetworkAddress GetPeerAddress() const override {
    std::lock_guard<std::mutex> g(FLock);
    return FPeerAddress;
  }
  TGUID GetUserID() const override {
    std::lock_guard<std::mutex> g(FLock);
    return FUserID;
  }
  // Can still be false while requests already reach the session, because Connect stores the
  // session before it marks the state connected.
  bool GetConnected() const override { return FState.IsConnected() && !FState.IsDisconnected(); }
  bool GetIsSecure() const override {
    IVqClientSessionPtr session = Session();
    return session && session->GetIsSecure();
  }
  bool IsVersion2() const override { return FVersion2.load(); }
  void Disconnect() override { DoDisconnect(true); }

  IVqClientSessionPtr CreateSession(const std::string& session_key, const std::string& thread_name) override {
    IVqDataPtr ignored;
    return CreateSession(session_key, nullptr, ignored, thread_name, nullptr, {});
  }
  IVqClientSessionPtr CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                    IVqDataPtr& user_response, const std::string& thread_name,
                                    const IVqDataPoolFromPoolPtr& pool,
                                    const TVqDataLoadFromStreamPackedFilter& filter) override {
    // Cleared before anything can raise, so a failed call leaves no earlier response with the
    // caller.
    user_response = nullptr;
    IVqClientSessionPtr session = Session();
    if (!session) RaiseVqCommNotConnected();
    IVqClientLoginPtr login = session->GetClientLogin();
    if (!login) RaiseVqCommNotConnected();
    return login->CreateSession(session_key, user_request, user_response, thread_name, pool, filter);
  }
  IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& request, int32_t timeout_s) override {
    IVqClientSessionPtr session = Session();
    if (!session) RaiseVqCommNotConnected();
    return session->SendRequest(command, request, timeout_s);
  }
  void SendRequestAsync(const std::string& command, const IVqDataPtr& request, int32_t timeout_s,
                        TVqRequestCompletion done) override {
    IVqClientSessionPtr session = Session();
    if (!session) RaiseVqCommNotConnected();
    session->SendRequestAsync(command, request, timeout_s, std::move(done));
  }

  void Connect(const std::string& login_name, const TPasswordWithText& password) override;

 private:
  // Hands the session's end to the server connection without keeping it alive: the session
  // holds its events, the server connection holds the session.
  class SessionEnd final : public IVqSessionEvents {
   public:
    explicit SessionEnd(std::weak_ptr<TVqServerConnection> owner) : FOwner(std::move(owner)) {}
    void OnRequest(const IVqRequestPtr&) override {}
    void OnDatagram(const IVqDatagramPtr&) override {}
    void OnDisconnect(const IVqSessionPtr&) override {
      // The locked pointer keeps the connection alive until Disconnect returns; if the owner is
      // already gone, there is nothing to tear down.
      if (auto owner = FOwner.lock()) owner->Disconnect();
    }

   private:
    std::weak_ptr<TVqServerConnection> FOwner;
  };

  // Returns a strong reference, so a session in use by a request outlives a concurrent
  // DoDisconnect that empties FSession. Null before Connect has stored one and after a teardown.
  IVqClientSessionPtr Session() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSession;
  }
  void DoDisconnect(bool may_report);

  const IVqCommunicationPtr FCommunication;  // null: the process-wide manager
  mutable std::mutex FLock;  // the fields below up to FSession; never held across a call out
  TGUID FServerID;
  TVqNetworkAddress FPeerAddress;
  TGUID FUserID;
  IVqClientSessionPtr FSession;
  std::weak_ptr<IVqServerConnectionEvents> FEvents;  // taken out by the first disconnect
  std::atomic<bool> FVersion2{false};
  // Set by the first Connect and never cleared, so a failed attempt uses the object up too; a
  // retry needs a new connection object.
  std::atomic<bool> FConnectInitiated{false};
  TVqCommunicationState FState;
};

void TVqServerConnection::Connect(const std::string& login_name, const TPasswordWithText& password) {
  if (FConnectInitiated.exchange(true)) RaiseVqCommAlreadyConnected();
  const TVqNetworkAddress target = GetPeerAddress();
  DebugPrintProcMsg("Connecting to: " + target.ToString());

  IVqCommunicationPtr communication = ServerConnectionCommunication(FCommunication);
  if (!communication) RaiseVqCommNotConnected();
  IVqClientConnectionPtr connection = communication->CreateConnection();
  IVqClientLoginPtr login;
  IVqClientSessionPtr session;
  bool session_stored = false;
  try {
    // The communication layer compares a non-null host ID with the one the server reports
    // (EVqCommInvalidRemoteHost) before anything is logged in.
    connection->Connect(TVqHostInfo{GetServerID(), target});
    const TVqHostInfo peer = connection->GetPeerHost();
    {
      std::lock_guard<std::mutex> g(FLock);
      FPeerAddress = peer.NetworkAddress;
      // A caller that did not know the server's ID learns it here; a given ID is kept.
      if (FServerID.IsNull()) FServerID = peer.HostID;
    }
    login = connection->CreateLogin(login_name, password);
    {
      std::lock_guard<std::mutex> g(FLock);
      FUserID = login->GetUserID();
    }
    FVersion2 = false;
    IVqDataPtr user_request = CreateVqData();
    user_request->WriteBoolean("VirtualSiteSupported", true);
    IVqDataPtr user_response;
    session = login->CreateSession("SiteManager", user_request, user_response,
                                   "ServerConnection to " + peer.NetworkAddress.ToString());
    {
      std::lock_guard<std::mutex> g(FLock);
      FSession = session;
    }
    // From here on the cleanup belongs to DoDisconnect, which takes the session out of FSession.
    // Before this point the catch block must end session and login itself through its local
    // pointers.
    session_stored = true;
    if (user_response) FVersion2 = user_response->ReadBoolean("Version2", false);
    // Started only after FSession is set, so that an end reported at once finds the session to
    // tear down.
    session->Start(std::make_shared<SessionEnd>(weak_from_this()));
    // Fails when a disconnect came first. If that disconnect ran before FSession was stored, it
    // found no session to close; raising here sends control to the catch block, whose DoDisconnect
    // then closes it.
    if (!FState.SetConnected()) RaiseVqCommConnectCancelled();
  } catch (...) {
    if (session_stored) {
      DoDisconnect(false);
    } else {
      if (session) session->Disconnect();
      if (login) login->Logout();
    }
    DebugPrintProcException("Connect failed");
    // Also covers a failure before there was a login, when nothing above reaches the connection.
    connection->Disconnect();
    throw;
  }
  DebugPrintProcMsg("Connected to: " + GetPeerAddress().ToString());
}

// Safe to enter repeatedly and from several threads: the state picks the one call that may report,
// and the swap gives the session to one call only. Closing the session may call back through
// SessionEnd into this method; that inner call finds no session and a state already disconnected,
// and returns.
void TVqServerConnection::DoDisconnect(bool may_report) {
  bool was_connected = false;
  const bool already = FState.SetDisconnected(was_connected);
  IVqClientSessionPtr session;
  {
    std::lock_guard<std::mutex> g(FLock);
    session.swap(FSession);
  }
  if (session) {
    DebugPrintProcMsg("Disconnecting from " + session->GetPeerHost().NetworkAddress.ToString());
    IVqLoginPtr login = session->GetLogin();
    session->Disconnect();
    if (login) {
      IVqConnectionPtr connection = login->GetConnection();
      login->Logout();
      if (connection) connection->Disconnect();
    }
  }
  // Checked only after the session is closed, because a session stored after the first disconnect
  // still has to be taken down by a later call.
  if (already) return;
  IVqServerConnectionEventsPtr events;
  {
    std::lock_guard<std::mutex> g(FLock);
    events = FEvents.lock();
    FEvents.reset();
  }
  // A link that never reached the connected state raises from Connect instead, so its end is not
  // reported as a loss.
  if (!was_connected || !events || !may_report) return;
  // Holds the object through the callback, even if the receiver drops its own reference there.
  IVqServerConnectionPtr self = weak_from_this().lock();
  if (!self) return;
  RunTeardownHook(false);
  try {
    events->OnServerConnectionLost(self);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  // Reached also when the handler raised a std::exception, which was logged above.
  RunTeardownHook(true);
}

}  // namespace

IVqCommunicationPtr ServerConnectionCommunication(const IVqCommunicationPtr& communication) {
  return communication ? communication : CommunicationManager();
}

void SetServerTeardownHookForTest(TVqServerTeardownHook hook) {
  std::lock_guard<std::mutex> g(g_teardown_hook_lock);
  // An empty function is stored as a null pointer, which turns the hook off.
  g_teardown_hook = hook ? std::make_shared<const TVqServerTeardownHook>(std::move(hook)) : nullptr;
}

IVqServerConnectionWithConnectPtr CreateServerConnection(const TGUID& server_id, const TVqNetworkAddress& address,
                                                         const IVqServerConnectionEventsPtr& events,
                                                         IVqCommunicationPtr communication) {
  // Shared ownership is required: Connect and DoDisconnect both rely on weak_from_this.
  return std::make_shared<TVqServerConnection>(server_id, address, events, std::move(communication));
}

}  // namespace vq
