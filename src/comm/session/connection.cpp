/*
 * Sets up, keeps alive and ends a connection between two hosts, which carries the logins made over
 * it. An outbound Connect dials, runs the TLS handshake, exchanges connection documents and ends
 * in SetConnected, which starts a reader task; an accepted link enters SetConnected with the
 * reader task it already has. From then on the reader loop serves messages while pings schedule
 * one another through PingAnswered. Link, hosts and reader are shared under FHostLock, and the
 * connected state is kept apart in FState. The various ends meet in Disconnect, which closes the
 * link, logs the logins out and removes the connection from the registry.
 */
#include "comm/session/connection.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "comm/session/login.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/tcp_client_socket.h"
#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "core/threads/event.h"
#include "core/threads/tick_count.h"
#include "data/crypto/secure_random.h"
#include "data/rights/builtin_users.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// Seconds. Atomic, so that it can be changed while other threads read it without taking a lock.
std::atomic<int> g_command_timeout_s{60};
std::mutex g_scheduler_lock;
// Empty by default, which selects the delayed-procedure thread. Guarded by g_scheduler_lock.
TVqKeepAliveScheduler g_scheduler;

}  // namespace

void ScheduleKeepAliveRound(uint32_t delay_ms, std::function<void()> proc) {
  TVqKeepAliveScheduler scheduler;
  {
    // The scheduler is copied under the lock and called outside it, so one that runs proc at once,
    // or sets another scheduler, does not deadlock on the mutex. It receives the plain delay; only
    // the delayed-procedure thread gets one aligned to the grid.
    std::lock_guard<std::mutex> g(g_scheduler_lock);
    scheduler = g_scheduler;
  }
  if (scheduler) {
    scheduler(delay_ms, std::move(proc));
    return;
  }
  // Without the delayed-procedure thread no keep-alive runs.
  if (TVqDelayedProcessThread* thread = DelayedProcessThread()) {
    // The thread's own tick, which its due times are kept in.
    thread->AddAnonymProc(KeepAliveDelayOnGrid(static_cast<uint64_t>(GetTickCount64()), delay_ms), std::move(proc));
  }
}

// Shortens the delay so that the due time falls on a multiple of the grid, which lets rounds of
// many connections share a wake-up. With a grid of 1000, now 5300 and delay 2500, the due time
// 7800 is 800 past the grid, so 1700 is returned and the round is due at 7000. The min keeps the
// unsigned subtraction from wrapping: at now 100 and delay 200 the remainder 300 exceeds the
// delay, and the result is 0.
uint32_t KeepAliveDelayOnGrid(uint64_t now_ms, uint32_t delay_ms) {
  return delay_ms - static_cast<uint32_t>(std::min<uint64_t>((now_ms + delay_ms) % kKeepAliveGridMs, delay_ms));
}

void SetKeepAliveScheduler(TVqKeepAliveScheduler scheduler) {
  std::lock_guard<std::mutex> g(g_scheduler_lock);
  g_scheduler = std::move(scheduler);
}

void SetConnectionCommandTimeout(int seconds) { g_command_timeout_s.store(seconds); }
int GetConnectionCommandTimeout() { return g_command_timeout_s.load(); }

// The random part, below 10 s, spreads the pings of connections that were made together. The base
// is 25 s for a mobile peer and 55 s for others.
uint32_t KeepAliveDelayMs(bool mobile) { return (mobile ? 25000u : 55000u) + SecureRandomBelow(10000); }

// ---- TVqConnectionConnect -----------------------------------------------------------------------

void ParseConnectionInfo(const IVqDataPtr& data, TGUID& host_id, TGUID& connection_id, bool& is_mobile,
                         IVqDataPtr& mobile_version) {
  host_id = data->ReadGUID("HostID");
  // The host ID just read is the fallback, so it has to be read first: a peer that sends no
  // ConnectionID is known by its host ID.
  connection_id = data->ReadGUID("ConnectionID", host_id);
  // Byte-exact: "mobile" is not a mobile peer.
  const TVqDataValue* device = data->FindValue("Device");
  is_mobile = device && data->ReadStringRaw("Device") == "Mobile";
  // Stays null for a peer that is not mobile. For a mobile one it ends up non-null, as an empty
  // document when no version was sent, so callers can use it as the mobile mark too.
  mobile_version = nullptr;
  if (is_mobile) {
    mobile_version = data->Exists("Version") ? data->ReadVqData("Version") : nullptr;
    if (!mobile_version) mobile_version = CreateVqData();
  }
}

