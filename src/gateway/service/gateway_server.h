// TVqGatewayServer: what the phones log in to. It has no user database: a login is
// accepted by logging in to the site with the same name and password (one per-client object
// per login ID). Towards its clients it is a site of one server: it serves their "SiteManager"
// sessions (join with its own site description, "PingTime", and the registered-procedure
// calls, which go to the client's per-client object: calls forwarded as they are leave from
// the phone's reader and are answered from the site session's reader; the rest run on the
// thread pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "core/rate_limited_line.h"
#include "core/threads/async_call.h"
#include "gateway/service/gateway_client.h"
#include "gateway/gateway_config.h"
#include "gateway/gateway_dispatch.h"
#include "site/stream/stream_writer.h"

namespace vq {

// One call of a client taken on: its place among the client's calls in flight (the per-client
// limit) and among the calls the server waits for before it lets go of its links. Both are
// given back when the last holder lets the ticket go: the answer sent, the call dropped unrun
// (the pool refused it), or its start failed. Holders: the call's task, or the completion of a
// forwarded call; any thread.
class TVqGatewayCallTicket final {
 public:
  // Null, with nothing taken, when the client already has `limit` calls in flight.
  static std::shared_ptr<TVqGatewayCallTicket> TryTake(const IVqGatewayClientPtr& client,
                                                       const IVqAsyncMethodCounterPtr& calls, int32_t limit);
  ~TVqGatewayCallTicket();
  TVqGatewayCallTicket(const TVqGatewayCallTicket&) = delete;
  TVqGatewayCallTicket& operator=(const TVqGatewayCallTicket&) = delete;

  TVqGatewayClient& GetClient() const { return *client_; }

 private:
  TVqGatewayCallTicket(IVqGatewayClientPtr client, IVqAsyncMethodCounterPtr calls);

