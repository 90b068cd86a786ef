/*
 * Keeps what the server tells about the joined site: its values, its servers and the clients
 * logged in. On connect the "GetSiteInfo" reply goes through the site connection, or a check made
 * here, to RefreshSiteFromVqData, which also loads the servers. Lists are built aside and swapped
 * in under FLock, so a failure while reading one leaves the old list. Records are handed out as
 * copies or as shared pointers to constant data, which outlive a later refresh. FLock is not
 * recursive: code holding it must not call the getters, LoadServers or the name change handler.
 */
#include "client/domain/site_manager.h"

#include <algorithm>

#include "client/domain/domain_model.h"
#include "core/debug_log.h"
#include "data/vq_data.h"
#include "site/domain_site.h"
#include "site/site_connection_intf.h"

namespace vq {

namespace {

TVqNetworkAddress ReadAddress(const IVqData& data, const char* ip_item, const char* port_item) {
  return TVqNetworkAddress(data.ReadText(ip_item), data.ReadInteger(port_item));
}

}  // namespace

TVqSiteServer TVqSiteServer::FromVqData(const IVqData& data) {
  const TVqDomainServer record = TVqDomainServer::FromVqData(data);
  TVqSiteServer server;
  server.ItemID = record.ServerID;
  server.Name = record.DisplayName;
  server.Description = record.Description;
  server.Master = record.Master;
  server.State = SiteServerStateFromName(record.State);
  server.InternalAddress = record.Address;
  server.ExternalAddress = record.ExternalAddress;
  server.Features.LoadFromVqData(*data.ReadVqData("Features"));
  // A reply whose feature record has no program version may still carry it as "Version" beside the
  // record; the record's own value wins.
  if (server.Features.ProgramVersion.empty()) server.Features.ProgramVersion = data.ReadText("Version");
  return server;
}

// Name is the login name and Description the display name, and ItemID is the user's ID. ServerID
// and ServerName are not read from the entry: RefreshSiteClients fills them from the group the
// entry lies in.
TVqSiteClient TVqSiteClient::FromVqData(const IVqData& data) {
  TVqSiteClient client;
  client.HostID = data.ReadGUID("HostID");
  client.ItemID = data.ReadGUID("UserID");
  client.Name = data.ReadText("LoginName");
  client.Description = data.ReadText("DisplayName");
  client.LoginTime = data.ReadUTCTime("LoginTime");
  client.NetworkAddress = ReadAddress(data, "IP", "TCPPort");
  client.ClientVersion = data.ReadText("ClientProgramVersion");
  client.RoleID = data.ReadGUID("RoleID");
  client.RoleName = data.ReadText("RoleName");
  return client;
}

TVqClientSiteManager::TVqClientSiteManager(const TVqClientSiteComponentCreateParams& params)
    : TVqClientSiteComponent(params) {
  // Made after the join: start from what the join told the connection.
  if (const IVqSiteConnectionPtr& connection = params.FSiteConnection) {
    // No lock, as no other thread can have the object yet. The flags keep their false defaults,
    // and without a connection so does everything else, until the first refresh.
    FValues.SiteID = connection->GetSiteID();
    FValues.Name = connection->GetDisplayName();
    FValues.Description = connection->GetDescription();
    FValues.MasterServerID = connection->GetMasterServerID();
  }
}

IVqDataPtr TVqClientSiteManager::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  std::lock_guard<std::mutex> g(FLock);
  data->WriteGUID("SiteID", FValues.SiteID);
  data->WriteText("DisplayName", FValues.Name);
  data->WriteBoolean("VirtualSite", FValues.VirtualSite);
  data->WriteInteger("ServerCount", static_cast<int32_t>(FServers.size()));
  data->WriteInteger("ClientCount", static_cast<int32_t>(FClients.size()));
  return data;
}

TGUID TVqClientSiteManager::GetSiteID() {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.SiteID;
}

bool TVqClientSiteManager::GetVirtualSite() {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.VirtualSite;
}

void TVqClientSiteManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  try {
    RefreshSiteData();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqClientSiteManager::RefreshSiteData() {
  IVqDataPtr info = CallRegisteredProc("GetSiteInfo", nullptr, kClientCallTimeoutS);
  // A connection that can check the reply gets it even when it is null or empty, and the tests
  // below are then skipped.
  if (auto updater = std::dynamic_pointer_cast<IVqSiteInfoUpdater>(GetSiteConnection())) {
    updater->UpdateSiteInfo(info);
    return;
  }
  if (!info || info->GetCount() == 0) return;
  // The connection joined one site: a reply about another is not taken over.
  const TGUID known = GetSiteConnection()->GetSiteID();
  const TGUID site_id = info->ReadGUID("SiteID");
  // A reply without a site ID is refused. While the connection has no ID of its own any other site
  // ID is accepted; with ID A known, a reply naming B is logged and dropped.
  if (site_id.IsNull() || (!known.IsNull() && site_id != known)) {
    DebugPrintProcMsg("Error: GetSiteInfo names another site, ignored.");
    return;
  }
  RefreshSiteFromVqData(*info);
}

void TVqClientSiteManager::RefreshSiteFromVqData(const IVqData& data) {
  SiteValues loaded;
  loaded.SiteID = data.ReadGUID("SiteID");
  loaded.Name = data.ReadText("DisplayName");
  loaded.Description = data.ReadText("Description");
  loaded.TimeSynchronization = data.ReadBoolean("TimeSynchronization");
  loaded.MeteredExternalConnection = data.ReadBoolean("MeteredExternalConnection");
  loaded.VirtualSite = data.ReadBoolean("VirtualSite");
  loaded.MasterServerID = data.ReadGUID("MasterID");
  int name_changes = 0;
  TVqOnSiteNameChange handler;
  {
    std::lock_guard<std::mutex> g(FLock);
    // The current values serve as defaults, so these two must be read under the lock and before
    // FValues is overwritten.
    loaded.EnableSSL = data.ReadBoolean("EnableSSL", FValues.EnableSSL);
    loaded.SSLRequired = data.ReadBoolean("SSLRequired", FValues.SSLRequired);
    // Each comparison counts 0 or 1: a new name alone gives 1 call of the handler, a new name and
    // description give 2.
    name_changes = (loaded.Name != FValues.Name) + (loaded.Description != FValues.Description);
    FValues = loaded;
    handler = FOnSiteNameChange;
  }
  // Has to follow the block above, since LoadServers locks FLock itself. Coming before the
  // handler, it lets the handler see the new servers.
  LoadServers(data.ReadVqData("Servers"));
  if (handler) {
    for (int i = 0; i < name_changes; ++i) handler(loaded.SiteID);
  }
}

void TVqClientSiteManager::RefreshSiteServers() {
  LoadServers(CallRegisteredProc("GetServers", nullptr, kClientCallTimeoutS));
}

void TVqClientSiteManager::LoadServers(const IVqDataPtr& servers) {
  if (!servers || servers->GetCount() == 0) return;
  std::vector<IVqSiteServerPtr> list;
  for (int i = 0; i < servers->GetCount(); ++i) {
    if (servers->GetDataType(i) != dtVqData) continue;
    list.push_back(std::make_shared<const TVqSiteServer>(TVqSiteServer::FromVqData(*servers->ReadVqData(i))));
  }
  // Ignoring case puts "alpha" before "Beta", where plain byte order would put "Beta" first. Equal
  // names such as "Cam" and "cam" keep their order from the reply.
  std::stable_sort(list.begin(), list.end(),
                   [](const IVqSiteServerPtr& a, const IVqSiteServerPtr& b) { return LessIgnoringAsciiCase(a->Name, b->Name); });
  std::lock_guard<std::mutex> g(FLock);
  FServers = std::move(list);
}

void TVqClientSiteManager::RefreshSiteClients() {
  IVqDataPtr reply = CallRegisteredProc("GetSiteClients", nullptr, kClientCallTimeoutS);
  TVqSiteClientArray clients;
  for (int i = 0; reply && i < reply->GetCount(); ++i) {
    if (reply->GetDataType(i) != dtVqData) continue;
    const std::string name = reply->GetName(i);
    const std::optional<TGUID> server_id = TryStringToGUID(name);
    // Thrown before FClients is touched, so one bad group rejects the whole reply.
    if (!server_id) throw EVqClientSiteManager("GetSiteClients: invalid server ID \"" + name + "\".");
    // Locks FLock itself, which is why the lock below is taken only at the end. A server not in
    // the list gives an empty name; the names stored here do not follow a later refresh of the
    // servers.
    const std::string server_name = GetServerName(*server_id);
    IVqDataPtr group = reply->ReadVqData(i);
    for (int j = 0; j < group->GetCount(); ++j) {
      if (group->GetDataType(j) != dtVqData) continue;
      TVqSiteClient client = TVqSiteClient::FromVqData(*group->ReadVqData(j));
      client.ServerID = *server_id;
      client.ServerName = server_name;
      clients.push_back(std::move(client));
    }
  }
  std::lock_guard<std::mutex> g(FLock);
  FClients = std::move(clients);
}

// Copied under the lock: a reference would still be read after the lock is gone, while a refresh
// may be writing.
std::string TVqClientSiteManager::GetSiteName() const {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.Name;
}

std::string TVqClientSiteManager::GetSiteDescription() const {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.Description;
}

bool TVqClientSiteManager::GetTimeSynchronization() const {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.TimeSynchronization;
}

bool TVqClientSiteManager::GetMeteredExternalConnection() const {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.MeteredExternalConnection;
}

bool TVqClientSiteManager::GetEnableSSL() const {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.EnableSSL;
}

bool TVqClientSiteManager::GetSSLRequired() const {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.SSLRequired;
}

TGUID TVqClientSiteManager::GetMasterServerID() const {
  std::lock_guard<std::mutex> g(FLock);
  return FValues.MasterServerID;
}

IVqSiteServerPtr TVqClientSiteManager::GetMasterServer() const { return GetServer(GetMasterServerID()); }

IVqSiteServerPtr TVqClientSiteManager::GetServer(const TGUID& server_id) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const IVqSiteServerPtr& server : FServers) {
    if (server->ItemID == server_id) return server;
  }
  return nullptr;
}