void TVqConnectionConnect::WriteConnectionInfo(const IVqConnection& connection, bool emulate_mobile_client) {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("HostID", connection.GetLocalHost().HostID);
  data->WriteGUID("ConnectionID", connection.GetConnectionID());
  // Device must be spelled exactly as ParseConnectionInfo compares it, or the peer treats this
  // side as an ordinary host.
  if (emulate_mobile_client) {
    data->WriteString("Device", "Mobile");
    IVqDataPtr version = data->WriteVqData("Version");
    version->WriteString("Platform", "MobileGateway");
    version->WriteInteger("MajorVersion", 1);
    version->WriteInteger("MinorVersion", 2);
  }
  FConnection->WriteVqData(data);
}

void TVqConnectionConnect::ReadConnectionInfo(TVqHostInfo& peer_host, TGUID& connection_id, bool& is_mobile,
                                              IVqDataPtr& mobile_version) {
  // Only the IDs come from the peer's document. The address is taken from the socket, so it is the
  // one the link really has and not one the peer states.
  ParseConnectionInfo(ReadDocument(), peer_host.HostID, connection_id, is_mobile, mobile_version);
  peer_host.NetworkAddress = FConnection->GetSocket()->GetPeerAddress();
}

void TVqConnectionConnect::WriteResultSuccess(bool mobile_supported) {
  IVqDataPtr data = CreateVqData();
  if (mobile_supported) data->WriteBoolean("ServerSupportMobile", true);
  data->WriteBoolean("Result", true);
  FConnection->WriteVqData(data);
}

// The counterpart of the emulating branch in ReadResult: the refusal carries a number and no
// Reason text.
void TVqConnectionConnect::WriteMobileRefusal(int error_code) {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("Result", false);
  data->WriteInteger("ErrorCode", error_code);
  FConnection->WriteVqData(data);
}

void TVqConnectionConnect::ReadResult(bool emulate_mobile_client) {
  IVqDataPtr data = ReadDocument();
  // A missing Result counts as a refusal, so an empty or foreign document does not pass as
  // success.
  if (data->ReadBoolean("Result", false)) return;
  if (emulate_mobile_client) {
    const int code = data->ReadInteger("ErrorCode", 0);
    DebugPrintProcMsgFmtAt(SourceLocation::current(), "Mobile ErrorCode: %d", code);
    throw EVqCommMobileConnectError(code);
  }
  // The peer's reason goes to the debug log only; the exception raised below carries just the
  // address.
  const std::string reason = data->ReadText("Reason", "");
  DebugPrintFmt("Connect failed %s.", reason.c_str());
  RaiseVqCommConnectFailed(FConnection->GetSocket()->GetPeerAddress());
}

// ---- TVqConnection ----------------------------------------------------------------------------------

TVqConnection::TVqConnection(IVqConnectionRegistryPtr registry, const TGUID& connection_id, bool is_mobile)
    : FConnectionRegistry(std::move(registry)), FConnectionID(connection_id), FMobile(is_mobile) {
  // A mobile-emulating process shows a new host ID on every connection, so that the peer sees
  // independent devices.
  FLocalHost.HostID = FConnectionRegistry->GetEmulateMobileClientForOutboundConnections() ? CreateGUID()
                                                                                          : FConnectionRegistry->GetLocalHostID();
}

TVqConnection::~TVqConnection() {
  // Registered connections are held by the registry until their Disconnect, so only an
  // unregistered (never connected) object can end here; close whatever link it holds.
  if (FTCPChannel) {
    // An exception that left the destructor would terminate the process, so a failing close is
    // dropped here.
    try {
      FTCPChannel->Disconnect();
    } catch (...) {
    }
  }
}

TVqHostInfo TVqConnection::GetLocalHost() const {
  std::lock_guard<std::mutex> g(FHostLock);
  return FLocalHost;
}

TVqHostInfo TVqConnection::GetPeerHost() const {
  std::lock_guard<std::mutex> g(FHostLock);
  return FPeerHost;
}

// Hands out a reference of the caller's own, so the channel can be used after the lock is
// released. Null until SetConnected or StartReaderThread has made it, which callers have to check.
IVqTCPServerChannelPtr TVqConnection::GetChannel() const {
  std::lock_guard<std::mutex> g(FHostLock);
  return FTCPChannel;
}

