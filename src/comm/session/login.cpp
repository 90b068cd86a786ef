/*
 * Carries a login from its exchange with the peer to its teardown. The client factories build the
 * object and then call DoLogin, which sends the credentials, stores the user ID through
 * SetLoggedIn and lists the login; the server-client factory only marks its login as logged in.
 * FState tells whether sessions may still be added, and Logout changes it before telling the peer,
 * ending the sessions and unlisting the login. FLock covers the user ID list and short copies of
 * pointers, and is not held across calls into the registry.
 */
#include "comm/session/login.h"

#include <algorithm>
#include <utility>

#include "core/debug_log.h"
#include "core/log_text.h"
#include "data/messages/comm_errors.h"

namespace vq {

void CheckLoginCredentialSizes(const std::string& login_name, const TPasswordWithText& password,
                               const TVqNetworkAddress& peer_address) {
  const size_t longest_password =
      std::max({password.Hash.size(), password.PlainText.size(), password.Token.size()});
  // Both bounds are inclusive: a name of 512 bytes passes, one of 513 is refused. One maximum over
  // the three password fields is enough, since each has the same bound.
  if (login_name.size() <= kMaxLoginNameBytes && longest_password <= kMaxPasswordFieldBytes) return;
  const std::string shown = LogTextPrefix(login_name);
  DebugPrintFmt("Login refused: name of %zu bytes (at most %zu) or password field of %zu bytes (at most %zu) from %s, LN=%s",
                login_name.size(), kMaxLoginNameBytes, longest_password, kMaxPasswordFieldBytes,
                peer_address.ToString().c_str(), shown.c_str());
  // The exception carries the shortened name too, so an oversized one does not travel on through
  // error texts.
  RaiseVqCommLoginFailed(shown);
}

TVqLogin::TVqLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry, const TGUID& login_id,
                   std::string login_name)
    : FConnection(std::move(connection)),
      FLoginRegistry(std::move(registry)),
      FLoginID(login_id),
      FLoginName(std::move(login_name)) {}

IVqConnectionPtr TVqLogin::GetConnection() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnection;
}

TGUID TVqLogin::GetUserID() const {
  // Null until the first SetLoggedIn, which callers see as an all-zero GUID. The acquire pairs
  // with the release store there, so a reader that sees the pointer also sees the GUID behind it.
  const TGUID* user_id = FUserID.load(std::memory_order_acquire);
  return user_id != nullptr ? *user_id : TGUID{};
}

void TVqLogin::SetLoggedIn(const TGUID& user_id) {
  {
    std::lock_guard<std::mutex> g(FLock);
    // Relaxed is enough here, because the pointer is stored only under FLock, which this thread
    // holds.
    const TGUID* now = FUserID.load(std::memory_order_relaxed);
    if (now == nullptr || *now != user_id) {
      // A deque's push_back leaves existing elements where they are, and none is removed while the
      // login lives, so a reader still copying through the previous pointer stays valid. A vector
      // could move them. Setting the same ID again adds nothing.
      FUserIDs.push_back(user_id);
      FUserID.store(&FUserIDs.back(), std::memory_order_release);
    }
  }
  // Fails when a logout came before the login was complete. FLock is already released at this
  // point, which matters because Logout takes it again and the mutex is not recursive.
  if (!FState.SetConnected()) {
    Logout();
    RaiseVqCommConnectCancelled();
  }
}

