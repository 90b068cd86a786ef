/*
 * Registers the component that passes a client's "KickUsers" call to the site and then asks the
 * client's context to end the client.
 */
#include "gateway/components/gateway_kick_users.h"

#include "gateway/gateway_dispatch.h"

namespace vq {
namespace {

class TVqGatewayKickUsers final : public IVqGatewayComponent {
 public:
  explicit TVqGatewayKickUsers(IVqGatewayComponentContext& context) : context_(context) {}

  IVqDataPtr ProcessCall(const std::string&, const IVqDataPtr& data, int32_t timeout_s) override {
    IVqSiteConnectionPtr site = context_.GetSiteConnection();
    // Without a site connection the answer is null and the client is not ended.
    if (!site) return nullptr;
    // A refusal of the site raises here: the client stays logged in.
    IVqDataPtr reply = site->CallRegisteredProc("SiteManager", "KickUsers", data, timeout_s);
    context_.EndClientAfterReply();
    return reply;
  }

 private:
  // Held by reference, so the context must outlive this component.
  IVqGatewayComponentContext& context_;
};

}  // namespace

void RegisterGatewayKickUsers(TVqGatewayDispatchTable& table) {
  table.Register(
      "SiteManager", {"KickUsers"},
      [](IVqGatewayServiceContext&, IVqGatewayComponentContext& context) { return std::make_shared<TVqGatewayKickUsers>(context); },
      kGatewaySiteCallTimeoutS);
}

}  // namespace vq