bool TVqConnection::GetIsSecure() const {
  auto channel = GetChannel();
  if (!channel) return false;
  auto connection = channel->GetConnection();
  auto socket = connection ? connection->GetSocket() : nullptr;
  return socket && socket->GetIsSecure();
}

IVqLoginPtr TVqConnection::GetLogin(const TGUID& login_id) const {
  if (auto login = FClientLogins.Find(login_id)) return login;
  if (auto login = FServerClientLogins.Find(login_id)) return login;
  return nullptr;
}

IVqClientLoginPtr TVqConnection::GetClientLogin(const TGUID& login_id) const { return FClientLogins.Find(login_id); }

IVqServerClientLoginPtr TVqConnection::GetServerClientLogin(const TGUID& login_id) const {
  return FServerClientLogins.Find(login_id);
}

IVqClientLoginPtr TVqConnection::CreateLogin(const std::string& login_name, const TPasswordWithText& password) {
  if (!GetConnected()) RaiseVqCommNotConnected();
  // The peer of an inbound connection may not be reachable: its sessions are dialled back.
  auto registry = std::static_pointer_cast<IVqLoginRegistry>(shared_from_this());
  // Both kinds are given this connection as their login registry, through which they are listed
  // and removed again.
  IVqClientLoginPtr login = IsInbound() ? CreateClientCallbackLogin(Self(), registry, login_name, password)
                                        : CreateClientLogin(Self(), registry, login_name, password);
  // The link may have gone while the login was being made. The login is then logged out here, so
  // the caller never receives one on a dead connection.
  if (!GetConnected()) {
    login->Logout();
    RaiseVqCommNotConnected();
  }
  return login;
}

IVqClientLoginPtr TVqConnection::CreateLogin(const TVqBuiltInCommunicationUser& user) {
  return CreateLogin(user.FLoginName, user.GetPasswordWithText());
}

void TVqConnection::SetConnected(const TVqNetworkAddress& local_address, const TVqHostInfo& peer_host,
                                 TVqVersion version, const TVqPasswordChallenge& challenge,
                                 const IVqTCPConnectionPtr& tcp_connection,
                                 const IVqCommunicationThreadTaskPtr& reader_thread) {
  {
    // Host data is complete before the connection is registered, so whoever finds it through the
    // registry sees its addresses, version and challenge.
    std::lock_guard<std::mutex> g(FHostLock);
    FVersion = version;
    FLocalHost.NetworkAddress = local_address;
    FPeerHost = peer_host;
    FPasswordChallenge = challenge;
  }
  // With a reader task given, the caller's task will read the link, and the connection is
  // registered on this thread. With none, an outbound connection creates its own task, and that
  // task registers it.
  if (reader_thread) {
    {
      std::lock_guard<std::mutex> g(FHostLock);
      FReaderThread = reader_thread;
      FTCPChannel = CreateTCPServerChannel(tcp_connection, reader_thread);
    }
    try {
      FConnectionRegistry->AddConnection(Self());
    } catch (...) {
      Disconnect();
      throw;
    }
  } else if (auto* client = dynamic_cast<TVqClientConnection*>(this)) {
    // The reader task registers the connection and then serves it.
    client->StartReaderThread(tcp_connection);
  }
  // The state turns to connected only after registration. It fails when the connection was ended
  // in the meantime, for example by another thread that found it in the registry; the caller then
  // gets a cancelled connect instead of a dead connection.
  if (!FState.SetConnected()) {
    Disconnect();
    RaiseVqCommConnectCancelled();
  }
}

void TVqConnection::OnConnect(const IVqTCPChannelPtr&) {
  if (IsInbound()) FConnectionRegistry->NotifyConnectionConnected(Self());
}

