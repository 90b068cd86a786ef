#include "site/site_connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include "site/reply_limit.h"
#include "core/debug_log.h"
#include "diag/comm_log.h"
#include "core/interlocked.h"
#include "core/runtime.h"
#include "data/compressed_reply.h"
#include "core/threads/async_call.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "data/vq_data_locale.h"
#include "diag/debug_options.h"
#include "site/connection_manager.h"
#include "site/server_address.h"
#include "site/site_addressing.h"
#include "site/site_errors.h"
#include "site/site_info.h"

namespace vq {
namespace {

std::mt19937& RandomEngine() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

constexpr int32_t kJoinTimeoutS = 30;

// The command of every call sent on, made once: as a literal each call would build (and
// allocate) it again.
const std::string& CallRegisteredProcCommand() {
  static const std::string command = "CallRegisteredProc";
  return command;
}
constexpr int32_t kSiteRequestTimeoutS = 300;
// A caller that finds another caller connecting to the same server waits this long for it;
// the connect itself is bounded by the link's connect and handshake limits well below this.
constexpr auto kConcurrentConnectWait = std::chrono::seconds(120);

// The result of applying a site information document.
enum class TVqSiteInfoResult { Applied, Incomplete, NoPrimary, Rejected };

// One server connection entry; it exists while its connect runs, so other callers find the
// connect in progress and wait for it. Releasing the last reference disconnects.
struct ServerSlot {
  std::mutex lock;
  std::condition_variable done_cv;
  bool connecting = true;
  IVqServerConnectionWithConnectPtr value;

