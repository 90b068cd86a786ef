// The communication manager as its connections and sessions see it (IVqConnectionRegistry):
// the registered connections by ID, the subscribers told of connections and logins, the host's
// user check, the manager's tasks, the TLS context a handshake takes, the session managers by
// key, and the bounds on links before and after login. The inbound links (link_admission.h)
// and the manager itself (communication_internal.h) are the layers above it.
//
// Ownership: the connection list holds each connection until its Disconnect removes it; the
// TLS context (freed with the manager; running links keep their own reference), the subscriber
// lists and the session managers until the manager's Shutdown clears them.
// Threading: any thread; each list under its own lock, subscribers and session managers called
// outside it. Failures: a failing subscriber is logged and skipped; AddConnection after shutdown
// raises EVqCommunicationShutDown; a refused user raises EVqCommLoginFailed (or
// EVqCommUserAuthenticationCallback for an accepted user without ID); a key without a session
// manager raises EVqCommSessionManager.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comm/handshake/ssl_support.h"
#include "comm/manager/communication.h"
#include "comm/manager/prelogin_watch.h"
#include "comm/session/connection_intf.h"
#include "comm/session/session_link_bounds.h"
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

class TVqConnectionRegistry : public IVqConnectionRegistry,
                              public IVqCommunicationSSLCtxProvider,
                              public std::enable_shared_from_this<TVqConnectionRegistry> {
 public:
  TVqConnectionRegistry(IVqCommGetLocalHostIDPtr get_local_host_id, IVqCommUserAuthenticationPtr user_authentication,
                        bool emulate_mobile)
      : FLocalHostID(CreateGUID()),
        FGetLocalHostID(std::move(get_local_host_id)),
        FEmulateMobileClientForOutboundConnections(emulate_mobile),
        FUserAuthentication(std::move(user_authentication)),
        FTaskManager(CreateCommunicationThreadTaskManager()) {}
  ~TVqConnectionRegistry() override;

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
  TGUID GetLocalHostID() const override;
  bool GetEmulateMobileClientForOutboundConnections() const override;
  TVqSessionAdmission SessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;

  // ---- IVqCommunicationSSLCtxProvider ----
  SSL_CTX* GetSSLCtx() const override { return FSSLCtx; }
  IVqSSLSessionCachePtr GetSSLSessionCache() const override { return FSSLSessionCache; }

 protected:
  // The level links negotiate: csDisabled without a context.
  TVqCommunicationSSLSupport SSLSupport() const;
  IVqConnectionPtr FindConnection(const TGUID& id);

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
  std::mutex FSessionManagersLock;
  std::vector<std::pair<std::string, IVqSessionManagerPtr>> FSessionManagers;
  TVqPreLoginWatch FPreLogin;
  TVqSessionLinkBounds FSessionLinks;
};

}  // namespace vq