void TVqConnection::RunReaderLoop() {
  // Keeps the object alive for the length of the loop, even if the registry lets go of it
  // meanwhile.
  auto self = shared_from_this();
  std::function<void()> disconnect = [self] { self->Disconnect(); };
  // The loop may park the task and end on a later stint: the connection ends with the task.
  IVqCommunicationThreadTaskPtr reader;
  {
    std::lock_guard<std::mutex> g(FHostLock);
    reader = FReaderThread;
  }
  // Exactly one of two places ends the connection. On the task's own thread the call moves to the
  // task's end and the local copy is emptied, so the last line of this method does nothing; on
  // another thread that last line makes the call.
  if (reader && reader->GetCurrentThreadIsTaskThread()) {
    reader->AtEnd(disconnect);
    disconnect = nullptr;
  }
  // A communication error is the ordinary way for a link to end and is not logged; other
  // exceptions are. Neither leaves the method, so the disconnect below is still reached.
  try {
    StartKeepAlive();
    if (auto channel = GetChannel()) channel->ProcessMessages(self, self);
  } catch (const EVqCommunication&) {
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  if (disconnect) disconnect();
}

void TVqConnection::StartKeepAlive() {
  // Has to come before the exchange: a call made too early must not use up the flag, or the later
  // call that finds the connection connected would start no pings.
  if (!GetConnected()) return;
  if (FKeepAliveStarted.exchange(true)) return;
  if (auto channel = GetChannel()) channel->GetConnection()->SetSendStallLimit(kKeepAliveSendStallLimitMs);
  SchedulePingPeer();
}

// Plans one ping, not a repeating timer. The next is planned when the answer to this one is in, so
// at most one ping is under way, and the chain stops by itself once the connection is no longer
// connected.
void TVqConnection::SchedulePingPeer() {
  if (!GetConnected()) return;
  std::weak_ptr<TVqConnection> weak = weak_from_this();
  // A weak hold: a connection that ended meanwhile is not kept alive by its next ping.
  ScheduleKeepAliveRound(KeepAliveDelayMs(FMobile), [weak] {
    if (auto self = weak.lock()) self->PingPeer();
  });
}

void TVqConnection::PingPeer() {
  if (!GetConnected()) return;
  auto channel = GetChannel();
  if (!channel) return;
  std::weak_ptr<TVqConnection> weak = weak_from_this();
  try {
    // No thread waits for the answer: the completion gets it on the link's reader (or the
    // time-out on a pool thread, the link's loss on the thread that ends it).
    channel->SendOccasionalRequestAsync("Noop", nullptr, kKeepAliveAnswerTimeoutS,
                                        [weak](const IVqDataPtr&, std::exception_ptr error) {
                                          if (auto self = weak.lock()) self->PingAnswered(error);
                                        });
  } catch (const std::exception& e) {
    // A ping that cannot even be sent ends the connection, and with it the chain, since nothing is
    // scheduled.
    Disconnect();
    DebugPrintProcException(e);
  }
}

// A null error is a normal answer. That and a coded error from the peer lead to the next ping; a
// time-out or a lost link ends the connection and schedules nothing more.
void TVqConnection::PingAnswered(const std::exception_ptr& error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const EVqRemoteVqException&) {
      // A peer that answers with a coded error (e.g. it does not know "Noop") is alive.
    } catch (const std::exception& e) {
      // On the reader thread too: Disconnect only closes the link and cancels the reader task,
      // it waits for neither.
      Disconnect();
      DebugPrintProcException(e);
      return;
    }
  }
  SchedulePingPeer();
}

