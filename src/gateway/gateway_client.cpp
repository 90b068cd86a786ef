/*
 * Keeps one gateway client's connection to its site and answers the client's calls over it.
 * Connect finds a server that answers, opens the site connection and stores it only once that has
 * succeeded. ProcessCallAsync hands plain forwards straight to the site and runs ProcessCall for
 * the rest, which picks a handler by component ID. Forwards copy the connection pointer under
 * lock_ and call the site after releasing it, so a slow site does not block the other methods.
 * Disconnect empties the stored pointers, after which forwards answer with null.
 */
#include "gateway/gateway_client.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <random>

#include "comm/transport/tcp_client_socket.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "gateway/gateway_errors.h"
#include "site/events/client_event_monitoring.h"
#include "site/site_connection.h"

namespace vq {
namespace {

// Seconds. Forwards that use it ignore the timeout the caller passed.
constexpr int32_t kSiteCallTimeoutS = 300;

// Digest of name and password, so that comparing two takes the same time whatever they hold.
std::array<unsigned char, SHA256_DIGEST_LENGTH> CredentialDigest(const std::string& name, const std::string& secret) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // The name's length first keeps ("ab","c") apart from ("a","bc").
  std::string buffer = std::to_string(name.size()) + ':' + name + secret;
  // For "ab" and "c" the hashed text is "2:abc", for "a" and "bc" it is "1:abc".
  SHA256(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), digest.data());
  // A plain memset on a buffer about to be freed may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return digest;
}

// Components whose procedures later parts of the gateway serve.
bool IsComponentNotBuiltYet(const std::string& component_id) {
  return component_id == "VideoMonitoringManager" || component_id == "PlaybackManager" ||
         component_id == "AlarmManager" || component_id == "EventQueryManager" ||
         component_id == "PushMessageManager";
}

}  // namespace

// The camera calls get a function instead of a connection, because none exists yet and Connect and
// Disconnect change it later. The server ID is read from params_, the argument being moved from by
// then, so params_ must be declared before camera_procs_.
TVqGatewayClient::TVqGatewayClient(TVqGatewayClientParams params)
    : params_(std::move(params)), camera_procs_(params_.OwnServerID, [this] { return GetSiteConnection(); }) {}

// An exception leaving a destructor ends the process, so a failure here is only logged.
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

TGUID TVqGatewayClient::GetUserID() const {
  std::lock_guard<std::mutex> g(lock_);
  return user_id_;
}

TVqNetworkAddress TVqGatewayClient::GetClientAddress() const {
  std::lock_guard<std::mutex> g(lock_);
  return client_address_;
}

// Plain text and hash must both match; the NUL marks where one ends and the other begins.
bool TVqGatewayClient::SameCredentials(const std::string& login_name, const TPasswordWithText& password) const {
  const auto mine = CredentialDigest(params_.LoginName, params_.Password.PlainText + '\0' + params_.Password.Hash);
  const auto theirs = CredentialDigest(login_name, password.PlainText + '\0' + password.Hash);
  return CRYPTO_memcmp(mine.data(), theirs.data(), mine.size()) == 0;
}

// Starts at a random server, which spreads clients over the list, and tries each entry once. With
// three servers and a start at 2 the order is 2, 0, 1. The empty list has to be refused first: n -
// 1 would wrap around and % n would divide by zero.
TVqNetworkAddress TVqGatewayClient::GetAliveServerAddress() const {
  const auto& servers = params_.NetworkAddresses;
  const size_t n = servers.size();
  if (n == 0) RaiseVqCommNotConnected();
  // One generator per thread, seeded once, so it needs no lock.
  static thread_local std::minstd_rand random(std::random_device{}());
  size_t i = std::uniform_int_distribution<size_t>(0, n - 1)(random);
  for (size_t tries = 0; tries < n; ++tries, i = (i + 1) % n) {
    if (CheckTCPConnection(servers[i], static_cast<int>(params_.ProbeTimeoutMs))) return servers[i];
    DebugPrintFmt("Site server %s does not answer", servers[i].ToString().c_str());
  }
  RaiseVqCommNotConnected();
}