  IVqServerConnectionWithConnectPtr Get() {
    std::lock_guard<std::mutex> g(lock);
    return value;
  }
  void Set(const IVqServerConnectionWithConnectPtr& v) {
    std::lock_guard<std::mutex> g(lock);
    value = v;
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> g(lock);
      connecting = false;
    }
    done_cv.notify_all();
  }
  // The connect is over and left no live link: the server's loss may not have been reported
  // yet (the link reports it only after its own teardown), but the slot is of no more use.
  bool IsStale() {
    std::lock_guard<std::mutex> g(lock);
    return !connecting && !(value && value->GetConnected());
  }
  // False when the connect did not finish in time.
  bool WaitFinished() {
    std::unique_lock<std::mutex> g(lock);
    return done_cv.wait_for(g, kConcurrentConnectWait, [&] { return !connecting; });
  }
  ~ServerSlot() {
    if (value) value->Disconnect();
  }
};
using ServerSlotPtr = std::shared_ptr<ServerSlot>;

class TVqSiteConnection final : public IVqSiteConnection,
                                public IVqSiteComponentRegistry,
                                public IVqClientNotifyEvents,
                                public IVqSiteInfoUpdater,
                                public IVqServerConnectionEvents,
                                public std::enable_shared_from_this<TVqSiteConnection> {
 public:
  explicit TVqSiteConnection(TVqSiteConnectionParams params)
      : FClientType(params.ClientType),
        FLoginAddress(params.NetworkAddress),
        FCommunication(std::move(params.Communication)),
        FLoginName(params.LoginName),
        FPassword(std::move(params.Password)),
        FEvents(params.Events),
        FOnPostWorkingMessage(std::move(params.OnPostWorkingMessage)) {}
  ~TVqSiteConnection() override {
    Disconnect();
    FThreadCounter->WaitFor(0);
  }

  void Open();

  // ---- IVqSiteConnection -----------------------------------------------------------------
  std::string GetClassName() const override { return "TVqSiteConnection"; }
  IVqDataPtr GetDebugData() override;
  TGUID GetSiteID() const override { return Info().SiteID; }
  std::string GetDisplayName() const override { return Info().DisplayName; }
  std::string GetDescription() const override { return Info().Description; }
  TGUID GetMasterServerID() const override { return Info().MasterID; }
  std::string GetLoginName() const override { return FLoginName; }
  TGUID GetUserID() const override {
    std::lock_guard<std::mutex> g(FLock);
    return FUserID;
  }
  TGUID GetPrimaryServerID() const override {
    IVqServerConnectionPtr primary = Primary();
    if (!primary) RaiseVqCommNotConnected();
    return primary->GetServerID();
  }
  TVqServerFeatures GetPrimaryServerFeatures() const override;
  bool GetUseExternalAddresses() const override { return FUseExternalAddresses.load(); }
  bool GetConnected() const override { return FState.IsConnected() && !FState.IsDisconnected(); }
  bool IsPrimaryServerConnected() const override {
    IVqServerConnectionPtr primary = Primary();
    return primary && primary->GetConnected();
  }
  bool IsServerConnected(const TGUID& server_id) const override {
    IVqServerConnectionPtr connection = GetServerConnection(server_id);
    return connection && connection->GetConnected();
  }
  int GetServerCount() const override { return FAddresses.GetCount(); }
  std::string GetServerName(const TGUID& server_id) override;
  std::string GetServerNames(const TGUIDArray& server_ids) override;
  TVqNetworkAddress GetServerAddress(const TGUID& server_id) override {
    return GetServerAddress(server_id, FUseExternalAddresses.load());
  }
  TGUIDArray GetServerIDs() const override { return FAddresses.GetServerIDs(); }
  TGUIDArray GetConnectedServerIDs() const override;
  TGUID GetLocalHostID() const override {
    const IVqCommunicationPtr communication = ServerConnectionCommunication(FCommunication);
    return communication ? communication->GetLocalHostID() : TGUID{};
  }
  TVqNetworkAddress GetPrimaryServerConnectionAddress() const override {
    IVqServerConnectionPtr primary = Primary();
    return primary ? primary->GetPeerAddress() : TVqNetworkAddress();
  }
  bool TryGetServerIsSecure(const TGUID& server_id, bool& is_secure) const override {
    IVqServerConnectionPtr connection = GetServerConnection(server_id);
    if (!connection) return false;
    is_secure = connection->GetIsSecure();
    return true;
  }
  void CallComponentsOnSiteConnect() override;
  void AsyncCallComponentsOnSiteConnect() override;
  IVqSiteComponentRegistry& GetSiteComponentRegistry() override { return *this; }
  IVqClientSiteComponentPtr GetComponent(const std::string& component_id) const override;
  IVqClientSiteComponentPtr GetVerifiedComponent(const std::string& component_id) const override {
    IVqClientSiteComponentPtr component = GetComponent(component_id);
    if (!component) RaiseVqCommNotConnected();
    return component;
  }
  IVqClientSiteComponentPtr GetManager(TVqClientComponentOrder order) const override {
    const int index = static_cast<int>(order);
    if (index < 0 || index >= kClientComponentCount) return nullptr;
    std::lock_guard<std::mutex> g(FLock);
    return FManagers[static_cast<size_t>(index)];
  }
  IVqDataPtr CallRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                const IVqDataPtr& data, int32_t timeout_s) override {
    ChangePrimaryServerIfNecessary();
    const TGUID primary_id = GetPrimaryServerID();
    if (primary_id.IsNull()) RaiseVqCommNotConnected();
    // The failover has just run: a site wholly down is not tried a second time in one call.
    return DoCallRegisteredProc(primary_id, "CallRegisteredProc", component_id, proc_name, data, timeout_s, false);
  }
  void CallRegisteredProcAsync(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data,
                               int32_t timeout_s, TVqRequestCompletion done) override {
    ChangePrimaryServerIfNecessary();
    const TGUID primary_id = GetPrimaryServerID();
    if (primary_id.IsNull()) RaiseVqCommNotConnected();
    IVqServerConnectionPtr connection = CallTarget(primary_id, component_id, proc_name, data, false);
    connection->SendRequestAsync(
        CallRegisteredProcCommand(), CreateCallRegProcRequestData(component_id, proc_name, data, timeout_s), timeout_s,
        [component_id, proc_name, done = std::move(done)](const IVqDataPtr& answer, std::exception_ptr error) {
          if (!error) LogCommunicationData(cdkResponse, component_id, proc_name, answer);
          done(answer, error);
        });
  }
  bool TrySendRegisteredProcAsync(const std::string& component_id, const std::string& proc_name,
                                  const IVqDataPtr& data, int32_t timeout_s, TVqRequestCompletion done) override {
    // One look at the primary and its link, and the send on that same link: a primary lost in
    // between fails this one call through `done`, it never starts a failover here.
    if (!GetConnected()) return false;
    IVqServerConnectionPtr primary = Primary();
    if (!primary || !primary->GetConnected()) return false;
    LogCommunicationData(cdkRequest, component_id, proc_name, data);
    try {
      primary->SendRequestAsync(
          CallRegisteredProcCommand(), CreateCallRegProcRequestData(component_id, proc_name, data, timeout_s), timeout_s,
          [component_id, proc_name, done = std::move(done)](const IVqDataPtr& answer, std::exception_ptr error) {
            if (!error) LogCommunicationData(cdkResponse, component_id, proc_name, answer);
            done(answer, error);
          });
    } catch (const std::exception&) {
      // Not sent (the link ended just now): the caller takes the road that may fail over.
      return false;
    }
    return true;
  }
  IVqDataPtr CallRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override {
    return DoCallRegisteredProc(server_id, "CallRegisteredProcLocal", component_id, proc_name, data, timeout_s, true);
  }
  IVqDataPtr CallCompressedRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                          const IVqDataPtr& data, int32_t timeout_s) override {
    IVqDataPtr request = CompressedRequest(data);
    return Decompressed(CallRegisteredProc(component_id, proc_name, request, timeout_s));
  }
  IVqDataPtr CallCompressedRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                          const std::string& proc_name, const IVqDataPtr& data,
                                          int32_t timeout_s) override {
    IVqDataPtr request = CompressedRequest(data);
    return Decompressed(CallRegisteredProc(server_id, component_id, proc_name, request, timeout_s));
  }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const std::string& thread_name) override {
    IVqDataPtr ignored;
    return CreateSession(server_id, session_key, nullptr, ignored, thread_name, nullptr, {});
  }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                    const std::string& thread_name) override {
    return CreateSession(server_id, session_key, user_request, user_response, thread_name, nullptr, {});
  }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                    const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                    const TVqDataLoadFromStreamPackedFilter& filter) override;
  void ChangePrimaryServerIfNecessary() override;
  bool CheckRight(const std::string& right_id) override;
  bool CheckRights(const std::vector<std::string>& right_ids) override;
  void ConnectToServer(const TGUID& server_id) override;
  void Disconnect() override;

  // ---- IVqSiteComponentRegistry, IVqClientNotifyEvents, IVqServerConnectionEvents --------
  void RegisterComponent(const IVqClientSiteComponentPtr& component) override {
    std::lock_guard<std::mutex> g(FLock);
    // A component that registered itself while its factory ran is entered once.
    if (std::find(FComponents.begin(), FComponents.end(), component) != FComponents.end()) return;
    FComponents.push_back(component);
  }
  void OnNotify(const std::string& component_id, const std::string& command, const IVqDataPtr& data) override {
    if (IVqClientSiteComponentPtr component = GetComponent(component_id)) component->OnNotify(command, data);
  }
  void OnServerConnectionLost(const IVqServerConnectionPtr& server_connection) override;
  // The site manager's "GetSiteInfo" answer: checked and applied like a join's.
  void UpdateSiteInfo(const IVqDataPtr& site_info) override { ApplySiteInfo(site_info); }

 private:
  TVqSiteInfo Info() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSiteInfo;
  }
  IVqServerConnectionPtr Primary() const {
    std::lock_guard<std::mutex> g(FLock);
    return FPrimary;
  }
  void SetPrimary(const IVqServerConnectionPtr& primary) {
    IVqServerConnectionPtr old;  // released outside the lock
    std::lock_guard<std::mutex> g(FLock);
    old = std::exchange(FPrimary, primary);
  }
  TPasswordWithText Password() const {
    std::lock_guard<std::mutex> g(FLock);
    return FPassword;
  }
  std::vector<IVqClientSiteComponentPtr> Components() const {
    std::lock_guard<std::mutex> g(FLock);
    return FComponents;
  }
  ServerSlotPtr FindSlot(const TGUID& server_id) const {
    std::lock_guard<std::mutex> g(FSlotsLock);
    for (const auto& [id, slot] : FSlots) {
      if (id == server_id) return slot;
    }
    return nullptr;
  }
  void RemoveSlot(const ServerSlotPtr& slot) {
    ServerSlotPtr released;  // freed outside the lock: its release disconnects
    std::lock_guard<std::mutex> g(FSlotsLock);
    auto it = std::find_if(FSlots.begin(), FSlots.end(), [&](const auto& e) { return e.second == slot; });
    if (it != FSlots.end()) {
      released = it->second;
      FSlots.erase(it);
    }
  }
  IVqServerConnectionPtr GetServerConnection(const TGUID& server_id) const {
    if (server_id.IsNull()) return nullptr;
    ServerSlotPtr slot = FindSlot(server_id);
    return slot ? slot->Get() : nullptr;
  }
  TVqNetworkAddress GetServerAddress(const TGUID& server_id, bool use_external);
  // The connected server connection a call goes to (connecting it when needed).
  IVqServerConnectionPtr CallTarget(const TGUID& server_id, const std::string& component_id,
                                    const std::string& proc_name, const IVqDataPtr& data, bool fail_over);
  IVqDataPtr DoCallRegisteredProc(const TGUID& server_id, const std::string& command,
                                  const std::string& component_id, const std::string& proc_name,
                                  const IVqDataPtr& data, int32_t timeout_s, bool fail_over);
  static IVqDataPtr CompressedRequest(const IVqDataPtr& data) {
    // The caller's document stays as it was: the marking goes into a copy.
    IVqDataPtr request = data ? data->Clone() : nullptr;
    ClientSetCompressionForRequest(request);
    return request;
  }
  static IVqDataPtr Decompressed(IVqDataPtr answer) {
    ClientDecompressResponse(answer, CompressedReplyLimit());
    return answer;
  }
  void SendJoinRequest(bool rejoin);
  TVqSiteInfoResult ApplySiteInfo(const IVqDataPtr& site_info);
  void CreateComponents();
  void PostWorkingMessage(int stage) {
    if (FOnPostWorkingMessage) FOnPostWorkingMessage(stage);
  }

  const TVqClientType FClientType;
  const TVqNetworkAddress FLoginAddress;
  const IVqCommunicationPtr FCommunication;  // null: the process-wide manager
  const std::string FLoginName;
  mutable std::mutex FLock;  // the fields below up to FComponents; never held across a call out
  TPasswordWithText FPassword;
  TGUID FUserID;
  IVqServerConnectionPtr FPrimary;  // stays set when lost; the next call replaces it
  TVqSiteInfo FSiteInfo;
  std::vector<IVqClientSiteComponentPtr> FComponents;  // registration order
  std::array<IVqClientSiteComponentPtr, kClientComponentCount> FManagers;  // by creation order

  mutable std::mutex FSlotsLock;
  std::vector<std::pair<TGUID, ServerSlotPtr>> FSlots;  // at most one per server ID

  TVqServerAddressTable FAddresses;
  std::atomic<bool> FUseExternalAddresses{false};
  std::recursive_mutex FPrimaryChangeLock;  // taken before FSlotsLock / FLock, never after
  TVqCommunicationState FState;
  std::weak_ptr<IVqSiteConnectionEvents> FEvents;
  std::function<void(int)> FOnPostWorkingMessage;
  IVqAsyncMethodCounterPtr FThreadCounter = CreateAsyncMethodCounter();
};

