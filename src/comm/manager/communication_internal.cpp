#include "comm/manager/communication_internal.h"

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "comm/manager/link_refusal.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/session/login.h"
#include "comm/tls/ssl_session_cache.h"
#include "core/debug_log.h"
#include "platform/process.h"

namespace vq {

namespace {

// How long StopServer and Shutdown wait for the link tasks after closing every link.
constexpr uint64_t kJoinLimitMs = 30000;

// A server's capacity is its descriptor limit: raised once per process to the hard limit, and
// logged with what it allows.
void RaiseDescriptorLimit() {
  uint64_t before = 0;
  const uint64_t limit = platform::RaiseOpenFileLimit(&before);
  DebugPrintFmt("Descriptor limit %llu (soft limit found: %llu): about %llu phones at %u descriptors each",
                static_cast<unsigned long long>(limit), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(limit / kDescriptorsPerPhone), kDescriptorsPerPhone);
}

}  // namespace

// Made after construction: the listener's handler needs a weak reference to the manager.
void TVqCommunication::Init() {
  std::weak_ptr<TVqCommunication> weak = std::static_pointer_cast<TVqCommunication>(shared_from_this());
  std::shared_ptr<TRefusalSettings> refusal = FRefusal;
  FTCPServer = CreateTCPServerSocket(
      [weak](const IVqTCPServerClientSocketPtr& socket) {
        if (auto self = weak.lock()) {
          self->OnTCPServerClientSocketConnect(socket);
        } else {
          socket->Disconnect();
        }
      },
      [refusal]() -> std::unique_ptr<IVqLinkRefusal> {
        std::lock_guard<std::mutex> g(refusal->Lock);
        return CreateLinkRefusal(refusal->HostID, refusal->Support, refusal->Text, refusal->Tls);
      });
}

TVqCommunication::TRefusalSettings::~TRefusalSettings() {
  if (Tls.Ctx) SSL_CTX_free(Tls.Ctx);
}

void TVqCommunication::RefreshRefusalSettings() {
  const TGUID host_id = GetLocalHostID();
  const TVqCommunicationSSLSupport support = SSLSupport();
  SSL_CTX* ctx = support == csDisabled ? nullptr : FSSLCtx;
  if (ctx) SSL_CTX_up_ref(ctx);
  std::lock_guard<std::mutex> g(FRefusal->Lock);
  FRefusal->HostID = host_id;
  FRefusal->Support = support;
  std::swap(FRefusal->Tls.Ctx, ctx);
  if (ctx) SSL_CTX_free(ctx);
}

void TVqCommunication::SetOutOfDescriptorsRefusal(const std::string& text) {
  std::lock_guard<std::mutex> g(FRefusal->Lock);
  FRefusal->Text = text;
}

TVqCommunication::~TVqCommunication() {
  // Link tasks hold the manager, so none is left to wait for here (and this may run on the
  // last task's own thread): close everything and refuse further tasks without waiting.
  FShutdown.store(true);
  try {
    FTCPServer->Stop();
    CloseAll();
    FTaskManager->Shutdown(false);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

TVqCommunicationSSLSupport TVqCommunication::GetSSLSupport() const { return SSLSupport(); }

void TVqCommunication::SetSSLSupport(TVqCommunicationSSLSupport support) {
  FSSLSupport.store(FSSLCtx ? support : csDisabled);
  RefreshRefusalSettings();
}

void TVqCommunication::InitSSLCtx(const TVqSSLCtxSetup& setup) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) RaiseVqCommSSLCertificateError();
  try {
    if (setup) setup(ctx);
    if (SSL_CTX_check_private_key(ctx) != 1) RaiseVqCommSSLCertificateError();
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  } catch (...) {
    SSL_CTX_free(ctx);
    throw;
  }
  // Links already running keep their own reference to an earlier context.
  SSL_CTX* old = FSSLCtx;
  FSSLSessionCache = CreateSSLSessionCache(ctx);
  FSSLCtx = ctx;
  if (old) SSL_CTX_free(old);
  RefreshRefusalSettings();
}

void TVqCommunication::RegisterSessionManager(const std::string& session_key, const IVqSessionManagerPtr& manager) {
  std::lock_guard<std::mutex> g(FSessionManagersLock);
  for (auto& item : FSessionManagers) {
    if (item.first == session_key) {
      item.second = manager;
      return;
    }
  }
  FSessionManagers.emplace_back(session_key, manager);
}

void TVqCommunication::UnregisterSessionManager(const std::string& session_key) {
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

void TVqCommunication::RegisterConnectionEvents(const IVqConnectionEventsPtr& events) {
  FConnectionConnectEvents.Add(events);
  FConnectionDisconnectEvents.Add(events);
}

void TVqCommunication::UnregisterConnectionEvents(const IVqConnectionEventsPtr& events) {
  FConnectionConnectEvents.Remove(events);
  FConnectionDisconnectEvents.Remove(events);
}

void TVqCommunication::RegisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) {
  FConnectionDisconnectEvents.Add(events);
}

void TVqCommunication::UnregisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) {
  FConnectionDisconnectEvents.Remove(events);
}

