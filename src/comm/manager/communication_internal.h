// The communication manager's one implementation, shared by the files it is split over:
// communication_internal.cpp (lists, events, TLS context, life cycle) and link_admission.cpp
// (every inbound link from accept to the end of its connection or session).
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "comm/session/connection.h"
#include "comm/session/session_link_bounds.h"
#include "comm/handshake/communication_connect.h"
#include "comm/manager/communication.h"
#include "comm/manager/prelogin_watch.h"
#include "comm/server/tcp_server_socket.h"
#include "comm/tasks/comm_thread_task.h"
#include "comm/tls/ssl_session_cache.h"

namespace vq {

template <class P>
class TSubscriberList {
 public:
  void Add(const P& item) {
    std::lock_guard<std::mutex> g(lock_);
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

  void Init();
  ~TVqCommunication() override;

  // ---- IVqCommunication ----
  bool GetActive() const override { return FTCPServer->GetActive(); }
  int32_t GetTCPPort() const override { return FTCPServer->GetTCPPort(); }
  TGUID GetLocalHostID() const override;
  bool GetEmulateMobileClientForOutboundConnections() const override;
  TVqCommunicationSSLSupport GetSSLSupport() const override;
  void SetSSLSupport(TVqCommunicationSSLSupport support) override;
  void InitSSLCtx(const TVqSSLCtxSetup& setup) override;
  void RegisterSessionManager(const std::string& session_key, const IVqSessionManagerPtr& manager) override;
  void UnregisterSessionManager(const std::string& session_key) override;
  TVqSessionAdmission SessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;
  void RegisterLoginEvents(const IVqLoginEventsPtr& events) override { FLoginEvents.Add(events); }
  void UnregisterLoginEvents(const IVqLoginEventsPtr& events) override { FLoginEvents.Remove(events); }
  void RegisterConnectionEvents(const IVqConnectionEventsPtr& events) override;
  void UnregisterConnectionEvents(const IVqConnectionEventsPtr& events) override;
  void RegisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) override;
  void UnregisterConnectionDisconnectEvents(const IVqConnectionDisconnectEventsPtr& events) override;
  IVqClientConnectionPtr CreateConnection() override;
  void StartServer(int32_t port, const std::string& address = {}) override;
  void SetPreLoginLimits(const TVqPreLoginLimits& limits) override { FPreLogin.SetLimits(limits); }
  TVqPreLoginLimits GetPreLoginLimits() const override { return FPreLogin.GetLimits(); }
  size_t GetPreLoginLinkCount() const override { return FPreLogin.Waiting(); }
  void SetSessionLinkLimits(const TVqSessionLinkLimits& limits) override { FSessionLinks.SetLimits(limits); }
  TVqSessionLinkLimits GetSessionLinkLimits() const override { return FSessionLinks.GetLimits(); }
  void StopListening() override { FTCPServer->Stop(); }
  void StopServer() override;
  void JoinLinkTasks(const char* step);
  void CloseAll();
  void Shutdown() override;
  size_t GetConnectionCount() const override;

  // ---- IVqConnectionRegistry ----
  void AddConnection(const IVqConnectionPtr& connection) override;
  void RemoveConnection(const IVqConnectionPtr& connection) override;
  IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) override;
  TGUID AuthenticateUser(const TGUID& login_id, const TVqNetworkAddress& peer_address, const std::string& login_name,
                         const TPasswordWithText& password) override;
  void NotifyConnectionConnected(const IVqConnectionPtr& connection) override;
  void NotifyConnectionDisconnected(const IVqConnectionPtr& connection) override;
  void NotifyLogin(const IVqLoginPtr& login) override;
  void NotifyLogout(const IVqLoginPtr& login) override;
  IVqCommunicationSSLProviderPtr CreateSSLProvider() override;
  TVqSessionLinkPlacePtr TakeSessionLinkPlace(const IVqLoginPtr& login, const std::string& peer_ip,
                                              const std::weak_ptr<IVqSocket>& socket) override {
    return FSessionLinks.Take(login, peer_ip, socket);
  }

  // ---- IVqCommunicationSSLCtxProvider ----
  SSL_CTX* GetSSLCtx() const override { return FSSLCtx; }
  IVqSSLSessionCachePtr GetSSLSessionCache() const override { return FSSLSessionCache; }

 private:
  void OnTCPServerClientSocketConnect(const IVqTCPServerClientSocketPtr& socket);
  void ForgetLink(const IVqTCPServerClientSocketPtr& socket);
  void LinkProc(const IVqTCPServerClientSocketPtr& socket, const IVqCommunicationThreadTaskPtr& task);
  void ProcessConnect(const IVqTCPServerClientSocketPtr& socket, const IVqCommunicationThreadTaskPtr& task);
  void ProcessConnection(TVqConnectionConnect& connect, const IVqTCPServerClientSocketPtr& socket,
                         const IVqCommunicationThreadTaskPtr& task, const TVqServerHandshake& handshake);

  IVqConnectionPtr FindConnection(const TGUID& id);
  void ProcessSession(const IVqTCPConnectionPtr& frames, const IVqTCPServerClientSocketPtr& socket,
                      const IVqCommunicationThreadTaskPtr& task, const TVqServerHandshake& handshake);

  const TGUID FLocalHostID;
  const IVqCommGetLocalHostIDPtr FGetLocalHostID;
  const bool FEmulateMobileClientForOutboundConnections;
  std::atomic<bool> FShutdown{false};
  std::atomic<TVqCommunicationSSLSupport> FSSLSupport{csAvoidSSL};
  SSL_CTX* FSSLCtx = nullptr;
  IVqSSLSessionCachePtr FSSLSessionCache;
  const IVqCommUserAuthenticationPtr FUserAuthentication;
  TSubscriberList<IVqConnectionEventsPtr> FConnectionConnectEvents;
  TSubscriberList<IVqConnectionDisconnectEventsPtr> FConnectionDisconnectEvents;
  mutable std::mutex FConnectionsLock;
  std::vector<std::pair<TGUID, IVqConnectionPtr>> FConnections;
  TSubscriberList<IVqLoginEventsPtr> FLoginEvents;
  IVqCommunicationThreadTaskManagerPtr FTaskManager;
  IVqTCPServerSocketPtr FTCPServer;
  std::mutex FSessionManagersLock;
  std::vector<std::pair<std::string, IVqSessionManagerPtr>> FSessionManagers;
  std::mutex FLinksLock;
  std::set<IVqTCPServerClientSocketPtr> FLinks;
  TVqPreLoginWatch FPreLogin;
  TVqSessionLinkBounds FSessionLinks;
};

}  // namespace vq