// Does nothing when already connected. Until the end everything is held in locals, so a failed
// attempt leaves the client as it was, not connected.
void TVqGatewayClient::Connect() {
  if (Connected()) return;
  IVqConnectionManagerPtr manager = CreateConnectionManager();
  const TVqNetworkAddress address = GetAliveServerAddress();
  TVqSiteConnectionParams p;
  p.NetworkAddress = address;
  p.LoginName = params_.LoginName;
  p.Password = params_.Password;
  p.ClientType = params_.ClientType;
  IVqSiteConnectionPtr site = CreateSiteConnection(std::move(p));
  try {
    manager->SetPrimarySiteConnection(site);
    manager->AddNewSiteConnectionToList(site, false);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    try {
      manager->DeleteSiteConnectionFromList(site);
      site->Disconnect();
    } catch (const std::exception& e2) {
      DebugPrintProcException(e2);
    }
    // Rethrows the connection error itself; a failure of the clean-up above has only been logged.
    throw;
  }
  std::lock_guard<std::mutex> g(lock_);
  connection_manager_ = std::move(manager);
  site_connection_ = site;
  user_id_ = site->GetUserID();
}

void TVqGatewayClient::Disconnect() {
  IVqSessionPtr session;
  IVqSiteConnectionPtr site;
  IVqConnectionManagerPtr manager;
  IVqGatewayClientEventMonitoringPtr relay;
  IVqEventMonitoringPtr monitoring;
  {
    // Moving the pointers out under the lock makes a second call find nothing to do, and new calls
    // see no connection. The stops below run without the lock because lock_ is not recursive: one
    // that came back into a method of this client would deadlock.
    std::lock_guard<std::mutex> g(lock_);
    session = std::move(session_);
    site = std::move(site_connection_);
    manager = std::move(connection_manager_);
    user_id_ = TGUID{};
    relay = std::move(event_relay_);
    monitoring = std::move(event_monitoring_);
  }
  // The relay first, while the site login still stands: ending the user's event streams asks
  // the site to stop sending on them.
  if (relay) relay->Stop();
  if (monitoring) {
    try {
      monitoring->Stop();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  relay.reset();
  monitoring.reset();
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

// A null session clears the stored one but keeps the last known address.
void TVqGatewayClient::CreateSiteClient(const IVqSessionPtr& session) {
  std::lock_guard<std::mutex> g(lock_);
  session_ = session;
  if (session) client_address_ = session->GetPeerHost().NetworkAddress;
}

// fetch_add returns the count before this call. With a limit of 2, earlier counts of 0 and 1 are
// let in; 2 is refused and its increment taken back. So LeaveCall belongs to a true result only.
bool TVqGatewayClient::TryEnterCall(int32_t limit) {
  if (calls_in_flight_.fetch_add(1) >= limit) {
    calls_in_flight_.fetch_sub(1);
    return false;
  }
  return true;
}

void TVqGatewayClient::LeaveCall() { calls_in_flight_.fetch_sub(1); }

IVqDataPtr TVqGatewayClient::ProcessCall(const std::string& component_id, const std::string& proc_name,
                                         const IVqDataPtr& data, int32_t timeout_s) {
  DebugPrintFmt("TVqGatewayClient.ProcessCall(\"%s\".\"%s\")", component_id.c_str(), proc_name.c_str());
  if (component_id == "SiteManager") {
    return proc_name == "KickUsers" ? SiteManager_KickUser(data) : nullptr;
  }
  if (component_id == "EventMonitoringManager") return EventMonitoringManager_ProcessCall(proc_name, data);
  if (component_id == "SecurityManager") {
    return proc_name == "QueryRTSPUser" ? SecurityManager_QueryRTSPUser(data) : nullptr;
  }
  if (component_id == "DeviceManager") {
    return proc_name == "GetDeviceList" ? DeviceManager_GetDeviceList(data) : nullptr;
  }
  if (component_id == "CameraManager") return camera_procs_.ProcessCall(proc_name, data, timeout_s);
  // Known but unserved components are refused with an error, while an unknown ID below gets null.
  if (IsComponentNotBuiltYet(component_id)) RaiseGatewayComponentNotAvailable(component_id + "." + proc_name);
  (void)timeout_s;
  DebugPrintFmt("ERROR: Invalid ComponentID: \"%s\"", component_id.c_str());
  return nullptr;
}

// Sets forward_timeout_s only when it returns true. CanForwardWithoutWaiting and ProcessCallAsync
// both ask here, so they agree on what counts as a forward.
bool TVqGatewayClient::ForwardedAsIs(const std::string& component_id, const std::string& proc_name,
                                     int32_t& forward_timeout_s) const {
  if (component_id == "DeviceManager" && proc_name == "GetDeviceList") {
    forward_timeout_s = 0;
    return true;
  }
  // Only the RTSP server's own login gets the forward; the others get the refusal.
  if (component_id == "SecurityManager" && proc_name == "QueryRTSPUser" && params_.ClientType == ctRTSPGateway) {
    forward_timeout_s = kSiteCallTimeoutS;
    return true;
  }
  return false;
}

bool TVqGatewayClient::CanForwardWithoutWaiting(const std::string& component_id, const std::string& proc_name) const {
  int32_t timeout_s = 0;
  if (!ForwardedAsIs(component_id, proc_name, timeout_s)) return false;
  IVqSiteConnectionPtr site = GetSiteConnection();
  return site && site->IsPrimaryServerConnected();
}

// On a forward the site connection takes over `done`; otherwise the call runs to its end on this
// thread.
void TVqGatewayClient::ProcessCallAsync(const std::string& component_id, const std::string& proc_name,
                                        const IVqDataPtr& data, int32_t timeout_s, TVqRequestCompletion done) {
  IVqDataPtr reply;
  std::exception_ptr error;
  try {
    int32_t forward_timeout_s = 0;
    if (ForwardedAsIs(component_id, proc_name, forward_timeout_s)) {
      DebugPrintFmt("TVqGatewayClient.ProcessCall(\"%s\".\"%s\")", component_id.c_str(), proc_name.c_str());
      IVqSiteConnectionPtr site = GetSiteConnection();
      // Not logged in to the site (any more): no document, as for every forwarded call.
      if (site) {
        // A copy: when the call cannot go out, `done` still has to hear why.
        site->CallRegisteredProcAsync(component_id, proc_name, data, forward_timeout_s, done);
        return;
      }
    } else {
      reply = ProcessCall(component_id, proc_name, data, timeout_s);
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Outside the try block, so an exception thrown by `done` does not lead to a second call of it.
  // With no site connection both arguments are null.
  done(reply, error);
}

IVqDataPtr TVqGatewayClient::CallRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                                const IVqDataPtr& data, int32_t timeout_s) {
  DebugPrintFmt("TVqGatewayClient.CallRegisteredProc(%s, %s)", component_id.c_str(), proc_name.c_str());
  IVqSiteConnectionPtr site = GetSiteConnection();
  if (!site) return nullptr;
  return site->CallRegisteredProc(component_id, proc_name, data, timeout_s);
}

IVqDataPtr TVqGatewayClient::SiteManager_KickUser(const IVqDataPtr& data) {
  IVqSiteConnectionPtr site = GetSiteConnection();
  if (!site) return nullptr;
  IVqDataPtr reply = site->CallRegisteredProc("SiteManager", "KickUsers", data, kSiteCallTimeoutS);
  // The caller's reply goes out first (see the server's call processor); only then does the
  // object leave, so the client is not logged out before it hears the answer.
  return reply;
}

IVqDataPtr TVqGatewayClient::SecurityManager_QueryRTSPUser(const IVqDataPtr& data) {
  // The answer holds RTSP users' passwords: only the RTSP server's own login may ask.
  if (params_.ClientType != ctRTSPGateway) RaiseGatewayNotAllowed("SecurityManager.QueryRTSPUser");
  IVqSiteConnectionPtr site = GetSiteConnection();
  if (!site) return nullptr;
  return site->CallRegisteredProc("SecurityManager", "QueryRTSPUser", data, kSiteCallTimeoutS);
}

IVqDataPtr TVqGatewayClient::DeviceManager_GetDeviceList(const IVqDataPtr& data) {
  return CallRegisteredProc("DeviceManager", "GetDeviceList", data, 0);
}

// Made on first use, under the lock, so simultaneous first callers share one relay. After
// Disconnect the pointers checked here are null, so no new relay can start.
IVqGatewayClientEventMonitoringPtr TVqGatewayClient::GetEventRelay() {
  std::lock_guard<std::mutex> g(lock_);
  if (!site_connection_ || !connection_manager_) return nullptr;
  if (!event_relay_) {
    auto monitoring = CreateClientEventMonitoring(connection_manager_, false, params_.OwnServerID);
    monitoring->Start();
    // Stored only after Start returned: if it throws, both members stay empty and the next call
    // tries again.
    event_monitoring_ = monitoring;
    event_relay_ = CreateGatewayClientEventMonitoring(site_connection_->GetSiteID(), params_.OwnSiteID, monitoring,
                                                      params_.StreamWriter);
  }
  return event_relay_;
}

IVqDataPtr TVqGatewayClient::EventMonitoringManager_ProcessCall(const std::string& proc_name,
                                                               const IVqDataPtr& data) {
  IVqGatewayClientEventMonitoringPtr relay = GetEventRelay();
  // Not logged in to the site (any more): no document, as for every forwarded call.
  return relay ? relay->ProcessCall(proc_name, data) : nullptr;
}

}  // namespace vq
