/*
 * Reads a nested document into a tree of sites and servers, searches it and makes edited versions
 * of it. Finished nodes are handed out as const; an edit copies the nodes it must change, shares
 * the other subtrees and returns the new node, while the old tree stays as it was. A null result
 * means the edit was refused. Searches return bare pointers into the tree, good only while the
 * caller keeps the root. Load and Checked hold loaded and edited trees to the same depth limit.
 */
#include "client/domain/domain_model.h"

#include <algorithm>

#include "client/component/client_errors.h"
#include "core/debug_log.h"
#include "data/vq_data.h"
#include "site/domain_site.h"

namespace vq {

namespace {

const char* StateName(TVqSiteServerState state) {
  switch (state) {
    case ssConnecting:
      return "ssConnecting";
    case ssConnected:
      return "ssConnected";
    default:
      return "ssDisconnected";
  }
}

}  // namespace

// Only A to Z are folded, whatever the locale. "alpha" sorts before "Beta" because 97 is less than
// 98 ('b'), where a plain comparison would put 'B' (66) first.
bool LessIgnoringAsciiCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    // Without the casts, bytes above 127 would be negative where char is signed, and would sort
    // before ASCII.
    return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y));
  });
}

// The match is exact and case-sensitive; any other text, the empty one included, reads as
// ssDisconnected.
TVqSiteServerState SiteServerStateFromName(const std::string& name) {
  if (name == "ssConnecting") return ssConnecting;
  if (name == "ssConnected") return ssConnected;
  return ssDisconnected;
}

TVqClientDomainSiteServer TVqClientDomainSiteServer::FromVqData(const IVqData& data) {
  const TVqDomainServer record = TVqDomainServer::FromVqData(data);
  TVqClientDomainSiteServer server;
  server.ServerID = record.ServerID;
  server.DisplayName = record.DisplayName;
  server.Description = record.Description;
  server.Master = record.Master;
  server.State = SiteServerStateFromName(record.State);
  server.InternalAddress = record.Address;
  server.ExternalAddress = record.ExternalAddress;
  return server;
}

IVqDataPtr TVqClientDomainSiteServer::SaveToVqData(bool request_by_client) const {
  const TVqDomainServer record{ServerID, DisplayName, Description, Master, StateName(State), InternalAddress,
                               ExternalAddress};
  IVqDataPtr data = CreateVqData();
  record.SaveToVqData(*data, request_by_client ? TVqServerStateItem::String : TVqServerStateItem::None);
  return data;
}

IVqClientDomainSitePtr TVqClientDomainSite::FromVqData(const IVqData& data) {
  std::shared_ptr<TVqClientDomainSite> site(new TVqClientDomainSite());
  // The node is filled while still private to this call. If Load throws, the partly built tree is
  // released and the caller gets nothing.
  site->Load(data, 0);
  return site;
}

TVqClientDomainSite::TVqClientDomainSite(const TGUID& site_id, const TGUID& parent_id, std::string display_name,
                                         std::string description)
    : FSiteID(site_id),
      FParentID(parent_id),
      FDisplayName(std::move(display_name)),
      FDescription(std::move(description)) {}

void TVqClientDomainSite::Load(const IVqData& data, int depth) {
  FSiteID = data.ReadGUID("SiteID");
  // Child loads pass their exceptions up, so one null ID anywhere rejects the whole tree.
  if (FSiteID.IsNull()) throw EVqDomainSite("Invalid SiteID");
  // Depth starts at 0 for the root, so a tree has at most kMaxDepth levels. With a limit of 3,
  // depths 0, 1 and 2 load and a node at depth 3 throws. The check also bounds the recursion.
  if (depth >= kMaxDepth) throw EVqDomainSite("The domain tree is nested too deeply.");
  FParentID = data.ReadGUID("ParentID");
  FDisplayName = data.ReadText("DisplayName");
  FDescription = data.ReadText("Description");
  IVqDataPtr servers = data.ReadVqData("Servers");
  for (int i = 0; i < servers->GetCount(); ++i) {
    if (servers->GetDataType(i) == dtVqData) {
      FServers.push_back(TVqClientDomainSiteServer::FromVqData(*servers->ReadVqData(i)));
    }
  }
  // Stable, so servers whose names differ only in case keep the order of the document.
  std::stable_sort(FServers.begin(), FServers.end(),
                   [](const TVqClientDomainSiteServer& a, const TVqClientDomainSiteServer& b) {
                     return LessIgnoringAsciiCase(a.DisplayName, b.DisplayName);
                   });
  IVqDataPtr sites = data.ReadVqData("Sites");
  for (int i = 0; i < sites->GetCount(); ++i) {
    if (sites->GetDataType(i) != dtVqData) continue;
    std::shared_ptr<TVqClientDomainSite> child(new TVqClientDomainSite());
    child->Load(*sites->ReadVqData(i), depth + 1);
    FSites.push_back(std::move(child));
  }
  std::stable_sort(FSites.begin(), FSites.end(), [](const IVqClientDomainSitePtr& a, const IVqClientDomainSitePtr& b) {
    return LessIgnoringAsciiCase(a->FDisplayName, b->FDisplayName);
  });
}

