// Connections: one "Connection" link after the handshake, carrying one request/response
// channel for its whole life. TVqClientConnection dials out (Connect); the communication
// manager makes a TVqServerClientConnection for an accepted link and serves it on the link's
// task (RunReader). Both keep the logins made over them, answer the link commands ("Login",
// "Logout", "CallbackSession", "Noop") and keep the link alive with "Noop" requests.
//
// Keep-alive: every 55-65 s (25-35 s towards a mobile peer) each side sends "Noop" and waits
// up to 30 s; a missing answer ends the connection. Times run on the process clock.
//
// Outbound failures of Connect: EVqCommAlreadyConnected (second call), EVqCommConnectFailed
// (port, TCP connect, or a non-communication failure), the handshake's errors unchanged
// (EVqCommSSLConnectionRequired, EVqCommProtocolError, EVqCommTimeout, ...),
// EVqCommInvalidRemoteHost, EVqCommMobileConnectError (mobile refusal), EVqCommConnectCancelled.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "comm/channel/tcp_channel.h"
#include "comm/session/connection_intf.h"
#include "comm/handshake/communication_connect.h"
#include <mutex>
#include <vector>
#include "core/interlocked.h"

namespace vq {

// Time limit, in seconds, of the "Login", "Logout" and "CallbackSession" requests a
// connection sends (-1: none). 60 by default. Any thread.
void SetConnectionCommandTimeout(int seconds);
int GetConnectionCommandTimeout();

inline constexpr int kKeepAliveAnswerTimeoutS = 30;
// How long a link with keep-alives may leave sent bytes untaken before it ends
// (IVqSocket::SetSendStallLimit): as long as a keep-alive's answer may take. A keep-alive
// round's write, like any other, then fails instead of holding its pool thread for ever when
// the peer stopped reading.
inline constexpr uint32_t kKeepAliveSendStallLimitMs = kKeepAliveAnswerTimeoutS * 1000;

// Where keep-alive rounds are scheduled: the process-wide delayed-procedure thread unless a
// test installs its own (nullptr restores the default).
using TVqKeepAliveScheduler = std::function<void(uint32_t delay_ms, std::function<void()> proc)>;
void SetKeepAliveScheduler(TVqKeepAliveScheduler scheduler);
// Schedules one keep-alive round (connections and sessions). On the delayed-procedure thread
// a round comes due on a whole second of the thread's tick (KeepAliveDelayOnGrid), so the
// rounds of many links share its wake-ups: an idle gateway with hundreds of phones wakes it
// about once a second instead of once per round.
void ScheduleKeepAliveRound(uint32_t delay_ms, std::function<void()> proc);

// The grid keep-alive rounds come due on, and the delay that puts a round drawn delay_ms after
// now_ms on it: at most one grid step earlier, never later (a keep-alive may come a little
// early, never late).
inline constexpr uint32_t kKeepAliveGridMs = 1000;
uint32_t KeepAliveDelayOnGrid(uint64_t now_ms, uint32_t delay_ms);

// The keep-alive delay: 25000-34999 ms towards a mobile peer, 55000-64999 ms otherwise.
uint32_t KeepAliveDelayMs(bool mobile);

// The two messages after the link type on a "Connection" link.
class TVqConnectionConnect : public TVqCommunicationConnect {
 public:
  using TVqCommunicationConnect::TVqCommunicationConnect;

  void WriteConnectionType() { WriteType(kLinkTypeConnection); }
  void WriteConnectionInfo(const IVqConnection& connection, bool emulate_mobile_client);
  // mobile_version is null for a non-mobile peer.
  void ReadConnectionInfo(TVqHostInfo& peer_host, TGUID& connection_id, bool& is_mobile, IVqDataPtr& mobile_version);
  void WriteResultSuccess(bool mobile_supported);
  // Returns on success; raises EVqCommMobileConnectError / EVqCommConnectFailed on a refusal.
  void ReadResult(bool emulate_mobile_client);
  // The refusal of an unsupported mobile peer.
  void WriteMobileRefusal(int error_code);
};

// Logins of one connection by login ID, in arrival order; duplicates allowed (the "Login"
// handler refuses them itself); lookups take the first match.
template <class P>
struct TVqLoginList {
  mutable std::recursive_mutex Lock;
  std::vector<std::pair<TGUID, P>> Items;