  const IVqGatewayClientPtr client_;
  const IVqAsyncMethodCounterPtr calls_;
};
using TVqGatewayCallTicketPtr = std::shared_ptr<TVqGatewayCallTicket>;

struct TVqGatewayServerOptions {
  TVqGatewayConfig Config;
  // A login whose "SiteManager" session has not come this long after its site login is dropped.
  uint32_t PendingCheckMs = 5000;
  uint32_t ProbeTimeoutMs = 3000;
  // Calls of one client running at once; more are refused with a coded error, so that one
  // client's slow calls cannot take the whole shared pool.
  int32_t MaxCallsInFlightPerClient = 8;
  // What a new login takes of the process's descriptors (its links and its user's site links),
  // measured. A new login is refused while fewer are free than it takes, with the site logins
  // under way, and a share kept for the phones already in (a twentieth of the limit, at least
  // 64): they must not fail for want of one when a phone starts a stream or a link reconnects.
  uint32_t DescriptorsPerLogin = kDescriptorsPerPhone;
  // What the phones' session links may hold (comm/session/session_link_bounds.h). A phone has
  // its "SiteManager" link and a "Stream" link for each stream it watches (up to 16 live ones,
  // and its events and playback), and a link that reconnects may come before the old one has
  // ended: about twice that, against a login that opens thousands.
  TVqSessionLinkLimits SessionLinks{32, 64};
  // How the clients' calls are routed; null: the gateway's own table.
  TVqGatewayDispatchTablePtr Dispatch;
  // The folder of what the gateway keeps between runs (its local storage, its own TLS
  // material); empty: nothing is kept, and a TLS level that offers TLS needs the [TLS] files.
  std::string StateDir;
};

// What the server runs on, made and owned by the gateway service (gateway_service.h).
struct TVqGatewayServerParts {
  IVqCommunicationPtr Communication;  // the gateway's own; the server is its user check
  // What the clients' components reach of the service; null: nothing.
  std::shared_ptr<IVqGatewayServiceContext> Service;
};

class TVqGatewayServer final : public IVqCommUserAuthentication,
                               public IVqSessionManager,
                               public IVqSessionEvents,
                               public IVqGatewayClientReleaseCallback,
                               public std::enable_shared_from_this<TVqGatewayServer> {
 public:
  explicit TVqGatewayServer(TVqGatewayServerOptions options);
  ~TVqGatewayServer() override;

  // New own IDs and the "SiteManager" session manager on the parts' communication manager
  // (whose listener the owner opens next). Raises on failure; the owner then calls Stop.
  void Start(const TVqGatewayServerParts& parts);
  // From now on every login is refused (the owner's stop has begun).
  void RefuseLogins() { refusing_logins_.store(true); }
  // Unregisters "SiteManager" and ends every client's site login; safe after a partial start
  // and when called twice. Calls in flight may still answer: WaitForCalls, then Release.
  void Stop();
  // Waits until every call taken on has been answered.
  void WaitForCalls() { calls_->WaitFor(0); }
  // Lets go of the parts (the communication manager holds the server as its user check).
  void Release();

  int32_t GetPort() const;
  TGUID GetOwnSiteID() const { return own_site_id_; }
  TGUID GetOwnServerID() const { return own_server_id_; }
  size_t GetClientCount() const;
  IVqGatewayClientPtr FindClient(const TGUID& login_id) const;
  IVqDataPtr GetOwnSiteDescription() const;

  // IVqCommUserAuthentication
  TVqAuthenticationResult Authenticate(const TGUID& login_id, const TVqNetworkAddress& peer_address, const std::string& login_name,
                       const TPasswordWithText& password, TGUID& user_id) override;
  // IVqSessionManager
  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;
  // IVqSessionEvents
  void OnRequest(const IVqRequestPtr& request) override;
  void OnDatagram(const IVqDatagramPtr&) override {}
  void OnDisconnect(const IVqSessionPtr& session) override;
  // IVqGatewayClientReleaseCallback
  void ReleaseClient(const IVqGatewayClientPtr& client) override;

 private:
  IVqGatewayClientPtr CreateClientConnection(const TGUID& login_id, const std::string& login_name,
                                             const TPasswordWithText& password);
  // clients_lock_ held, before a new site login: raises EVqSite while the descriptors it needs
  // are not free (see DescriptorsPerLogin).
  void CheckDescriptorsForNewLoginLocked(const std::string& login_name, const TVqNetworkAddress& peer_address);
  void CheckPendingClient(const TGUID& login_id);
  void OnClientJoinRequest(const IVqRequestPtr& request);
  void OnPingTime(const IVqRequestPtr& request);
  // What a "CallRegisteredProc" request asks for, and where it goes.
  struct TVqGatewayCall {
    std::string ComponentID;
    std::string ProcName;
    IVqDataPtr Data;
    int32_t TimeoutS = 0;
    TVqGatewayRoute Route;
  };
  static TVqGatewayCall ReadCall(const IVqRequestPtr& request);
  // Sends the reply or the error; a link already gone is logged.
  static void AnswerCall(const IVqRequestPtr& request, const IVqDataPtr& reply, const std::exception_ptr& error);
  void ProcessCallAsync(const IVqRequestPtr& request);
  // Answers the request and lets the client act on the reply having left; the ticket goes
  // back after that. Called at most once.
  static TVqRequestCompletion CallCompletion(const IVqRequestPtr& request, TVqGatewayCallTicketPtr ticket);
  // Runs a call that may wait, on this (pool) thread, and answers it.
  static void RunCall(const IVqRequestPtr& request, const TVqGatewayCall& call, TVqGatewayCallTicketPtr ticket);

  const TVqGatewayServerOptions options_;
  TGUID own_site_id_, own_server_id_;
  std::string local_host_name_;
  IVqCommunicationPtr communication_;
  std::shared_ptr<IVqGatewayServiceContext> service_;
  std::atomic<bool> refusing_logins_{false};
  // Every call ticket taken and not yet given back.
  IVqAsyncMethodCounterPtr calls_ = CreateAsyncMethodCounter();

  mutable std::mutex clients_lock_;  // clients_, pending_, site_logins_running_, real_site_id_
  std::map<TGUID, IVqGatewayClientPtr> clients_;
  std::set<TGUID> pending_;
  // Site logins under way; Stop waits for them, so none ends after it listed-and-left.
  int site_logins_running_ = 0;
  std::condition_variable site_logins_done_;
  TGUID real_site_id_;
  TRateLimitedLine descriptor_refusals_;

  std::mutex hosts_lock_;  // connected_hosts_
  // Sessions offered and not yet joined, by session ID: listed when offered, before the
  // session's reader can deliver the join.
  std::set<TGUID> connected_hosts_;
};

using TVqGatewayServerPtr = std::shared_ptr<TVqGatewayServer>;

}  // namespace vq
