/*
 * Logs in to a site through one server, joins it, and moves to another server when the primary is
 * lost. Open sets the first link as primary, sends the join request, builds the components and
 * only then marks the state connected. ApplySiteInfo checks a join answer and loads the address
 * table, from which the failover takes its candidates for ConnectToServer. Lost links come back
 * through OnServerConnectionLost. Disconnect may run on another thread during a connect or a join,
 * so both check the state again when the blocking call returns.
 */
#include "site/site_connection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "core/debug_log.h"
#include "core/runtime.h"
#include "core/threads/async_call.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "data/vq_data_locale.h"
#include "diag/debug_options.h"
#include "site/connection_manager.h"
#include "site/site_addressing.h"
#include "site/site_connection_impl.h"
#include "site/site_errors.h"

namespace vq {
namespace {

// One engine per thread, so shuffling needs no lock.
std::mt19937& RandomEngine() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

// Replaces the session's 300 s default, so a server that does not answer the join holds the caller
// for 30 s at most.
constexpr int32_t kJoinTimeoutS = 30;

IVqDataPtr BuildJoinRequestDocument(TVqClientType client_type) {
  IVqDataPtr request = CreateVqData();
  request->WriteText("ClientProgramVersion", FileVersion());
  const uint16_t lang_id = GetLangID();
  TVqLocaleInfo locale;
  locale.DefaultLCID = lang_id;
  // The language ID packs two numbers: the low 10 bits are the primary language, the rest the
  // sublanguage. 0x0409 gives 9 and 1.
  locale.PriLangID = lang_id & 0x3FF;
  locale.SubLangID = lang_id >> 10;
  request->WriteVqData("Locale", LocaleToVqData(locale));
  request->WriteBoolean("Version2", true);
  request->WriteString("ClientType", GetClientTypeName(client_type));
  return request;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------

TVqSiteConnection::TVqSiteConnection(TVqSiteConnectionParams params)
    : TVqSiteConnectionCalls(params.LoginName, std::move(params.Password), std::move(params.Communication)),
      FClientType(params.ClientType),
      FLoginAddress(params.NetworkAddress),
      FEvents(params.Events),
      FOnPostWorkingMessage(std::move(params.OnPostWorkingMessage)) {}

// Needs a shared pointer to own the object already, as shared_from_this would fail in the
// constructor. A failure at any step takes the link down again and rethrows.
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
    FSlots.AddConnected(first);
    try {
      SendJoinRequest(false);
      if (!first->GetConnected()) RaiseVqCommNotConnected();
      FComponents.Create(shared_from_this());
      // Needs the address table, which the join has just loaded.
      FUseExternalAddresses = DecideUseExternalAddresses(FLoginAddress, FAddresses.Find(first->GetServerID()));
      DebugPrintProcParams({FLoginAddress.ToString()});
      // Refused when a disconnect came in while opening; the connection must not come up after
      // that.
      if (!FState.SetConnected()) RaiseVqCommConnectCancelled();
    } catch (...) {
      Disconnect();
      throw;
    }
  } catch (...) {
    DebugPrintProcException();
    first->Disconnect();
    // The link reports a loss by itself only after a successful Connect, so the slot is dropped
    // here too. With no primary left, the call ends there and the owner gets no event.
    OnServerConnectionLost(first);
    throw;
  }
}

void TVqSiteConnection::SendJoinRequest(bool rejoin) {
  // Tests for disconnected, not for connected: the first join runs before Open marks the state
  // connected.
  if (FState.IsDisconnected()) RaiseVqCommNotConnected();
  IVqServerConnectionPtr primary = Primary();
  if (!primary) RaiseVqCommNotConnected();
  IVqDataPtr reply = primary->SendRequest("ClientJoinRequest", BuildJoinRequestDocument(FClientType), kJoinTimeoutS);
  // The request may have blocked for up to 30 s, and the site may have been disconnected
  // meanwhile; a late answer must not be applied.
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
  // An exception let out here would make ChangePrimaryServerIfNecessary treat a good join as
  // failed and move on to the next server.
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
  // Null before the first join, when any non-null site ID is accepted; later answers must repeat
  // the same one.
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

// ---- Server connections and failover -----------------------------------------------------

void TVqSiteConnection::ConnectToServer(const TGUID& server_id) {
  // Returns without raising when the site is not connected, so a caller has to look at the
  // server's connection afterwards.
  if (!GetConnected()) return;
  TVqServerSlotPtr stale;  // freed outside the table's lock: its release disconnects
  bool mine = false;
  TVqServerSlotPtr slot = FSlots.Claim(server_id, [this] { return GetConnected(); }, mine, stale);
  if (!slot) return;
  if (!mine) {
    // Another caller's connect to this server may be running: its outcome is ours.
    slot->WaitFinished();
    // The wait's result is not needed: a connect that failed or ran past the limit leaves no
    // connected link in the slot, and that is what is tested.
    IVqServerConnectionPtr connection = slot->Get();
    if (connection && connection->GetConnected()) return;
    RaiseVqCommNotConnected();
  }
  IVqServerConnectionWithConnectPtr connection;
  try {
    const TVqNetworkAddress address = GetServerAddress(server_id);
    connection = CreateServerConnection(server_id, address, shared_from_this(), FCommunication);
    // Put in the slot before connecting, so that Disconnect can reach the link through the table
    // and cancel a connect under way.
    slot->Set(connection);
    connection->Connect(FLoginName, Password());
    // Disconnect may have gone through the table before the link was stored; this check then
    // closes it.
    if (!GetConnected()) RaiseVqCommNotConnected();
  } catch (...) {
    if (connection) {
      connection->Disconnect();
      // Cleared before Finish wakes the waiting callers, so they find no connection and raise as
      // well.
      slot->Set(nullptr);
    }
    slot->Finish();
    FSlots.Remove(slot);
    throw;
  }
  slot->Finish();
}

// Returns normally even when no server could be joined; the caller must check the primary itself.
void TVqSiteConnection::ChangePrimaryServerIfNecessary() {
  if (IsPrimaryServerConnected() || !GetConnected()) return;
  std::lock_guard<std::recursive_mutex> change(FPrimaryChangeLock);
  // Looked at again under the lock: a caller that waited here may find that the previous one has
  // already restored a primary.
  if (!GetConnected() || IsPrimaryServerConnected()) return;

  // The servers in random order, the lost primary last: it is tried again only when no
  // other server answers.
  TGUIDArray candidates = FAddresses.GetServerIDs();
  std::shuffle(candidates.begin(), candidates.end(), RandomEngine());
  if (IVqServerConnectionPtr lost = Primary()) {
    auto it = std::find(candidates.begin(), candidates.end(), lost->GetServerID());
    // Moves the lost primary to the end and keeps the rest in order: A, L, B, C becomes A, B, C,
    // L.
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
      // Set before the join, which goes to the primary. If the join fails, the next candidate that
      // connects replaces it.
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
  TVqServerSlotPtr slot = FSlots.Find(id);
  // The slot may already hold a newer connection to the same server, put there after Claim took
  // the stale one out; that one must stay.
  if (slot && slot->Get() == server_connection) FSlots.Remove(slot);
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
  // The worker's copy keeps this object alive until the components have been called.
  std::shared_ptr<TVqSiteConnection> self = shared_from_this();
  TVqAsyncCallOptions options;
  options.Counter = FThreadCounter;
  CallMethodAsync([self] { self->CallComponentsOnSiteConnect(); }, options);
}

void TVqSiteConnection::Disconnect() {
  DebugPrintProcBegin();
  // True means an earlier call got here first, so the teardown below runs once.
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
  // Taken out in one step, so the links are closed without the table's lock. The primary is still
  // set meanwhile, so OnServerConnectionLost can still report these losses.
  TVqServerSlots::TEntries slots = FSlots.TakeAll();
  for (const auto& entry : slots) {
    if (IVqServerConnectionPtr connection = entry.second->Get()) connection->Disconnect();
  }
  slots.clear();
  IVqServerConnectionPtr primary;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Swapped out under the lock and disconnected outside it, as the link's loss report calls back
    // into this object.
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
  {
    std::lock_guard<std::mutex> g(FLock);
    FPassword.Clear();
  }
  FComponents.Release();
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
  // Both items are left out when there is no primary.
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

IVqDataPtr BuildJoinRequest(TVqClientType client_type) { return BuildJoinRequestDocument(client_type); }

IVqSiteConnectionPtr CreateSiteConnection(TVqSiteConnectionParams params) {
  auto connection = std::make_shared<TVqSiteConnection>(std::move(params));
  params.Password.Clear();
  connection->Open();
  return connection;
}

}  // namespace vq