const TVqClientDomainSite* TVqClientDomainSite::GetSite(const TGUID& site_id) const {
  return site_id == FSiteID ? this : GetSubSite(site_id);
}

const TVqClientDomainSite* TVqClientDomainSite::GetSubSite(const TGUID& site_id) const {
  // All direct children are tested before any subtree is entered, so a direct child wins over a
  // deeper node with the same ID.
  if (const TVqClientDomainSite* child = GetChildSite(site_id)) return child;
  for (const IVqClientDomainSitePtr& child : FSites) {
    if (const TVqClientDomainSite* found = child->GetSubSite(site_id)) return found;
  }
  return nullptr;
}

const TVqClientDomainSiteServer* TVqClientDomainSite::GetSubServer(const TGUID& server_id) const {
  for (const TVqClientDomainSiteServer& server : FServers) {
    if (server.ServerID == server_id) return &server;
  }
  for (const IVqClientDomainSitePtr& child : FSites) {
    if (const TVqClientDomainSiteServer* found = child->GetSubServer(server_id)) return found;
  }
  return nullptr;
}

const TVqClientDomainSite* TVqClientDomainSite::GetChildSite(const TGUID& site_id) const {
  for (const IVqClientDomainSitePtr& child : FSites) {
    if (child->FSiteID == site_id) return child.get();
  }
  return nullptr;
}

std::string TVqClientDomainSite::GetChildSiteName(const TGUID& site_id) const {
  const TVqClientDomainSite* child = GetChildSite(site_id);
  return child ? child->FDisplayName : std::string();
}

// Looks at this node's own servers only, unlike GetSubServer, which also goes down into the child
// sites.
std::string TVqClientDomainSite::GetServerName(const TGUID& server_id) const {
  for (const TVqClientDomainSiteServer& server : FServers) {
    if (server.ServerID == server_id) return server.DisplayName;
  }
  return {};
}

int TVqClientDomainSite::GetTotalSiteCount() const {
  int count = 1;
  for (const IVqClientDomainSitePtr& child : FSites) count += child->GetTotalSiteCount();
  return count;
}

int TVqClientDomainSite::GetLevelCount() const {
  int deepest = 0;
  for (const IVqClientDomainSitePtr& child : FSites) deepest = std::max(deepest, child->GetLevelCount());
  // A leaf has one level. A root with two children, one of which has a child of its own, has 1 + 2
  // = 3 levels and a total site count of 4.
  return 1 + deepest;
}

std::vector<TVqNetworkAddress> TVqClientDomainSite::GetExternalAddresses() const {
  std::vector<TVqNetworkAddress> addresses;
  for (const TVqClientDomainSiteServer& server : FServers) addresses.push_back(server.ExternalAddress);
  return addresses;
}

std::string TVqClientDomainSite::GetDetailsText() const {
  return FDisplayName + "\r\n" + FDescription + "\r\nServers: " + std::to_string(FServers.size()) +
         "\r\nChildsites: " + std::to_string(FSites.size());
}

IVqDataPtr TVqClientDomainSite::SaveToVqData(bool request_by_client) const {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("SiteID", FSiteID);
  data->WriteGUID("ParentID", FParentID);
  data->WriteText("DisplayName", FDisplayName);
  data->WriteText("Description", FDescription);
  IVqDataPtr servers = data->WriteVqData("Servers");
  for (const TVqClientDomainSiteServer& server : FServers) {
    servers->WriteVqData(server.ServerID, server.SaveToVqData(request_by_client));
  }
  IVqDataPtr sites = data->WriteVqData("Sites");
  for (const IVqClientDomainSitePtr& child : FSites) sites->WriteVqData(child->FSiteID, child->SaveToVqData(request_by_client));
  return data;
}

