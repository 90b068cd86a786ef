// The documents in which a site describes itself: the join reply ("ClientJoinRequest",
// "SiteManager"."GetSiteInfo") and the server address table
// ("SiteManager"."GetServersNetworkAddress") and the domain tree ("DomainManager"."GetSites").
// A site has one server or several; each answers for itself and lists them all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq::tools {

// One server of the site as the others announce it.
struct SiteServerEntry {
  TGUID server_id;
  std::string name;
  std::string host;  // internal address
  int32_t port = 0;
  std::string external_host;  // empty: no external address
  int32_t external_port = 0;
  bool running = true;
};

struct SiteIdentity {
  TGUID site_id;
  TGUID server_id;  // also the host ID of every handshake, which joining clients compare
  std::string name;
  std::string description;
  std::string host;  // announced as the server's internal address
  int32_t port = 0;
  bool tls_enabled = false;
  bool tls_required = false;
  // The whole site, the answering server among them; empty: the answering server alone.
  std::vector<SiteServerEntry> servers;
  // The child site of the domain tree: its ID (null: ChildSiteID of the site's) and its one
  // server (none: the child has no servers).
  TGUID branch_id{};
  std::optional<SiteServerEntry> branch_server{};
  bool version2 = true;  // "SiteManager" sessions announce Version2
};

inline constexpr const char* kSiteSimVersion = "0.1.0.0";

// The site information document a join is answered with.
IVqDataPtr BuildSiteInfo(const SiteIdentity& site);
// {"{server id}": {IP, TCPPort, ExternalIP, ExternalTCPPort}}
IVqDataPtr BuildServersNetworkAddress(const SiteIdentity& site);
// The domain tree: the site with its servers and one child site, "<name> Branch", with the
// branch server when there is one.
IVqDataPtr BuildDomainTree(const SiteIdentity& site);
TGUID ChildSiteID(const TGUID& site_id);

}  // namespace vq::tools
