#include "gateway/service/gateway_server.h"

#include <algorithm>
#include <string_view>

#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/runtime.h"
#include "core/sys_utils.h"
#include "core/threads/delayed_process_thread.h"
#include "core/utc_time.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "gateway/gateway_errors.h"
#include "platform/process.h"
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

}  // namespace

TVqGatewayCallTicketPtr TVqGatewayCallTicket::TryTake(const IVqGatewayClientPtr& client,
                                                      const IVqAsyncMethodCounterPtr& calls, int32_t limit) {
  if (!client->TryEnterCall(limit)) return nullptr;
  calls->Acquire();
  return TVqGatewayCallTicketPtr(new TVqGatewayCallTicket(client, calls));
}

TVqGatewayCallTicket::TVqGatewayCallTicket(IVqGatewayClientPtr client, IVqAsyncMethodCounterPtr calls)
    : client_(std::move(client)), calls_(std::move(calls)) {}

TVqGatewayCallTicket::~TVqGatewayCallTicket() {
  client_->LeaveCall();
  calls_->Release();
}

TVqGatewayServer::TVqGatewayServer(TVqGatewayServerOptions options) : options_(std::move(options)) {}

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
  }
  for (auto& [id, client] : clients) client->Disconnect();
  clients.clear();
  if (communication_) {
    try {
      communication_->UnregisterSessionManager("SiteManager");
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
    CheckDescriptorsForNewLoginLocked(login_name, peer_address);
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
  client = CreateClientConnection(login_id, login_name, password);
  if (!client) return TVqAuthenticationResult::arRefused;
  user_id = client->GetUserID();
  return TVqAuthenticationResult::arAccepted;
}

void TVqGatewayServer::CheckDescriptorsForNewLoginLocked(const std::string& login_name,
                                                         const TVqNetworkAddress& peer_address) {
  const uint64_t limit = platform::OpenFileLimit();
  const uint64_t open = platform::OpenDescriptorCount();
  if (limit == 0 || open == 0) return;  // nothing to go by
  // The site logins under way have not opened all of theirs yet.
  const uint64_t taken = uint64_t{options_.DescriptorsPerLogin} * static_cast<uint64_t>(site_logins_running_ + 1);
  const uint64_t kept = std::max<uint64_t>(64, limit / 20);
  if (open + taken + kept <= limit) return;
  uint64_t refused = 0;
  if (descriptor_refusals_.Due(1, refused)) {
    DebugPrintFmt("Login of LN=%s from %s refused: %llu of %llu descriptors are open, a login takes %u and %llu are "
                  "kept for the phones logged in (%d site logins under way); %llu refused since the last such line",
                  LogTextPrefix(login_name).c_str(), peer_address.ToString().c_str(),
                  static_cast<unsigned long long>(open), static_cast<unsigned long long>(limit),
                  options_.DescriptorsPerLogin, static_cast<unsigned long long>(kept), site_logins_running_,
                  static_cast<unsigned long long>(refused));
  }
  throw EVqSite("The gateway takes no new login now: it is at its limit of open files. Try again later.");
}

IVqGatewayClientPtr TVqGatewayServer::CreateClientConnection(const TGUID& login_id, const std::string& login_name,
                                                             const TPasswordWithText& password) {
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
    // Checked again under the lock: one object per login ID even when two first logins race.
    std::lock_guard<std::mutex> g(clients_lock_);
    if (!clients_.emplace(login_id, client).second) return nullptr;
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
    if (pending_.erase(login_id) == 0) return;
    auto it = clients_.find(login_id);
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  DebugPrintFmt("Dropping the site login of %s: no SiteManager session came", client->GetLoginName().c_str());
  try {
    client->Disconnect();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqGatewayServer::ReleaseClient(const IVqGatewayClientPtr& client) {
  if (!client) return;
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    auto it = clients_.find(client->GetLoginID());
    if (it != clients_.end() && it->second == client) clients_.erase(it);
    pending_.erase(client->GetLoginID());
  }
  try {
    client->Disconnect();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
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
  TVqGatewayCall call = ReadCall(request);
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
                                    CallCompletion(request, ticket));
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
      CallCompletion(request, std::move(ticket))(nullptr, nullptr);
      return;
    }
    RunCall(request, call, std::move(ticket));
  });
}

TVqGatewayServer::TVqGatewayCall TVqGatewayServer::ReadCall(const IVqRequestPtr& request) {
  TVqGatewayCall call;
  IVqDataPtr doc = request->GetData() ? request->GetData() : CreateVqData();
  call.ComponentID = doc->ReadString("ComponentID");
  call.ProcName = doc->ReadString("ProcName");
  call.Data = doc->ReadVqData("Data");
  if (!call.Data) call.Data = CreateVqData();
  call.TimeoutS = std::clamp(doc->ReadInteger("Timeout", 0), 0, kGatewayMaxCallTimeoutS);
  return call;
}

void TVqGatewayServer::AnswerCall(const IVqRequestPtr& request, const IVqDataPtr& reply,
                                  const std::exception_ptr& error) {
  try {
    if (!error) {
      request->SendResponse(reply);
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      request->SendError(e);
    }
  } catch (const std::exception& e) {
    // The phone's link is gone: nobody is left to answer.
    DebugPrintFmt("%s: the answer could not be sent (%s)", request->GetCommand().c_str(), e.what());
  }
}

TVqRequestCompletion TVqGatewayServer::CallCompletion(const IVqRequestPtr& request, TVqGatewayCallTicketPtr ticket) {
  // The reply may come on another thread after the call returns; the ticket goes back once
  // it has been answered (or when the completion is dropped unrun).
  return [request, ticket = std::move(ticket)](const IVqDataPtr& reply, std::exception_ptr error) mutable {
    const TVqGatewayCallTicketPtr held = std::move(ticket);
    if (!held) return;  // answered already
    AnswerCall(request, reply, error);
    held->GetClient().ReplySent();
  };
}

void TVqGatewayServer::RunCall(const IVqRequestPtr& request, const TVqGatewayCall& call,
                               TVqGatewayCallTicketPtr ticket) {
  IVqDataPtr reply;
  std::exception_ptr error;
  try {
    reply = ticket->GetClient().RunCall(call.Route, call.ComponentID, call.ProcName, call.Data);
  } catch (...) {
    error = std::current_exception();
  }
  CallCompletion(request, std::move(ticket))(reply, error);
}

}  // namespace vq
