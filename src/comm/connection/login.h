// Logins: one user's authenticated presence on a connection. The side that logs in holds a
// client login (logged in when its factory returns); the side that accepted "Login" holds a
// server-client login with the same ID. A login holds its connection and the connection lists
// the login; Logout breaks that cycle.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "comm/connection/connection_intf.h"
#include "comm/session/session.h"
#include "core/interlocked.h"

namespace vq {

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
  IVqLoginPtr AsLogin() { return std::dynamic_pointer_cast<IVqLogin>(shared_from_this()); }

  mutable std::mutex FLock;  // connection, registry, user ID
  IVqConnectionPtr FConnection;
  IVqLoginRegistryPtr FLoginRegistry;
  const TGUID FLoginID;
  const std::string FLoginName;
  TGUID FUserID;
  TVqCommunicationState FState;
  const IVqSessionListPtr FSessions = CreateSessionList();
};

class TVqClientLogin final : public TVqLogin, public IVqClientLogin {
 public:
  TVqClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry, std::string login_name,
                 TPasswordWithText password);
  // "Login" at the peer, then listed by the connection; any failure logs out and raises.
  void DoLogin();
  IVqClientSessionPtr CreateSession(const std::string& session_key, const IVqDataPtr& user_request,
                                    IVqDataPtr& user_response, const std::string& thread_name) override;

 protected:
  void UnregisterLogin() override;

 private:
  TPasswordWithText FPassword;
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
// A logged-in server-client login; the caller lists it with its connection.
IVqServerClientLoginPtr CreateServerClientLogin(IVqConnectionPtr connection, IVqLoginRegistryPtr registry,
                                                const TGUID& login_id, const std::string& login_name,
                                                const TGUID& user_id);

}  // namespace vq
