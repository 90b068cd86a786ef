#include "comm/session/session.h"

#include <atomic>
#include <utility>

#include "comm/channel/tcp_channel.h"
#include "comm/connection/connection.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_client_socket.h"
#include "core/debug_log.h"
#include "core/interlocked.h"
#include "data/crypto/secure_random.h"
#include "data/vq_data.h"

namespace vq {

namespace {

constexpr int kConnectTimeoutMs = 5000;

// ---- Received messages --------------------------------------------------------------------------

class TVqRequest final : public IVqRequest {
 public:
  TVqRequest(IVqSessionPtr session, IVqTCPChannelRequestPtr request) : session_(std::move(session)), request_(std::move(request)) {
    IVqDataPtr data = request_->GetData();
    // The sender's "UserID" is only a claim: the user is the one the session's login
    // authenticated, so a peer cannot act as someone else by writing another ID.
    if (data && data->Exists("Data")) data_ = data->ReadVqData("Data");
  }
  IVqSessionPtr GetSession() const override { return session_; }
  TGUID GetUserID() const override { return session_ ? session_->GetUserID() : TGUID{}; }
  std::string GetCommand() const override { return request_->GetCommand(); }
  IVqDataPtr GetData() const override { return data_; }
  bool GetAnswered() const override { return request_->GetAnswered(); }
  void SendResponse(const IVqDataPtr& response) override { request_->SendResponse(response); }
  void SendError(const std::exception& e) override { request_->SendError(e); }

 private:
  IVqSessionPtr session_;
  IVqTCPChannelRequestPtr request_;
  IVqDataPtr data_;
};

class TVqDatagram final : public IVqDatagram {
 public:
  TVqDatagram(IVqSessionPtr session, IVqTCPChannelDatagramPtr datagram)
      : session_(std::move(session)), datagram_(std::move(datagram)) {
    IVqDataPtr data = datagram_->GetData();
    // The sender's "UserID" is only a claim: the user is the one the session's login
    // authenticated, so a peer cannot act as someone else by writing another ID.
    if (data && data->Exists("Data")) data_ = data->ReadVqData("Data");
  }
  IVqSessionPtr GetSession() const override { return session_; }
  TGUID GetUserID() const override { return session_ ? session_->GetUserID() : TGUID{}; }
  std::string GetCommand() const override { return datagram_->GetCommand(); }
  IVqDataPtr GetData() const override { return data_; }
  int32_t GetMessageSize() const override { return datagram_->GetMessageSize(); }