IVqClientConnectionPtr TVqCommunication::CreateConnection() {
  if (FShutdown.load()) throw EVqCommunicationShutDown("Communication has shut down");
  IVqClientConnectionPtr connection = CreateClientConnection(shared_from_this());
  if (FShutdown.load()) {
    connection->Disconnect();
    throw EVqCommunicationShutDown("Communication has shut down");
  }
  return connection;
}

void TVqCommunication::StartServer(int32_t port, const std::string& address) {
  if (FShutdown.load()) return;
  static std::once_flag raised;
  std::call_once(raised, RaiseDescriptorLimit);
  StopServer();
  RefreshRefusalSettings();
  FTCPServer->Start(port, address);
  if (FShutdown.load()) StopServer();
}

void TVqCommunication::StopServer() {
  FTCPServer->Stop();
  CloseAll();
  JoinLinkTasks("StopServer");
}

// Every link is closed by now, so a task ends as soon as its reader sees that; one still
// running after the limit is stuck in a host callback, and is named in the log.
void TVqCommunication::JoinLinkTasks(const char* step) {
  const std::vector<std::string> running = FTaskManager->WaitForTasksFor(kJoinLimitMs);
  if (running.empty()) return;
  std::string names;
  for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
  DebugPrintProcMsgFmtAt(SourceLocation::current(), "%s: %d link tasks still hold the communication manager after %d ms: %s",
                         step, static_cast<int>(running.size()), static_cast<int>(kJoinLimitMs), names.c_str());
}

// Disconnects every registered connection and closes every accepted link.
void TVqCommunication::CloseAll() {
  std::vector<IVqConnectionPtr> connections;
  {
    std::lock_guard<std::mutex> g(FConnectionsLock);
    for (auto& item : FConnections) connections.push_back(item.second);
  }
  // Every start stops a listener that is not there yet: nothing to say then.
  if (!connections.empty()) {
    DebugPrintProcMsgFmtAt(SourceLocation::current(), "Stopping %d connections before inactivating server",
                           static_cast<int>(connections.size()));
  }
  for (auto& connection : connections) {
    try {
      connection->Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  CloseLinks();
}

void TVqCommunication::Shutdown() {
  FShutdown.store(true);
  FTCPServer->Stop();
  CloseAll();
  FPreLogin.Stop();
  // No task starts after this, so the join below sees every one that can hold the manager.
  FTaskManager->Shutdown(false);
  JoinLinkTasks("Shutdown");
  std::vector<std::pair<TGUID, IVqConnectionPtr>> gone;
  {
    std::lock_guard<std::mutex> g(FConnectionsLock);
    gone.swap(FConnections);
  }
  gone.clear();
  FConnectionConnectEvents.Clear();
  FConnectionDisconnectEvents.Clear();
  FLoginEvents.Clear();
  std::vector<std::pair<std::string, IVqSessionManagerPtr>> managers;
  {
    std::lock_guard<std::mutex> g(FSessionManagersLock);
    managers.swap(FSessionManagers);
  }
}

size_t TVqCommunication::GetConnectionCount() const {
  std::lock_guard<std::mutex> g(FConnectionsLock);
  return FConnections.size();
}

namespace {

std::mutex g_manager_lock;
IVqCommunicationPtr g_manager;

}  // namespace

IVqCommunicationPtr CreateCommunication(IVqCommGetLocalHostIDPtr get_local_host_id,
                                        IVqCommUserAuthenticationPtr user_authentication,
                                        bool emulate_mobile_client_for_outbound_connections) {
  auto manager = std::make_shared<TVqCommunication>(std::move(get_local_host_id), std::move(user_authentication),
                                                    emulate_mobile_client_for_outbound_connections);
  manager->Init();
  // Link tasks, connections and sessions hold the manager too, so the owner's last release
  // alone would leave it to die on whichever worker lets go last, possibly after main. The
  // owner's reference shuts the manager down instead, joining every link task, so by the time
  // the release returns no task holds the manager or anything of it.
  return IVqCommunicationPtr(manager.get(), [manager](IVqCommunication*) mutable {
    try {
      manager->Shutdown();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    manager.reset();
  });
}

IVqCommunicationPtr CommunicationManager() {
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
    old = std::exchange(g_manager, manager);
  }
  if (old) old->Shutdown();
  return manager;
}

void ReleaseCommunicationManager() {
  IVqCommunicationPtr old;
  {
    std::lock_guard<std::mutex> g(g_manager_lock);
    old = std::exchange(g_manager, nullptr);
  }
  if (old) old->Shutdown();
}

}  // namespace vq
