#include "gateway/service/gateway_server.h"

#include <algorithm>
#include <string_view>

#include "comm/session/login_wait.h"
#include "comm/tasks/comm_thread_task.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/runtime.h"
#include "core/sys_utils.h"
#include "core/threads/delayed_process_thread.h"
#include "core/utc_time.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "gateway/gateway_errors.h"
#include "site/domain_site.h"
#include "site/connection_manager.h"
#include "site/site_connection.h"
#include "site/stream/stream_writer.h"

namespace vq {
namespace {

const char* const kGatewayFeatures[] = {"H264",         "H265",        "Gateway",       "Playback",
                                        "Playback-H264", "EventBrowser", "PushMessages", "Actions",
                                        "Partitions",    "PrivacyZone", "Rotation"};

constexpr std::string_view kPushMessagesFeature = "PushMessages";

const char* RouteName(TVqGatewayRouteKind kind) {
  switch (kind) {
    case TVqGatewayRouteKind::Forward:
      return "forwarded";
    case TVqGatewayRouteKind::Component:
      return "component";
    case TVqGatewayRouteKind::Refuse:
      return "refused";
    case TVqGatewayRouteKind::Empty:
      return "not served";
    case TVqGatewayRouteKind::Unknown:
      break;
  }
  return "unknown component";
}

TGUID SessionLoginID(const IVqSessionPtr& session) {
  IVqLoginPtr login = session ? session->GetLogin() : nullptr;
  return login ? login->GetLoginID() : TGUID{};
}

// A user's logins are counted under the name in any letter case, as sites compare names.
std::string UserKey(const std::string& login_name) {
  std::string key = login_name;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

TVqGatewayServer::TVqGatewayServer(TVqGatewayServerOptions options)
    : options_(std::move(options)),
      descriptors_(options_.DescriptorsPerLogin, options_.DescriptorCountMaxAgeMs, options_.Descriptors) {}

TVqGatewayServer::~TVqGatewayServer() { Stop(); }

int32_t TVqGatewayServer::GetPort() const {
  IVqCommunicationPtr communication = communication_;
  return communication ? communication->GetTCPPort() : options_.Config.Port;
}

size_t TVqGatewayServer::GetClientCount() const {
  std::lock_guard<std::mutex> g(clients_lock_);
  return clients_.size();
}

IVqGatewayClientPtr TVqGatewayServer::FindClient(const TGUID& login_id) const {
  std::lock_guard<std::mutex> g(clients_lock_);
  auto it = clients_.find(login_id);
  return it == clients_.end() ? nullptr : it->second;
}

void TVqGatewayServer::Start(const TVqGatewayServerParts& parts) {
  if (communication_) throw EVqGateway("The gateway server is already started.");
  if (!parts.Communication) throw EVqGateway("The gateway server needs a communication manager.");
  refusing_logins_.store(false);
  own_site_id_ = CreateGUID();
  own_server_id_ = CreateGUID();
  local_host_name_ = GetLocalHostName();
  communication_ = parts.Communication;
  service_ = parts.Service;
  communication_->RegisterLoginEvents(shared_from_this());
  communication_->RegisterSessionManager("SiteManager", shared_from_this());
}

void TVqGatewayServer::Stop() {
  refusing_logins_.store(true);
  // Clients leave under no lock of ours: their disconnect ends sessions whose events come back
  // into this server. Site logins under way end first (each sees the refusal and leaves).
  std::map<TGUID, IVqGatewayClientPtr> clients;
  {
    std::unique_lock<std::mutex> g(clients_lock_);
    site_logins_done_.wait(g, [&] { return site_logins_running_ == 0; });
    clients.swap(clients_);
    pending_.clear();
    places_.clear();
    logins_of_user_.clear();
    logins_from_ip_.clear();
  }
  for (auto& [id, client] : clients) EndClient(client);
  clients.clear();
  if (communication_) {
    try {
      communication_->UnregisterSessionManager("SiteManager");
      // Gone already when this runs from the destructor: the manager held it while listed.
      if (auto self = weak_from_this().lock()) communication_->UnregisterLoginEvents(self);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqGatewayServer::Release() {
  service_.reset();
  communication_.reset();
}

TVqAuthenticationResult TVqGatewayServer::Authenticate(const TGUID& login_id, const TVqNetworkAddress& peer_address,
                                       const std::string& login_name, const TPasswordWithText& password,
                                       TGUID& user_id) {
  // The login ID is a bearer secret of the client's login: it stays out of the log.
  DebugPrintProcMsgFmt("LN=%s (%s)", LogTextPrefix(login_name).c_str(), peer_address.ToString().c_str());
  user_id = TGUID{};
  IVqGatewayClientPtr client;
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    // The gateway is stopping: no new site login starts.
    if (refusing_logins_.load()) RaiseVqCommNotConnected();
    auto it = clients_.find(login_id);
    if (it != clients_.end()) {
      // A login ID seen before is the same user again only with the same name and password.
      if (!it->second->SameCredentials(login_name, password)) {
        DebugPrintFmt("Login refused: a known login ID came with other credentials (LN=%s, %s)",
                      LogTextPrefix(login_name).c_str(), peer_address.ToString().c_str());
        return TVqAuthenticationResult::arRefused;
      }
      user_id = it->second->GetUserID();  // null while its site login runs: refused by the layer
      return TVqAuthenticationResult::arAccepted;
    }
    if (options_.Config.Servers.empty()) RaiseVqCommNotConnected();
    // A cheap look first: a user or an address at its most takes no count of descriptors.
    CheckLoginBoundsLocked(UserKey(login_name), peer_address.IP, login_name, peer_address);
    if (static_cast<uint32_t>(site_logins_running_) >= options_.Config.MaxLoginsAtOnce) {
      RefuseBusy(login_name, peer_address,
                 std::to_string(site_logins_running_) +
                     " site logins are under way, the most the gateway runs at once ([TCP] MaxLoginsAtOnce)");
    }
    // Its site login has not begun, and the phone's time is running: a request that waited past
    // the bound for a thread is told at once, as one past the logins at once is.
    const uint64_t since = CurrentLoginInputSinceMs();
    const uint64_t now = Clock().TickMs();
    if (since != 0 && now > since && now - since > options_.LoginWaitBoundMs) {
      RefuseBusy(login_name, peer_address,
                 "its request waited " + std::to_string(now - since) + " ms for a thread, past the " +
                     std::to_string(options_.LoginWaitBoundMs) + " ms a login may wait before its site login");
    }
    ++site_logins_running_;
  }
  struct Running {
    TVqGatewayServer& self;
    ~Running() {
      {
        std::lock_guard<std::mutex> g(self.clients_lock_);
        --self.site_logins_running_;
      }
      self.site_logins_done_.notify_all();
    }
  } running{*this};
  // Counted under no lock that calls take: a count may list thousands of descriptors.
  CheckDescriptorsForNewLogin(login_name, peer_address);
  struct Charged {
    TVqLoginDescriptorGauge& gauge;
    ~Charged() { gauge.End(); }
  } charged{descriptors_};
  {
    // The site login's own links read on their threads until it is done: its answers are not
    // queued behind the video links the poller serves.
    TVqLoginLinksScope login_links;
    try {
      client = CreateClientConnection(login_id, login_name, password, peer_address);
    } catch (const std::exception& e) {
      // Its site links found no descriptor: the phone is told what a login past the limit is
      // told, not what the link that could not open said.
      if (descriptors_.NearLimit(descriptors_.PerLogin())) {
        RefuseOutOfDescriptors(login_name, peer_address, std::string("its site login failed: ") + e.what());
      }
      throw;
    }
  }
  if (!client) return TVqAuthenticationResult::arRefused;
  user_id = client->GetUserID();
  return TVqAuthenticationResult::arAccepted;
}

void TVqGatewayServer::CheckDescriptorsForNewLogin(const std::string& login_name,
                                                   const TVqNetworkAddress& peer_address) {
  // The links that may still come and wait for their login each take one.
  uint64_t pre_login_room = 0;
  if (IVqCommunicationPtr communication = communication_) {
    const uint64_t most = communication->GetPreLoginLimits().MaxWaiting;
    const uint64_t waiting = communication->GetPreLoginLinkCount();
    pre_login_room = most > waiting ? most - waiting : 0;
  }
  const TVqLoginDescriptorGauge::TVerdict verdict = descriptors_.TryBegin(pre_login_room);
  if (verdict.Room) return;
  uint64_t refused = 0;
  const bool due = descriptor_refusals_.Due(1, refused);
  if (due) {
    DebugPrintFmt("Login of LN=%s from %s refused: %llu of %llu descriptors are open, a login takes %u (%llu logins "
                  "begun since that count), %llu are kept for the phones logged in and %llu for links that may "
                  "still come to log in; %llu refused since the last such line",
                  LogTextPrefix(login_name).c_str(), peer_address.ToString().c_str(),
                  static_cast<unsigned long long>(verdict.Open), static_cast<unsigned long long>(verdict.Limit),
                  descriptors_.PerLogin(), static_cast<unsigned long long>(verdict.Charged),
                  static_cast<unsigned long long>(verdict.Kept), static_cast<unsigned long long>(verdict.PreLoginRoom),
                  static_cast<unsigned long long>(refused));
  }
  throw EVqSite(kGatewayOutOfDescriptorsRefusal);
}

bool TVqGatewayServer::WatchFindsNoDescriptors() {
  const uint64_t now = Clock().TickMs();
  if (now < watch_room_until_ms_.load(std::memory_order_relaxed)) return false;
  if (!descriptors_.NearLimit(4 * kWatchDescriptors)) {
    watch_room_until_ms_.store(now + kWatchRoomMaxAgeMs, std::memory_order_relaxed);
    return false;
  }
  if (!descriptors_.NearLimit(kWatchDescriptors)) return false;
  uint64_t refused = 0;
  const bool due = watch_refusals_.Due(1, refused);
  if (due) {
    DebugPrintFmt("A watch was refused: fewer than %llu descriptors are free for its site links; %llu refused since "
                  "the last such line",
                  static_cast<unsigned long long>(kWatchDescriptors), static_cast<unsigned long long>(refused));
  }
  return true;
}

void TVqGatewayServer::RefuseOutOfDescriptors(const std::string& login_name, const TVqNetworkAddress& peer_address,
                                              const std::string& why) {
  uint64_t refused = 0;
  const bool due = descriptor_refusals_.Due(1, refused);
  if (due) {
    DebugPrintFmt("Login of LN=%s from %s refused: fewer than %u descriptors are free, %s; %llu refused since the "
                  "last such line",
                  LogTextPrefix(login_name).c_str(), peer_address.ToString().c_str(), descriptors_.PerLogin(),
                  why.c_str(), static_cast<unsigned long long>(refused));
  }
  throw EVqSite(kGatewayOutOfDescriptorsRefusal);
}

void TVqGatewayServer::RefuseBusy(const std::string& login_name, const TVqNetworkAddress& peer_address,
                                  const std::string& why) {
  uint64_t refused = 0;
  const bool due = busy_refusals_.Due(1, refused);
  if (due) {
    DebugPrintFmt("Login of LN=%s from %s refused as busy: %s; %llu refused since the last such line",
                  LogTextPrefix(login_name).c_str(), peer_address.ToString().c_str(), why.c_str(),
                  static_cast<unsigned long long>(refused));
  }
  throw EVqSite("The gateway is busy with other logins: try again later.");
}

void TVqGatewayServer::CheckLoginBoundsLocked(const std::string& user_key, const std::string& ip,
                                              const std::string& login_name, const TVqNetworkAddress& peer_address) {
  const auto held = [](const std::unordered_map<std::string, uint32_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0u : it->second;
  };
  const uint32_t of_user = held(logins_of_user_, user_key);
  const uint32_t from_ip = held(logins_from_ip_, ip);
  const bool user_full = of_user >= options_.Config.MaxLoginsPerUser;
  if (!user_full && from_ip < options_.Config.MaxLoginsPerAddress) return;
  uint64_t refused = 0;
  const bool due = (user_full ? user_refusals_ : address_refusals_).Due(1, refused);
  if (user_full) {
    if (due) {
      DebugPrintFmt("Login of LN=%s from %s refused: that user holds %u logins, the most the gateway takes ([TCP] "
                    "MaxLoginsPerUser); %llu refused since the last such line",
                    LogTextPrefix(login_name).c_str(), peer_address.ToString().c_str(), of_user,
                    static_cast<unsigned long long>(refused));
    }
    throw EVqSite("The gateway takes no more logins of this user: " + std::to_string(of_user) +
                  " are logged in, its most. Log out on another device, or try again later.");
  }
  if (due) {
    DebugPrintFmt("Login of LN=%s from %s refused: that address holds %u logins, the most the gateway takes ([TCP] "
                  "MaxLoginsPerAddress); %llu refused since the last such line",
                  LogTextPrefix(login_name).c_str(), peer_address.ToString().c_str(), from_ip,
                  static_cast<unsigned long long>(refused));
  }
  throw EVqSite("The gateway takes no more logins from this address: " + std::to_string(from_ip) +
                " are logged in, its most. Try again later.");
}

IVqGatewayClientPtr TVqGatewayServer::UnlistLocked(std::map<TGUID, IVqGatewayClientPtr>::iterator it) {
  if (it == clients_.end()) return nullptr;
  IVqGatewayClientPtr client = std::move(it->second);
  const TGUID login_id = it->first;
  clients_.erase(it);
  pending_.erase(login_id);
  auto place = places_.find(login_id);
  if (place != places_.end()) {
    const auto give_back = [](std::unordered_map<std::string, uint32_t>& counts, const std::string& key) {
      auto count = counts.find(key);
      if (count != counts.end() && --count->second == 0) counts.erase(count);
    };
    give_back(logins_of_user_, place->second.User);
    give_back(logins_from_ip_, place->second.IP);
    places_.erase(place);
  }
  return client;
}

void TVqGatewayServer::EndClient(const IVqGatewayClientPtr& client) {
  try {
    client->Disconnect();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  for (const TVqGatewayClient::TVqPhoneLink& link : client->TakePhoneLinks()) ClosePhoneLink(link);
}

void TVqGatewayServer::ClosePhoneLink(const TVqGatewayClient::TVqPhoneLink& link) {
  IVqConnectionPtr connection = link.Connection.lock();
  if (!connection) return;
  IVqLoginPtr login = link.Login.lock();
  const bool still_in = login && login->GetConnected();
  bool others = false;
  {
    std::lock_guard<std::mutex> g(links_lock_);
    auto it = logins_on_link_.find(connection.get());
    const uint32_t logins = it == logins_on_link_.end() || it->second.Link.expired() ? 0 : it->second.Logins;
    others = logins > (still_in ? 1u : 0u);
  }
  try {
    if (!others) {
      // The channel closes first, so no "Logout" waits here for a phone that does not answer.
      connection->Disconnect();
    } else if (still_in) {
      login->Logout();
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqGatewayServer::OnLogin(const IVqLoginPtr& login) {
  if (!std::dynamic_pointer_cast<IVqServerClientLogin>(login)) return;  // the gateway's own, at a site
  IVqConnectionPtr connection = login->GetConnection();
  if (!connection) return;
  {
    std::lock_guard<std::mutex> g(links_lock_);
    TVqLinkLogins& entry = logins_on_link_[connection.get()];
    // A link gone and another made at its address: the count starts again.
    if (entry.Link.expired()) entry = TVqLinkLogins{connection, 0};
    ++entry.Logins;
  }
  IVqGatewayClientPtr client = FindClient(login->GetLoginID());
  // Its client ended before this login was made (its site login failed over, its pending time
  // ran out): the link goes now.
  if (!client || !client->AddPhoneLink(login, connection)) ClosePhoneLink({login, connection});
}

void TVqGatewayServer::OnLogout(const IVqLoginPtr& login) {
  if (!std::dynamic_pointer_cast<IVqServerClientLogin>(login)) return;
  IVqConnectionPtr connection = login->GetConnection();
  if (!connection) return;
  std::lock_guard<std::mutex> g(links_lock_);
  auto it = logins_on_link_.find(connection.get());
  if (it == logins_on_link_.end()) return;
  if (it->second.Logins > 0) --it->second.Logins;
  if (it->second.Logins == 0 || it->second.Link.expired()) logins_on_link_.erase(it);
}

IVqGatewayClientPtr TVqGatewayServer::CreateClientConnection(const TGUID& login_id, const std::string& login_name,
                                                             const TPasswordWithText& password,
                                                             const TVqNetworkAddress& peer_address) {
  DebugPrintProcMsg("Establishing new gateway->server connection...");
  TVqGatewayClientParams params;
  params.ClientType = ctGateway;
  params.ReleaseCallback = weak_from_this();
  params.NetworkAddresses = options_.Config.Servers;
  params.OwnSiteID = own_site_id_;
  params.OwnServerID = own_server_id_;
  params.LoginID = login_id;
  params.LoginName = login_name;
  params.Password = password;
  params.ProbeTimeoutMs = options_.ProbeTimeoutMs;
  params.Service = service_;
  params.Dispatch = options_.Dispatch;
  params.Communication = communication_;
  params.LocalHostID = communication_ ? communication_->GetLocalHostID() : TGUID{};
  auto client = std::make_shared<TVqGatewayClient>(std::move(params));
  {
    // Checked again under the lock: one object per login ID even when two first logins race,
    // and the bounds hold however many come at once.
    std::lock_guard<std::mutex> g(clients_lock_);
    if (clients_.count(login_id) != 0) return nullptr;
    TVqLoginPlace place{UserKey(login_name), peer_address.IP};
    CheckLoginBoundsLocked(place.User, place.IP, login_name, peer_address);
    clients_.emplace(login_id, client);
    ++logins_of_user_[place.User];
    ++logins_from_ip_[place.IP];
    places_.emplace(login_id, std::move(place));
    pending_.insert(login_id);
  }
  try {
    client->Connect();
    // The stop began while the site login ran: it does not stay.
    if (refusing_logins_.load()) RaiseVqCommNotConnected();
    if (IVqSiteConnectionPtr site = client->GetSiteConnection()) {
      std::lock_guard<std::mutex> g(clients_lock_);
      real_site_id_ = site->GetSiteID();
    }
    std::weak_ptr<TVqGatewayServer> weak = weak_from_this();
    DelayedProcessThread()->AddAnonymProc(options_.PendingCheckMs, [weak, login_id] {
      if (auto self = weak.lock()) self->CheckPendingClient(login_id);
    });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    ReleaseClient(client);
    throw;
  }
  return client;
}

void TVqGatewayServer::CheckPendingClient(const TGUID& login_id) {
  IVqGatewayClientPtr client;
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    if (pending_.count(login_id) == 0) return;
    client = UnlistLocked(clients_.find(login_id));
    if (!client) return;
  }
  DebugPrintFmt("Dropping the site login of %s: no SiteManager session came", client->GetLoginName().c_str());
  EndClient(client);
}

void TVqGatewayServer::ReleaseClient(const IVqGatewayClientPtr& client) {
  if (!client) return;
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    auto it = clients_.find(client->GetLoginID());
    if (it != clients_.end() && it->second == client) UnlistLocked(it);
  }
  EndClient(client);
}

TVqSessionAdmission TVqGatewayServer::OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr&) {
  const TGUID login_id = info.FLogin ? info.FLogin->GetLoginID() : TGUID{};
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    if (clients_.find(login_id) == clients_.end()) RaiseVqCommLoginFailed(GUIDToString(info.GetUserID()));
    pending_.erase(login_id);
  }
  const std::string peer = info.GetPeerHost().NetworkAddress.ToString();
  {
    // Listed now, before the session's reader can deliver a prompt join.
    std::lock_guard<std::mutex> g(hosts_lock_);
    if (!connected_hosts_.insert(info.FSessionID).second) DebugPrintFmt("Duplicated connection: %s", peer.c_str());
  }
  TVqSessionAdmission admission;
  admission.UserResponse = CreateVqData();
  admission.UserResponse->WriteBoolean("Version2", true);
  admission.Events = shared_from_this();
  DebugPrintFmt("[SiteManager] Inbound connection (%s).", peer.c_str());
  return admission;
}

void TVqGatewayServer::OnDisconnect(const IVqSessionPtr& session) {
  {
    std::lock_guard<std::mutex> g(hosts_lock_);
    connected_hosts_.erase(session->GetSessionID());
  }
  // Released outside every lock: the client's disconnect ends links whose events re-enter here.
  if (IVqGatewayClientPtr client = FindClient(SessionLoginID(session))) {
    DebugPrintFmt("[SiteManager] Client disconnected from site (Hostname: %s).",
                  client->GetClientAddress().ToString().c_str());
    ReleaseClient(client);
  }
}

void TVqGatewayServer::OnRequest(const IVqRequestPtr& request) {
  const std::string& command = request->GetCommand();
  if (command == "PingTime") return OnPingTime(request);
  // A call logs its own one line, with its route.
  if (command == "CallRegisteredProc" || command == "CallRegisteredProcLocal") return ProcessCallAsync(request);
  if (IVqSessionPtr session = request->GetSession()) {
    DebugPrintFmt("SiteManagerRequestEvent(\"%s\".\"%s\")", command.c_str(),
                  session->GetPeerHost().NetworkAddress.ToString().c_str());
  }
  if (command == "ClientJoinRequest") return OnClientJoinRequest(request);
  DebugPrintFmt("[SiteManager] Peer host sent an invalid request command (%s).", command.c_str());
  throw EVqSite("Unknown command (%s).", kMsgCommUnknownCommand, {TMessageArg::Text(command)});
}

void TVqGatewayServer::OnPingTime(const IVqRequestPtr& request) {
  IVqDataPtr answer = request->GetData() ? request->GetData() : CreateVqData();
  answer->WriteUTCTime("ServerTime", GetSystemTimeAsUTCTime());
  request->SendResponse(answer);
}

void TVqGatewayServer::OnClientJoinRequest(const IVqRequestPtr& request) {
  IVqSessionPtr session = request->GetSession();
  if (!session || !session->GetLogin()) throw EVqSite("Invalid request.");
  {
    std::lock_guard<std::mutex> g(hosts_lock_);
    if (connected_hosts_.erase(session->GetSessionID()) == 0) throw EVqSite("Invalid request.");
  }
  IVqGatewayClientPtr client = FindClient(SessionLoginID(session));
  // Its site login ended between the session's start and this join.
  if (!client) throw EVqSite("Invalid request.");
  // For the log lines of this stint only: the thread is a link reader that serves other links
  // next, so the system's name of it stays its own, and it is no new thread.
  const std::string name =
      "Client " + client->GetLoginName() + " (" + session->GetPeerHost().NetworkAddress.ToString() + ")";
  SetCurrentThreadName(name, ThreadNameFlags({tnDontDebugPrintName, tnDontSendNameToDebugger}));
  client->CreateSiteClient(session);
  request->SendResponse(GetOwnSiteDescription());
  DebugPrintFmt("[SiteManager] Client connected to site (Hostname: %s).",
                client->GetClientAddress().ToString().c_str());
}

IVqDataPtr TVqGatewayServer::GetOwnSiteDescription() const {
  TGUID real_site_id;
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    real_site_id = real_site_id_;
  }
  const std::string name = "Corvane Mobile Gateway @ " + local_host_name_;
  IVqDataPtr d = CreateVqData();
  d->WriteGUID("SiteID", own_site_id_);
  d->WriteGUID("ServerID", own_server_id_);
  d->WriteGUID("ParentID", TGUID{});
  d->WriteText("DisplayName", name);
  d->WriteText("Description", "");
  d->WriteText("Version", FileVersion());
  d->WriteGUID("RealSiteID", real_site_id);
  const TVqDomainServer own{own_server_id_, name, name, true, "ssConnected", TVqNetworkAddress(local_host_name_, GetPort()),
                            TVqNetworkAddress("", 0)};
  own.SaveToVqData(*d->WriteVqData("Servers")->WriteVqData(own_server_id_), TVqServerStateItem::Text);
  IVqDataPtr features = d->WriteVqData("GatewayFeatures");
  // A phone told of push would subscribe to a gateway that cannot deliver.
  const bool push = service_ && service_->GetPushManager();
  for (const char* f : kGatewayFeatures) {
    if (push || std::string_view(f) != kPushMessagesFeature) features->AddString(f);
  }
  return d;
}

void TVqGatewayServer::ProcessCallAsync(const IVqRequestPtr& request) {
  const TGUID login_id = SessionLoginID(request->GetSession());
  IVqGatewayClientPtr client = FindClient(login_id);
  if (!client) {
    DebugPrint("CallRegisteredProc: the caller has no logged-in gateway client");
    request->SendResponse(nullptr);
    return;
  }
  TVqGatewayCall call = ReadGatewayCall(request);
  // The one decision on where the call goes.
  call.Route = client->Route(call.ComponentID, call.ProcName, call.TimeoutS);
  const auto write_line = [&request, &call] {
    DebugPrintFmt("%s: %s.%s (%s)", request->GetCommand().c_str(), call.ComponentID.c_str(), call.ProcName.c_str(),
                  RouteName(call.Route.Kind));
  };
  // A forwarded call's line is written once the call has left, so the site starts on it while
  // this reader formats the line (about a microsecond, a tenth of the reader's pass per call).
  const bool forward = call.Route.Kind == TVqGatewayRouteKind::Forward;
  if (!forward) write_line();
  TVqGatewayCallTicketPtr ticket = TVqGatewayCallTicket::TryTake(client, calls_, options_.MaxCallsInFlightPerClient);
  if (!ticket) {
    if (forward) write_line();
    RaiseGatewayTooManyCalls(options_.MaxCallsInFlightPerClient);
  }
  // A forwarded call leaves from here, the link's reader, when the primary's link is up now:
  // it only sends, and the site's reply is passed on from the site session's reader. A call
  // that would have to wait first (a failover, a connect, a component's work) runs on the
  // pool, not holding this link.
  if (forward) {
    bool sent = false;
    try {
      sent = client->TrySendForward(call.Route, call.ComponentID, call.ProcName, call.Data,
                                    GatewayCallCompletion(request, ticket));
    } catch (...) {
      write_line();
      throw;
    }
    write_line();
    if (sent) return;
  }
  std::weak_ptr<TVqGatewayServer> weak = weak_from_this();
  CallProcedureAsync([weak, request, call = std::move(call), ticket = std::move(ticket)]() mutable {
    if (weak.expired()) {
      GatewayCallCompletion(request, std::move(ticket))(nullptr, nullptr);
      return;
    }
    RunGatewayCall(request, call, std::move(ticket));
  });
}

}  // namespace vq
