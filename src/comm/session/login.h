// Logins: one user's authenticated presence on a connection. The side that logs in holds a
// client login (logged in when its factory returns); the side that accepted "Login" holds a
// server-client login with the same ID. A login holds its connection and the connection lists
// the login; Logout breaks that cycle.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/session/connection_intf.h"
#include "comm/session/session.h"
#include "core/interlocked.h"

namespace vq {

// The longest login name (bytes of UTF-8) and password field (the hash, the sealed text and the
// token, each) a peer may send. Longer ones are refused before any look-up or user check, so
// neither the host nor the site ever sees them, and only a short prefix reaches the log.
inline constexpr size_t kMaxLoginNameBytes = 512;
inline constexpr size_t kMaxPasswordFieldBytes = 2048;

// Raises EVqCommLoginFailed, after one log line with a short prefix of the name and the peer,
// when the name or a password field is over its bound.
void CheckLoginCredentialSizes(const std::string& login_name, const TPasswordWithText& password,
                               const TVqNetworkAddress& peer_address);

class TVqLogin : public virtual IVqLogin, public IVqSessionRegistry, public std::enable_shared_from_this<TVqLogin> {
 public:
  // IVqSessionRegistry
  void AddSession(const IVqSessionPtr& session) override;
  void RemoveSession(const IVqSessionPtr& session) override;
  IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) override;
  IVqCommunicationSSLProviderPtr GetSSLProvider() override;
  size_t GetSessionCount() const { return static_cast<size_t>(FSessions->GetCount()); }

  ~TVqLogin() override = default;

  TGUID GetLoginID() const override { return FLoginID; }
  IVqConnectionPtr GetConnection() const override;
  bool GetConnected() const override { return FState.IsConnected() && !FState.IsDisconnected(); }
  std::string GetLoginName() const override { return FLoginName; }
  TGUID GetUserID() const override;
  void Logout() override;

 protected:
  TVqLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry, const TGUID& login_id, std::string login_name);

  // Stores the user ID and marks the login logged in; raises EVqCommConnectCancelled (after
  // logging out) when a logout came first.
  void SetLoggedIn(const TGUID& user_id);
  virtual void UnregisterLogin() = 0;
  // Every session of the login ends with it.
  virtual void ClearSessions() { FSessions->Clear(); }
  IVqLoginPtr AsLogin() { return std::dynamic_pointer_cast<IVqLogin>(shared_from_this()); }

  mutable std::mutex FLock;  // connection, registry, the user IDs' list
  IVqConnectionPtr FConnection;
  IVqLoginRegistryPtr FLoginRegistry;
  const TGUID FLoginID;
  const std::string FLoginName;
  // Every ID the login was given, kept while it lives, and the last one of them, read without
  // the lock: each frame a session of the login sends goes as its user.
  std::deque<TGUID> FUserIDs;
  std::atomic<const TGUID*> FUserID{nullptr};
  TVqCommunicationState FState;
  const IVqSessionListPtr FSessions = CreateSessionList();
};

// What the two kinds of client login share: the login exchange and the session factory.
class TVqClientLoginBase : public TVqLogin, public IVqClientLogin {
 public:
  // "Login" at the peer, then listed by the connection; any failure logs out and raises.
  void DoLogin();
  IVqClientSessionPtr CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                    IVqDataPtr& user_response, const std::string& thread_name) override;
  IVqClientSessionPtr CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                    IVqDataPtr& user_response, const std::string& thread_name,
                                    const IVqDataPoolFromPoolPtr& pool,
                                    const TVqDataLoadFromStreamPackedFilter& filter) override;

 protected:
  TVqClientLoginBase(IVqConnectionPtr connection, IVqLoginRegistryPtr registry, std::string login_name,
                     TPasswordWithText password);
  void UnregisterLogin() override;
  // Makes the session object, which sets up its link during construction.
  virtual IVqClientSessionPtr NewSession(const std::string& session_key, const IVqDataPtr& user_request,
                                         IVqDataPtr& user_response, const std::string& thread_name,
                                         const IVqDataPoolFromPoolPtr& pool,
                                         const TVqDataLoadFromStreamPackedFilter& filter) = 0;

  const TPasswordWithText FPassword;
};

// A login made on a connection this process dialled: its sessions dial their own links.
class TVqClientLogin final : public TVqClientLoginBase {
 public:
  TVqClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry, std::string login_name,
                 TPasswordWithText password);

 protected:
  IVqClientSessionPtr NewSession(const std::string& session_key, const IVqDataPtr& user_request,
                                 IVqDataPtr& user_response, const std::string& thread_name,
                                 const IVqDataPoolFromPoolPtr& pool,
                                 const TVqDataLoadFromStreamPackedFilter& filter) override;
};

// A login made on a connection the peer dialled (the peer may not be reachable from here):
// its sessions ask the peer to dial the link back, and wait for it in a rendezvous listed
// here until this process's communication manager accepts the link.
class TVqClientCallbackLogin final : public TVqClientLoginBase, public IVqCallbackSessionRegistry {
 public:
  TVqClientCallbackLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry, std::string login_name,
                         TPasswordWithText password);
  ~TVqClientCallbackLogin() override;

  // IVqCallbackSessionRegistry
  void AddCallbackSession(const TVqCallbackSessionPtr& callback) override;
  TVqCallbackSessionPtr ExtractCallbackSession(const TGUID& session_id) override;
  IVqDataPtr RequestCallbackSession(const IVqClientCallbackSessionPtr& session, const TPasswordWithText& password,
                                    const IVqDataPtr& user_request) override;
  size_t GetCallbackSessionCount() const;

 protected:
  IVqClientSessionPtr NewSession(const std::string& session_key, const IVqDataPtr& user_request,
                                 IVqDataPtr& user_response, const std::string& thread_name,
                                 const IVqDataPoolFromPoolPtr& pool,
                                 const TVqDataLoadFromStreamPackedFilter& filter) override;
  // Also cancels every pending rendezvous: a set-up still waiting fails at once.
  void ClearSessions() override;

 private:
  void CancelCallbackSessions();

  mutable std::mutex FCallbackLock;
  std::vector<TVqCallbackSessionPtr> FCallbackSessions;  // arrival order; first match wins
};

class TVqServerClientLogin final : public TVqLogin, public IVqServerClientLogin {
 public:
  TVqServerClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry, const TGUID& login_id,
                       std::string login_name, const TGUID& user_id);
  void MarkLoggedIn(const TGUID& user_id) { SetLoggedIn(user_id); }

 protected:
  void UnregisterLogin() override;
};

// A logged-in client login (the "Login" exchange runs inside); raises its failures.
IVqClientLoginPtr CreateClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                    const std::string& login_name, const TPasswordWithText& password);
// The same for a connection the peer dialled: sessions come as callback sessions.
IVqClientLoginPtr CreateClientCallbackLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                            const std::string& login_name, const TPasswordWithText& password);
// A logged-in server-client login; the caller lists it with its connection.
IVqServerClientLoginPtr CreateServerClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                                const TGUID& login_id, const std::string& login_name,
                                                const TGUID& user_id);

}  // namespace vq
