/*
 * Builds the documents in which a site presents itself to clients: the join reply, the server
 * address table and the domain tree. All three start from a SiteIdentity and take their server
 * list from Servers, so a site alone and a site of several servers go through the same code.
 * WriteServerRecord gives a server the same form in the join reply and in the tree. Nothing is
 * kept between calls; each one makes a new document from the identity it is given.
 */
#include "sitesim/site_description.h"

#include "data/features/site_common.h"
#include "data/vq_data.h"
#include "site/domain_site.h"

namespace vq::tools {
namespace {

// Never returns an empty list: without configured servers the answering one stands alone, running
// and with no external address. MasterID relies on this when it takes the front element.
std::vector<SiteServerEntry> Servers(const SiteIdentity& site) {
  if (!site.servers.empty()) return site.servers;
  return {SiteServerEntry{site.server_id, site.name, site.host, site.port, "", 0, true}};
}

// Fills the given node with one server's record. The server counts as master when its ID equals
// master_id, so the caller decides whose master is meant.
void WriteServerRecord(IVqData& server, const SiteServerEntry& entry, const TGUID& master_id) {
  const TVqDomainServer record{entry.server_id,
                               entry.name,
                               "",
                               entry.server_id == master_id,
                               entry.running ? "ssConnected" : "ssDisconnected",
                               TVqNetworkAddress(entry.host, entry.port),
                               TVqNetworkAddress(entry.external_host, entry.external_port)};
  record.SaveToVqData(server, TVqServerStateItem::Text);
  server.WriteText("Version", kSiteSimVersion);
  // The small features this simulated site answers: up to the file repository.
  TVqServerFeatures features;
  features.FMaxSupportedSmallFeature = ssfFileRepositoryAndAlarmSoundManager;
  features.ProgramVersion = kSiteSimVersion;
  server.WriteVqData("Features", features.SaveToVqData());
}

// The first server in the list is the master, whichever one answers. Servers of one site must
// therefore share the same list order, or they would name different masters.
TGUID MasterID(const SiteIdentity& site) { return Servers(site).front().server_id; }

}  // namespace

// Adds one to the first GUID field, so D1 = 0000000A gives 0000000B. The result depends on the
// site's ID alone, so repeated requests name the same child.
TGUID ChildSiteID(const TGUID& site_id) {
  TGUID child = site_id;
  ++child.D1;
  return child;
}

IVqDataPtr BuildServersNetworkAddress(const SiteIdentity& site) {
  IVqDataPtr table = CreateVqData();
  // Stopped servers are listed too, as `running` is not looked at here.
  for (const SiteServerEntry& server : Servers(site)) {
    IVqDataPtr entry = table->WriteVqData(server.server_id);
    entry->WriteText("IP", server.host);
    entry->WriteInteger("TCPPort", server.port);
    entry->WriteText("ExternalIP", server.external_host);
    entry->WriteInteger("ExternalTCPPort", server.external_port);
  }
  return table;
}

IVqDataPtr BuildSiteInfo(const SiteIdentity& site) {
  IVqDataPtr info = CreateVqData();
  info->WriteGUID("SiteID", site.site_id);
  // The answering server's own ID, which differs from MasterID when another server leads the list.
  info->WriteGUID("ServerID", site.server_id);
  info->WriteText("DisplayName", site.name);
  info->WriteText("Description", site.description);
  info->WriteText("Version", kSiteSimVersion);
  info->WriteGUID("MasterID", MasterID(site));
  info->WriteBoolean("TimeSynchronization", false);
  info->WriteBoolean("MeteredExternalConnection", false);
  info->WriteBoolean("VirtualSite", false);
  info->WriteBoolean("EnableSSL", site.tls_enabled);
  info->WriteBoolean("SSLRequired", site.tls_required);
  IVqDataPtr servers = info->WriteVqData("Servers");
  for (const SiteServerEntry& server : Servers(site)) {
    WriteServerRecord(*servers->WriteVqData(server.server_id), server, MasterID(site));
  }
  info->WriteVqData("ServersNetworkAddress", BuildServersNetworkAddress(site));
  return info;
}

IVqDataPtr BuildDomainTree(const SiteIdentity& site) {
  IVqDataPtr root = CreateVqData();
  root->WriteGUID("SiteID", site.site_id);
  // A null parent marks the top of the tree.
  root->WriteGUID("ParentID", TGUID{});
  root->WriteText("DisplayName", site.name);
  root->WriteText("Description", site.description);
  IVqDataPtr servers = root->WriteVqData("Servers");
  for (const SiteServerEntry& server : Servers(site)) {
    WriteServerRecord(*servers->WriteVqData(server.server_id), server, MasterID(site));
  }
  // The same ID serves as the node's key and as its SiteID below, so both must come from this one
  // value.
  const TGUID child_id = site.branch_id.IsNull() ? ChildSiteID(site.site_id) : site.branch_id;
  IVqDataPtr child = root->WriteVqData("Sites")->WriteVqData(child_id);
  child->WriteGUID("SiteID", child_id);
  child->WriteGUID("ParentID", site.site_id);
  child->WriteText("DisplayName", site.name + " Branch");
  if (site.branch_server) {
    child->WriteText("Description", "A branch of the site");
    const SiteServerEntry& server = *site.branch_server;
    // The branch has a single server, so its own ID is passed as the master's. Without a branch
    // server no "Servers" node is written for the child.
    WriteServerRecord(*child->WriteVqData("Servers")->WriteVqData(server.server_id), server, server.server_id);
  } else {
    child->WriteText("Description", "A site without servers");
  }
  return root;
}

}  // namespace vq::tools
