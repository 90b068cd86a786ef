// TVqGatewayClient: the gateway's object for one logged-in client. It logs in to the site
// with the client's own name and password (so every forwarded call runs under the user's own
// rights), keeps that site connection with its own connection manager, and routes the
// client's registered-procedure calls to the site. Components that later parts of the gateway
// serve (camera lists with masks, live video, playback, events, alarms, push) answer a coded
// "not available" error until they are built.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "data/features/site_common.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"
#include "gateway/gateway_client_event_monitoring.h"
#include "gateway/gateway_camera_procs.h"
#include "site/connection_manager.h"
#include "site/site_connection_intf.h"
#include "site/stream/stream_writer.h"

namespace vq {

class TVqGatewayClient;
using IVqGatewayClientPtr = std::shared_ptr<TVqGatewayClient>;

// The owner of the per-client objects; told when an object ends itself ("KickUsers").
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
  // The gateway's writer of the phones' "Stream" sessions, for relayed events; may be null.
  IVqStreamWriterPtr StreamWriter;
};

class TVqGatewayClient final : public std::enable_shared_from_this<TVqGatewayClient> {
 public:
  explicit TVqGatewayClient(TVqGatewayClientParams params);
  ~TVqGatewayClient();
  TVqGatewayClient(const TVqGatewayClient&) = delete;
  TVqGatewayClient& operator=(const TVqGatewayClient&) = delete;

  // Logs in to a live server of the site. Does nothing when connected. Raises the site's
  // refusal (or EVqCommNotConnected when no server answers) with nothing left connected.
  void Connect();
  // Logs the client's inbound login out, then ends the site login. Never raises for the
  // site's part; a second call finds nothing to do.
  void Disconnect();

  bool Connected() const;
  IVqSiteConnectionPtr GetSiteConnection() const;
  TGUID GetLoginID() const { return params_.LoginID; }
  TGUID GetUserID() const;
  std::string GetLoginName() const { return params_.LoginName; }
  TVqClientType GetClientType() const { return params_.ClientType; }
  TVqNetworkAddress GetClientAddress() const;
  // Whether name and password are the ones this object logged in with; the password is
  // compared in constant time.
  bool SameCredentials(const std::string& login_name, const TPasswordWithText& password) const;

  // Binds the client's "SiteManager" session (null clears it).
  void CreateSiteClient(const IVqSessionPtr& session);

  // One call of the client; the result may be null (no document). Exceptions of the site and
  // the refusals of this gateway pass to the caller.
  IVqDataPtr ProcessCall(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data,
                         int32_t timeout_s);
  // The same with the result handed to `done`, exactly once; never raises. A call the site
  // answers as it is goes out without waiting and `done` runs on the site session's reader
  // when the reply comes; any other call runs on the calling thread.
  void ProcessCallAsync(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data,
                        int32_t timeout_s, TVqRequestCompletion done);
  // Whether ProcessCallAsync of this call can neither wait for an answer nor connect: a call
  // forwarded as it is while the site's primary server is connected. Such a call may be made
  // from a link's reader.
  bool CanForwardWithoutWaiting(const std::string& component_id, const std::string& proc_name) const;

  // The masks of the cameras' privacy zones this client's user may not see.
  IVqGetCameraPrivacyZones& CameraPrivacyZones() { return camera_procs_; }

  // Calls in flight of this client, for the owner's per-client limit.
  bool TryEnterCall(int32_t limit);
  void LeaveCall();

 private:
  IVqDataPtr CallRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                const IVqDataPtr& data, int32_t timeout_s);
  // The site call that forwards this call as it is (the component's own time-out in forward_timeout_s);
  // false for calls this gateway answers or changes.
  bool ForwardedAsIs(const std::string& component_id, const std::string& proc_name,
                     int32_t& forward_timeout_s) const;
  IVqDataPtr SiteManager_KickUser(const IVqDataPtr& data);
  IVqDataPtr SecurityManager_QueryRTSPUser(const IVqDataPtr& data);
  IVqDataPtr DeviceManager_GetDeviceList(const IVqDataPtr& data);
  IVqDataPtr EventMonitoringManager_ProcessCall(const std::string& proc_name, const IVqDataPtr& data);
  IVqGatewayClientEventMonitoringPtr GetEventRelay();
  TVqNetworkAddress GetAliveServerAddress() const;

  const TVqGatewayClientParams params_;
  mutable std::mutex lock_;  // the fields below; never held across a remote call
  IVqConnectionManagerPtr connection_manager_;
  IVqSiteConnectionPtr site_connection_;
  IVqSessionPtr session_;
  TVqNetworkAddress client_address_;
  TGUID user_id_;
  // The event relay and the user's own event monitoring under it: made on the first event
  // call rather than at login, since the monitoring runs threads of its own and most logins
  // never ask for events.
  IVqEventMonitoringPtr event_monitoring_;
  IVqGatewayClientEventMonitoringPtr event_relay_;
  std::atomic<int32_t> calls_in_flight_{0};
  TVqGatewayCameraProcs camera_procs_;
};

}  // namespace vq
