/*
 * Runs the communication manager, which accepts inbound links, creates outbound connections and
 * keeps the registries of connections, session managers and event subscribers. An accepted socket
 * gets a task of its own, which runs the handshake and then serves the link as a connection or as
 * a session of a connection registered earlier. Stopping follows a fixed order: the listener
 * first, then the connections and links, then a bounded wait for the tasks. FShutdown is set
 * before that order begins and is checked wherever new work could enter. Callbacks and disconnects
 * run on copies taken under the locks, not while holding them.
 */
#include "comm/manager/communication.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "comm/connection/connection.h"
#include "comm/handshake/communication_connect.h"
#include "comm/manager/comm_manager_errors.h"
#include "comm/server/tcp_server_socket.h"
#include "comm/session/session.h"
#include "comm/session/session_admission.h"
#include "comm/connection/login.h"
#include "comm/tls/ssl_session_cache.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/socket_errors.h"
#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

namespace {

constexpr int kMobileErrorUnsupportedVersion = 3;
// How long StopServer and Shutdown wait for the link tasks after closing every link.
constexpr uint64_t kJoinLimitMs = 30000;

// Subscriber list that threads may change while events are being delivered. Notifiers walk a
// Snapshot, so a subscriber may add or remove entries from inside its callback; one removed during
// a delivery can still receive that event.
template <class P>
class TSubscriberList {
 public:
  void Add(const P& item) {
    std::lock_guard<std::mutex> g(lock_);
    // Duplicates are kept: an item added twice is notified twice, and Remove takes out one entry
    // at a time.
    items_.push_back(item);
  }
  void Remove(const P& item) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it != items_.end()) items_.erase(it);
  }
  std::vector<P> Snapshot() const {
    std::lock_guard<std::mutex> g(lock_);
    return items_;
  }
  void Clear() {
    // Declared outside the locked block, so the last references are dropped after the lock is
    // released and a subscriber's destructor may call back into this list.
    std::vector<P> gone;
    {
      std::lock_guard<std::mutex> g(lock_);
      gone.swap(items_);
    }
  }

 private:
  mutable std::mutex lock_;
  std::vector<P> items_;
};

