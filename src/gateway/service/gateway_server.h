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
#include <unordered_map>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "core/rate_limited_line.h"
#include "core/threads/async_call.h"
#include "gateway/service/gateway_call.h"
#include "gateway/service/gateway_client.h"
#include "gateway/service/gateway_descriptors.h"
#include "gateway/gateway_config.h"
#include "gateway/gateway_dispatch.h"
#include "site/stream/stream_writer.h"

namespace vq {

struct TVqGatewayServerOptions {
  TVqGatewayConfig Config;
  // A login whose "SiteManager" session has not come this long after its site login is dropped.
  uint32_t PendingCheckMs = 5000;
  // A new login whose request had waited longer than this for a thread of the link's (found
  // waiting by the link poller, comm/session/login_wait.h) is refused at once as busy: with its
  // site login on top it would not be in within the 2 s a phone is promised, and would more
  // likely run into its time-out than get in.
  uint32_t LoginWaitBoundMs = 1000;
  uint32_t ProbeTimeoutMs = 3000;
  // Calls of one client running at once; more are refused with a coded error, so that one
  // client's slow calls cannot take the whole shared pool.
  int32_t MaxCallsInFlightPerClient = 8;
  // What a new login is counted at of the process's descriptors (gateway_descriptors.h: what
  // the heaviest honest phone opens). A new login is refused while fewer are free than it
  // takes, with the logins begun since the last count, a share kept for the phones already in
  // and room for the links that may still come to wait for their login.
  uint32_t DescriptorsPerLogin = kGatewayDescriptorsPerLogin;
  // How long one count of the open descriptors serves the logins' checks (process clock).
  uint32_t DescriptorCountMaxAgeMs = 100;
  // Where the count and the limit come from; null members: the process's own.
  TVqDescriptorSources Descriptors;
  // What the phones' session links may hold (comm/session/session_link_bounds.h). The heaviest
  // phone has about 20 (its "SiteManager" link, a "Stream" link for each of 16 live streams,
  // its events and its playback). Links that drop without a word stay open here until the
  // system ends them (up to about 35 s), and a phone that opens its 16 streams again meanwhile
  // holds 36: room for that and a few more, against a login that opens thousands.
  TVqSessionLinkLimits SessionLinks{48, 64};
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
                               public IVqLoginEvents,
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
  // Whether fewer descriptors are free than a new watch's site links take (kWatchDescriptors):
  // they would fail to open, and the phone would wait for frames that cannot come. A count
  // that found many more free is trusted for kWatchRoomMaxAgeMs, so a watch started with room
  // to spare costs no count of its own. Logs the refusal at most once a second. Any thread.
  bool WatchFindsNoDescriptors();
  // The site's "Stream" link of a camera, its reader's first wait and the site calls of the
  // start, with a few to spare for what other threads open meanwhile.
  static constexpr uint64_t kWatchDescriptors = 16;
  static constexpr uint64_t kWatchRoomMaxAgeMs = 250;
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
  // IVqLoginEvents: the phones' logins, so that a client's "Connection" links close with it.
  void OnLogin(const IVqLoginPtr& login) override;
  void OnLogout(const IVqLoginPtr& login) override;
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
                                             const TPasswordWithText& password, const TVqNetworkAddress& peer_address);
  // Before a new site login, under no lock of the server's: raises EVqSite while the
  // descriptors it needs are not free (see DescriptorsPerLogin); else the login is charged
  // until End of the gauge.
  void CheckDescriptorsForNewLogin(const std::string& login_name, const TVqNetworkAddress& peer_address);
  // Refuses a login for want of descriptors (logged at most once a second with `why`).
  [[noreturn]] void RefuseOutOfDescriptors(const std::string& login_name, const TVqNetworkAddress& peer_address,
                                           const std::string& why);
  // Raises the busy refusal, logged at most once a second with `why` (what keeps the gateway
  // from serving the login in time). Under clients_lock_.
  [[noreturn]] void RefuseBusy(const std::string& login_name, const TVqNetworkAddress& peer_address,
                               const std::string& why);
  // clients_lock_ held: raises EVqSite when the user or the address holds its most logins.
  void CheckLoginBoundsLocked(const std::string& user_key, const std::string& ip, const std::string& login_name,
                              const TVqNetworkAddress& peer_address);
  // clients_lock_ held: takes the login ID's client out of the list with its place under the
  // bounds; null when it is not listed.
  IVqGatewayClientPtr UnlistLocked(std::map<TGUID, IVqGatewayClientPtr>::iterator it);
  // Ends the client's site login, then closes the phone's "Connection" links of it that carry
  // no other login.
  void EndClient(const IVqGatewayClientPtr& client);
  void ClosePhoneLink(const TVqGatewayClient::TVqPhoneLink& link);
  void CheckPendingClient(const TGUID& login_id);
  void OnClientJoinRequest(const IVqRequestPtr& request);
  void OnPingTime(const IVqRequestPtr& request);
  void ProcessCallAsync(const IVqRequestPtr& request);

  const TVqGatewayServerOptions options_;
  TGUID own_site_id_, own_server_id_;
  std::string local_host_name_;
  IVqCommunicationPtr communication_;
  std::shared_ptr<IVqGatewayServiceContext> service_;
  std::atomic<bool> refusing_logins_{false};
  // The tick until which a count's finding of room for watches holds (0: none).
  std::atomic<uint64_t> watch_room_until_ms_{0};
  // Every call ticket taken and not yet given back.
  IVqAsyncMethodCounterPtr calls_ = CreateAsyncMethodCounter();

  TVqLoginDescriptorGauge descriptors_;

  mutable std::mutex clients_lock_;  // the fields below up to the refusals' lines
  std::map<TGUID, IVqGatewayClientPtr> clients_;
  std::set<TGUID> pending_;
  // Each listed client's place under the bounds on logins: its user (folded to lower case) and
  // its IP address, and the logins each of those holds.
  struct TVqLoginPlace {
    std::string User;
    std::string IP;
  };
  std::map<TGUID, TVqLoginPlace> places_;
  std::unordered_map<std::string, uint32_t> logins_of_user_, logins_from_ip_;
  // Site logins under way; Stop waits for them, so none ends after it listed-and-left.
  int site_logins_running_ = 0;
  std::condition_variable site_logins_done_;
  TGUID real_site_id_;

  // The refusals' lines, each with a lock of its own: refusals come on any login's thread.
  TSharedRateLimitedLine descriptor_refusals_, user_refusals_, address_refusals_, busy_refusals_, watch_refusals_;

  std::mutex links_lock_;  // logins_on_link_
  // The phones' logins now logged in on each "Connection" link, so that a client's end closes
  // only links that carry no other login.
  struct TVqLinkLogins {
    std::weak_ptr<IVqConnection> Link;
    uint32_t Logins = 0;
  };
  std::unordered_map<const IVqConnection*, TVqLinkLogins> logins_on_link_;

  std::mutex hosts_lock_;  // connected_hosts_
  // Sessions offered and not yet joined, by session ID: listed when offered, before the
  // session's reader can deliver the join.
  std::set<TGUID> connected_hosts_;
};

using TVqGatewayServerPtr = std::shared_ptr<TVqGatewayServer>;

}  // namespace vq
