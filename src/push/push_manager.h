// TVqGatewayPushMessageManager: the gateway's one entry to push notifications. It keeps one push
// client (push_client.h) per login name that has registered devices, answers the phones'
// "PushMessageManager" calls with the caller's own login, and keeps every account with its
// devices in the gateway's local storage ("PushMessageManager"), encrypted, from which `Start`
// brings them back; a background thread logs the stored accounts in to the site, retrying with
// back-off (5 s doubling to 5 min). An account's password is the one of its latest subscription:
// a user who logged in with a changed password moves the account's site login to it.
//
// Site logins never run under the client list's lock, and no client is disconnected under it:
// clients are taken out under the lock and disconnected outside it. A client whose last device
// the push service reported unregistered is handed to the release thread (its own sender
// thread reports it, and disconnecting waits for that thread).
//
// Lock order: the storage, then the client list, then a client's registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"
#include "push/push_client.h"
#include "push/push_service_account.h"

namespace vq {

class TVqConfig;

inline constexpr const char* kPushStorageName = "PushMessageManager";
inline constexpr int64_t kPushConnectFirstRetryMs = 5000;
inline constexpr int64_t kPushConnectMaxRetryMs = 300 * 1000;
inline constexpr int32_t kPushReleaseQueueLimit = 1000;

using TVqPushClientFactory = std::function<IVqGatewayPushMessageClientPtr(TVqPushClientParams params)>;

struct TVqPushManagerParams {
  TGUID OwnSiteID, OwnServerID;
  std::vector<TVqNetworkAddress> ServerAddresses;
  // The gateway's local storage (outlives the manager); null: accounts are not kept.
  TVqConfig* Storage = nullptr;
  // The push service account; with none, devices register but nothing is sent.
  TVqPushServiceAccountPtr Account;
  IVqCommunicationPtr Communication;
  TGUID LocalHostID;
  uint32_t ProbeTimeoutMs = 3000;
  // Tests: how clients and their senders are made; empty: the real ones.
  TVqPushClientFactory ClientFactory;
  TVqPushQueueFactory QueueFactory;
};

class IVqGatewayPushMessageManager {
 public:
  virtual ~IVqGatewayPushMessageManager() = default;
  // "SubscribePushMessages": {success: true}; a document without token or connection ID
  // raises EVqCommunication "Invalid parameter" (its text shown to the phone) for a new account
  // and answers an empty document for a known one. A known account on another password logs
  // in again with this one and keeps its devices. The site's refusal of a new login reaches
  // the caller (a known account then stays as it was).
  virtual IVqDataPtr SubscribePushNotification(const std::string& login_name, const TPasswordWithText& password,
                                               const IVqDataPtr& data) = 0;
  // "UnsubscribePushMessages": success true when the device was removed (or the account has
  // none), false when the account has no such device; an empty document for a document
  // without token or connection ID.
  virtual IVqDataPtr UnsubscribePushNotification(const std::string& login_name, const IVqDataPtr& data) = 0;
  // "UpdateSettings": success whether a registered device took the settings.
  virtual IVqDataPtr UpdateSettings(const std::string& login_name, const IVqDataPtr& data) = 0;
  // Loads the stored accounts (a bad record is logged and skipped) and starts logging them in.
  virtual void Start() = 0;
  // Ends every account's site login and sender; the store keeps them for the next Start.
  virtual void Stop() = 0;
  virtual size_t GetAccountCount() const = 0;
};
using IVqGatewayPushMessageManagerPtr = std::shared_ptr<IVqGatewayPushMessageManager>;

IVqGatewayPushMessageManagerPtr CreatePushMessageManager(TVqPushManagerParams params);

}  // namespace vq
