#include "gateway/components/gateway_push.h"

#include <string>
#include <utility>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "gateway/gateway_component.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_notice.h"
#include "gateway/gateway_service_context.h"
#include "push/push_jwt.h"
#include "push/push_service_account.h"

namespace vq {
namespace {

constexpr const char* kPushComponentID = "PushMessageManager";

class TVqGatewayPushComponent final : public IVqGatewayComponent {
 public:
  TVqGatewayPushComponent(IVqGatewayServiceContext& service, IVqGatewayComponentContext& client)
      : service_(service), context_(client) {}

  IVqDataPtr ProcessCall(const std::string& proc_name, const IVqDataPtr& data, int32_t) override {
    IVqGatewayPushMessageManagerPtr manager = service_.GetPushManager();
    // A gateway without push answers as for a procedure it does not know: with no document
    // (the phone reads no "success"); start-up said once in the log why push is off.
    if (!manager) return nullptr;
    const IVqDataPtr request = data ? data : CreateVqData();
    // Always the caller's own login: a phone registers devices for its own user only.
    if (proc_name == "SubscribePushMessages") {
      return manager->SubscribePushNotification(context_.GetLoginName(), context_.GetPassword(), request);
    }
    if (proc_name == "UnsubscribePushMessages") {
      return manager->UnsubscribePushNotification(context_.GetLoginName(), request);
    }
    if (proc_name == "UpdateSettings") return manager->UpdateSettings(context_.GetLoginName(), request);
    return nullptr;
  }

 private:
  IVqGatewayServiceContext& service_;
  IVqGatewayComponentContext& context_;
};

}  // namespace

void RegisterGatewayPushMessages(TVqGatewayDispatchTable& table) {
  table.Register(kPushComponentID, {"SubscribePushMessages", "UnsubscribePushMessages", "UpdateSettings"},
                 [](IVqGatewayServiceContext& service, IVqGatewayComponentContext& client) -> IVqGatewayComponentPtr {
                   return std::make_shared<TVqGatewayPushComponent>(service, client);
                 });
  // Before the listener: the stored accounts are loaded before any phone can subscribe. Its
  // stop comes before the gateway server's: the accounts' site logins and senders end while the
  // communication manager they dial through still runs.
  table.AddServicePart(kPushComponentID, [](const TVqGatewayServicePartArgs& args) -> TVqGatewayServicePartStop {
    TVqGatewayPushParts parts;
    parts.OwnSiteID = args.OwnSiteID;
    parts.OwnServerID = args.OwnServerID;
    parts.Storage = args.Storage;
    parts.Communication = args.Communication;
    parts.ProbeTimeoutMs = args.ProbeTimeoutMs;
    IVqGatewayPushMessageManagerPtr push = StartGatewayPush(*args.Config, parts);
    if (!push) return {};
    args.Context->Update([&](TVqGatewayServiceContext::Parts& p) { p.PushManager = push; });
    return [context = args.Context, push] {
      context->Update([](TVqGatewayServiceContext::Parts& p) { p.PushManager = nullptr; });
      push->Stop();
    };
  });
}

IVqGatewayPushMessageManagerPtr StartGatewayPush(const TVqGatewayConfig& config, const TVqGatewayPushParts& parts) {
  if (config.PushServiceAccountFile.empty()) {
    TellOperator("[PM] No push service account is configured ([Push] ServiceAccountFile): push notifications are off");
    return nullptr;
  }
  TVqPushServiceAccountPtr account;
  try {
    account = std::make_shared<TVqPushServiceAccount>(LoadPushServiceAccount(config.PushServiceAccountFile));
  } catch (const std::exception& e) {
    TellOperator(std::string("[PM] Push notifications are off: ") + e.what());
    return nullptr;
  }
  try {
    TVqRS256Signer check(account->PrivateKeyPem);  // a key that cannot sign turns push off now
  } catch (const std::exception& e) {
    TellOperator("[PM] Push notifications are off: the private key of push service account file " +
                 config.PushServiceAccountFile + " cannot sign (" + e.what() + ")");
    return nullptr;
  }
  DebugPrintFmt("[PM] Push notifications through project %s, account %s", account->ProjectID.c_str(),
                account->ClientEmail.c_str());
  TVqPushManagerParams params;
  params.OwnSiteID = parts.OwnSiteID;
  params.OwnServerID = parts.OwnServerID;
  params.ServerAddresses = config.Servers;
  params.Storage = parts.Storage;
  params.Account = std::move(account);
  params.Communication = parts.Communication;
  params.LocalHostID = parts.Communication ? parts.Communication->GetLocalHostID() : TGUID{};
  params.ProbeTimeoutMs = parts.ProbeTimeoutMs;
  IVqGatewayPushMessageManagerPtr manager = CreatePushMessageManager(std::move(params));
  try {
    manager->Start();
  } catch (const std::exception& e) {
    DebugPrintExceptionFmt(e, "[PM] The stored push accounts are not loaded: ");
  }
  return manager;
}

}  // namespace vq
