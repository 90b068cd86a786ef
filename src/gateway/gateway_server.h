// TVqGatewayServer: the process the phones log in to. It has no user database: a login is
// accepted by logging in to the site with the same name and password (one per-client object
// per login ID). Towards its clients it is a site of one server: it serves their "SiteManager"
// sessions (join with its own site description, "PingTime", and the registered-procedure
// calls, which go to the client's per-client object: calls forwarded as they are leave from
// the phone's reader and are answered from the site session's reader; the rest run on the
// thread pool).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "core/threads/async_call.h"
#include "gateway/gateway_client.h"
#include "gateway/gateway_config.h"
#include "site/stream/stream_writer.h"

namespace vq {

struct TVqGatewayServerOptions {
  TVqGatewayConfig Config;
  // A login whose "SiteManager" session has not come this long after its site login is dropped.
  uint32_t PendingCheckMs = 5000;
  uint32_t ProbeTimeoutMs = 3000;
  // Calls of one client running at once; more are refused with a coded error, so that one
  // client's slow calls cannot take the whole shared pool.
  int32_t MaxCallsInFlightPerClient = 8;
};

class TVqGatewayServer final : public IVqCommUserAuthentication,
                               public IVqSessionManager,
                               public IVqSessionEvents,
                               public IVqGatewayClientReleaseCallback,
                               public std::enable_shared_from_this<TVqGatewayServer> {
 public:
  explicit TVqGatewayServer(TVqGatewayServerOptions options);
  ~TVqGatewayServer() override;

  // Brings the gateway up: new own IDs, the process-wide communication manager with TLS, the
  // client type of site connections, "SiteManager" and the listener. Raises on failure; the
  // caller then calls Stop, which undoes what exists.
  void Start();
  // Takes the gateway down; safe after a partial start and when called twice.
  void Stop();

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
  void CheckPendingClient(const TGUID& login_id);
  void OnClientJoinRequest(const IVqRequestPtr& request);
  void OnPingTime(const IVqRequestPtr& request);
  // What a "CallRegisteredProc" request asks for.
  struct TVqGatewayCall {
    std::string ComponentID;
    std::string ProcName;
    IVqDataPtr Data;
    int32_t TimeoutS = 0;
  };
  static TVqGatewayCall ReadCall(const IVqRequestPtr& request);
  // Sends the reply or the error; a link already gone is logged.
  static void AnswerCall(const IVqRequestPtr& request, const IVqDataPtr& reply, const std::exception_ptr& error);
  void ProcessCallAsync(const IVqRequestPtr& request);
  // Runs the call; it is answered, and the client's call slot freed, when its result comes.
  void StartCall(const IVqRequestPtr& request, const IVqGatewayClientPtr& client, TVqGatewayCall call);

  const TVqGatewayServerOptions options_;
  TGUID own_site_id_, own_server_id_;
  std::string local_host_name_;
  IVqCommunicationPtr communication_;
  // Serves the phones' "Stream" sessions (relayed events, and live video once it is built).
  IVqStreamWriterControlPtr stream_writer_;
  IVqAsyncMethodCounterPtr thread_counter_ = CreateAsyncMethodCounter();

  mutable std::mutex clients_lock_;  // clients_, pending_, logging_in_, real_site_id_
  std::map<TGUID, IVqGatewayClientPtr> clients_;
  std::set<TGUID> pending_;
  std::set<TGUID> logging_in_;  // login IDs whose site login runs now
  TGUID real_site_id_;

  std::mutex hosts_lock_;  // connected_hosts_
  // Sessions offered and not yet joined, by session ID: listed when offered, before the
  // session's reader can deliver the join.
  std::set<TGUID> connected_hosts_;
};

using TVqGatewayServerPtr = std::shared_ptr<TVqGatewayServer>;

}  // namespace vq