// May be called repeatedly and from several threads. FState decides what is left to do:
// established gates closing the link and ending the logins, was_disconnected lets the registry
// part run only on the first call. The owner's disconnect notice needs both, so a connection that
// never got established is removed without one.
void TVqConnection::Disconnect() {
  bool established = false;
  const bool was_disconnected = FState.SetDisconnected(established);
  std::exception_ptr error;
  if (established) {
    try {
      if (auto channel = GetChannel()) channel->Disconnect();
      // Walks a copy, because a login that ends may take itself off the list through
      // RemoveClientLogin.
      for (auto& login : FClientLogins.Snapshot()) login->Logout();
      for (auto& login : FServerClientLogins.Snapshot()) login->Logout();
    } catch (...) {
      // Kept and rethrown at the very end, so that a failing close or logout does not stop the
      // reader's cancel and the removal from the registry.
      error = std::current_exception();
    }
  }
  if (!was_disconnected) {
    IVqCommunicationThreadTaskPtr reader;
    {
      std::lock_guard<std::mutex> g(FHostLock);
      reader = FReaderThread;
    }
    if (reader) reader->Cancel();
    IVqConnectionPtr self;
    try {
      self = Self();
    } catch (const std::bad_weak_ptr&) {
      // Destruction of an object that was never handed out: nothing is registered.
    }
    if (self) {
      if (established) {
        // A failing listener is logged only; the removal below has to happen, since the registry's
        // reference would otherwise keep the connection alive.
        try {
          FConnectionRegistry->NotifyConnectionDisconnected(self);
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      }
      FConnectionRegistry->RemoveConnection(self);
    }
  }
  if (error) std::rethrow_exception(error);
}

// ---- IVqLoginRegistry ---------------------------------------------------------------------------------

void TVqConnection::AddClientLogin(const IVqClientLoginPtr& login) {
  // The state is checked and the login added under one hold of the list lock. Disconnect changes
  // the state before it takes its snapshot, so a login is either refused here or is there for the
  // snapshot to find.
  std::lock_guard<std::recursive_mutex> g(FClientLogins.Lock);
  if (!GetConnected()) RaiseVqCommNotConnected();
  FClientLogins.Items.emplace_back(login->GetLoginID(), login);
}

void TVqConnection::RemoveClientLogin(const IVqClientLoginPtr& login) { FClientLogins.Remove(login->GetLoginID()); }

void TVqConnection::RemoveServerClientLogin(const IVqServerClientLoginPtr& login) {
  FServerClientLogins.Remove(login->GetLoginID());
}

void TVqConnection::NotifyLogout(const IVqLoginPtr& login) { FConnectionRegistry->NotifyLogout(login); }

IVqCommunicationThreadTaskPtr TVqConnection::CreateTask(TVqCommunicationThreadTaskProc proc, const std::string& name) {
  return FConnectionRegistry->CreateTask(std::move(proc), name);
}

IVqCommunicationSSLProviderPtr TVqConnection::GetSSLProvider() { return FConnectionRegistry->CreateSSLProvider(); }

// ---- TVqClientConnection --------------------------------------------------------------------------------

TVqClientConnection::TVqClientConnection(IVqConnectionRegistryPtr registry)
    : TVqConnectionCommands(std::move(registry), CreateGUID(), false) {}

// Leaves the host ID null, which switches off the comparison with the ID the peer presents.
void TVqClientConnection::Connect(const TVqNetworkAddress& host) { Connect(TVqHostInfo{TGUID{}, host}); }

void TVqClientConnection::Connect(const TVqHostInfo& host) {
  // One attempt per object: the flag is taken before anything can fail and is not given back here,
  // so a retry after a failed connect needs a new connection.
  if (FConnectInitiated.Exchange(true)) RaiseVqCommAlreadyConnected();
  const TVqNetworkAddress& address = host.NetworkAddress;
  if (address.TCPPort <= 0) RaiseVqCommConnectFailed(address.IP, address.TCPPort);

  IVqTCPClientSocketPtr socket = CreateTCPClientSocket();
  try {
    socket->Connect(address, kOutboundConnectTimeoutMs);
  } catch (const std::exception& e) {
    DebugPrintProcLnExceptionFmtAt(SourceLocation::current(), "Connect failed to %s", address.ToString().c_str());
    RaiseVqCommConnectFailed(address, e);
  }
  const TVqNetworkAddress local_address = socket->GetLocalAddress();
  TVqHostInfo peer_host{TGUID{}, socket->GetPeerAddress()};

  IVqSSLSocketPtr ssl_socket;
  IVqTCPConnectionPtr tcp_connection;
  TVqClientHandshake handshake;
  try {
    ssl_socket = CreateSSLSocket(socket);
    tcp_connection = CreateTCPConnection(ssl_socket);
    TVqConnectionConnect connect(tcp_connection);
    IVqCommunicationSSLProviderPtr provider = GetSSLProvider();
    handshake = RunClientHandshake(connect, *provider, ssl_socket.get(), address);
    // Checked before WriteConnectionInfo, so a host other than the expected one is dropped before
    // it is sent this side's IDs.
    if (!host.HostID.IsNull() && host.HostID != handshake.PeerHostID) {
      RaiseVqCommInvalidRemoteHost(address.IP, address.TCPPort, handshake.PeerHostID, host.HostID);
    }
    peer_host.HostID = handshake.PeerHostID;
    const bool emulate = FConnectionRegistry->GetEmulateMobileClientForOutboundConnections();
    connect.WriteConnectionType();
    connect.WriteConnectionInfo(*this, emulate);
    // Blocks until the peer accepts or refuses. A refusal raises, so the code after this block
    // runs only for an accepted connection.
    connect.ReadResult(emulate);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    // Null when the TLS wrapper itself could not be made. The plain socket is closed in either
    // case.
    if (ssl_socket) ssl_socket->Disconnect();
    socket->Disconnect();
    // The program's own exceptions keep their type, so a caller can tell a refusal from a wrong
    // host. Others, such as standard library errors, are wrapped into a connect failure with the
    // address.
    if (dynamic_cast<const VqException*>(&e)) throw;
    RaiseVqCommConnectFailed(address, e);
  }
  SetConnected(local_address, peer_host, handshake.Version, handshake.Challenge, tcp_connection, nullptr);
  // The reader task may have entered its loop before the state became connected, in which case its
  // own StartKeepAlive returned without effect. This second call covers that; FKeepAliveStarted
  // lets only one of the two start the pings.
  StartKeepAlive();
}

void TVqClientConnection::StartReaderThread(const IVqTCPConnectionPtr& tcp_connection) {
  IEventPtr registered = CreateEvent(true, false);
  auto self = std::static_pointer_cast<TVqClientConnection>(shared_from_this());
  const std::string name = std::string(ClassName()) + ": outbound to " + GetPeerHost().NetworkAddress.ToString();
  // The task holds the connection through self, so the object outlives the caller's reference
  // while the task runs.
  TVqCommunicationThreadTaskProc proc = [self, registered](const IVqCommunicationThreadTaskPtr&) {
    bool ok = false;
    try {
      self->FConnectionRegistry->AddConnection(self->Self());
      ok = true;
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    // Set whether or not the registration succeeded, as the starting thread waits without a time
    // limit. It has to come before the loop, which returns only when reading stops.
    registered->SetEvent();
    if (ok) {
      self->RunReaderLoop();
    } else {
      self->Disconnect();
    }
  };
  try {
    IVqCommunicationThreadTaskPtr task = FConnectionRegistry->CreateTask(std::move(proc), name);
    {
      // Both fields are set before the task starts, because RunReaderLoop takes the reader and the
      // channel from them.
      std::lock_guard<std::mutex> g(FHostLock);
      FReaderThread = task;
      FTCPChannel = CreateTCPServerChannel(tcp_connection, task);
    }
    task->Start();
  } catch (...) {
    Disconnect();
    throw;
  }
  // Connect goes on only after the registration attempt, so the connection is not reported as
  // connected ahead of it.
  registered->WaitForEver();
}

// ---- TVqServerClientConnection ---------------------------------------------------------------------------

TVqServerClientConnection::TVqServerClientConnection(IVqConnectionRegistryPtr registry, const TGUID& connection_id,
                                                     bool is_mobile)
    : TVqConnectionCommands(std::move(registry), connection_id, is_mobile) {}

void TVqServerClientConnection::Start(TVqVersion version, const TVqNetworkAddress& local_address,
                                      const TVqHostInfo& peer_host, const TVqPasswordChallenge& challenge,
                                      const IVqTCPConnectionPtr& tcp_connection,
                                      const IVqCommunicationThreadTaskPtr& reader_thread) {
  SetConnected(local_address, peer_host, version, challenge, tcp_connection, reader_thread);
}

IVqClientConnectionPtr CreateClientConnection(IVqConnectionRegistryPtr registry) {
  return std::make_shared<TVqClientConnection>(std::move(registry));
}

IVqServerClientConnectionPtr CreateServerClientConnection(IVqConnectionRegistryPtr registry,
                                                          const TGUID& connection_id, TVqVersion version,
                                                          const TVqNetworkAddress& local_address,
                                                          const TVqHostInfo& peer_host,
                                                          const TVqPasswordChallenge& challenge, bool is_mobile,
                                                          const IVqTCPConnectionPtr& tcp_connection,
                                                          const IVqCommunicationThreadTaskPtr& reader_thread) {
  // Start cannot be part of the constructor: SetConnected registers the object through Self(),
  // which needs a shared pointer that already owns it. If Start raises, the caller receives no
  // connection.
  auto connection = std::make_shared<TVqServerClientConnection>(std::move(registry), connection_id, is_mobile);
  connection->Start(version, local_address, peer_host, challenge, tcp_connection, reader_thread);
  return connection;
}

}  // namespace vq
