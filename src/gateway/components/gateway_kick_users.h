// "SiteManager"/"KickUsers" of a gateway client: forwarded to the site under the user's login,
// and on success the client ends once the site's reply has gone out to the phone, so the
// phone hears the answer before its login at the gateway is logged out.
#pragma once

namespace vq {

class TVqGatewayDispatchTable;

void RegisterGatewayKickUsers(TVqGatewayDispatchTable& table);

}  // namespace vq