// The manager in its three roles: the public interface, the registry that connections and sessions
// call back into, and the source of the TLS context for handshakes. It must be owned by a
// shared_ptr and have Init called before use, since FTCPServer is null until then.
class TVqCommunication final : public IVqCommunication,
                               public IVqConnectionRegistry,
                               public IVqCommunicationSSLCtxProvider,
                               public std::enable_shared_from_this<TVqCommunication> {
 public:
  TVqCommunication(IVqCommGetLocalHostIDPtr get_local_host_id, IVqCommUserAuthenticationPtr user_authentication,
                   bool emulate_mobile)
      : FLocalHostID(CreateGUID()),
        FGetLocalHostID(std::move(get_local_host_id)),
        FEmulateMobileClientForOutboundConnections(emulate_mobile),
        FUserAuthentication(std::move(user_authentication)),
        FTaskManager(CreateCommunicationThreadTaskManager()) {}

  // Made after construction: the listener's handler needs a weak reference to the manager.
  void Init() {
    // A strong reference here would let the listener keep its own owner alive, and the manager
    // would never be destroyed.
    std::weak_ptr<TVqCommunication> weak = weak_from_this();
    FTCPServer = CreateTCPServerSocket([weak](const IVqTCPServerClientSocketPtr& socket) {
      if (auto self = weak.lock()) {
        self->OnTCPServerClientSocketConnect(socket);
      } else {
        socket->Disconnect();
      }
    });
  }

  ~TVqCommunication() override {
    // Link tasks hold the manager, so none is left to wait for here (and this may run on the
    // last task's own thread): close everything and refuse further tasks without waiting.
    FShutdown.store(true);
    // An exception leaving a destructor would end the process, so failures while closing are only
    // logged.
    try {
      FTCPServer->Stop();
      CloseAll();
      FTaskManager->Shutdown(false);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    // The session cache was created on the context, so it is let go first.
    FSSLSessionCache.reset();
    if (FSSLCtx) SSL_CTX_free(FSSLCtx);
  }

  // ---- IVqCommunication ----
  bool GetActive() const override { return FTCPServer->GetActive(); }
  int32_t GetTCPPort() const override { return FTCPServer->GetTCPPort(); }
  TGUID GetLocalHostID() const override {
    // Without a host ID source, the ID made at construction serves for the manager's whole life.
    return FGetLocalHostID ? FGetLocalHostID->GetLocalHostID() : FLocalHostID;
  }
  bool GetEmulateMobileClientForOutboundConnections() const override {
    return FEmulateMobileClientForOutboundConnections;
  }
  TVqCommunicationSSLSupport GetSSLSupport() const override {
    // The stored level counts only once a context exists. It starts as csAvoidSSL, so that is the
    // level right after the first InitSSLCtx.
    return FSSLCtx ? FSSLSupport.load() : csDisabled;
  }
  void SetSSLSupport(TVqCommunicationSSLSupport support) override {
    // A level set before InitSSLCtx is stored as csDisabled and not remembered, so callers set the
    // level after the context.
    FSSLSupport.store(FSSLCtx ? support : csDisabled);
  }

  void InitSSLCtx(const TVqSSLCtxSetup& setup) override {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) RaiseVqCommSSLCertificateError();
    try {
      if (setup) setup(ctx);
      // OpenSSL fails this check when no certificate or key is loaded, so setup must load a
      // matching pair; a null setup ends in the certificate error.
      if (SSL_CTX_check_private_key(ctx) != 1) RaiseVqCommSSLCertificateError();
      // Partial writes let SSL_write return after part of the data, and the moving-buffer mode
      // allows a retry from another address with the same content.
      SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
      // Applied after setup, so it overrides any lower minimum chosen there.
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    } catch (...) {
      // The members are still untouched at this point, so a failed setup leaves the earlier
      // context in service.
      SSL_CTX_free(ctx);
      throw;
    }
    // Links already running keep their own reference to an earlier context.
    SSL_CTX* old = FSSLCtx;
    FSSLSessionCache = CreateSSLSessionCache(ctx);
    FSSLCtx = ctx;
    if (old) SSL_CTX_free(old);
  }

  void RegisterSessionManager(const std::string& session_key, const IVqSessionManagerPtr& manager) override {
    std::lock_guard<std::mutex> g(FSessionManagersLock);
    // One manager per key: registering a key again replaces the entry in place.
    for (auto& item : FSessionManagers) {
      if (item.first == session_key) {
        item.second = manager;
        return;
      }
    }
    FSessionManagers.emplace_back(session_key, manager);
  }
  void UnregisterSessionManager(const std::string& session_key) override {
    // Declared before the guard and therefore destroyed after it, so the manager's last release
    // happens with the lock already free.
    IVqSessionManagerPtr gone;
    std::lock_guard<std::mutex> g(FSessionManagersLock);
    for (auto it = FSessionManagers.begin(); it != FSessionManagers.end(); ++it) {
      if (it->first == session_key) {
        gone = std::move(it->second);
        FSessionManagers.erase(it);
        return;
      }
    }
  }

  TVqSessionAdmission SessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override {
    IVqSessionManagerPtr manager;
    {
      std::lock_guard<std::mutex> g(FSessionManagersLock);
      for (auto& item : FSessionManagers)
        if (item.first == info.FSessionKey) {
          manager = item.second;
          break;
        }
    }
    // The lock is released by now, so OnSessionConnecting may register or unregister session
    // managers without blocking itself.
    if (!manager) throw EVqCommSessionManager("Session manager not assigned for " + info.FSessionKey);
    return manager->OnSessionConnecting(info, user_request);
  }

  void RegisterLoginEvents(const IVqLoginEventsPtr& events) override { FLoginEvents.Add(events); }
  void UnregisterLoginEvents(const IVqLoginEventsPtr& events) override { FLoginEvents.Remove(events); }
  void RegisterConnectionEvents(const IVqConnectionEventsPtr& events) override {
    // Goes into both lists, since a full subscriber also wants disconnects. Registering the same
    // object for disconnects alone as well would notify it twice for each disconnect.
    FConnectionConnectEvents.Add(events);
    FConnectionDisconnectEvents.Add(events);
  }
  void UnregisterConnectionEvents(const IVqConnectionEventsPtr& events) override {
    FConnectionConnectEvents.Remove(events);
    FConnectionDisconnectEvents.Remove(events);
  }
  void RegisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) override {
    FConnectionDisconnectEvents.Add(events);
  }
  void UnregisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) override {
    FConnectionDisconnectEvents.Remove(events);
  }

  IVqClientConnectionPtr CreateConnection() override {
    if (FShutdown.load()) throw EVqCommunicationShutDown("Communication has shut down");
    IVqClientConnectionPtr connection = CreateClientConnection(shared_from_this());
    // Catches a Shutdown that began while the connection was being made and could have missed it
    // when closing the registered ones.
    if (FShutdown.load()) {
      connection->Disconnect();
      throw EVqCommunicationShutDown("Communication has shut down");
    }
    return connection;
  }

  void StartServer(int32_t port) override {
    if (FShutdown.load()) return;
    // A restart also disconnects every registered connection, not just the old listener.
    StopServer();
    FTCPServer->Start(port);
    // Shutdown may have stopped the listener between the first check and Start; without this
    // second check the new listener would outlive it.
    if (FShutdown.load()) StopServer();
  }

  void StopServer() override {
    // The listener stops first, so that no fresh links keep arriving while CloseAll works through
    // its copy.
    FTCPServer->Stop();
    CloseAll();
    JoinLinkTasks("StopServer");
  }

  // Every link is closed by now, so a task ends as soon as its reader sees that; one still
  // running after the limit is stuck in a host callback, and is named in the log.
  void JoinLinkTasks(const char* step) {
    // The wait is bounded, and running out of time is not an error: the names are logged and the
    // caller goes on while those tasks still hold the manager.
    const std::vector<std::string> running = FTaskManager->WaitForTasksFor(kJoinLimitMs);
    if (running.empty()) return;
    std::string names;
    for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
    DebugPrintProcMsgFmtAt(SourceLocation::current(), "%s: %d link tasks still hold the communication manager after %d ms: %s",
                           step, static_cast<int>(running.size()), static_cast<int>(kJoinLimitMs), names.c_str());
  }

  // Disconnects every registered connection and closes every accepted link.
  void CloseAll() {
    // Copied so that Disconnect runs without the lock. A disconnect that leads to RemoveConnection
    // on this thread would otherwise lock FConnectionsLock twice and hang.
    std::vector<IVqConnectionPtr> connections;
    {
      std::lock_guard<std::mutex> g(FConnectionsLock);
      for (auto& item : FConnections) connections.push_back(item.second);
    }
    DebugPrintProcMsgFmtAt(SourceLocation::current(), "Stopping %d connections before inactivating server",
                           static_cast<int>(connections.size()));
    for (auto& connection : connections) {
      // Caught for each connection, so one that fails to disconnect does not keep the rest open.
      try {
        connection->Disconnect();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
    // Links still in their handshake (or serving a session) hold tasks too: close them so
    // that no task waits on a peer that sends nothing.
    std::vector<IVqTCPServerClientSocketPtr> links;
    {
      std::lock_guard<std::mutex> g(FLinksLock);
      links.assign(FLinks.begin(), FLinks.end());
    }
    for (auto& link : links) {
      try {
        link->Disconnect();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }

  void Shutdown() override {
    // Set before anything is closed, so work that starts during the steps below is refused.
    // Shutdown can run twice, once explicitly and once when the owner's pointer is released; the
    // second run finds the lists already empty.
    FShutdown.store(true);
    FTCPServer->Stop();
    CloseAll();
    // No task starts after this, so the join below sees every one that can hold the manager.
    FTaskManager->Shutdown(false);
    JoinLinkTasks("Shutdown");
    std::vector<std::pair<TGUID, IVqConnectionPtr>> gone;
    {
      std::lock_guard<std::mutex> g(FConnectionsLock);
      gone.swap(FConnections);
    }
    // Released while the subscriber lists are still filled, so an event raised by a connection
    // going away still finds its subscribers.
    gone.clear();
    FConnectionConnectEvents.Clear();
    FConnectionDisconnectEvents.Clear();
    FLoginEvents.Clear();
    // Lives until the method returns, so the session managers are released outside the lock.
    std::vector<std::pair<std::string, IVqSessionManagerPtr>> managers;
    {
      std::lock_guard<std::mutex> g(FSessionManagersLock);
      managers.swap(FSessionManagers);
    }
  }

  size_t GetConnectionCount() const override {
    std::lock_guard<std::mutex> g(FConnectionsLock);
    return FConnections.size();
  }

  // ---- IVqConnectionRegistry ----
  void AddConnection(const IVqConnectionPtr& connection) override {
    std::lock_guard<std::mutex> g(FConnectionsLock);
    // Checked under the lock that CloseAll takes after the flag is set: a connection is either in
    // the list before CloseAll copies it or refused here, so none slips in between.
    if (FShutdown.load()) throw EVqCommunicationShutDown("Communication has shut down");
    FConnections.emplace_back(connection->GetConnectionID(), connection);
  }

  void RemoveConnection(const IVqConnectionPtr& connection) override {
    IVqConnectionPtr gone;  // released outside the lock
    std::lock_guard<std::mutex> g(FConnectionsLock);
    // Matches by ID and takes out the first match. An unknown ID changes nothing, so a repeated
    // removal does no harm.
    const TGUID id = connection->GetConnectionID();
    for (auto it = FConnections.begin(); it != FConnections.end(); ++it) {
      if (it->first == id) {
        gone = std::move(it->second);
        FConnections.erase(it);
        break;
      }
    }
  }

  IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) override {
    return FTaskManager->CreateTask(std::move(proc), name);
  }

  // Returns the user ID for accepted credentials and raises in every other case. The result starts
  // as refused, so without an authenticator, or with a null login ID or an empty name, the host is
  // not asked and the general refusal is raised.
  TGUID AuthenticateUser(const TGUID& login_id, const TVqNetworkAddress& peer_address, const std::string& login_name,
                         const TPasswordWithText& password) override {
    TVqAuthenticationResult result = TVqAuthenticationResult::arRefused;
    std::string text;
    TGUID user_id;
    if (FUserAuthentication && !login_id.IsNull() && !login_name.empty()) {
      try {
        result = FUserAuthentication->Authenticate(login_id, peer_address, login_name, password, user_id);
      } catch (const std::exception& e) {
        // The text of a host exception becomes the text of the refusal, replacing the general
        // message below.
        text = e.what();
        DebugPrintProcException(e);
        result = TVqAuthenticationResult::arRefused;
      }
    }
    switch (result) {
      case TVqAuthenticationResult::arAccepted:
        // An acceptance without a user ID is reported as a callback error and not as a failed
        // login, since the credentials were not what was wrong.
        if (user_id.IsNull()) throw EVqCommUserAuthenticationCallback("UserID cannot be null");
        return user_id;
      case TVqAuthenticationResult::arRefusedStoredPasswordForm:
        throw EVqCommLoginFailed(TMessageCode(0x6001A));
      case TVqAuthenticationResult::arRefused:
        break;
    }
    throw EVqCommLoginFailedText(text.empty() ? std::string("Invalid username or password") : text);
  }

  void NotifyConnectionConnected(const IVqConnectionPtr& connection) override {
    // Each callback has its own try, so a subscriber that raises is logged and the ones after it
    // are still told.
    for (auto& events : FConnectionConnectEvents.Snapshot()) {
      try {
        events->OnConnectionConnected(connection);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }
  void NotifyConnectionDisconnected(const IVqConnectionPtr& connection) override {
    // This list holds the full connection subscribers as well as those registered for disconnects
    // alone.
    for (auto& events : FConnectionDisconnectEvents.Snapshot()) {
      try {
        events->OnConnectionDisconnected(connection);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }
  void NotifyLogin(const IVqLoginPtr& login) override {
    for (auto& events : FLoginEvents.Snapshot()) {
      try {
        events->OnLogin(login);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }
  void NotifyLogout(const IVqLoginPtr& login) override {
    for (auto& events : FLoginEvents.Snapshot()) {
      try {
        events->OnLogout(login);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }

  IVqCommunicationSSLProviderPtr CreateSSLProvider() override {
    // The vq:: is needed because this member hides the free function of the same name. The level
    // is fixed for the handshake here, while the context is asked of the manager each time it is
    // used.
    return vq::CreateSSLProvider(std::static_pointer_cast<IVqCommunicationSSLCtxProvider>(shared_from_this()),
                                 GetSSLSupport());
  }

  // ---- IVqCommunicationSSLCtxProvider ----
  SSL_CTX* GetSSLCtx() const override { return FSSLCtx; }
  IVqSSLSessionCachePtr GetSSLSessionCache() const override { return FSSLSessionCache; }

 private:
  // Called by the listener for each accepted socket. It only records the link and starts a task,
  // so a slow handshake does not run in the listener's callback.
  void OnTCPServerClientSocketConnect(const IVqTCPServerClientSocketPtr& socket) {
    try {
      if (FShutdown.load()) throw EVqCommunicationShutDown("Communication has shut down");
      const std::string name =
          "TVqCommunication.OnTCPServerClientSocketConnect(" + socket->GetSocket()->GetPeerAddress().ToString() + ")";
      auto self = shared_from_this();
      {
        // Recorded before the task exists, so that CloseAll can reach the link from its first
        // moment.
        std::lock_guard<std::mutex> g(FLinksLock);
        FLinks.insert(socket);
      }
      // The task's procedure holds self, which keeps the manager alive while the link is served.
      IVqCommunicationThreadTaskPtr task = FTaskManager->CreateTask(
          [self, socket](const IVqCommunicationThreadTaskPtr& task) { self->LinkProc(socket, task); }, name);
      try {
        task->Start();
      } catch (...) {
        // A task that did not start is cancelled, and the rethrow lets the outer handler forget
        // and close the socket.
        task->Cancel();
        throw;
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      // Harmless for a socket that was never recorded, which is the case when the shutdown check
      // above raised.
      ForgetLink(socket);
      socket->Disconnect();
    }
  }

  void ForgetLink(const IVqTCPServerClientSocketPtr& socket) {
    std::lock_guard<std::mutex> g(FLinksLock);
    FLinks.erase(socket);
  }

  // Body of a link's task: serves the link, then closes and forgets it whatever happened.
  // EVqCommunication and EIdException end the link without a log entry here, while other standard
  // exceptions are logged.
  void LinkProc(const IVqTCPServerClientSocketPtr& socket, const IVqCommunicationThreadTaskPtr& task) {
    try {
      // The server may have been stopped between the accept and the start of this task.
      if (!socket->GetTCPServer()->GetActive()) {
        socket->Disconnect();
      } else {
        ProcessConnect(socket, task);
        socket->Disconnect();
      }
    } catch (const EVqCommunication&) {
    } catch (const EIdException&) {
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    // Repeated for the paths that left by an exception. It has its own try so that ForgetLink
    // still runs when closing fails.
    try {
      socket->Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    // Comes last, so the link stays within reach of CloseAll until it has been closed.
    ForgetLink(socket);
  }

  void ProcessConnect(const IVqTCPServerClientSocketPtr& socket, const IVqCommunicationThreadTaskPtr& task) {
    try {
      // The frame connection is built on the switchable socket from the start, so the same
      // connection carries frames before and after a change to TLS.
      IVqSSLSocketPtr ssl_socket = CreateSSLSocket(socket->GetSocket());
      IVqTCPConnectionPtr tcp_connection = CreateTCPConnection(ssl_socket);
      TVqConnectionConnect connect(tcp_connection);
      IVqCommunicationSSLProviderPtr provider = CreateSSLProvider();
      TVqServerHandshake handshake = RunServerHandshake(connect, *provider, ssl_socket.get(), GetLocalHostID());
      // Read only after the handshake, so it travels over TLS when that was agreed. A type other
      // than the two below is served by nobody, and LinkProc closes the link on return.
      const std::string type = connect.ReadType();
      if (type == kLinkTypeConnection) {
        ProcessConnection(connect, socket, task, handshake);
      } else if (type == kLinkTypeSession) {
        ProcessSession(connect.Connection(), socket, task, handshake);
      }
    } catch (...) {
      socket->Disconnect();
      throw;
    }
  }

  void ProcessConnection(TVqConnectionConnect& connect, const IVqTCPServerClientSocketPtr& socket,
                         const IVqCommunicationThreadTaskPtr& task, const TVqServerHandshake& handshake) {
    const IVqTCPSocketPtr& plain = socket->GetSocket();
    DebugPrintFmt("Inbound Connection from %s to %s", plain->GetPeerAddress().ToString().c_str(),
                  plain->GetLocalAddress().ToString().c_str());
    TVqHostInfo peer_host;
    TGUID connection_id;
    bool is_mobile = false;
    IVqDataPtr mobile_version;
    connect.ReadConnectionInfo(peer_host, connection_id, is_mobile, mobile_version);
    // The version document is read only for mobile peers.
    if (is_mobile) {
      const std::string platform = mobile_version->ReadString("Platform", "");
      const int major = mobile_version->ReadInteger("MajorVersion", 0);
      const int minor = mobile_version->ReadInteger("MinorVersion", 0);
      DebugPrintProcMsgFmtAt(SourceLocation::current(), "Mobile Connected. Platform=%s Version=%d.%d",
                             platform.c_str(), major, minor);
      // Refuses mobile peers below major version 2 unless the platform is MobileGateway: that
      // platform passes with 1.0, another one is refused with 1.9 and accepted with 2.0. A missing
      // MajorVersion reads as 0 and is refused too.
      if (platform != "MobileGateway" && major < 2) {
        // Sent before the throw, because the exception leads to the disconnect.
        connect.WriteMobileRefusal(kMobileErrorUnsupportedVersion);
        throw EVqCommunication(kMsgCommProtocolError);
      }
    }
    SetCurrentThreadName("TVqServerClientConnection Peer=" + peer_host.NetworkAddress.ToString(),
                         ThreadNameFlags({tnDontDebugPrintName}));
    IVqServerClientConnectionPtr connection =
        CreateServerClientConnection(shared_from_this(), connection_id, handshake.Version, plain->GetLocalAddress(),
                                     peer_host, handshake.Challenge, is_mobile, connect.Connection(), task);
    try {
      // The success reply waits until the connection object exists, so a failure to create it is
      // never preceded by a success message.
      connect.WriteResultSuccess(is_mobile);
      // Serves the link on this task's thread. It must not return before the link is finished,
      // because the disconnect below follows at once.
      connection->RunReader();
    } catch (...) {
      connection->Disconnect();
      throw;
    }
    connection->Disconnect();
  }

  IVqConnectionPtr FindConnection(const TGUID& id) {
    std::lock_guard<std::mutex> g(FConnectionsLock);
    // Returns a counted pointer copied under the lock, so the connection stays alive for the
    // caller even if it is removed right after. Null means no such ID.
    for (auto& item : FConnections)
      if (item.first == id) return item.second;
    return nullptr;
  }

  void ProcessSession(const IVqTCPConnectionPtr& frames, const IVqTCPServerClientSocketPtr& socket,
                      const IVqCommunicationThreadTaskPtr& task, const TVqServerHandshake& handshake) {
    TVqSessionConnect connect(frames);
    // Bounded like every read before login: a peer that stops here does not hold the task.
    TVqSessionConnectInfo info = connect.ReadSessionInfo(handshake.Challenge);
    SetCurrentThreadName("TVqSession ConnectionID=" + GUIDToName(info.ConnectionID) + " SessionKey=" + info.SessionKey,
                         ThreadNameFlags({tnDontDebugPrintName}));
    IVqConnectionPtr connection = FindConnection(info.ConnectionID);
    // A session can only join a connection that is registered at this moment, so the client has to
    // open its connection link first.
    if (!connection) throw EVqCommInvalidConnectionID("Invalid ConnectionID " + GUIDToName(info.ConnectionID));
    const TVqSessionLink link{connect, info, connection, task, socket->GetSocket()->GetPeerAddress().ToString(),
                              handshake.Version};
    IVqServerClientSessionPtr session =
        info.Callback ? AdmitClientCallbackSession(*this, link) : AdmitServerClientSession(*this, link);
    try {
      // Like RunReader for connections, it has to last as long as the session does, since the
      // disconnect comes straight after.
      session->StartReader();
    } catch (...) {
      session->Disconnect();
      throw;
    }
    session->Disconnect();
  }

  const TGUID FLocalHostID;
  const IVqCommGetLocalHostIDPtr FGetLocalHostID;
  const bool FEmulateMobileClientForOutboundConnections;
  std::atomic<bool> FShutdown{false};
  std::atomic<TVqCommunicationSSLSupport> FSSLSupport{csAvoidSSL};
  // Owned by the manager: replaced in InitSSLCtx and freed in the destructor. Null means that TLS
  // is off, whatever FSSLSupport holds.
  SSL_CTX* FSSLCtx = nullptr;
  IVqSSLSessionCachePtr FSSLSessionCache;
  const IVqCommUserAuthenticationPtr FUserAuthentication;
  TSubscriberList<IVqConnectionEventsPtr> FConnectionConnectEvents;
  TSubscriberList<IVqConnectionDisconnectEventsPtr> FConnectionDisconnectEvents;
  mutable std::mutex FConnectionsLock;
  // Guarded by FConnectionsLock. The ID is kept beside the pointer, so a search does not call into
  // the connections.
  std::vector<std::pair<TGUID, IVqConnectionPtr>> FConnections;
  TSubscriberList<IVqLoginEventsPtr> FLoginEvents;
  IVqCommunicationThreadTaskManagerPtr FTaskManager;
  IVqTCPServerSocketPtr FTCPServer;
  std::mutex FSessionManagersLock;
  std::vector<std::pair<std::string, IVqSessionManagerPtr>> FSessionManagers;
  std::mutex FLinksLock;
  // Accepted sockets from the accept until the end of LinkProc, guarded by FLinksLock. CloseAll
  // uses it to reach links that have no registered connection yet.
  std::set<IVqTCPServerClientSocketPtr> FLinks;
};

// Guards only the pointer below and is not held during a Shutdown.
std::mutex g_manager_lock;
IVqCommunicationPtr g_manager;

}  // namespace

IVqCommunicationPtr CreateCommunication(IVqCommGetLocalHostIDPtr get_local_host_id,
                                        IVqCommUserAuthenticationPtr user_authentication,
                                        bool emulate_mobile_client_for_outbound_connections) {
  // Two reference counts exist from here on. This one owns the object and is what shared_from_this
  // hands to tasks and connections; the returned pointer has its own count, whose end runs the
  // shutdown.
  auto manager = std::make_shared<TVqCommunication>(std::move(get_local_host_id), std::move(user_authentication),
                                                    emulate_mobile_client_for_outbound_connections);
  manager->Init();
  // Link tasks, connections and sessions hold the manager too, so the owner's last release
  // alone would leave it to die on whichever worker lets go last, possibly after main. The
  // owner's reference shuts the manager down instead, joining every link task, so by the time
  // the release returns no task holds the manager or anything of it.
  return IVqCommunicationPtr(manager.get(), [manager](IVqCommunication*) mutable {
    // A deleter must not raise, so a failing shutdown is logged and the release goes on.
    try {
      manager->Shutdown();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    // Drops the owner's hold on the object, which is destroyed here unless something else still
    // refers to it.
    manager.reset();
  });
}

IVqCommunicationPtr CommunicationManager() {
  // The caller gets a counted copy, or null when no manager is set. Holding the copy delays the
  // deleter but does not prevent an explicit Shutdown by another thread.
  std::lock_guard<std::mutex> g(g_manager_lock);
  return g_manager;
}

IVqCommunicationPtr CreateCommunicationManager(IVqCommGetLocalHostIDPtr get_local_host_id,
                                               IVqCommUserAuthenticationPtr user_authentication,
                                               bool emulate_mobile_client_for_outbound_connections) {
  IVqCommunicationPtr manager = CreateCommunication(std::move(get_local_host_id), std::move(user_authentication),
                                                    emulate_mobile_client_for_outbound_connections);
  IVqCommunicationPtr old;
  {
    std::lock_guard<std::mutex> g(g_manager_lock);
    // The new manager is in place before the old one shuts down, so callers of
    // CommunicationManager see one or the other and no gap between them.
    old = std::exchange(g_manager, manager);
  }
  // Called explicitly because other holders of the old pointer could delay its release, and
  // outside the lock because the join can take up to 30000 ms, during which link tasks may call
  // CommunicationManager.
  if (old) old->Shutdown();
  return manager;
}

void ReleaseCommunicationManager() {
  IVqCommunicationPtr old;
  {
    std::lock_guard<std::mutex> g(g_manager_lock);
    old = std::exchange(g_manager, nullptr);
  }
  // A second call finds null and does nothing.
  if (old) old->Shutdown();
}

}  // namespace vq
