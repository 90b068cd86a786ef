/*
 * Fills the site information from a received document and searches its server list. A refresh
 * always replaces the site's identity, but the servers only when the document lists some.
 */
#include "site/site_info.h"

#include "data/vq_data.h"

namespace vq {

void TVqSiteInfo::Refresh(const IVqData& data) {
  SiteID = data.ReadGUID("SiteID");
  DisplayName = data.ReadText("DisplayName");
  Description = data.ReadText("Description");
  MasterID = data.ReadGUID("MasterID");
  IVqDataPtr servers = data.ReadVqData("Servers");
  // An empty list keeps the servers already known, beside the new identity.
  if (servers->GetCount() == 0) return;
  // Collected aside, so an exception while reading an item leaves the old list whole.
  std::vector<TVqSiteServerRecord> records;
  for (int i = 0; i < servers->GetCount(); ++i) {
    if (servers->GetDataType(i) != dtVqData) continue;
    IVqDataPtr server = servers->ReadVqData(i);
    TVqSiteServerRecord record;
    record.ServerID = server->ReadGUID("ServerID");
    record.DisplayName = server->ReadText("DisplayName");
    record.Features.LoadFromVqData(*server->ReadVqData("Features"));
    records.push_back(std::move(record));
  }
  Servers = std::move(records);
}

// The pointer is into Servers and is dead once a refresh replaces the list.
const TVqSiteServerRecord* TVqSiteInfo::FindServer(const TGUID& server_id) const {
  for (const TVqSiteServerRecord& record : Servers) {
    if (record.ServerID == server_id) return &record;
  }
  return nullptr;
}

bool HasRequiredSiteInfoItems(const IVqData& data) {
  return data.Exists("ServerID") && data.Exists("SiteID") && data.Exists("Servers") &&
         data.Exists("ServersNetworkAddress");
}

}  // namespace vq
