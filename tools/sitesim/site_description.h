// The documents in which a site describes itself: the join reply ("ClientJoinRequest",
// "SiteManager"."GetSiteInfo") and the server address table
// ("SiteManager"."GetServersNetworkAddress"). The simulated site has one server, itself.
#pragma once

#include <cstdint>
#include <string>

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq::tools {

struct SiteIdentity {
  TGUID site_id;
  TGUID server_id;  // also the host ID of every handshake, which joining clients compare
  std::string name;
  std::string description;
  std::string host;  // announced as the server's internal address
  int32_t port = 0;
  bool tls_enabled = false;
  bool tls_required = false;
};

inline constexpr const char* kSiteSimVersion = "0.1.0.0";

// The site information document a join is answered with.
IVqDataPtr BuildSiteInfo(const SiteIdentity& site);
// {"{server id}": {IP, TCPPort, ExternalIP, ExternalTCPPort}}
IVqDataPtr BuildServersNetworkAddress(const SiteIdentity& site);

}  // namespace vq::tools