IVqSiteServerPtr TVqClientSiteManager::GetVerifiedServer(const TGUID& server_id) const {
  IVqSiteServerPtr server = GetServer(server_id);
  if (!server) throw EVqClientSiteManager("Invalid ServerID.");
  return server;
}

std::string TVqClientSiteManager::GetServerName(const TGUID& server_id) const {
  IVqSiteServerPtr server = GetServer(server_id);
  return server ? server->Name : std::string();
}

std::vector<IVqSiteServerPtr> TVqClientSiteManager::GetServers() const {
  std::lock_guard<std::mutex> g(FLock);
  return FServers;
}

TVqSiteClientArray TVqClientSiteManager::GetClients() const {
  std::lock_guard<std::mutex> g(FLock);
  return FClients;
}

TVqSiteClientArray TVqClientSiteManager::GetClientsByServerID(const TGUID& server_id) const {
  TVqSiteClientArray clients;
  // GetClients gives a copy of the list that lives for the loop, so its entries can be moved out
  // without touching FClients.
  for (TVqSiteClient& client : GetClients()) {
    if (client.ServerID == server_id) clients.push_back(std::move(client));
  }
  return clients;
}

TVqOnSiteNameChange TVqClientSiteManager::GetOnSiteNameChange() const {
  std::lock_guard<std::mutex> g(FLock);
  return FOnSiteNameChange;
}

// A load that has already copied the old handler still calls it after this returns.
void TVqClientSiteManager::SetOnSiteNameChange(TVqOnSiteNameChange handler) {
  std::lock_guard<std::mutex> g(FLock);
  FOnSiteNameChange = std::move(handler);
}

}  // namespace vq
