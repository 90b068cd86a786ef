/*
 * Keeps the list of open connections and connects them to what the host supplies: its user check,
 * its event subscribers and its session managers. Shared lists are read or copied under their
 * lock, and host callbacks run after that lock is released, so a callback may call back into the
 * registry. A subscriber's exception is logged and the rest are still told, while a failed user
 * check or a missing session manager raises to the caller.
 */
#include "comm/manager/connection_registry.h"

#include <openssl/ssl.h>

#include "comm/session/comm_manager_errors.h"
#include "comm/session/login.h"
#include "core/debug_log.h"

namespace vq {

TVqConnectionRegistry::~TVqConnectionRegistry() {
  FSSLSessionCache.reset();
  if (FSSLCtx) SSL_CTX_free(FSSLCtx);
}

// A new registry stores csAvoidSSL but has no context, so it reports csDisabled until FSSLCtx is
// set.
TVqCommunicationSSLSupport TVqConnectionRegistry::SSLSupport() const {
  return FSSLCtx ? FSSLSupport.load() : csDisabled;
}

// Without a host callback, the ID is the one generated at construction, so it stays the same for
// this object's lifetime.
TGUID TVqConnectionRegistry::GetLocalHostID() const {
  return FGetLocalHostID ? FGetLocalHostID->GetLocalHostID() : FLocalHostID;
}

bool TVqConnectionRegistry::GetEmulateMobileClientForOutboundConnections() const {
  return FEmulateMobileClientForOutboundConnections;
}

TVqSessionAdmission TVqConnectionRegistry::SessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) {
  // This copy keeps the manager alive for the call below, even if the list is cleared once the
  // lock is released.
  IVqSessionManagerPtr manager;
  {
    std::lock_guard<std::mutex> g(FSessionManagersLock);
    for (auto& item : FSessionManagers)
      if (item.first == info.FSessionKey) {
        manager = item.second;
        break;
      }
  }
  if (!manager) throw EVqCommSessionManager("Session manager not assigned for " + info.FSessionKey);
  return manager->OnSessionConnecting(info, user_request);
}

void TVqConnectionRegistry::AddConnection(const IVqConnectionPtr& connection) {
  std::lock_guard<std::mutex> g(FConnectionsLock);
  if (FShutdown.load()) throw EVqCommunicationShutDown("Communication has shut down");
  FConnections.emplace_back(connection->GetConnectionID(), connection);
}

void TVqConnectionRegistry::RemoveConnection(const IVqConnectionPtr& connection) {
  // Locals are destroyed in reverse order, so being declared before the guard makes this reference
  // drop after the unlock. Swapping the two lines could run the connection's destructor with the
  // mutex held.
  IVqConnectionPtr gone;  // released outside the lock
  std::lock_guard<std::mutex> g(FConnectionsLock);
  const TGUID id = connection->GetConnectionID();
  for (auto it = FConnections.begin(); it != FConnections.end(); ++it) {
    if (it->first == id) {
      gone = std::move(it->second);
      FConnections.erase(it);
      break;
    }
  }
}

IVqCommunicationThreadTaskPtr TVqConnectionRegistry::CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) {
  return FTaskManager->CreateTask(std::move(proc), name);
}

TGUID TVqConnectionRegistry::AuthenticateUser(const TGUID& login_id, const TVqNetworkAddress& peer_address, const std::string& login_name,
                       const TPasswordWithText& password) {
  // Starting as refused means that skipping the host's check below ends in a refusal.
  TVqAuthenticationResult result = TVqAuthenticationResult::arRefused;
  std::string text;
  TGUID user_id;
  // Every path to the host passes here: logins, sessions and callback sessions.
  CheckLoginCredentialSizes(login_name, password, peer_address);
  if (FUserAuthentication && !login_id.IsNull() && !login_name.empty()) {
    try {
      result = FUserAuthentication->Authenticate(login_id, peer_address, login_name, password, user_id);
    } catch (const std::exception& e) {
      // An exception from the host counts as a refusal, and its text replaces the default message.
      // If what() is empty, "Invalid username or password" is raised instead.
      text = e.what();
      DebugPrintProcException(e);
      result = TVqAuthenticationResult::arRefused;
    }
  }
  switch (result) {
    case TVqAuthenticationResult::arAccepted:
      if (user_id.IsNull()) throw EVqCommUserAuthenticationCallback("UserID cannot be null");
      return user_id;
    case TVqAuthenticationResult::arRefusedStoredPasswordForm:
      throw EVqCommLoginFailed(TMessageCode(0x6001A));
    case TVqAuthenticationResult::arRefused:
      break;
  }
  throw EVqCommLoginFailedText(text.empty() ? std::string("Invalid username or password") : text);
}

void TVqConnectionRegistry::NotifyConnectionConnected(const IVqConnectionPtr& connection) {
  // The loop walks a copy, so a subscriber may add or remove itself meanwhile; one removed during
  // the loop is still called this time.
  for (auto& events : FConnectionConnectEvents.Snapshot()) {
    try {
      events->OnConnectionConnected(connection);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqConnectionRegistry::NotifyConnectionDisconnected(const IVqConnectionPtr& connection) {
  for (auto& events : FConnectionDisconnectEvents.Snapshot()) {
    try {
      events->OnConnectionDisconnected(connection);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqConnectionRegistry::NotifyLogin(const IVqLoginPtr& login) {
  // Before the login is answered: an accepted link that logs in leaves the pre-login bounds.
  if (IVqConnectionPtr connection = login->GetConnection()) FPreLogin.LoggedIn(dynamic_cast<const void*>(connection.get()));
  for (auto& events : FLoginEvents.Snapshot()) {
    try {
      events->OnLogin(login);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqConnectionRegistry::NotifyLogout(const IVqLoginPtr& login) {
  for (auto& events : FLoginEvents.Snapshot()) {
    try {
      events->OnLogout(login);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

IVqCommunicationSSLProviderPtr TVqConnectionRegistry::CreateSSLProvider() {
  // The vq:: prefix is needed because the plain name would find this member function.
  // shared_from_this requires the registry to be owned by a shared_ptr.
  return vq::CreateSSLProvider(std::static_pointer_cast<IVqCommunicationSSLCtxProvider>(shared_from_this()),
                               SSLSupport());
}

IVqConnectionPtr TVqConnectionRegistry::FindConnection(const TGUID& id) {
  std::lock_guard<std::mutex> g(FConnectionsLock);
  for (auto& item : FConnections)
    if (item.first == id) return item.second;
  // Callers must handle null, since the connection may already have been removed.
  return nullptr;
}

}  // namespace vq