 private:
  IVqSessionPtr session_;
  IVqTCPChannelDatagramPtr datagram_;
  IVqDataPtr data_;
};

IVqDataPtr Wrap(const TGUID& user_id, const IVqDataPtr& data) {
  IVqDataPtr wrapped = CreateVqData();
  wrapped->WriteGUID("UserID", user_id);
  if (data) wrapped->WriteVqData("Data", data);
  return wrapped;
}

// ---- TVqSession ------------------------------------------------------------------------------------

// One class serves every direction; the callback client below adds the hand-over to the
// thread that accepted its link.
class TVqSession : public virtual IVqClientSession,
                         public IVqServerClientSession,
                         public IVqTCPChannelCallback,
                         public std::enable_shared_from_this<TVqSession> {
 public:
  TVqSession(IVqLoginPtr login, IVqSessionRegistryPtr registry, const TGUID& session_id, std::string key,
             std::string thread_name, IVqDataPoolFromPoolPtr pool, TVqDataLoadFromStreamPackedFilter filter)
      : FLogin(std::move(login)),
        FSessionRegistry(std::move(registry)),
        FSessionID(session_id),
        FSessionKey(std::move(key)),
        FThreadName(std::move(thread_name)),
        FPool(std::move(pool)),
        FFilter(std::move(filter)) {}

  // ---- IVqSession ----
  TGUID GetSessionID() const override { return FSessionID; }
  std::string GetSessionKey() const override { return FSessionKey; }
  IVqLoginPtr GetLogin() const override { return FLogin; }
  bool GetConnected() const override { return FState.IsConnected() && !FState.IsDisconnected(); }
  bool GetIsSecure() const override {
    auto channel = Channel();
    auto connection = channel ? channel->GetConnection() : nullptr;
    auto socket = connection ? connection->GetSocket() : nullptr;
    return socket && socket->GetIsSecure();
  }
  TVqHostInfo GetPeerHost() const override { return TVqSessionInfo{FLogin, FSessionID, FSessionKey}.GetPeerHost(); }
  TGUID GetUserID() const override { return FLogin->GetUserID(); }
  int32_t GetTimeoutInSeconds() const override { return FTimeoutInSeconds.load(); }
  void SetTimeoutInSeconds(int32_t seconds) override { FTimeoutInSeconds.store(seconds); }
  void SendDatagram(const std::string& command, const IVqDataPtr& data) override {
    SendDatagramAs(GetUserID(), command, data);
  }
  IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& data, int32_t timeout_s) override {
    return SendRequestAs(GetUserID(), command, data, timeout_s);
  }
  void SendDatagramAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data) override {
    auto channel = CheckSend();
    channel->SendDatagram(command, Wrap(user_id, data));
  }
  IVqDataPtr SendRequestAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data,
                           int32_t timeout_s) override {
    auto channel = CheckSend();
    return channel->SendRequest(command, Wrap(user_id, data), timeout_s == 0 ? GetTimeoutInSeconds() : timeout_s);
  }

  void Disconnect() override {
    DisconnectLink();
    AfterDisconnect();
  }

  void DisconnectLink() {
    bool established = false;
    const bool was_disconnected = FState.SetDisconnected(established);
    if (established) {
      try {
        if (auto channel = Channel()) channel->Disconnect();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
    if (was_disconnected) return;
    if (auto reader = ReaderThread()) reader->Cancel();
    IVqSessionEventsPtr events;
    {
      std::lock_guard<std::mutex> g(FEventsLock);
      events = std::move(FSessionEvents);
      FSessionEvents.reset();
    }
    IVqSessionPtr self = Self();
    if (established && events) {
      try {
        events->OnDisconnect(self);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
    if (self) FSessionRegistry->RemoveSession(self);
  }

  // ---- Client / server ----
  IVqClientLoginPtr GetClientLogin() const override { return std::dynamic_pointer_cast<IVqClientLogin>(FLogin); }

  void Start(const IVqSessionEventsPtr& events) override {
    if (FStarted.Exchange(true)) RaiseVqCommAlreadyConnected();
    try {
      if (!GetConnected()) {
        if (events) {
          try {
            events->OnDisconnect(Self());
          } catch (const std::exception& e) {
            DebugPrintProcException(e);
          }
        }
        RaiseVqCommNotConnected();
      }
      {
        std::lock_guard<std::mutex> g(FEventsLock);
        FSessionEvents = events;
      }
      FSessionRegistry->AddSession(Self());
      if (FReaderOnStart) StartReader();
    } catch (...) {
      Disconnect();
      throw;
    }
    AfterStart();
  }

  void StartReader() override {
    try {
      if (!GetConnected()) RaiseVqCommConnectCancelled();
      IVqCommunicationThreadTaskPtr reader = ReaderThread();
      if (reader->GetCurrentThreadIsTaskThread()) {
        RunReader();
      } else {
        reader->Start();
      }
    } catch (...) {
      Disconnect();
      throw;
    }
  }

  // ---- Channel callbacks ----
  void OnRequest(const IVqTCPChannelRequestPtr& request) override {
    IVqSessionEventsPtr events = Events();
    if (!events) return;  // not started or gone: the channel answers "not answered"
    events->OnRequest(std::make_shared<TVqRequest>(Self(), request));
  }
  void OnDatagram(const IVqTCPChannelDatagramPtr& datagram) override {
    IVqSessionEventsPtr events = Events();
    if (!events) return;
    events->OnDatagram(std::make_shared<TVqDatagram>(Self(), datagram));
  }
  void OnDisconnect(const IVqTCPChannelPtr&) override {}

  // Binds the session to its established link (reader_thread: the accepting task).
  virtual void SetConnected(TVqVersion version, const IVqTCPConnectionPtr& tcp_connection,
                            const IVqCommunicationThreadTaskPtr& reader_thread) {
    FVersion = version;
    IVqCommunicationThreadTaskPtr task = reader_thread;
    if (!task) {
      auto self = shared_from_this();
      task = FSessionRegistry->CreateTask([self](const IVqCommunicationThreadTaskPtr&) { self->RunReader(); },
                                          FThreadName);
    }
    {
      std::lock_guard<std::mutex> g(FChannelLock);
      FReaderThread = task;
      FTCPChannel = CreateTCPServerChannel(tcp_connection, task, FPool, FFilter);
    }
    if (!FState.SetConnected()) {
      Disconnect();
      RaiseVqCommConnectCancelled();
    }
  }

  // The dialling side of the session link. A callback session's link is the answer to the
  // peer's own request, so the peer acknowledges it and this side confirms.
  IVqDataPtr DoConnect(bool callback, const TPasswordWithText& password, const IVqDataPtr& user_request) {
    IVqConnectionPtr connection = FLogin->GetConnection();
    if (!connection) RaiseVqCommNotConnected();
    const TVqHostInfo peer = connection->GetPeerHost();
    IVqTCPClientSocketPtr socket = CreateTCPClientSocket();
    try {
      socket->Connect(peer.NetworkAddress, kConnectTimeoutMs);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      socket->Disconnect();
      RaiseVqCommConnectFailed(peer.NetworkAddress);
    }
    IVqSSLSocketPtr ssl_socket;
    try {
      ssl_socket = CreateSSLSocket(socket);
      IVqTCPConnectionPtr frames = CreateTCPConnection(ssl_socket);
      TVqSessionConnect connect(frames);
      IVqCommunicationSSLProviderPtr provider = FSessionRegistry->GetSSLProvider();
      TVqClientHandshake hs = RunClientHandshake(connect, *provider, ssl_socket.get(), peer.NetworkAddress);
      if (hs.PeerHostID != peer.HostID) {
        RaiseVqCommInvalidRemoteHost(peer.NetworkAddress.IP, peer.NetworkAddress.TCPPort, hs.PeerHostID, peer.HostID);
      }
      connect.WriteSessionType();
      connect.WriteSessionInfo(callback, *this, user_request, password, hs.Challenge);
      IVqDataPtr user_response;
      if (!callback) {
        user_response = connect.ReadResult();
      } else {
        try {
          connect.ReadEmpty();
        } catch (const std::exception& e) {
          connect.WriteRefusal(e);
          throw;
        }
        connect.WriteResultSuccess(nullptr);
      }
      OpenSessionLinkAfterLogin(*frames);
      SetConnected(hs.Version, frames, nullptr);
      return user_response;
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      if (ssl_socket) ssl_socket->Disconnect();
      socket->Disconnect();
      if (dynamic_cast<const VqException*>(&e)) throw;
      RaiseVqCommConnectFailed(peer.NetworkAddress);
    }
  }

  // The owner's Start also starts the reader (a session that dialled its own link).
  bool FReaderOnStart = false;

 protected:
  virtual void AfterStart() {}
  virtual void AfterDisconnect() {}

  IVqSessionPtr Self() {
    try {
      return std::static_pointer_cast<IVqClientSession>(shared_from_this());
    } catch (const std::bad_weak_ptr&) {
      return nullptr;
    }
  }
  IVqTCPServerChannelPtr Channel() const {
    std::lock_guard<std::mutex> g(FChannelLock);
    return FTCPChannel;
  }
  IVqCommunicationThreadTaskPtr ReaderThread() const {
    std::lock_guard<std::mutex> g(FChannelLock);
    return FReaderThread;
  }
  IVqSessionEventsPtr Events() {
    std::lock_guard<std::mutex> g(FEventsLock);
    return FSessionEvents;
  }
 private:
  IVqTCPServerChannelPtr CheckSend() {
    if (!FStarted.GetValue()) throw EVqCommSessionNotStarted("Session not started");
    auto channel = Channel();
    if (!GetConnected() || !channel) RaiseVqCommNotConnected();
    return channel;
  }

  void RunReader() {
    SetCurrentThreadName(FThreadName, ThreadNameFlags({tnDontDebugPrintName}));
    try {
      SchedulePingPeer();
      if (auto channel = Channel()) channel->ProcessMessages(shared_from_this(), nullptr);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    try {
      Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }

  void SchedulePingPeer() {
    if (!GetConnected()) return;
    std::weak_ptr<TVqSession> weak = weak_from_this();
    ScheduleKeepAliveRound(SessionKeepAliveDelayMs(), [weak] {
      if (auto self = weak.lock()) self->PingPeer();
    });
  }

  void PingPeer() {
    if (!GetConnected()) return;
    try {
      if (auto channel = Channel()) channel->SendNoop();
    } catch (const EVqRemoteVqException&) {
    } catch (const std::exception& e) {
      Disconnect();
      DebugPrintProcException(e);
      return;
    }
    SchedulePingPeer();
  }

  IVqLoginPtr FLogin;
  IVqSessionRegistryPtr FSessionRegistry;
  const TGUID FSessionID;
  const std::string FSessionKey;
  TVqVersion FVersion = CurrentCommunicationVersion;
  std::atomic<int32_t> FTimeoutInSeconds{kSessionDefaultTimeoutS};
  TVqCommunicationState FState;
  std::mutex FEventsLock;
  IVqSessionEventsPtr FSessionEvents;
  const std::string FThreadName;
  IVqDataPoolFromPoolPtr FPool;
  TVqDataLoadFromStreamPackedFilter FFilter;
  TVqInterlockedBoolean FStarted;
  mutable std::mutex FChannelLock;
  IVqTCPServerChannelPtr FTCPChannel;
  IVqCommunicationThreadTaskPtr FReaderThread;
};

// ---- Callback client session ------------------------------------------------------------------------

// The asking side of a callback session. Its constructor's thread waits for the accepting
// thread to bind the link (FConnectedEvent); the accepting thread waits for the owner's Start
// (FStartEvent) before it runs the reader on itself.
class TVqClientCallbackSession final : public TVqSession, public IVqClientCallbackSession {
 public:
  static constexpr int64_t kConnectedTimeoutMs = 5000;
  static constexpr int64_t kStartTimeoutMs = 30000;

  using TVqSession::TVqSession;

  IVqServerClientSessionPtr GetServerClientSession() override {
    return std::static_pointer_cast<IVqServerClientSession>(std::static_pointer_cast<TVqSession>(shared_from_this()));
  }

  void SetConnected(TVqVersion version, const IVqTCPConnectionPtr& tcp_connection,
                    const IVqCommunicationThreadTaskPtr& reader_thread) override {
    try {
      TVqSession::SetConnected(version, tcp_connection, reader_thread);
    } catch (...) {
      FConnectedEvent->SetEvent();
      throw;
    }
    FConnectedEvent->SetEvent();
    if (!GetConnected()) RaiseVqCommNotConnected();
  }

  bool WaitForStart() override {
    // Nobody reads the link before Start, so a link closed under the session (the manager
    // stopping) is noticed here rather than holding the accepting task for the whole wait.
    if (!WaitForEventOrCancel(FStartEvent, nullptr, kStartTimeoutMs, [this] { return LinkOpen(); })) {
      if (!LinkOpen()) RaiseVqCommNotConnected();
      RaiseVqCommConnectCancelled();
    }
    if (!GetConnected()) RaiseVqCommNotConnected();
    return true;
  }

  bool LinkOpen() const {
    auto channel = Channel();
    auto connection = channel ? channel->GetConnection() : nullptr;
    auto socket = connection ? connection->GetSocket() : nullptr;
    return socket && socket->GetConnected();
  }

  // The asking thread: request, hand over, wait until the accepting thread bound the link.
  IVqDataPtr Connect(const IVqCallbackSessionRegistryPtr& callback_registry, const TPasswordWithText& password,
                     const IVqDataPtr& user_request) {
    IVqConnectionPtr connection = GetLogin()->GetConnection();
    if (!connection) RaiseVqCommNotConnected();
    auto self = std::static_pointer_cast<TVqClientCallbackSession>(shared_from_this());
    auto callback = std::make_shared<TVqCallbackSession>(GetSessionID(), connection->GetPeerHost().NetworkAddress);
    callback_registry->AddCallbackSession(callback);
    IVqDataPtr user_response;
    try {
      user_response = callback_registry->RequestCallbackSession(self, password, user_request);
      callback->WaitForSignal();
    } catch (...) {
      callback->Cancel();
      callback_registry->ExtractCallbackSession(GetSessionID());
      throw;
    }
    // The accepting thread has signalled, so it ends with Close whatever happens next.
    callback->SignalSession(self);
    try {
      callback->WaitForEvent(FConnectedEvent, kConnectedTimeoutMs);
    } catch (...) {
      callback->WaitForClose();
      throw;
    }
    callback->WaitForClose();
    return user_response;
  }

 protected:
  void AfterStart() override { FStartEvent->SetEvent(); }
  void AfterDisconnect() override { FStartEvent->SetEvent(); }

 private:
  const IEventPtr FConnectedEvent = CreateEvent(true, false);
  const IEventPtr FStartEvent = CreateEvent(true, false);
};

// ---- The inert session ----------------------------------------------------------------------------

class TVqDummySession final : public IVqSession {
 public:
  explicit TVqDummySession(TVqSessionInfo info) : info_(std::move(info)) {}
  TGUID GetSessionID() const override { return info_.FSessionID; }
  std::string GetSessionKey() const override { return info_.FSessionKey; }
  IVqLoginPtr GetLogin() const override { return info_.FLogin; }
  bool GetConnected() const override { return false; }
  bool GetIsSecure() const override { return false; }
  TVqHostInfo GetPeerHost() const override { return info_.GetPeerHost(); }
  TGUID GetUserID() const override { return info_.GetUserID(); }
  int32_t GetTimeoutInSeconds() const override { return timeout_.load(); }
  void SetTimeoutInSeconds(int32_t seconds) override { timeout_.store(seconds); }
  void SendDatagram(const std::string&, const IVqDataPtr&) override { RaiseVqCommNotConnected(); }
  IVqDataPtr SendRequest(const std::string&, const IVqDataPtr&, int32_t) override { RaiseVqCommNotConnected(); }
  void SendDatagramAs(const TGUID&, const std::string&, const IVqDataPtr&) override { RaiseVqCommNotConnected(); }
  IVqDataPtr SendRequestAs(const TGUID&, const std::string&, const IVqDataPtr&, int32_t) override {
    RaiseVqCommNotConnected();
  }
  void Disconnect() override {}

 private:
  TVqSessionInfo info_;
  std::atomic<int32_t> timeout_{kSessionDefaultTimeoutS};
};

}  // namespace

uint32_t SessionKeepAliveDelayMs() { return 25000u + SecureRandomBelow(10000); }

void OpenSessionLinkAfterLogin(IVqTCPConnection& frames) {
  frames.SetMaxFrameSize(GetFrameSizeLimitAfterLogin());
  frames.SetFrameStallLimit(kSessionFrameStallLimitMs);
}

// ---- TVqSessionInfo -----------------------------------------------------------------------------------

TVqHostInfo TVqSessionInfo::GetPeerHost() const {
  IVqConnectionPtr connection = FLogin ? FLogin->GetConnection() : nullptr;
  return connection ? connection->GetPeerHost() : TVqHostInfo{};
}

TGUID TVqSessionInfo::GetUserID() const { return FLogin ? FLogin->GetUserID() : TGUID{}; }

// ---- Session link --------------------------------------------------------------------------------------

TVqSessionConnectInfo ParseSessionInfo(const IVqDataPtr& data, const TVqPasswordChallenge& challenge) {
  TVqSessionConnectInfo info;
  info.HostID = data->ReadGUID("HostID");
  info.ConnectionID = data->ReadGUID("ConnectionID", info.HostID);
  info.LoginID = data->ReadGUID("LoginID");
  info.SessionID = data->ReadGUID("SessionID");
  info.SessionKey = data->ReadString("SessionKey", "");
  info.Callback = data->ReadBoolean("Callback", false);
  if (!info.Callback) info.UserRequest = data->Exists("UserRequest") ? data->ReadVqData("UserRequest") : CreateVqData();
  info.UserID = data->ReadGUID("UserID");
  info.Password.Hash = data->ReadStringRaw("Password", "");
  info.Password.PlainText = challenge.Decrypt(data->ReadRawData("PasswordText"));
  info.Password.Token = challenge.Decrypt(data->ReadRawData("Token"));
  return info;
}

void TVqSessionConnect::WriteSessionInfo(bool callback, const IVqSession& session, const IVqDataPtr& user_request,
                                         const TPasswordWithText& password, const TVqPasswordChallenge& challenge) {
  IVqLoginPtr login = session.GetLogin();
  IVqConnectionPtr connection = login->GetConnection();
  if (!connection) RaiseVqCommNotConnected();
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("HostID", connection->GetLocalHost().HostID);
  data->WriteGUID("ConnectionID", connection->GetConnectionID());
  data->WriteGUID("LoginID", login->GetLoginID());
  data->WriteGUID("SessionID", session.GetSessionID());
  data->WriteString("SessionKey", session.GetSessionKey());
  if (callback) {
    data->WriteBoolean("Callback", true);
  } else if (user_request) {
    data->WriteVqData("UserRequest", user_request);
  }
  data->WriteGUID("UserID", login->GetUserID());
  data->WriteStringRaw("Password", password.Hash);
  data->WriteRawData("PasswordText", challenge.Encrypt(password.PlainText));
  data->WriteRawData("Token", challenge.Encrypt(password.Token));
  FConnection->WriteVqData(data);
}

TVqSessionConnectInfo TVqSessionConnect::ReadSessionInfo(const TVqPasswordChallenge& challenge) {
  return ParseSessionInfo(ReadDocument(), challenge);
}

void TVqSessionConnect::WriteResultSuccess(const IVqDataPtr& user_response) {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("Result", true);
  if (user_response) data->WriteVqData("UserResponse", user_response);
  FConnection->WriteVqData(data);
}

void TVqSessionConnect::WriteResultFailure(const std::string& reason) {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("Result", false);
  data->WriteText("Reason", reason);
  FConnection->WriteVqData(data);
}

void TVqSessionConnect::WriteEmpty() { FConnection->WriteVqData(CreateVqData()); }

void TVqSessionConnect::ReadEmpty() { ReadDocument(); }

void TVqSessionConnect::WriteRefusal(const std::exception& refusal) {
  DebugPrintProcException(refusal);
  try {
    WriteResultFailure(refusal.what());
  } catch (const std::exception& write_error) {
    DebugPrintProcException(write_error);
  }
}

IVqDataPtr TVqSessionConnect::ReadResult() {
  IVqDataPtr data = ReadDocument();
  if (!data->ReadBoolean("Result", false)) {
    const std::string reason = data->ReadText("Reason", "");
    DebugPrintFmt("Error in TVqSession.DoConnect(False): %s", reason.c_str());
    RaiseVqCommConnectFailedWithReason(FConnection->GetSocket()->GetPeerAddress(), reason);
  }
  return data->Exists("UserResponse") ? data->ReadVqData("UserResponse") : nullptr;
}

// ---- Factories -------------------------------------------------------------------------------------------

IVqClientSessionPtr CreateClientSession(const IVqClientLoginPtr& login, const IVqSessionRegistryPtr& registry,
                                        const std::string& session_key, const TPasswordWithText& password,
                                        const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                        const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                        const TVqDataLoadFromStreamPackedFilter& filter) {
  auto session = std::make_shared<TVqSession>(login, registry, CreateGUID(), session_key, thread_name, pool, filter);
  session->FReaderOnStart = true;
  user_response = session->DoConnect(false, password, user_request);
  return session;
}

IVqClientSessionPtr CreateClientCallbackSession(const IVqClientLoginPtr& login, const IVqSessionRegistryPtr& registry,
                                                const IVqCallbackSessionRegistryPtr& callback_registry,
                                                const std::string& session_key, const TPasswordWithText& password,
                                                const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                                const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                                const TVqDataLoadFromStreamPackedFilter& filter) {
  auto session = std::make_shared<TVqClientCallbackSession>(login, registry, CreateGUID(), session_key, thread_name,
                                                            pool, filter);
  try {
    user_response = session->Connect(callback_registry, password, user_request);
  } catch (...) {
    session->Disconnect();
    throw;
  }
  return std::static_pointer_cast<IVqClientCallbackSession>(session);
}

IVqServerClientSessionPtr CreateServerClientCallbackSession(const IVqServerClientLoginPtr& login,
                                                            const IVqSessionRegistryPtr& registry,
                                                            const TGUID& session_id, const std::string& session_key,
                                                            const TPasswordWithText& password,
                                                            const std::string& thread_name) {
  auto session = std::make_shared<TVqSession>(login, registry, session_id, session_key, thread_name, nullptr,
                                              TVqDataLoadFromStreamPackedFilter{});
  session->DoConnect(true, password, nullptr);
  return session;
}

IVqServerClientSessionPtr CreateServerClientSession(const IVqServerClientLoginPtr& login,
                                                    const IVqSessionRegistryPtr& registry, const TGUID& session_id,
                                                    const std::string& session_key, TVqVersion version,
                                                    const IVqTCPConnectionPtr& tcp_connection,
                                                    const IVqCommunicationThreadTaskPtr& reader_thread,
                                                    const std::string& thread_name) {
  auto session = std::make_shared<TVqSession>(login, registry, session_id, session_key, thread_name, nullptr,
                                              TVqDataLoadFromStreamPackedFilter{});
  session->SetConnected(version, tcp_connection, reader_thread);
  return session;
}

IVqSessionPtr CreateDummySession(const TVqSessionInfo& info) { return std::make_shared<TVqDummySession>(info); }

void StartServerSession(const IVqServerClientSessionPtr& session, const IVqSessionEventsPtr& events,
                        const TVqSessionOnConnected& on_connected) {
  try {
    session->Start(events);
    if (on_connected) on_connected(session);
  } catch (const std::exception& e) {
    LogFailureTheBoundaryKeepsQuiet(e);
    session->Disconnect();
    throw;
  }
}

void LogFailureTheBoundaryKeepsQuiet(const std::exception& e) {
  if (dynamic_cast<const EVqCommunication*>(&e) || IsSocketLibraryException(e)) DebugPrintProcException(e);
}

void NotifyFailedSession(const IVqSessionEventsPtr& events, const TVqSessionInfo& info) {
  if (!events) return;
  try {
    events->OnDisconnect(CreateDummySession(info));
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

}  // namespace vq