// ---- Construction ------------------------------------------------------------------------

void TVqSiteConnection::Open() {
  PostWorkingMessage(1);
  IVqServerConnectionWithConnectPtr first = CreateServerConnection(TGUID{}, FLoginAddress, shared_from_this(), FCommunication);
  try {
    first->Connect(FLoginName, Password());
    {
      std::lock_guard<std::mutex> g(FLock);
      FUserID = first->GetUserID();
    }
    PostWorkingMessage(3);
    // Only a desktop client insists on a Version2 server, and a developer may switch even that off.
    if (ProgramType() == ptClient && !DebugOptions.Client.SkipVersionCheck && !first->IsVersion2()) {
      throw EVqUnsupportedServerVersion("Unsupported Server Version.");
    }
    SetPrimary(first);
    {
      auto slot = std::make_shared<ServerSlot>();
      slot->value = first;
      slot->connecting = false;
      std::lock_guard<std::mutex> g(FSlotsLock);
      FSlots.emplace_back(first->GetServerID(), std::move(slot));
    }
    try {
      SendJoinRequest(false);
      if (!first->GetConnected()) RaiseVqCommNotConnected();
      CreateComponents();
      FUseExternalAddresses = DecideUseExternalAddresses(FLoginAddress, FAddresses.Find(first->GetServerID()));
      DebugPrintProcParams({FLoginAddress.ToString()});
      if (!FState.SetConnected()) RaiseVqCommConnectCancelled();
    } catch (...) {
      Disconnect();
      throw;
    }
  } catch (...) {
    DebugPrintProcException();
    first->Disconnect();
    OnServerConnectionLost(first);
    throw;
  }
}

