// A node of the site's domain tree ("DomainManager"."GetSites"): a site with its servers and
// child sites. Immutable once made; shared freely between threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/guid.h"
#include "core/network_address.h"
#include "data/vq_data_fwd.h"

namespace vq {

class TVqDomainSite;
using IVqDomainSitePtr = std::shared_ptr<const TVqDomainSite>;

struct TVqDomainServer {
  TGUID ServerID;
  std::string DisplayName;
  std::string Description;
  bool Master = false;
  std::string State;
  TVqNetworkAddress Address;
  TVqNetworkAddress ExternalAddress;
};

class TVqDomainSite {
 public:
  // From a "GetSites" document: "SiteID" (all-zero raises EVqConnectionManager "Invalid
  // SiteID"), "ParentID", "DisplayName", "Description", "Servers", "Sites" (children, the same
  // way; at most 64 levels deep).
  explicit TVqDomainSite(const IVqData& data, int depth = 0);
  // A node with no servers and no child sites.
  TVqDomainSite(const TGUID& site_id, const TGUID& parent_id, std::string display_name, std::string description);

  const TGUID& GetSiteID() const { return FSiteID; }
  const TGUID& GetParentID() const { return FParentID; }
  const std::string& GetDisplayName() const { return FDisplayName; }
  // This node or a descendant with the ID, else null.
  const TVqDomainSite* GetSite(const TGUID& site_id) const;
  // The external address of each server, in server order (a server without an external IP
  // gives its internal address, as the address table's rule does).
  std::vector<TVqNetworkAddress> GetExternalAddresses() const;
  const std::vector<TVqDomainServer>& GetServers() const { return FServers; }
  IVqDataPtr GetDebugData() const;

 private:
  TGUID FSiteID;
  TGUID FParentID;
  std::string FDisplayName;
  std::string FDescription;
  std::vector<TVqDomainServer> FServers;
  std::vector<std::unique_ptr<TVqDomainSite>> FSites;
};

}  // namespace vq
