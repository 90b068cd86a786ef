/*
 * Keeps a list of site connections and routes calls and sessions to them by site ID, connecting on
 * demand to sites of the domain tree. A request looks in the list first; a miss goes through
 * ConnectToSite, which needs the root that RefreshDomainTree builds from the primary, so the
 * primary must be set and the tree refreshed before the first such connect. FLock guards the
 * primary and the root, FListLock the list, and FConnectLock puts the connects in sequence.
 * Disconnect, which the destructor also runs, clears the primary and the root and then ends the
 * listed connections.
 */
#include "site/connection_manager.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "core/debug_log.h"
#include "core/threads/async_call.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "site/connection_manager_notifier.h"
#include "site/site_change_dispatcher.h"
#include "site/site_connection.h"
#include "site/site_errors.h"

namespace vq {
namespace {

constexpr int32_t kDomainRequestTimeoutS = 300;

// The manager's own layer, over its descriptors and its notifications: the listed site
// connections with the primary, the domain tree, the connects and disconnects, and the calls
// and sessions routed by site.
class TVqConnectionManager final : public TVqConnectionManagerNotifier,
                                   public IVqSiteConnectionEvents,
                                   public std::enable_shared_from_this<TVqConnectionManager> {
 public:
  explicit TVqConnectionManager(TVqConnectionManagerParams params)
      : FLoginName(std::move(params.LoginName)),
        FPassword(std::move(params.Password)),
        FClientType(params.ClientType),
        FCommunication(std::move(params.Communication)) {
    DebugPrintProc();
  }
  ~TVqConnectionManager() override {
    DebugPrintProc();
    // The queued ChangePrimaryServerIfNecessary calls finish first, so none of them is still
    // working on a connection while Disconnect takes it down.
    FThreadCounter->WaitFor(0);
    Disconnect();
  }

  IVqDataPtr GetDebugData() override;
  std::string GetLoginName() const override { return FLoginName; }
  TPasswordWithText GetPassword() const override { return FPassword; }
  IVqSiteConnectionPtr GetPrimarySiteConnection() const override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FPrimary;
  }
  void SetPrimarySiteConnection(const IVqSiteConnectionPtr& site_connection) override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FPrimary = site_connection;
  }
  IVqDomainSitePtr GetRootSite() const override {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FRootSite;
  }
  bool GetConnected() const override { return FConnected.load(); }
  void AddNewSiteConnectionToList(const IVqSiteConnectionPtr& site_connection, bool call_async) override;
  void DeleteSiteConnectionFromList(const IVqSiteConnectionPtr& site_connection) override;
  bool MultiSiteConnection() const override {
    std::lock_guard<std::mutex> g(FListLock);
    return !FSiteConnections.empty();
  }
  std::vector<IVqSiteConnectionPtr> GetSiteConnections() const override;
  IVqSiteConnectionPtr GetSiteConnection(const TGUID& site_id) const override {
    std::lock_guard<std::mutex> g(FListLock);
    // Listing does not check for duplicates; of two entries with the same ID, the one listed first
    // is returned.
    for (const auto& [id, connection] : FSiteConnections) {
      if (id == site_id) return connection;
    }
    return nullptr;
  }
  IVqSiteConnectionPtr GetAliveSiteConnection(const TGUID& site_id) override {
    if (IVqSiteConnectionPtr connection = GetSiteConnection(site_id)) return connection;
    ConnectToSite(site_id);
    // The new connection is looked up again by the requested ID. If site A was asked for and the
    // server reports B, the connection is listed under B, this lookup for A finds nothing, and the
    // call raises although B stays listed.
    if (IVqSiteConnectionPtr connection = GetSiteConnection(site_id)) return connection;
    throw EVqConnectionManager("Cannot connect to site.");
  }
  TGUIDArray GetConnectedSiteIDs() const override;
  IVqDataPtr CallRegisteredProc(const TGUID& site_id, const TGUID& server_id, const std::string& component_id,
                                const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override {
    // timeout_s goes to the remote call only; when the site is not listed yet, the connect that
    // comes first takes its own time on top.
    return GetAliveSiteConnection(site_id)->CallRegisteredProc(server_id, component_id, proc_name, data, timeout_s);
  }
  IVqDataPtr CallRegisteredProc(const TGUID& site_id, const std::string& component_id, const std::string& proc_name,
                                const IVqDataPtr& data, int32_t timeout_s) override {
    return GetAliveSiteConnection(site_id)->CallRegisteredProc(component_id, proc_name, data, timeout_s);
  }
  void RefreshDomainTree() override;
  void ShowConnections() override {}
  IVqSiteConnectionPtr ConnectToSite(const TGUID& site_id) override;
  void DisconnectFromSite(const TGUID& site_id) override;
  void Disconnect() override;
  IVqClientSessionPtr CreateSession(const TGUID& site_id, const TGUID& server_id, const std::string& session_key,
                                    const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                    const TVqDataLoadFromStreamPackedFilter& filter) override {
    IVqSiteConnectionPtr connection = GetSiteConnection(site_id);
    if (!connection) {
      ConnectToSite(site_id);
      connection = GetSiteConnection(site_id);
    }
    if (!connection) RaiseVqCommNotConnected();
    IVqDataPtr ignored;
    return connection->CreateSession(server_id, session_key, nullptr, ignored, thread_name, pool, filter);
  }
  void DisconnectSiteConnection(const IVqSiteConnectionPtr& site_connection) override;

  void OnSiteServerDisconnect(const IVqSiteConnectionPtr& site_connection,
                              const IVqServerConnectionPtr& server_connection, bool is_primary_server) override;
  // The subscribers hear that the site is reachable again.
  void OnSiteRejoined(const IVqSiteConnectionPtr& site_connection) override {
    NotifySiteChangeEvent(site_connection->GetSiteID(), TVqSiteChangeEventAction::scReconnected);
  }

 private:
  IVqSiteConnectionPtr ConnectToAddresses(const std::vector<TVqNetworkAddress>& addresses);
  void UpdateConnectedSiteConnectionDesc();

  // The manager's own connect settings (one attempt at one address of the site): the user's
  // credentials, client type and communication manager for the other sites of the domain.
  const std::string FLoginName;
  const TPasswordWithText FPassword;
  const TVqClientType FClientType;
  const IVqCommunicationPtr FCommunication;
  const TGUID FSelectedSiteConnectionDescID;
  static constexpr bool kTryOtherServersIfFailed = false;
  static constexpr int32_t kRetryCount = 0;
  static constexpr int32_t kSecondsBetweenAttempts = 0;

  // Recursive because Disconnect holds it while the descriptor update reads the primary through a
  // getter that locks it again; a component's synchronous connect step, which runs under it, can
  // use such getters too.
  mutable std::recursive_mutex FLock;  // the manager lock: listing with the components' step, primary, root
  IVqSiteConnectionPtr FPrimary;
  IVqDomainSitePtr FRootSite;
  // Set by a listing and cleared only by Disconnect: unlisting the last connection or losing its
  // server leaves it true, so it does not say that a site can be reached now.
  std::atomic<bool> FConnected{false};

  mutable std::mutex FListLock;  // taken inside FLock, never the other way round
  std::vector<std::pair<TGUID, IVqSiteConnectionPtr>> FSiteConnections;

  // One connect to a site at a time through this manager; lookups never wait for it.
  std::mutex FConnectLock;

  IVqAsyncMethodCounterPtr FThreadCounter = CreateAsyncMethodCounter();
};

void TVqConnectionManager::AddNewSiteConnectionToList(const IVqSiteConnectionPtr& site_connection, bool call_async) {
  // The manager lock stays held through a synchronous connect step, so other threads wait to read
  // the primary or the root. The list lock is released before that step: lookups go on, and a
  // component can already find the connection it is being told about.
  std::lock_guard<std::recursive_mutex> g(FLock);
  {
    std::lock_guard<std::mutex> list(FListLock);
    FSiteConnections.emplace_back(site_connection->GetSiteID(), site_connection);
  }
  FConnected = true;
  if (call_async) {
    site_connection->AsyncCallComponentsOnSiteConnect();
  } else {
    site_connection->CallComponentsOnSiteConnect();
  }
}

void TVqConnectionManager::DeleteSiteConnectionFromList(const IVqSiteConnectionPtr& site_connection) {
  IVqSiteConnectionPtr released;
  bool empty = false;
  {
    std::lock_guard<std::mutex> list(FListLock);
    // Matches the connection object, not its site ID, so another connection to the same site stays
    // listed.
    auto it = std::find_if(FSiteConnections.begin(), FSiteConnections.end(),
                           [&](const auto& e) { return e.second == site_connection; });
    if (it != FSiteConnections.end()) {
      released = it->second;
      FSiteConnections.erase(it);
    }
    empty = FSiteConnections.empty();
  }
  // The list lock is already released here, because SetPrimarySiteConnection takes the manager
  // lock, which must come first where both are held.
  if (empty) SetPrimarySiteConnection(nullptr);
}

std::vector<IVqSiteConnectionPtr> TVqConnectionManager::GetSiteConnections() const {
  std::vector<IVqSiteConnectionPtr> connections;
  std::lock_guard<std::mutex> g(FListLock);
  for (const auto& entry : FSiteConnections) {
    // A connection that is listed but not connected is left out here, while GetSiteConnection
    // still returns it: with three listed and one of them down, the result has two.
    if (entry.second->GetConnected()) connections.push_back(entry.second);
  }
  return connections;
}

TGUIDArray TVqConnectionManager::GetConnectedSiteIDs() const {
  TGUIDArray ids;
  std::lock_guard<std::mutex> g(FListLock);
  for (const auto& entry : FSiteConnections) {
    if (entry.second->GetConnected()) ids.push_back(entry.first);
  }
  return ids;
}

void TVqConnectionManager::RefreshDomainTree() {
  IVqSiteConnectionPtr primary = GetPrimarySiteConnection();
  if (!primary) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FRootSite = nullptr;
    return;
  }
  IVqDataPtr reply;
  // The remote call runs without a manager lock, since it may last until its timeout of 300
  // seconds. A primary that is down, or a call that fails, leaves reply null, and a tree of one
  // site is built from the primary instead.
  if (primary->GetConnected()) {
    try {
      reply = primary->CallRegisteredProc("DomainManager", "GetSites", nullptr, kDomainRequestTimeoutS);
    } catch (const std::exception& e) {
      DebugPrintProcLnException(e);
    }
  }
  IVqDomainSitePtr root = reply ? std::make_shared<const TVqDomainSite>(*reply) : nullptr;
  if (!root) {
    try {
      root = std::make_shared<const TVqDomainSite>(primary->GetSiteID(), TGUID{}, primary->GetDisplayName(),
                                                   primary->GetDescription());
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  std::lock_guard<std::recursive_mutex> g(FLock);
  FRootSite = root;
}

IVqSiteConnectionPtr TVqConnectionManager::ConnectToSite(const TGUID& site_id) {
  // The local keeps the tree alive for the whole connect: node points into it, and a refresh on
  // another thread may replace FRootSite meanwhile.
  IVqDomainSitePtr root = GetRootSite();
  if (!root) throw EVqConnectionManager("No root site.");
  const TVqDomainSite* node = root->GetSite(site_id);
  if (!node) throw EVqConnectionManager("Invalid SiteID.");
  // The connect runs outside the list and manager locks (lookups go on meanwhile); connects
  // through this manager follow one another, so a site is not connected twice at once.
  std::lock_guard<std::mutex> connecting(FConnectLock);
  // Of two threads asking for the same site, the second waits for the lock, then finds the first
  // one's connection here and returns it without connecting or notifying again.
  if (IVqSiteConnectionPtr listed = GetSiteConnection(site_id)) return listed;
  NotifySiteChangeEvent(site_id, TVqSiteChangeEventAction::scBeforeConnect);
  IVqSiteConnectionPtr connection;
  try {
    connection = ConnectToAddresses(node->GetExternalAddresses());
  } catch (...) {
    NotifySiteChangeEvent(site_id, TVqSiteChangeEventAction::scFailedToConnect);
    throw;
  }
  // The synchronous form makes the components finish their connect step before the subscribers are
  // sent scConnected and before the caller gets the connection.
  AddNewSiteConnectionToList(connection, false);
  // The ID the connection reports wins over the one asked for, so scBeforeConnect for A can be
  // followed by scConnected for B.
  const TGUID reported = connection->GetSiteID();
  if (reported != site_id) DebugPrintProcMsg("SiteID changed.");
  NotifySiteChangeEvent(reported, TVqSiteChangeEventAction::scConnected);
  return connection;
}

IVqSiteConnectionPtr TVqConnectionManager::ConnectToAddresses(const std::vector<TVqNetworkAddress>& addresses) {
  // The draw below needs at least one address: with none, size() - 1 would wrap round to the
  // largest size_t.
  if (addresses.empty()) throw EVqConnectionManager("Cannot connect to site.");
  // One attempt at one address drawn at random; its own connect, login and join limits bound it.
  thread_local std::mt19937 engine{std::random_device{}()};
  // Both bounds are inclusive, so with three addresses the index is 0, 1 or 2. The engine belongs
  // to the calling thread, so the draw needs no lock.
  const TVqNetworkAddress& address =
      addresses[std::uniform_int_distribution<size_t>(0, addresses.size() - 1)(engine)];
  try {
    TVqSiteConnectionParams params;
    params.NetworkAddress = address;
    params.LoginName = FLoginName;
    params.Password = FPassword;
    params.Events = shared_from_this();
    params.ClientType = FClientType;
    params.Communication = FCommunication;
    IVqSiteConnectionPtr connection = CreateSiteConnection(std::move(params));
    // A connection made here reports its site's new name to this manager's subscribers.
    auto site_manager = std::dynamic_pointer_cast<IVqClientSiteManager>(
        connection->GetManager(TVqClientComponentOrder::SiteManager));
    if (site_manager) {
      // A strong pointer in the handler would close a ring of references from the manager through
      // its listed connection and that connection's site manager back to the manager, which would
      // then not be destroyed. With the weak one, a name change that comes too late is dropped.
      std::weak_ptr<TVqConnectionManager> weak = weak_from_this();
      site_manager->SetOnSiteNameChange([weak](const TGUID& site_id) {
        if (auto self = weak.lock()) self->SiteNameChanged(site_id);
      });
    }
    return connection;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    throw;
  }
}

void TVqConnectionManager::DisconnectSiteConnection(const IVqSiteConnectionPtr& site_connection) {
  // A connection that is already down is passed over without notifications, so a repeated
  // disconnect is not announced twice. Taking the entry off the list is left to the callers.
  if (!site_connection->GetConnected()) return;
  const TGUID site_id = site_connection->GetSiteID();
  DebugPrintProcParams({site_connection->GetDisplayName(), GUIDToString(site_id)});
  NotifySiteChangeEvent(site_id, TVqSiteChangeEventAction::scBeforeDisconnect);
  site_connection->Disconnect();
  NotifySiteChangeEvent(site_id, TVqSiteChangeEventAction::scDisconnected);
}

void TVqConnectionManager::DisconnectFromSite(const TGUID& site_id) {
  if (IVqSiteConnectionPtr primary = GetPrimarySiteConnection()) {
    if (primary->GetSiteID() == site_id) throw EVqConnectionManager("Cannot disconnect from primary connection.");
  }
  IVqSiteConnectionPtr found;
  {
    // The entry leaves the list under the lock and is disconnected after it: lookups stop
    // returning the connection before it goes down, and the disconnect does not block the list.
    std::lock_guard<std::mutex> g(FListLock);
    auto it = std::find_if(FSiteConnections.begin(), FSiteConnections.end(),
                           [&](const auto& e) { return e.first == site_id; });
    if (it != FSiteConnections.end()) {
      found = it->second;
      FSiteConnections.erase(it);
    }
  }
  if (found) {
    DisconnectSiteConnection(found);
  } else {
    DebugPrintProcMsg("Cannot disconnect from unavailable siteconnection: " + GUIDToString(site_id) + ").");
  }
}

void TVqConnectionManager::UpdateConnectedSiteConnectionDesc() {
  // A failure here is logged and goes no further, because Disconnect calls this first and must
  // still take the connections down.
  try {
    IVqSiteConnectionDescPtr desc = GetSiteConnectionDesc(GetConnectedSiteConnectionDescID());
    IVqSiteConnectionPtr primary = GetPrimarySiteConnection();
    if (!desc || !desc->GetUpdateServerAddresses() || !primary) return;
    const TGUIDArray ids = primary->GetServerIDs();
    if (ids.empty()) return;
    std::vector<TVqNetworkAddress> addresses;
    for (const TGUID& id : ids) addresses.push_back(primary->GetServerAddress(id));
    desc->SetServerAddresses(addresses);
    Save();
    DebugPrintProc();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqConnectionManager::Disconnect() {
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // The test and the clearing of the flag share one lock, so of two calls at once one does the
    // work and the other returns, possibly before the connections are down.
    if (!FConnected.load()) return;
    // The descriptor learns the addresses while the primary is still there.
    UpdateConnectedSiteConnectionDesc();
    FConnected = false;
    FPrimary = nullptr;
    FRootSite = nullptr;
  }
  DebugPrintProc();
  std::vector<std::pair<TGUID, IVqSiteConnectionPtr>> connections;
  {
    std::lock_guard<std::mutex> g(FListLock);
    // The loop walks a copy, since each disconnect runs without the list lock and the list may
    // change meanwhile. The copy also keeps the connections alive until the loop is done.
    connections = FSiteConnections;
  }
  for (const auto& [id, connection] : connections) {
    const TGUID site_id = connection->GetSiteID();
    DisconnectSiteConnection(connection);
    std::lock_guard<std::mutex> g(FListLock);
    auto it = std::find_if(FSiteConnections.begin(), FSiteConnections.end(),
                           [&](const auto& e) { return e.first == site_id; });
    if (it != FSiteConnections.end()) FSiteConnections.erase(it);
  }
}

void TVqConnectionManager::OnSiteServerDisconnect(const IVqSiteConnectionPtr& site_connection,
                                                  const IVqServerConnectionPtr& server_connection,
                                                  bool is_primary_server) {
  for (const auto& subscriber : ServerLostSubscribers()) {
    try {
      subscriber->OnSiteServerDisconnect(site_connection, server_connection, is_primary_server);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  if (!is_primary_server) return;
  // The change of server is queued so that the thread reporting the loss does not wait for it. The
  // lambda holds the connection and not the manager; the counter is what makes the manager's
  // destructor wait for it.
  TVqAsyncCallOptions options;
  options.Counter = FThreadCounter;
  CallMethodAsync([site_connection] { site_connection->ChangePrimaryServerIfNecessary(); }, options);
}

IVqDataPtr TVqConnectionManager::GetDebugData() {
  IVqDataPtr data = CreateVqData();
  data->WriteString("ClassName", "TVqConnectionManager");
  data->WriteGUID("DefaultConnectionID", GetDefaultConnectionDescID());
  data->WriteGUID("SelectedSiteConnectionDescID", FSelectedSiteConnectionDescID);
  data->WriteGUID("ConnectedSiteConnectionDescID", GetConnectedSiteConnectionDescID());
  data->WriteBoolean("Connected", GetConnected());
  data->WriteText("LoginName", FLoginName);
  data->WriteBoolean("TryOtherServersIfFailed", kTryOtherServersIfFailed);
  data->WriteInteger("RetryCount", kRetryCount);
  data->WriteInteger("SecondsBetweenAttempts", kSecondsBetweenAttempts);
  // Without a root site the item is an empty document, so readers find it either way.
  IVqDomainSitePtr root = GetRootSite();
  data->WriteVqData("RootSite", root ? root->GetDebugData() : CreateVqData());
  IVqDataPtr sites = data->WriteVqData("SiteConnections");
  // Shows connected sites only, because GetSiteConnections leaves out the others, and files each
  // under the ID it reports now, not the one it was listed under.
  for (const auto& connection : GetSiteConnections()) {
    sites->WriteVqData(connection->GetSiteID(), connection->GetDebugData());
  }
  IVqDataPtr descs = data->WriteVqData("SiteConnectionsDescs");
  for (const auto& desc : GetSiteConnectionDescs()) {
    descs->WriteVqData(desc->GetDescID(), desc->GetDebugData());
  }
  return data;
}

}  // namespace

IVqConnectionManagerPtr CreateConnectionManager(TVqConnectionManagerParams params) {
  return std::make_shared<TVqConnectionManager>(std::move(params));
}

bool FlushSiteChangeNotifications(uint32_t timeout_ms) {
  TVqSiteChangeDispatcherPtr dispatcher = TVqSiteChangeDispatcher::Current();
  // Without a dispatcher there is nothing to wait for, so the answer is true at once.
  return !dispatcher || dispatcher->Flush(timeout_ms);
}

}  // namespace vq