void TVqLogin::Logout() {
  bool established = false;
  // The state changes before any teardown, so from here on GetConnected is false and AddSession
  // and CreateSession refuse. The two results steer the rest: established limits the peer message,
  // the clearing of sessions and the notification to a login that had been completed, and
  // was_logged_out keeps a repeated call from unlisting it again.
  const bool was_logged_out = FState.SetDisconnected(established);
  IVqLoginRegistryPtr registry;
  {
    std::lock_guard<std::mutex> g(FLock);
    registry = FLoginRegistry;
  }
  if (!registry) return;
  if (established) {
    try {
      // The peer is told before the local sessions end. A failure, such as a link already gone, is
      // only logged, so the local teardown still goes on.
      registry->SendLogout(FLoginID);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  if (established) ClearSessions();
  if (!was_logged_out) {
    if (established) {
      try {
        // Comes after ClearSessions, so whoever is notified finds the sessions already cleared,
        // and before UnregisterLogin, so the login is not yet unlisted by this call.
        registry->NotifyLogout(AsLogin());
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
    UnregisterLogin();
  }
}

void TVqLogin::AddSession(const IVqSessionPtr& session) {
  // The check and the insertion share the list's own lock, which is recursive so that Add may take
  // it again. Logout marks the state before it clears the list, so a session arriving after that
  // mark is refused instead of outliving its login.
  std::lock_guard<std::recursive_mutex> g(FSessions->GetLocker()->Mutex());
  if (!GetConnected()) RaiseVqCommNotConnected();
  FSessions->Add(session);
}

void TVqLogin::RemoveSession(const IVqSessionPtr& session) { FSessions->Remove(session); }

IVqCommunicationThreadTaskPtr TVqLogin::CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) {
  IVqLoginRegistryPtr registry;
  {
    std::lock_guard<std::mutex> g(FLock);
    registry = FLoginRegistry;
  }
  return registry->CreateTask(std::move(proc), name);
}

IVqCommunicationSSLProviderPtr TVqLogin::GetSSLProvider() {
  IVqLoginRegistryPtr registry;
  {
    std::lock_guard<std::mutex> g(FLock);
    registry = FLoginRegistry;
  }
  return registry->GetSSLProvider();
}

// ---- Client login -------------------------------------------------------------------------------

TVqClientLoginBase::TVqClientLoginBase(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                       std::string login_name, TPasswordWithText password)
    : TVqLogin(std::move(connection), std::move(registry), CreateGUID(), std::move(login_name)),
      FPassword(std::move(password)) {}

// Must run on an object already owned by a shared_ptr, since shared_from_this is used here and in
// Logout; that is why the factories call it after make_shared and the constructor does not.
void TVqClientLoginBase::DoLogin() {
  try {
    const TGUID user_id = FLoginRegistry->SendLogin(FLoginID, FLoginName, FPassword);
    // The ID and state are set before the login is listed, so whoever finds it through the
    // registry sees it with its user.
    SetLoggedIn(user_id);
    FLoginRegistry->AddClientLogin(std::dynamic_pointer_cast<IVqClientLogin>(shared_from_this()));
  } catch (...) {
    // May be the second Logout, as SetLoggedIn logs out itself before raising; the state makes the
    // repeat harmless to the listing. When SendLogin failed, the login was never added, yet
    // UnregisterLogin can still run for it.
    Logout();
    throw;
  }
}

IVqClientSessionPtr TVqClientLoginBase::CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                                      IVqDataPtr& user_response, const std::string& thread_name) {
  return CreateSession(session_key, user_request, user_response, thread_name, nullptr, {});
}

IVqClientSessionPtr TVqClientLoginBase::CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                                      IVqDataPtr& user_response, const std::string& thread_name,
                                                      const IVqDataPoolFromPoolPtr& pool,
                                                      const TVqDataLoadFromStreamPackedFilter& filter) {
  if (!GetConnected()) RaiseVqCommNotConnected();
  IVqClientSessionPtr session = NewSession(session_key, user_request, user_response, thread_name, pool, filter);
  // Setting up the session's link takes time, and a logout may come meanwhile. Checking again ends
  // the new session and raises, so the caller does not get a session of a login that is gone.
  if (!GetConnected()) {
    session->Disconnect();
    RaiseVqCommNotConnected();
  }
  return session;
}

void TVqClientLoginBase::UnregisterLogin() {
  // shared_from_this yields a TVqLogin pointer, and IVqClientLogin is a separate base of the
  // derived class, so the cross-cast has to be dynamic.
  FLoginRegistry->RemoveClientLogin(std::dynamic_pointer_cast<IVqClientLogin>(shared_from_this()));
}

TVqClientLogin::TVqClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry, std::string login_name,
                               TPasswordWithText password)
    : TVqClientLoginBase(std::move(connection), std::move(registry), std::move(login_name), std::move(password)) {}

IVqClientSessionPtr TVqClientLogin::NewSession(const std::string& session_key, const IVqDataPtr& user_request,
                                               IVqDataPtr& user_response, const std::string& thread_name,
                                               const IVqDataPoolFromPoolPtr& pool,
                                               const TVqDataLoadFromStreamPackedFilter& filter) {
  // The login passes itself twice, as the session's login and as the registry the session is
  // listed in.
  return CreateClientSession(std::dynamic_pointer_cast<IVqClientLogin>(shared_from_this()),
                             std::static_pointer_cast<IVqSessionRegistry>(shared_from_this()), session_key, FPassword,
                             user_request, user_response, thread_name, pool, filter);
}

// ---- Client callback login -------------------------------------------------------------------

TVqClientCallbackLogin::TVqClientCallbackLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                               std::string login_name, TPasswordWithText password)
    : TVqClientLoginBase(std::move(connection), std::move(registry), std::move(login_name), std::move(password)) {}

// Covers a login destroyed without Logout: a set-up still waiting is cancelled here. It calls the
// private method directly, as the base destructor could no longer reach this class's
// ClearSessions.
TVqClientCallbackLogin::~TVqClientCallbackLogin() { CancelCallbackSessions(); }

