// The session class every kind of session is built on, with the received-message wrappers
// it hands to its owner; shared by session.cpp and client_callback_session.cpp.
#pragma once

#include <atomic>
#include <utility>

#include "comm/channel/tcp_channel.h"
#include "comm/connection/connection.h"
#include "comm/session/session.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_client_socket.h"
#include "core/debug_log.h"
#include "core/interlocked.h"
#include "data/vq_data.h"

namespace vq {

inline constexpr int kConnectTimeoutMs = 5000;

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

inline IVqDataPtr Wrap(const TGUID& user_id, const IVqDataPtr& data) {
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

}  // namespace vq
