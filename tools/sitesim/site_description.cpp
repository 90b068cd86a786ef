#include "sitesim/site_description.h"

#include "data/vq_data.h"

namespace vq::tools {
namespace {

void WriteServerRecord(IVqData& server, const SiteIdentity& site) {
  server.WriteGUID("ServerID", site.server_id);
  server.WriteText("DisplayName", site.name);
  server.WriteText("Description", site.description);
  server.WriteBoolean("Master", true);
  server.WriteText("State", "ssConnected");
  server.WriteText("IP", site.host);
  server.WriteInteger("TCPPort", site.port);
  server.WriteText("ExternalIP", "");
  server.WriteInteger("ExternalTCPPort", 0);
  server.WriteText("Version", kSiteSimVersion);
}

}  // namespace

IVqDataPtr BuildServersNetworkAddress(const SiteIdentity& site) {
  IVqDataPtr table = CreateVqData();
  IVqDataPtr entry = table->WriteVqData(site.server_id);
  entry->WriteText("IP", site.host);
  entry->WriteInteger("TCPPort", site.port);
  entry->WriteText("ExternalIP", "");
  entry->WriteInteger("ExternalTCPPort", 0);
  return table;
}

IVqDataPtr BuildSiteInfo(const SiteIdentity& site) {
  IVqDataPtr info = CreateVqData();
  info->WriteGUID("SiteID", site.site_id);
  info->WriteGUID("ServerID", site.server_id);
  info->WriteText("DisplayName", site.name);
  info->WriteText("Description", site.description);
  info->WriteText("Version", kSiteSimVersion);
  info->WriteGUID("MasterID", site.server_id);
  info->WriteBoolean("TimeSynchronization", false);
  info->WriteBoolean("MeteredExternalConnection", false);
  info->WriteBoolean("VirtualSite", false);
  info->WriteBoolean("EnableSSL", site.tls_enabled);
  info->WriteBoolean("SSLRequired", site.tls_required);
  IVqDataPtr servers = info->WriteVqData("Servers");
  WriteServerRecord(*servers->WriteVqData(site.server_id), site);
  info->WriteVqData("ServersNetworkAddress", BuildServersNetworkAddress(site));
  return info;
}

}  // namespace vq::tools