void TVqClientCallbackLogin::AddCallbackSession(const TVqCallbackSessionPtr& callback) {
  std::lock_guard<std::mutex> g(FCallbackLock);
  FCallbackSessions.push_back(callback);
}

// Finding and removing happen under one lock, so a rendezvous goes either to one caller here or to
// CancelCallbackSessions, not to both. An unknown or already taken ID gives nullptr.
TVqCallbackSessionPtr TVqClientCallbackLogin::ExtractCallbackSession(const TGUID& session_id) {
  std::lock_guard<std::mutex> g(FCallbackLock);
  for (auto it = FCallbackSessions.begin(); it != FCallbackSessions.end(); ++it) {
    if ((*it)->GetSessionID() == session_id) {
      // Moved out first, because erase destroys the slot.
      TVqCallbackSessionPtr found = std::move(*it);
      FCallbackSessions.erase(it);
      return found;
    }
  }
  return nullptr;
}

size_t TVqClientCallbackLogin::GetCallbackSessionCount() const {
  std::lock_guard<std::mutex> g(FCallbackLock);
  return FCallbackSessions.size();
}

IVqDataPtr TVqClientCallbackLogin::RequestCallbackSession(const IVqClientCallbackSessionPtr& session,
                                                          const TPasswordWithText& password,
                                                          const IVqDataPtr& user_request) {
  IVqLoginRegistryPtr registry;
  {
    std::lock_guard<std::mutex> g(FLock);
    registry = FLoginRegistry;
  }
  if (!registry) RaiseVqCommNotConnected();
  // Sent with FLock released, so a slow peer does not block GetConnection or Logout on it.
  return registry->SendCallbackSession(FLoginID, session->GetSessionID(), session->GetSessionKey(), GetUserID(),
                                       password, user_request);
}

IVqClientSessionPtr TVqClientCallbackLogin::NewSession(const std::string& session_key, const IVqDataPtr& user_request,
                                                       IVqDataPtr& user_response, const std::string& thread_name,
                                                       const IVqDataPoolFromPoolPtr& pool,
                                                       const TVqDataLoadFromStreamPackedFilter& filter) {
  auto self = std::static_pointer_cast<TVqClientCallbackLogin>(shared_from_this());
  // The same object implements the login, the session registry and the callback registry, hence
  // three times self.
  return CreateClientCallbackSession(self, self, self, session_key, FPassword, user_request, user_response,
                                     thread_name, pool, filter);
}

void TVqClientCallbackLogin::ClearSessions() {
  TVqClientLoginBase::ClearSessions();
  CancelCallbackSessions();
}

void TVqClientCallbackLogin::CancelCallbackSessions() {
  std::vector<TVqCallbackSessionPtr> pending;
  {
    std::lock_guard<std::mutex> g(FCallbackLock);
    // The swap empties the list, so a second call finds nothing to cancel. Cancel runs outside the
    // lock, so one that leads back into this login can take FCallbackLock.
    pending.swap(FCallbackSessions);
  }
  for (auto& callback : pending) callback->Cancel();
}

// ---- Server-client login ----------------------------------------------------------------------

TVqServerClientLogin::TVqServerClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                           const TGUID& login_id, std::string login_name, const TGUID&)
    : TVqLogin(std::move(connection), std::move(registry), login_id, std::move(login_name)) {}

void TVqServerClientLogin::UnregisterLogin() {
  FLoginRegistry->RemoveServerClientLogin(std::dynamic_pointer_cast<IVqServerClientLogin>(shared_from_this()));
}

IVqClientLoginPtr CreateClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                    const std::string& login_name, const TPasswordWithText& password) {
  auto login = std::make_shared<TVqClientLogin>(std::move(connection), std::move(registry), login_name, password);
  login->DoLogin();
  return login;
}

IVqClientLoginPtr CreateClientCallbackLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                            const std::string& login_name, const TPasswordWithText& password) {
  auto login =
      std::make_shared<TVqClientCallbackLogin>(std::move(connection), std::move(registry), login_name, password);
  login->DoLogin();
  return login;
}

IVqServerClientLoginPtr CreateServerClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                                const TGUID& login_id, const std::string& login_name,
                                                const TGUID& user_id) {
  auto login =
      std::make_shared<TVqServerClientLogin>(std::move(connection), std::move(registry), login_id, login_name, user_id);
  // Done after make_shared and not in the constructor, because the failure path in SetLoggedIn
  // needs shared_from_this. No message goes to the peer here.
  login->MarkLoggedIn(user_id);
  return login;
}

}  // namespace vq
