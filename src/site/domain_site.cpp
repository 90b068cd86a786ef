/*
 * Converts between the site's documents and an in-memory tree of sites and their servers. The
 * document constructor reads a node's own fields, then its servers, then builds each child through
 * the same constructor, so an exception from a descendant abandons the whole tree. Each node owns
 * its children, and the ID search and the debug output walk down that same structure.
 */
#include "site/domain_site.h"

#include "data/vq_data.h"
#include "site/server_address.h"
#include "site/site_errors.h"

namespace vq {

TVqDomainServer TVqDomainServer::FromVqData(const IVqData& data) {
  TVqDomainServer server;
  server.ServerID = data.ReadGUID("ServerID");
  server.DisplayName = data.ReadText("DisplayName");
  server.Description = data.ReadText("Description");
  server.Master = data.ReadBoolean("Master");
  server.State = data.ReadText("State");
  server.Address = TVqNetworkAddress(data.ReadText("IP"), data.ReadInteger("TCPPort"));
  server.ExternalAddress = TVqNetworkAddress(data.ReadText("ExternalIP"), data.ReadInteger("ExternalTCPPort"));
  return server;
}

void TVqDomainServer::SaveToVqData(IVqData& data, TVqServerStateItem state) const {
  data.WriteGUID("ServerID", ServerID);
  data.WriteText("DisplayName", DisplayName);
  data.WriteText("Description", Description);
  data.WriteBoolean("Master", Master);
  if (state == TVqServerStateItem::Text) data.WriteText("State", State);
  if (state == TVqServerStateItem::String) data.WriteString("State", State);
  data.WriteText("IP", Address.IP);
  data.WriteInteger("TCPPort", Address.TCPPort);
  data.WriteText("ExternalIP", ExternalAddress.IP);
  data.WriteInteger("ExternalTCPPort", ExternalAddress.TCPPort);
}

TVqDomainSite::TVqDomainSite(const IVqData& data, int depth)
    : FSiteID(data.ReadGUID("SiteID")),
      FParentID(data.ReadGUID("ParentID")),
      FDisplayName(data.ReadText("DisplayName")),
      FDescription(data.ReadText("Description")) {
  if (FSiteID.IsNull()) throw EVqConnectionManager("Invalid SiteID");
  // The root has depth 0, so depths 0 to 63 are accepted and a node at 64 raises. Testing before
  // the children are read bounds the recursion, whatever the document holds.
  if (depth >= 64) throw EVqConnectionManager("The domain tree is nested too deeply");
  IVqDataPtr servers = data.ReadVqData("Servers");
  for (int i = 0; i < servers->GetCount(); ++i) {
    // An item of another type is passed over, so FServers may be shorter than GetCount().
    if (servers->GetDataType(i) != dtVqData) continue;
    FServers.push_back(TVqDomainServer::FromVqData(*servers->ReadVqData(i)));
  }
  IVqDataPtr sites = data.ReadVqData("Sites");
  for (int i = 0; i < sites->GetCount(); ++i) {
    if (sites->GetDataType(i) != dtVqData) continue;
    FSites.push_back(std::make_unique<TVqDomainSite>(*sites->ReadVqData(i), depth + 1));
  }
}

TVqDomainSite::TVqDomainSite(const TGUID& site_id, const TGUID& parent_id, std::string display_name,
                             std::string description)
    : FSiteID(site_id),
      FParentID(parent_id),
      FDisplayName(std::move(display_name)),
      FDescription(std::move(description)) {}

// Searches depth first, this node before its children, so the first match in document order wins
// if an ID occurs twice. The result points into the tree and must not outlive its root.
const TVqDomainSite* TVqDomainSite::GetSite(const TGUID& site_id) const {
  if (site_id == FSiteID) return this;
  for (const auto& child : FSites) {
    if (const TVqDomainSite* found = child->GetSite(site_id)) return found;
  }
  return nullptr;
}

std::vector<TVqNetworkAddress> TVqDomainSite::GetExternalAddresses() const {
  std::vector<TVqNetworkAddress> addresses;
  for (const TVqDomainServer& server : FServers) {
    // One address is added per server without filtering, so index i here matches index i of
    // GetServers().
    addresses.push_back(TVqServerAddress(server.Address, server.ExternalAddress).GetAddress(true));
  }
  return addresses;
}

IVqDataPtr TVqDomainSite::GetDebugData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteString("ClassName", "TVqDomainSite");
  data->WriteGUID("SiteID", FSiteID);
  data->WriteGUID("ParentID", FParentID);
  data->WriteText("DisplayName", FDisplayName);
  data->WriteText("Description", FDescription);
  data->WriteInteger("ServerCount", static_cast<int32_t>(FServers.size()));
  IVqDataPtr sites = data->WriteVqData("Sites");
  // Each child's own debug data is nested under its site ID, so the output repeats the shape of
  // the tree.
  for (const auto& child : FSites) sites->WriteVqData(child->GetSiteID(), child->GetDebugData());
  return data;
}

}  // namespace vq