  P Find(const TGUID& id) const {
    std::lock_guard<std::recursive_mutex> g(Lock);
    for (auto& [key, value] : Items)
      if (key == id) return value;
    return nullptr;
  }
  void Remove(const TGUID& id) {
    std::lock_guard<std::recursive_mutex> g(Lock);
    for (auto it = Items.begin(); it != Items.end(); ++it)
      if (it->first == id) {
        Items.erase(it);
        return;
      }
  }
  std::vector<P> Snapshot() const {
    std::lock_guard<std::recursive_mutex> g(Lock);
    std::vector<P> out;
    for (auto& item : Items) out.push_back(item.second);
    return out;
  }
};

// Parsers of received ConnectionInfo documents (also fuzz entry points).
void ParseConnectionInfo(const IVqDataPtr& data, TGUID& host_id, TGUID& connection_id, bool& is_mobile,
                         IVqDataPtr& mobile_version);

class TVqConnection : public virtual IVqConnection,
                      public IVqLoginRegistry,
                      public IVqTCPChannelCallback,
                      public IVqTCPChannelConnectCallback,
                      public std::enable_shared_from_this<TVqConnection> {
 public:
  ~TVqConnection() override;

  // IVqConnection
  TGUID GetConnectionID() const override { return FConnectionID; }
  TVqHostInfo GetLocalHost() const override;
  TVqHostInfo GetPeerHost() const override;
  bool GetConnected() const override { return FState.IsConnected() && !FState.IsDisconnected(); }
  bool GetMobile() const override { return FMobile; }
  bool GetIsSecure() const override;
  IVqLoginPtr GetLogin(const TGUID& login_id) const override;
  IVqClientLoginPtr GetClientLogin(const TGUID& login_id) const override;
  IVqServerClientLoginPtr GetServerClientLogin(const TGUID& login_id) const override;
  IVqClientLoginPtr CreateLogin(const std::string& login_name, const TPasswordWithText& password) override;
  IVqClientLoginPtr CreateLogin(const TVqBuiltInCommunicationUser& user) override;
  void Disconnect() override;

  // IVqLoginRegistry
  void AddClientLogin(const IVqClientLoginPtr& login) override;
  void RemoveClientLogin(const IVqClientLoginPtr& login) override;
  void RemoveServerClientLogin(const IVqServerClientLoginPtr& login) override;
  void NotifyLogout(const IVqLoginPtr& login) override;
  IVqCommunicationThreadTaskPtr CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) override;
  IVqCommunicationSSLProviderPtr GetSSLProvider() override;

  // Channel callbacks (reader task); the commands' layer answers the requests.
  void OnConnect(const IVqTCPChannelPtr& channel) override;
  void OnDatagram(const IVqTCPChannelDatagramPtr&) override {}
  void OnDisconnect(const IVqTCPChannelPtr&) override {}

  // One keep-alive round: sends "Noop" with a 30 s limit and returns without waiting for the
  // answer; a failure other than the peer's coded error disconnects, an answer schedules the
  // next round while connected. Public for tests.
  void PingPeer();
  IVqTCPServerChannelPtr GetChannel() const;

 protected:
  TVqConnection(IVqConnectionRegistryPtr registry, const TGUID& connection_id, bool is_mobile);

  virtual const char* ClassName() const = 0;
  virtual bool IsInbound() const = 0;
  IVqConnectionPtr Self() { return std::dynamic_pointer_cast<IVqConnection>(shared_from_this()); }

  void SetConnected(const TVqNetworkAddress& local_address, const TVqHostInfo& peer_host, TVqVersion version,
                    const TVqPasswordChallenge& challenge, const IVqTCPConnectionPtr& tcp_connection,
                    const IVqCommunicationThreadTaskPtr& reader_thread);
  void RunReaderLoop();
  void StartKeepAlive();
  void SchedulePingPeer();
  // The completion of a round's "Noop" (error null: answered). Never blocks.
  void PingAnswered(const std::exception_ptr& error);

