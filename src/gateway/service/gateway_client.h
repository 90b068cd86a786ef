// TVqGatewayClient: the gateway's object for one logged-in client. It logs in to the site
// with the client's own name and password (so every forwarded call runs under the user's own
// rights), keeps that site connection with its own connection manager, and routes the
// client's registered-procedure calls as the dispatch table says (gateway_dispatch.h):
// forwarded to the site, answered by one of the client's components, or refused. It is the
// components' context (gateway_component.h) and keeps the cameras as this client listed them;
// its components live in their own set (gateway_client_components.h).
//
// Threads: every method may be called from any thread (the server's call threads, a link's
// reader for TrySendForward, the delayed-process thread for the end after a reply); no lock
// of it is held across a remote call. Failure: Connect raises with nothing left connected;
// Disconnect and the destructor never raise; a call's failure passes to its caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "data/features/site_common.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"
#include "gateway/gateway_cameras.h"
#include "gateway/gateway_component.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/service/gateway_client_components.h"
#include "site/connection_manager.h"
#include "site/site_connection_intf.h"
#include "site/stream/stream_writer.h"

namespace vq {

// The reply goes on the phone's session link and the "Logout" on its login link, which the
// phone reads on another thread: a phone that closes its sessions at the "Logout" would lose a
// reply still unread. The "Logout" waits this long after the reply was written.
inline constexpr uint32_t kGatewayEndAfterReplyDelayMs = 1000;

class TVqGatewayClient;
using IVqGatewayClientPtr = std::shared_ptr<TVqGatewayClient>;

// The owner of the per-client objects; told when an object ends itself (after "KickUsers").
class IVqGatewayClientReleaseCallback {
 public:
  virtual ~IVqGatewayClientReleaseCallback() = default;
  virtual void ReleaseClient(const IVqGatewayClientPtr& client) = 0;
};

struct TVqGatewayClientParams {
  TVqClientType ClientType = ctGateway;
  std::weak_ptr<IVqGatewayClientReleaseCallback> ReleaseCallback;
  std::vector<TVqNetworkAddress> NetworkAddresses;
  TGUID OwnSiteID, OwnServerID, LoginID;
  std::string LoginName;
  TPasswordWithText Password;
  uint32_t ProbeTimeoutMs = 3000;  // TCP probe of each configured server
  // The service's parts, for the components; null: none (the RTSP server's own client).
  std::shared_ptr<IVqGatewayServiceContext> Service;
  // How calls are routed; null: the gateway's own table.
  TVqGatewayDispatchTablePtr Dispatch;
  // The gateway's communication manager (null: the process-wide one), and the host ID the site
  // sees on its links.
  IVqCommunicationPtr Communication;
  TGUID LocalHostID;
};

class TVqGatewayClient final : public IVqGatewayComponentContext,
                               public std::enable_shared_from_this<TVqGatewayClient> {
 public:
  explicit TVqGatewayClient(TVqGatewayClientParams params);
  ~TVqGatewayClient() override;
  TVqGatewayClient(const TVqGatewayClient&) = delete;
  TVqGatewayClient& operator=(const TVqGatewayClient&) = delete;

  // Logs in to a live server of the site. Does nothing when connected. Raises the site's
  // refusal (or EVqCommNotConnected when no server answers) with nothing left connected.
  void Connect();
  // Stops the components (the last registered first) while the site login still stands, logs
  // the client's inbound login out, then ends the site login. Never raises for the site's
  // part; a second call finds nothing to do.
  void Disconnect();

  bool Connected() const;
  TVqNetworkAddress GetClientAddress() const;
  // Whether name and password are the ones this object logged in with; the password is
  // compared in constant time.
  bool SameCredentials(const std::string& login_name, const TPasswordWithText& password) const;

  // Binds the client's "SiteManager" session (null clears it).
  void CreateSiteClient(const IVqSessionPtr& session);

  // A login of the phone at the gateway under this client's login ID, with the "Connection"
  // link it came on: the owner closes that link once this client has ended, so a phone that
  // keeps it open after its sessions are gone holds nothing. False once Disconnect has begun:
  // the caller closes it itself.
  struct TVqPhoneLink {
    std::weak_ptr<IVqLogin> Login;
    std::weak_ptr<IVqConnection> Connection;
  };
  bool AddPhoneLink(const IVqLoginPtr& login, const IVqConnectionPtr& connection);
  // The phone's links listed so far (for the owner, after Disconnect); each only once.
  std::vector<TVqPhoneLink> TakePhoneLinks();

  // How the call is routed; `timeout_s` is the phone's own (0: none).
  TVqGatewayRoute Route(const std::string& component_id, const std::string& proc_name, int32_t timeout_s) const;
  // Runs a routed call on this thread and returns its result (null: no document). Exceptions
  // of the site and the refusals of this gateway pass to the caller.
  IVqDataPtr RunCall(const TVqGatewayRoute& route, const std::string& component_id, const std::string& proc_name,
                     const IVqDataPtr& data);
  // Route and RunCall in one (the RTSP server's and the tests' way in).
  IVqDataPtr ProcessCall(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data,
                         int32_t timeout_s);
  // A forwarded call sent at once on the primary's live link, `done` getting the outcome on
  // that link's reader. False, with nothing sent and `done` not called, when the call would
  // have to wait (no site login, a failover or a connect first): a link's reader may call it.
  bool TrySendForward(const TVqGatewayRoute& route, const std::string& component_id, const std::string& proc_name,
                      const IVqDataPtr& data, TVqRequestCompletion done);
  // Called once the reply of a call has been written to the phone: a client whose call asked
  // to end it (EndClientAfterReply) leaves its owner and disconnects kGatewayEndAfterReplyDelayMs
  // later (process clock).
  void ReplySent();

  // Calls in flight of this client, for the per-client limit (taken and given back by the
  // server's call ticket only).
  bool TryEnterCall(int32_t limit);
  void LeaveCall();
  int32_t GetCallsInFlight() const { return calls_in_flight_.load(); }

  // IVqGatewayComponentContext
  IVqSiteConnectionPtr GetSiteConnection() const override;
  IVqConnectionManagerPtr GetConnectionManager() const override;
  TGUID GetUserID() const override;
  TGUID GetLoginID() const override { return params_.LoginID; }
  std::string GetLoginName() const override { return params_.LoginName; }
  TPasswordWithText GetPassword() const override { return params_.Password; }
  TVqClientType GetClientType() const override { return params_.ClientType; }
  TGUID GetOwnSiteID() const override { return params_.OwnSiteID; }
  TGUID GetOwnServerID() const override { return params_.OwnServerID; }
  TGUID GetLocalHostID() const override { return params_.LocalHostID; }
  IVqGatewayCameras& GetCameras() override { return *cameras_; }
  IVqGetCameraPrivacyZones& GetCameraPrivacyZones() override { return *cameras_; }
  TGUID GetCameraServerID(const TGUID& camera_id) const override { return cameras_->GetCameraServerID(camera_id); }
  IVqLoginPtr GetPhoneLogin() const override;
  void EndClientAfterReply() override { end_after_reply_.store(true); }

 private:
  void EndNow();

  const TVqGatewayClientParams params_;
  const TVqGatewayDispatchTablePtr dispatch_;
  const std::shared_ptr<IVqGatewayServiceContext> service_;
  mutable std::mutex lock_;  // the fields below up to components_; never held across a remote call
  IVqConnectionManagerPtr connection_manager_;
  IVqSiteConnectionPtr site_connection_;
  IVqSessionPtr session_;
  TVqNetworkAddress client_address_;
  TGUID user_id_;
  std::vector<TVqPhoneLink> phone_links_;
  bool ended_ = false;  // Disconnect has begun
  // Made on a call's first use while logged in to the site; stopped by Disconnect.
  TVqGatewayClientComponents components_;
  std::atomic<int32_t> calls_in_flight_{0};
  std::atomic<bool> end_after_reply_{false};
  // The client's camera list, made by the table's component for it.
  const std::unique_ptr<IVqGatewayCameras> cameras_;
};

}  // namespace vq
