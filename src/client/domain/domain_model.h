// The client's domain tree: a site with its own servers and its child sites, as "GetSites"
// returns it (the same document form in both directions). A tree is built whole from a
// document, or as one node, and is then only read, so it is shared between threads without
// locks; a refresh builds a new tree instead of editing the old one, and the edit operations
// give a new tree too, sharing the nodes they did not change.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/guid.h"
#include "core/network_address.h"
#include "data/features/site_common.h"
#include "data/vq_data_fwd.h"

namespace vq {

// Orders texts as the site lists its sites and servers: by bytes with ASCII letters folded to
// lower case.
bool LessIgnoringAsciiCase(const std::string& a, const std::string& b);

// "ssDisconnected", "ssConnecting", "ssConnected"; anything else reads as disconnected.
TVqSiteServerState SiteServerStateFromName(const std::string& name);

struct TVqClientDomainSiteServer {
  TGUID ServerID;
  std::string DisplayName;
  std::string Description;
  bool Master = false;
  TVqSiteServerState State = ssDisconnected;
  TVqNetworkAddress InternalAddress;
  TVqNetworkAddress ExternalAddress;

  static TVqClientDomainSiteServer FromVqData(const IVqData& data);
  // "State" is written only for a client's request.
  IVqDataPtr SaveToVqData(bool request_by_client) const;
};

class TVqClientDomainSite;
using IVqClientDomainSitePtr = std::shared_ptr<const TVqClientDomainSite>;

class TVqClientDomainSite {
 public:
  // Deeper trees are refused: a peer's document must not exhaust the stack.
  static constexpr int kMaxDepth = 64;

  // EVqDomainSite "Invalid SiteID" for a node (at any depth) without one. Servers and child
  // sites are sorted by display name without regard to ASCII case.
  static IVqClientDomainSitePtr FromVqData(const IVqData& data);
  TVqClientDomainSite(const TGUID& site_id, const TGUID& parent_id, std::string display_name,
                      std::string description);

  const TGUID& GetSiteID() const { return FSiteID; }
  const TGUID& GetParentID() const { return FParentID; }
  const std::string& GetDisplayName() const { return FDisplayName; }
  const std::string& GetDescription() const { return FDescription; }
  const std::vector<IVqClientDomainSitePtr>& GetSites() const { return FSites; }
  const std::vector<TVqClientDomainSiteServer>& GetServers() const { return FServers; }

  // This node when the ID is its own, else GetSubSite.
  const TVqClientDomainSite* GetSite(const TGUID& site_id) const;
  // A descendant with the ID (direct children first, then depth first), or null.
  const TVqClientDomainSite* GetSubSite(const TGUID& site_id) const;
  const TVqClientDomainSiteServer* GetSubServer(const TGUID& server_id) const;
  const TVqClientDomainSite* GetChildSite(const TGUID& site_id) const;
  std::string GetChildSiteName(const TGUID& site_id) const;
  // The node's own server's name (children are not searched), or empty.
  std::string GetServerName(const TGUID& server_id) const;
  int GetTotalSiteCount() const;
  int GetLevelCount() const;
  std::vector<TVqNetworkAddress> GetExternalAddresses() const;
  // Name, description, "Servers: n", "Childsites: n", joined by CR LF.
  std::string GetDetailsText() const;
  IVqDataPtr SaveToVqData(bool request_by_client) const;

  // The edits leave this tree as it is (readers may hold it) and return the edited tree, or
  // null after one debug line when the edit is refused; they never raise and call no server.
  // The child goes last (no duplicate test, no re-sorting), its parent ID set to this site.
  IVqClientDomainSitePtr AddChildSite(const IVqClientDomainSitePtr& child) const;
  // The first direct child with the new site's ID is replaced in its place.
  IVqClientDomainSitePtr ReplaceChildSite(const IVqClientDomainSitePtr& new_child) const;
  // The site named by the new site's parent ID (this one or a descendant) replaces its child
  // of that ID; null without a line when no site has that ID.
  IVqClientDomainSitePtr ReplaceSubSite(const IVqClientDomainSitePtr& new_site) const;

 private:
  TVqClientDomainSite() = default;
  TVqClientDomainSite(const TVqClientDomainSite&) = default;
  void Load(const IVqData& data, int depth);
  // A copy of `site` under a new parent ID (its own children are shared).
  static IVqClientDomainSitePtr WithParent(const IVqClientDomainSitePtr& site, const TGUID& parent_id);
  // This node with the child at `index` replaced; null when the result is too deep.
  IVqClientDomainSitePtr WithChildAt(size_t index, const IVqClientDomainSitePtr& child) const;
  // The new tree, unless the edit made it deeper than kMaxDepth.
  static IVqClientDomainSitePtr Checked(std::shared_ptr<TVqClientDomainSite> edited, const char* what);

  TGUID FSiteID;
  TGUID FParentID;
  std::string FDisplayName;
  std::string FDescription;
  std::vector<TVqClientDomainSiteServer> FServers;
  std::vector<IVqClientDomainSitePtr> FSites;
};

}  // namespace vq
