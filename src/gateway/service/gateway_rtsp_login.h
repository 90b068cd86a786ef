// The RTSP server's login at the site, as the gateway makes it: a gateway client of its own
// (client type ctRTSPGateway, so the dispatch lets "QueryRTSPUser" through) logged in as the
// built-in gateway user at the gateway's configured servers, dialling through the gateway's
// own communication manager. Each Login is a new client with a new login ID.
//
// The built-in user's password and token are an installation setting shared with the site
// (data/rights/builtin_users.h), read when a login is made; they are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "comm/manager/communication.h"
#include "core/guid.h"
#include "core/network_address.h"
#include "rtspserver/rtsp_server.h"
#include "rtspserver/rtsp_site_client.h"

namespace vq {

struct TVqGatewayRTSPLoginParams {
  std::vector<TVqNetworkAddress> Servers;  // the gateway's [Servers], in order
  TGUID OwnSiteID, OwnServerID;            // the gateway's own, for this run
  IVqCommunicationPtr Communication;       // the gateway's own
  TGUID LocalHostID;                       // what the site sees on the links
  uint32_t ProbeTimeoutMs = 3000;
};

class IVqGatewayRTSPLogin : public IVqRTSPSiteLogin {
 public:
  // The server told when one of its logins ends itself; set once the server exists (it holds
  // this login, so it is held weakly).
  virtual void SetServer(const std::weak_ptr<IVqRTSPServer>& server) = 0;
};
using IVqGatewayRTSPLoginPtr = std::shared_ptr<IVqGatewayRTSPLogin>;

IVqGatewayRTSPLoginPtr CreateGatewayRTSPLogin(TVqGatewayRTSPLoginParams params);

}  // namespace vq
