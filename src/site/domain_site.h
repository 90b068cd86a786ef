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

// How a server record carries its "State" (the name of the server's state, "ssConnected"):
// not at all, as Text (a site server's own description) or as String (the client's form).
enum class TVqServerStateItem { None, Text, String };

// One server of a site as the site's documents describe it: the "Servers" entries of the domain
// tree, of the site information and of the gateway's own site description. The one reader and
// writer of that record; absent items read as the null GUID, empty, false and 0.
struct TVqDomainServer {
  TGUID ServerID;
  std::string DisplayName;
  std::string Description;
  bool Master = false;
  std::string State;
  TVqNetworkAddress Address;
  TVqNetworkAddress ExternalAddress;

  // "ServerID", "DisplayName", "Description", "Master", "State", "IP", "TCPPort", "ExternalIP",
  // "ExternalTCPPort"; other items are left to the caller.
  static TVqDomainServer FromVqData(const IVqData& data);
  // The same items in that order ("State" as `state` says) appended to `data`.
  void SaveToVqData(IVqData& data, TVqServerStateItem state) const;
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