IVqClientDomainSitePtr TVqClientDomainSite::WithParent(const IVqClientDomainSitePtr& site, const TGUID& parent_id) {
  // A shallow copy: the nodes below are shared. Copying is needed because the node given may
  // already be part of another tree, whose parent ID must not change.
  std::shared_ptr<TVqClientDomainSite> copy(new TVqClientDomainSite(*site));
  copy->FParentID = parent_id;
  return copy;
}

IVqClientDomainSitePtr TVqClientDomainSite::Checked(std::shared_ptr<TVqClientDomainSite> edited, const char* what) {
  // Levels are counted from the edited node down, not from the root of the whole tree.
  if (edited->GetLevelCount() > kMaxDepth) {
    DebugPrintFmt("%s, the tree would be nested too deeply.", what);
    return nullptr;
  }
  return edited;
}

IVqClientDomainSitePtr TVqClientDomainSite::AddChildSite(const IVqClientDomainSitePtr& child) const {
  if (!child) {
    DebugPrint("Cannot add child site, not assigned.");
    return nullptr;
  }
  std::shared_ptr<TVqClientDomainSite> edited(new TVqClientDomainSite(*this));
  edited->FSites.push_back(WithParent(child, FSiteID));
  return Checked(std::move(edited), "Cannot add child site");
}

IVqClientDomainSitePtr TVqClientDomainSite::WithChildAt(size_t index, const IVqClientDomainSitePtr& child) const {
  std::shared_ptr<TVqClientDomainSite> edited(new TVqClientDomainSite(*this));
  // The index must be below FSites.size(), as it is not checked here; ReplaceChildSite passes one
  // it has just found. The new child takes the old one's position.
  edited->FSites[index] = WithParent(child, FSiteID);
  return Checked(std::move(edited), "Cannot replace child site");
}

IVqClientDomainSitePtr TVqClientDomainSite::ReplaceChildSite(const IVqClientDomainSitePtr& new_child) const {
  if (!new_child) {
    DebugPrint("Cannot replace child site, not assigned.");
    return nullptr;
  }
  if (new_child->FSiteID.IsNull()) {
    DebugPrint("Cannot replace child site, null SiteID.");
    return nullptr;
  }
  for (size_t i = 0; i < FSites.size(); ++i) {
    if (FSites[i]->FSiteID == new_child->FSiteID) return WithChildAt(i, new_child);
  }
  DebugPrint("Cannot replace child site, invalid SiteID.");
  return nullptr;
}

IVqClientDomainSitePtr TVqClientDomainSite::ReplaceSubSite(const IVqClientDomainSitePtr& new_site) const {
  if (!new_site) {
    DebugPrint("Cannot replace site, not assigned.");
    return nullptr;
  }
  // A null parent names no node to replace under, so a root with a null parent ID cannot be
  // exchanged this way.
  if (new_site->FParentID.IsNull()) {
    DebugPrint("Cannot replace site, invalid ParentID.");
    return nullptr;
  }
  if (FSiteID == new_site->FParentID) return ReplaceChildSite(new_site);
  // The path from this node down to the parent is copied; every other node is shared.
  for (size_t i = 0; i < FSites.size(); ++i) {
    // GetSite tests the child itself as well as everything below it, so the branch chosen does
    // contain the parent.
    if (!FSites[i]->GetSite(new_site->FParentID)) continue;
    IVqClientDomainSitePtr child = FSites[i]->ReplaceSubSite(new_site);
    // The parent was found in this branch, so null means a refusal further down, and trying the
    // next sibling would not help.
    if (!child) return nullptr;
    std::shared_ptr<TVqClientDomainSite> edited(new TVqClientDomainSite(*this));
    // For R > A > B > C with a new C, B is copied around it, then A, then R; siblings on the way
    // are shared. WithParent is not needed here, since the copied child kept its parent ID.
    edited->FSites[i] = std::move(child);
    // Checked again at every ancestor: a subtree that fits when measured from its parent can still
    // be too deep when measured from here.
    return Checked(std::move(edited), "Cannot replace site");
  }
  // The parent is not in this tree. Unlike the other refusals, this one is not logged.
  return nullptr;
}

}  // namespace vq