void TVqSiteConnection::CreateComponents() {
  TVqClientSiteComponentCreateParams params;
  params.FSiteConnection = shared_from_this();
  params.FComponentRegistry = this;
  for (const TVqClientComponentFactoryEntry& entry : GetClientComponentFactories()) {
    const int index = static_cast<int>(entry.Order);
    if (index < 0 || index >= kClientComponentCount) continue;
    IVqClientSiteComponentPtr component = entry.Factory(params);
    if (!component) continue;
    // The sound manager works for the site connection but is no site component: it is kept
    // in its holder and told nothing.
    if (entry.Order != TVqClientComponentOrder::SoundManager) RegisterComponent(component);
    std::lock_guard<std::mutex> g(FLock);
    FManagers[static_cast<size_t>(index)] = component;
  }
}

IVqDataPtr BuildJoinRequestDocument(TVqClientType client_type) {
  IVqDataPtr request = CreateVqData();
  request->WriteText("ClientProgramVersion", FileVersion());
  const uint16_t lang_id = GetLangID();
  TVqLocaleInfo locale;
  locale.DefaultLCID = lang_id;
  locale.PriLangID = lang_id & 0x3FF;
  locale.SubLangID = lang_id >> 10;
  request->WriteVqData("Locale", LocaleToVqData(locale));
  request->WriteBoolean("Version2", true);
  request->WriteString("ClientType", GetClientTypeName(client_type));
  return request;
}

