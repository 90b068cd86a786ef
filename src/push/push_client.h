// One push account: the login name that registered devices at the gateway. Its client logs in
// to the site with the user's own name and password (client type ctGatewayNotification, under
// its own login ID and connection manager), watches the site's events through its own event
// monitoring and keeps the account's device registry, so notifications go out while the phone
// is not connected.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"
#include "push/push_event_monitoring.h"
#include "site/connection_manager.h"

namespace vq {

struct TVqPushClientParams {
  std::vector<TVqNetworkAddress> NetworkAddresses;
  TGUID OwnSiteID, OwnServerID, LoginID;
  std::string LoginName;
  TPasswordWithText Password;
  uint32_t ProbeTimeoutMs = 3000;  // TCP probe of each configured server
  IVqCommunicationPtr Communication;  // the gateway's (null: the process-wide one)
  TGUID LocalHostID;                  // the host ID the site sees on the gateway's links
  TVqPushQueueFactory QueueFactory;   // the account's sender; empty: nothing is sent
  TVqOnPMDeviceRemoved OnDeviceRemoved;
};

// What a request document names: its device token, connection key and settings.
struct TVqPushDeviceRequest {
  std::string DeviceToken;
  std::string ConnectionKey;
  IVqDataPtr Settings;  // null when the document has none
};
// Reads "DeviceToken", "ConnectionID" (with "DeviceType" when the ID is a single line) and
// "Settings"; nullopt without a token or an ID.
std::optional<TVqPushDeviceRequest> ReadPushDeviceRequest(const IVqDataPtr& data);

class IVqGatewayPushMessageClient {
 public:
  virtual ~IVqGatewayPushMessageClient() = default;
  virtual bool Connected() const = 0;
  // Logs in to a live server of the site; nothing when logged in. Raises the site's refusal,
  // or EVqCommNotConnected when no server answers, with nothing left connected.
  virtual void Connect() = 0;
  // Ends the sender, the event stream, the registry and the site login. Never raises.
  virtual void Disconnect() = 0;
  // False when the document lacks a token or a connection ID.
  virtual bool Subscribe(const IVqDataPtr& data) = 0;
  // nullopt for a document without token or connection ID; has_more: devices left.
  virtual std::optional<TVqPushUnsubscribeResult> Unsubscribe(const IVqDataPtr& data, bool& has_more) = 0;
  virtual bool UpdateConfig(const IVqDataPtr& data) = 0;
  // One unnamed document per device: "DeviceToken", "ConnectionID" (the key), "Settings".
  virtual IVqDataPtr SaveDevicesToVqData() = 0;
  virtual size_t GetDeviceCount() const = 0;
  virtual std::string GetLoginName() const = 0;
  virtual TPasswordWithText GetPassword() const = 0;
  virtual void StartEventMonitoring() = 0;
};
using IVqGatewayPushMessageClientPtr = std::shared_ptr<IVqGatewayPushMessageClient>;

// A new, unconnected client.
IVqGatewayPushMessageClientPtr CreatePushMessageClient(TVqPushClientParams params);

}  // namespace vq
