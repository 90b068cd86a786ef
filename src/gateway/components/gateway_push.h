// The gateway's push notifications: the push manager (src/push) that the service makes at its
// start when a push service account is configured ([Push] ServiceAccountFile), and the
// "PushMessageManager" calls of the phones, answered by that manager with the caller's own
// login name and password. Without an account (or with one that cannot be used) the gateway
// runs without push, says so once in the log, and answers those calls with no document.
#pragma once

#include "comm/manager/communication.h"
#include "gateway/gateway_config.h"
#include "push/push_manager.h"

namespace vq {

class TVqConfig;
class TVqGatewayDispatchTable;

// "PushMessageManager": "SubscribePushMessages", "UnsubscribePushMessages", "UpdateSettings",
// answered by the service's push manager.
void RegisterGatewayPushMessages(TVqGatewayDispatchTable& table);

struct TVqGatewayPushParts {
  TGUID OwnSiteID, OwnServerID;
  TVqConfig* Storage = nullptr;  // the local storage; null: accounts are not kept
  IVqCommunicationPtr Communication;
  uint32_t ProbeTimeoutMs = 3000;
};

// The started push manager for the configuration, or null (logged) when push is off. A
// failure of the stored accounts' load is logged; the manager still serves new subscriptions.
IVqGatewayPushMessageManagerPtr StartGatewayPush(const TVqGatewayConfig& config, const TVqGatewayPushParts& parts);

}  // namespace vq