void TVqSiteConnection::SendJoinRequest(bool rejoin) {
  if (FState.IsDisconnected()) RaiseVqCommNotConnected();
  IVqServerConnectionPtr primary = Primary();
  if (!primary) RaiseVqCommNotConnected();
  IVqDataPtr reply = primary->SendRequest("ClientJoinRequest", BuildJoinRequestDocument(FClientType), kJoinTimeoutS);
  if (FState.IsDisconnected()) RaiseVqCommNotConnected();
  switch (ApplySiteInfo(reply)) {
    case TVqSiteInfoResult::Applied:
      break;
    case TVqSiteInfoResult::Incomplete:
      throw EVqSiteConnection("The join answer lacks ServerID, SiteID, Servers or ServersNetworkAddress");
    case TVqSiteInfoResult::NoPrimary:
      RaiseVqCommNotConnected();
    case TVqSiteInfoResult::Rejected:
      throw EVqSiteConnection("The join answer names another server or site");
  }
  if (FState.IsDisconnected()) RaiseVqCommNotConnected();
  if (!rejoin) return;
  IVqSiteConnectionEventsPtr events = FEvents.lock();
  IVqSiteConnectionPtr self = weak_from_this().lock();
  if (!events || !self) return;
  try {
    events->OnSiteRejoined(self);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

TVqSiteInfoResult TVqSiteConnection::ApplySiteInfo(const IVqDataPtr& site_info) {
  if (!site_info || site_info->GetCount() == 0 || !HasRequiredSiteInfoItems(*site_info)) {
    return TVqSiteInfoResult::Incomplete;
  }
  IVqServerConnectionPtr primary = Primary();
  if (!primary) return TVqSiteInfoResult::NoPrimary;
  const TGUID server_id = site_info->ReadGUID("ServerID");
  const TGUID site_id = site_info->ReadGUID("SiteID");
  const TGUID known_site_id = GetSiteID();
  const char* refusal = nullptr;
  if (server_id.IsNull() || server_id != primary->GetServerID()) {
    refusal = "Error: Connected site primary server id changed, disconnect.";
  } else if (site_id.IsNull() || (!known_site_id.IsNull() && known_site_id != site_id)) {
    refusal = "Error: Connected site id changed, disconnect.";
  }
  if (refusal) {
    DebugPrintProcMsg(refusal);
    primary->Disconnect();
    return TVqSiteInfoResult::Rejected;
  }
  // The table is parsed first: a bad table changes nothing of the site's information.
  FAddresses.Load(site_info->ReadVqData("ServersNetworkAddress"));
  {
    std::lock_guard<std::mutex> g(FLock);
    FSiteInfo.Refresh(*site_info);
  }
  // The site manager (made after the first join) follows every later one and every
  // "GetSiteInfo"; a new name reaches its owner through its name-change handler.
  auto site_manager =
      std::dynamic_pointer_cast<IVqClientSiteManager>(GetManager(TVqClientComponentOrder::SiteManager));
  if (site_manager) site_manager->RefreshSiteFromVqData(*site_info);
  return TVqSiteInfoResult::Applied;
}

// ---- Site and server information ---------------------------------------------------------

TVqServerFeatures TVqSiteConnection::GetPrimaryServerFeatures() const {
  IVqServerConnectionPtr primary = Primary();
  const TVqSiteInfo info = Info();
  if (primary) {
    if (const TVqSiteServerRecord* record = info.FindServer(primary->GetServerID())) return record->Features;
  }
  if (!info.Servers.empty()) return info.Servers.front().Features;
  return TVqServerFeatures{};
}

std::string TVqSiteConnection::GetServerName(const TGUID& server_id) {
  {
    const TVqSiteInfo info = Info();
    const TVqSiteServerRecord* record = info.FindServer(server_id);
    if (record && !record->DisplayName.empty()) return record->DisplayName;
  }
  try {
    const TVqNetworkAddress address = GetServerAddress(server_id);
    if (!address.IP.empty()) return address.ToString();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return {};
}

std::string TVqSiteConnection::GetServerNames(const TGUIDArray& server_ids) {
  std::string names;
  for (size_t i = 0; i < server_ids.size(); ++i) {
    std::string name;
    try {
      name = GetServerName(server_ids[i]);
    } catch (const std::exception&) {
      name.clear();
    }
    if (name.empty()) name = GUIDToString(server_ids[i]);
    if (i) names += ",";
    names += name;
  }
  return names;
}

TVqNetworkAddress TVqSiteConnection::GetServerAddress(const TGUID& server_id, bool use_external) {
  if (auto entry = FAddresses.Find(server_id)) return entry->GetAddress(use_external);
  if (server_id.IsNull()) {
    throw EVqSiteConnection("TVqSiteConnection.GetServerAddress: Invalid ServerID (" + GUIDToString(server_id) + ")");
  }
  try {
    FAddresses.Load(CallRegisteredProc("SiteManager", "GetServersNetworkAddress", nullptr, kSiteRequestTimeoutS));
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  if (auto entry = FAddresses.Find(server_id)) return entry->GetAddress(use_external);
  throw EVqSiteConnection("Cannot retrieve network address: invalid ServerID.");
}

TGUIDArray TVqSiteConnection::GetConnectedServerIDs() const {
  std::vector<ServerSlotPtr> slots;
  {
    std::lock_guard<std::mutex> g(FSlotsLock);
    for (const auto& entry : FSlots) slots.push_back(entry.second);
  }
  TGUIDArray ids;
  for (const ServerSlotPtr& slot : slots) {
    IVqServerConnectionPtr connection = slot->Get();
    if (connection && connection->GetConnected()) ids.push_back(connection->GetServerID());
  }
  return ids;
}

IVqClientSiteComponentPtr TVqSiteConnection::GetComponent(const std::string& component_id) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& component : FComponents) {
    if (component->GetComponentID() == component_id) return component;
  }
  return nullptr;
}

// ---- Server connections and failover -----------------------------------------------------

void TVqSiteConnection::ConnectToServer(const TGUID& server_id) {
  if (!GetConnected()) return;
  ServerSlotPtr slot;
  ServerSlotPtr stale;  // freed outside the lock: its release disconnects
  bool mine = false;
  {
    std::lock_guard<std::mutex> g(FSlotsLock);
    for (auto it = FSlots.begin(); it != FSlots.end(); ++it) {
      if (it->first != server_id) continue;
      // A link that has just ended stays in its slot until its loss is reported; a caller
      // meanwhile connects anew instead of being refused by the dead link.
      if (it->second->IsStale()) {
        stale = it->second;
        FSlots.erase(it);
      } else {
        slot = it->second;
      }
      break;
    }
    if (!slot) {
      if (!GetConnected()) return;
      slot = std::make_shared<ServerSlot>();
      FSlots.emplace_back(server_id, slot);
      mine = true;
    }
  }
  if (!mine) {
    // Another caller's connect to this server may be running: its outcome is ours.
    slot->WaitFinished();
    IVqServerConnectionPtr connection = slot->Get();
    if (connection && connection->GetConnected()) return;
    RaiseVqCommNotConnected();
  }
  IVqServerConnectionWithConnectPtr connection;
  try {
    const TVqNetworkAddress address = GetServerAddress(server_id);
    connection = CreateServerConnection(server_id, address, shared_from_this(), FCommunication);
    slot->Set(connection);
    connection->Connect(FLoginName, Password());
    if (!GetConnected()) RaiseVqCommNotConnected();
  } catch (...) {
    if (connection) {
      connection->Disconnect();
      slot->Set(nullptr);
    }
    slot->Finish();
    RemoveSlot(slot);
    throw;
  }
  slot->Finish();
}

void TVqSiteConnection::ChangePrimaryServerIfNecessary() {
  if (IsPrimaryServerConnected() || !GetConnected()) return;
  std::lock_guard<std::recursive_mutex> change(FPrimaryChangeLock);
  if (!GetConnected() || IsPrimaryServerConnected()) return;

  // The servers in random order, the lost primary last: it is tried again only when no
  // other server answers.
  TGUIDArray candidates = FAddresses.GetServerIDs();
  std::shuffle(candidates.begin(), candidates.end(), RandomEngine());
  if (IVqServerConnectionPtr lost = Primary()) {
    auto it = std::find(candidates.begin(), candidates.end(), lost->GetServerID());
    if (it != candidates.end()) std::rotate(it, it + 1, candidates.end());
  }
  for (const TGUID& id : candidates) {
    try {
      if (!GetConnected()) RaiseVqCommNotConnected();
      IVqServerConnectionPtr connection = GetServerConnection(id);
      if (!connection || !connection->GetConnected()) {
        try {
          ConnectToServer(id);
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
        connection = GetServerConnection(id);
        if (!connection || !connection->GetConnected()) continue;
      }
      SetPrimary(connection);
      SendJoinRequest(true);
      return;
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqSiteConnection::OnServerConnectionLost(const IVqServerConnectionPtr& server_connection) {
  const TGUID id = server_connection->GetServerID();
  if (id.IsNull()) return;
  ServerSlotPtr slot = FindSlot(id);
  if (slot && slot->Get() == server_connection) RemoveSlot(slot);
  slot.reset();
  IVqServerConnectionPtr primary = Primary();
  if (!primary) return;
  DebugPrint("Connection lost with server: " + GetServerName(id) + " (" +
             server_connection->GetPeerAddress().ToString() + ")");
  IVqSiteConnectionEventsPtr events = FEvents.lock();
  IVqSiteConnectionPtr self = weak_from_this().lock();
  if (!events || !self) return;
  try {
    events->OnSiteServerDisconnect(self, server_connection, primary == server_connection);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

// ---- Calls and sessions ------------------------------------------------------------------

IVqServerConnectionPtr TVqSiteConnection::CallTarget(const TGUID& server_id, const std::string& component_id,
                                                     const std::string& proc_name, const IVqDataPtr& data,
                                                     bool fail_over) {
  // Written only when the debug options switch the communication-data log on.
  LogCommunicationData(cdkRequest, component_id, proc_name, data);
  if (fail_over) ChangePrimaryServerIfNecessary();
  ConnectToServer(server_id);
  IVqServerConnectionPtr connection = GetServerConnection(server_id);
  if (!connection || !connection->GetConnected() || !GetConnected()) RaiseVqCommNotConnected();
  return connection;
}

IVqDataPtr TVqSiteConnection::DoCallRegisteredProc(const TGUID& server_id, const std::string& command,
                                                   const std::string& component_id, const std::string& proc_name,
                                                   const IVqDataPtr& data, int32_t timeout_s, bool fail_over) {
  IVqServerConnectionPtr connection = CallTarget(server_id, component_id, proc_name, data, fail_over);
  IVqDataPtr answer = connection->SendRequest(
      command, CreateCallRegProcRequestData(component_id, proc_name, data, timeout_s), timeout_s);
  LogCommunicationData(cdkResponse, component_id, proc_name, answer);
  return answer;
}

IVqClientSessionPtr TVqSiteConnection::CreateSession(const TGUID& server_id, const std::string& session_key,
                                                     const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                                     const std::string& thread_name,
                                                     const IVqDataPoolFromPoolPtr& pool,
                                                     const TVqDataLoadFromStreamPackedFilter& filter) {
  user_response = nullptr;
  DebugPrintProcParams({session_key, GUIDToString(server_id)});
  ChangePrimaryServerIfNecessary();
  ConnectToServer(server_id);
  IVqServerConnectionPtr connection = GetServerConnection(server_id);
  if (!connection) RaiseVqCommNotConnected();
  IVqClientSessionPtr session =
      connection->CreateSession(session_key, user_request, user_response, thread_name, pool, filter);
  if (!GetConnected()) {
    session->Disconnect();
    RaiseVqCommNotConnected();
  }
  return session;
}

bool TVqSiteConnection::CheckRight(const std::string& right_id) {
  if (right_id.empty()) return true;
  return SecurityMgr()->CheckRight(right_id);
}

bool TVqSiteConnection::CheckRights(const std::vector<std::string>& right_ids) {
  if (right_ids.empty()) return true;
  for (const std::string& right : right_ids) {
    if (CheckRight(right)) return true;
  }
  return false;
}

// ---- Components and teardown -------------------------------------------------------------

void TVqSiteConnection::CallComponentsOnSiteConnect() {
  if (!GetConnected()) return;
  for (const IVqClientSiteComponentPtr& component : Components()) {
    try {
      component->OnSiteConnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqSiteConnection::AsyncCallComponentsOnSiteConnect() {
  std::shared_ptr<TVqSiteConnection> self = shared_from_this();
  TVqAsyncCallOptions options;
  options.Counter = FThreadCounter;
  CallMethodAsync([self] { self->CallComponentsOnSiteConnect(); }, options);
}

void TVqSiteConnection::Disconnect() {
  DebugPrintProcBegin();
  if (FState.SetDisconnected()) {
    DebugPrintProcMsg("Already disconnected from site.");
    return;
  }
  std::vector<IVqClientSiteComponentPtr> components = Components();
  for (const IVqClientSiteComponentPtr& component : components) {
    try {
      component->OnSiteDisconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  std::vector<std::pair<TGUID, ServerSlotPtr>> slots;
  {
    std::lock_guard<std::mutex> g(FSlotsLock);
    slots.swap(FSlots);
  }
  for (const auto& entry : slots) {
    if (IVqServerConnectionPtr connection = entry.second->Get()) connection->Disconnect();
  }
  slots.clear();
  IVqServerConnectionPtr primary;
  {
    std::lock_guard<std::mutex> g(FLock);
    primary.swap(FPrimary);
  }
  if (primary) primary->Disconnect();
  // A component that fails to let go must not keep the others, or the registry, alive.
  for (const IVqClientSiteComponentPtr& component : components) {
    try {
      component->ReleaseComponent();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  components.clear();
  std::vector<IVqClientSiteComponentPtr> released;
  std::array<IVqClientSiteComponentPtr, kClientComponentCount> managers;
  {
    std::lock_guard<std::mutex> g(FLock);
    released.swap(FComponents);
    managers.swap(FManagers);
    FPassword.Clear();
  }
  released.clear();
  // The holders keep the last references: the managers go in the reverse of their
  // dependencies, those that use the device and alarm managers before them.
  using O = TVqClientComponentOrder;
  static constexpr O kReleaseOrder[] = {
      O::ClipStorageManager, O::IntelligentLiveViewManager, O::AudioSourceManager, O::ClientNotify,
      O::PlateRecogManager,  O::ViewManager,                O::MonitorModuleManager, O::EventQueryManager,
      O::DeviceIOManager,    O::ExternalAlarmManager,       O::AlarmManager,       O::CameraManager,
      O::DeviceManager,      O::DomainManager,              O::SecurityManager,    O::SiteManager,
      O::FileRepository,     O::SoundManager,               O::MapManager};
  static_assert(std::size(kReleaseOrder) == kClientComponentCount);
  for (O order : kReleaseOrder) managers[static_cast<size_t>(order)].reset();
  DebugPrintProcEnd();
}

IVqDataPtr TVqSiteConnection::GetDebugData() {
  IVqDataPtr data = CreateVqData();
  data->WriteString("ClassName", GetClassName());
  const TVqSiteInfo info = Info();
  data->WriteGUID("SiteID", info.SiteID);
  data->WriteText("DisplayName", info.DisplayName);
  data->WriteText("LoginName", FLoginName);
  data->WriteBoolean("Connected", GetConnected());
  data->WriteBoolean("UseExternalAddresses", GetUseExternalAddresses());
  data->WriteString("ClientType", GetClientTypeName(FClientType));
  if (IVqServerConnectionPtr primary = Primary()) {
    data->WriteGUID("PrimaryServerID", primary->GetServerID());
    data->WriteText("PrimaryServerAddress", primary->GetPeerAddress().ToString());
  }
  IVqDataPtr servers = data->WriteVqData("ConnectedServers");
  for (const TGUID& id : GetConnectedServerIDs()) servers->AddGUID(id);
  IVqDataPtr components = data->WriteVqData("Components");
  for (const auto& component : Components()) components->AddString(component->GetComponentID());
  return data;
}

}  // namespace


IVqDataPtr BuildJoinRequest(TVqClientType client_type) { return BuildJoinRequestDocument(client_type); }

IVqSiteConnectionPtr CreateSiteConnection(TVqSiteConnectionParams params) {
  auto connection = std::make_shared<TVqSiteConnection>(std::move(params));
  params.Password.Clear();
  connection->Open();
  return connection;
}

}  // namespace vq
