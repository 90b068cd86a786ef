#include "gateway/service/gateway_client.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <utility>

#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/threads/delayed_process_thread.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "gateway/gateway_errors.h"
#include "gateway/gateway_service_context.h"
#include "site/server_address.h"
#include "site/site_connection.h"

namespace vq {
namespace {

// Digest of name and password, so that comparing two takes the same time whatever they hold.
std::array<unsigned char, SHA256_DIGEST_LENGTH> CredentialDigest(const std::string& name, const std::string& secret) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The name's length first keeps ("ab","c") apart from ("a","bc").
  std::string buffer = std::to_string(name.size()) + ':' + name + secret;
  SHA256(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), digest.data());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return digest;
}

}  // namespace

TVqGatewayClient::TVqGatewayClient(TVqGatewayClientParams params)
    : params_(std::move(params)),
      dispatch_(params_.Dispatch ? params_.Dispatch : DefaultGatewayDispatchTable()),
      service_(params_.Service ? params_.Service : std::make_shared<TVqGatewayServiceContext>()),
      components_(dispatch_, *service_, *this),
      cameras_(dispatch_->MakeCameras(params_.OwnServerID, [this] { return GetSiteConnection(); })) {}

TVqGatewayClient::~TVqGatewayClient() {
  try {
    Disconnect();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

bool TVqGatewayClient::Connected() const {
  std::lock_guard<std::mutex> g(lock_);
  return site_connection_ != nullptr;
}

IVqSiteConnectionPtr TVqGatewayClient::GetSiteConnection() const {
  std::lock_guard<std::mutex> g(lock_);
  return site_connection_;
}

IVqLoginPtr TVqGatewayClient::GetPhoneLogin() const {
  std::lock_guard<std::mutex> g(lock_);
  return session_ ? session_->GetLogin() : nullptr;
}

IVqConnectionManagerPtr TVqGatewayClient::GetConnectionManager() const {
  std::lock_guard<std::mutex> g(lock_);
  return connection_manager_;
}

TGUID TVqGatewayClient::GetUserID() const {
  std::lock_guard<std::mutex> g(lock_);
  return user_id_;
}

TVqNetworkAddress TVqGatewayClient::GetClientAddress() const {
  std::lock_guard<std::mutex> g(lock_);
  return client_address_;
}

bool TVqGatewayClient::SameCredentials(const std::string& login_name, const TPasswordWithText& password) const {
  const auto mine = CredentialDigest(params_.LoginName, params_.Password.PlainText + '\0' + params_.Password.Hash);
  const auto theirs = CredentialDigest(login_name, password.PlainText + '\0' + password.Hash);
  return CRYPTO_memcmp(mine.data(), theirs.data(), mine.size()) == 0;
}

void TVqGatewayClient::Connect() {
  if (Connected()) return;
  // The user's own manager reaches the domain's other sites with the user's credentials.
  TVqConnectionManagerParams manager_params;
  manager_params.LoginName = params_.LoginName;
  manager_params.Password = params_.Password;
  manager_params.ClientType = params_.ClientType;
  manager_params.Communication = params_.Communication;
  IVqConnectionManagerPtr manager = CreateConnectionManager(std::move(manager_params));
  const TVqNetworkAddress address = PickAnsweringServer(params_.NetworkAddresses, params_.ProbeTimeoutMs);
  TVqSiteConnectionParams p;
  p.NetworkAddress = address;
  p.LoginName = params_.LoginName;
  p.Password = params_.Password;
  p.ClientType = params_.ClientType;
  p.Communication = params_.Communication;
  IVqSiteConnectionPtr site = CreateSiteConnection(std::move(p));
  try {
    manager->SetPrimarySiteConnection(site);
    manager->AddNewSiteConnectionToList(site, false);
  } catch (const std::exception&) {
    // The failure itself is the caller's to log (the gateway server's login).
    try {
      manager->DeleteSiteConnectionFromList(site);
      site->Disconnect();
    } catch (const std::exception& e2) {
      DebugPrintProcException(e2);
    }
    throw;
  }
  // The domain tree of the user's own manager: the way to the other sites of the domain. A
  // tree the site cannot give leaves the login to its own site standing.
  try {
    manager->RefreshDomainTree();
  } catch (const std::exception& e) {
    DebugPrintExceptionFmt(e, "The domain tree of %s is not refreshed: ", LogTextPrefix(params_.LoginName).c_str());
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    connection_manager_ = std::move(manager);
    site_connection_ = site;
    user_id_ = site->GetUserID();
  }
  components_.Open();
}

void TVqGatewayClient::Disconnect() {
  {
    std::lock_guard<std::mutex> g(lock_);
    ended_ = true;
  }
  std::vector<IVqGatewayComponentPtr> components = components_.Close();
  // The last registered first, while the site login still stands: ending the user's streams
  // asks the site to stop sending on them.
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    if (!*it) continue;
    try {
      (*it)->Stop();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  components.clear();
  IVqSessionPtr session;
  IVqSiteConnectionPtr site;
  IVqConnectionManagerPtr manager;
  {
    std::lock_guard<std::mutex> g(lock_);
    session = std::move(session_);
    site = std::move(site_connection_);
    manager = std::move(connection_manager_);
    user_id_ = TGUID{};
  }
  // The client's own login ends too, so the phone sees the gateway drop it.
  if (session) {
    if (IVqLoginPtr login = session->GetLogin()) login->Logout();
  }
  if (site) {
    try {
      if (manager) manager->DeleteSiteConnectionFromList(site);
      site->Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqGatewayClient::CreateSiteClient(const IVqSessionPtr& session) {
  std::lock_guard<std::mutex> g(lock_);
  session_ = session;
  if (session) client_address_ = session->GetPeerHost().NetworkAddress;
}

bool TVqGatewayClient::AddPhoneLink(const IVqLoginPtr& login, const IVqConnectionPtr& connection) {
  std::lock_guard<std::mutex> g(lock_);
  if (ended_) return false;
  // A phone that logs in again and again under one login ID lists only its live links.
  std::erase_if(phone_links_, [](const TVqPhoneLink& link) { return link.Login.expired(); });
  phone_links_.push_back(TVqPhoneLink{login, connection});
  return true;
}

std::vector<TVqGatewayClient::TVqPhoneLink> TVqGatewayClient::TakePhoneLinks() {
  std::lock_guard<std::mutex> g(lock_);
  return std::exchange(phone_links_, {});
}

bool TVqGatewayClient::TryEnterCall(int32_t limit) {
  if (calls_in_flight_.fetch_add(1) >= limit) {
    calls_in_flight_.fetch_sub(1);
    return false;
  }
  return true;
}

void TVqGatewayClient::LeaveCall() { calls_in_flight_.fetch_sub(1); }

TVqGatewayRoute TVqGatewayClient::Route(const std::string& component_id, const std::string& proc_name,
                                        int32_t timeout_s) const {
  return dispatch_->Route(component_id, proc_name, params_.ClientType, timeout_s);
}

IVqDataPtr TVqGatewayClient::RunCall(const TVqGatewayRoute& route, const std::string& component_id,
                                     const std::string& proc_name, const IVqDataPtr& data) {
  switch (route.Kind) {
    case TVqGatewayRouteKind::Forward: {
      IVqSiteConnectionPtr site = GetSiteConnection();
      // Not logged in to the site (any more): no document, as for every forwarded call.
      if (!site) return nullptr;
      try {
        return site->CallRegisteredProc(component_id, proc_name, data, route.TimeoutS);
      } catch (const std::exception&) {
        // The call failed over and no server of the site took it: every later call would fail
        // the same way, while the phone believes itself logged in. Its login ends once this
        // answer has left, so the app logs in again (to the site as it now is).
        if (!site->IsPrimaryServerConnected()) {
          DebugPrintFmt("No server of the site answers the calls of %s: the client is logged out",
                        LogTextPrefix(params_.LoginName).c_str());
          EndClientAfterReply();
        }
        throw;
      }
    }
    case TVqGatewayRouteKind::Component: {
      // Held for the call's length: a Disconnect meanwhile stops it but does not free it.
      IVqGatewayComponentPtr component = components_.Get(route.ComponentIndex);
      if (!component || !route.Handler) return nullptr;
      return (*route.Handler)(*component, TVqGatewayCallArgs{proc_name, data, route.TimeoutS});
    }
    case TVqGatewayRouteKind::Refuse:
      if (route.Refusal == TVqGatewayRefusal::NotAllowed) RaiseGatewayNotAllowed(component_id + "." + proc_name);
      RaiseGatewayComponentNotAvailable(component_id + "." + proc_name);
    case TVqGatewayRouteKind::Empty:
      return nullptr;
    case TVqGatewayRouteKind::Unknown:
      break;
  }
  DebugPrintFmt("ERROR: Invalid ComponentID: \"%s\"", component_id.c_str());
  return nullptr;
}

IVqDataPtr TVqGatewayClient::ProcessCall(const std::string& component_id, const std::string& proc_name,
                                         const IVqDataPtr& data, int32_t timeout_s) {
  return RunCall(Route(component_id, proc_name, timeout_s), component_id, proc_name, data);
}

bool TVqGatewayClient::TrySendForward(const TVqGatewayRoute& route, const std::string& component_id,
                                      const std::string& proc_name, const IVqDataPtr& data, TVqRequestCompletion done) {
  if (route.Kind != TVqGatewayRouteKind::Forward) return false;
  IVqSiteConnectionPtr site = GetSiteConnection();
  return site && site->TrySendRegisteredProcAsync(component_id, proc_name, data, route.TimeoutS, std::move(done));
}

void TVqGatewayClient::ReplySent() {
  if (!end_after_reply_.exchange(false)) return;
  std::weak_ptr<TVqGatewayClient> weak = weak_from_this();
  DelayedProcessThread()->AddAnonymProc(kGatewayEndAfterReplyDelayMs, [weak] {
    if (auto self = weak.lock()) self->EndNow();
  });
}

void TVqGatewayClient::EndNow() {
  if (auto owner = params_.ReleaseCallback.lock()) {
    owner->ReleaseClient(shared_from_this());  // unlists and disconnects it
  } else {
    Disconnect();
  }
}

}  // namespace vq