  IVqConnectionRegistryPtr FConnectionRegistry;
  const TGUID FConnectionID;
  mutable std::mutex FHostLock;
  TVqHostInfo FLocalHost;
  TVqHostInfo FPeerHost;
  TVqVersion FVersion;
  TVqPasswordChallenge FPasswordChallenge;
  TVqCommunicationState FState;
  const bool FMobile;
  TVqLoginList<IVqServerClientLoginPtr> FServerClientLogins;
  TVqLoginList<IVqClientLoginPtr> FClientLogins;
  IVqCommunicationThreadTaskPtr FReaderThread;
  IVqTCPServerChannelPtr FTCPChannel;
  std::atomic<bool> FKeepAliveStarted{false};
};

// The link commands of a connection: what the receiving side does with "Login", "Logout",
// "CallbackSession" and "Noop" (OnRequest), and how this side sends the first three.
//
// Ownership: nothing of its own; the logins a "Login" makes are the connection's. Threading:
// requests are answered on the link's reader task; the sends run on the calling thread and
// wait for the answer (GetConnectionCommandTimeout). Failures: a refused or unknown command
// raises to the channel, which answers the peer with the error; a refused send raises
// EVqCommLoginFailed or EVqCommConnectFailed, a connection without a link EVqCommNotConnected.
class TVqConnectionCommands : public TVqConnection {
 public:
  void OnRequest(const IVqTCPChannelRequestPtr& request) override;
  TGUID SendLogin(const TGUID& login_id, const std::string& login_name, const TPasswordWithText& password) override;
  void SendLogout(const TGUID& login_id) override;
  IVqDataPtr SendCallbackSession(const TGUID& login_id, const TGUID& session_id, const std::string& session_key,
                                 const TGUID& user_id, const TPasswordWithText& password,
                                 const IVqDataPtr& user_request) override;

 protected:
  using TVqConnection::TVqConnection;

 private:
  // The link's password challenge and peer as they stand, read together.
  struct TLinkKeys {
    TVqPasswordChallenge Challenge;
    TVqHostInfo Peer;
  };
  TLinkKeys LinkKeys() const;

  void HandleLogin(const IVqTCPChannelRequestPtr& request);
  void HandleLogout(const IVqTCPChannelRequestPtr& request);
  void HandleCallbackSession(const IVqTCPChannelRequestPtr& request);
};

class TVqClientConnection final : public TVqConnectionCommands, public IVqClientConnection {
 public:
  explicit TVqClientConnection(IVqConnectionRegistryPtr registry);
  void Connect(const TVqHostInfo& host) override;
  void Connect(const TVqNetworkAddress& host) override;
  // Makes the reader task and the channel, starts the task and waits until it registered
  // the connection (or failed to).
  void StartReaderThread(const IVqTCPConnectionPtr& tcp_connection);

 protected:
  const char* ClassName() const override { return "TVqClientConnection"; }
  bool IsInbound() const override { return false; }

 private:
  TVqInterlockedBoolean FConnectInitiated;
};

class TVqServerClientConnection final : public TVqConnectionCommands, public IVqServerClientConnection {
 public:
  TVqServerClientConnection(IVqConnectionRegistryPtr registry, const TGUID& connection_id, bool is_mobile);
  void RunReader() override { RunReaderLoop(); }

  // Completes construction (needs shared_from_this): registers the connection and marks it
  // connected. Raises when registering fails (the connection is then disconnected).
  void Start(TVqVersion version, const TVqNetworkAddress& local_address, const TVqHostInfo& peer_host,
             const TVqPasswordChallenge& challenge, const IVqTCPConnectionPtr& tcp_connection,
             const IVqCommunicationThreadTaskPtr& reader_thread);

 protected:
  const char* ClassName() const override { return "TVqServerClientConnection"; }
  bool IsInbound() const override { return true; }
};

IVqClientConnectionPtr CreateClientConnection(IVqConnectionRegistryPtr registry);
IVqServerClientConnectionPtr CreateServerClientConnection(IVqConnectionRegistryPtr registry,
                                                          const TGUID& connection_id, TVqVersion version,
                                                          const TVqNetworkAddress& local_address,
                                                          const TVqHostInfo& peer_host,
                                                          const TVqPasswordChallenge& challenge, bool is_mobile,
                                                          const IVqTCPConnectionPtr& tcp_connection,
                                                          const IVqCommunicationThreadTaskPtr& reader_thread);

}  // namespace vq
