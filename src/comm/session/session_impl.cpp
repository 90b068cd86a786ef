/*
 * Carries a session from dialling to its end over one bound channel. DoConnect dials a link and
 * runs the handshake, SetConnected binds it, Start attaches the owner's events, and RunReader
 * feeds incoming messages through OnRequest and OnDatagram. Sends wrap the payload with a user ID
 * and first pass CheckSend or CheckSendBound, which demand a started and connected session.
 * Endings meet in Disconnect, where the shared state and the events slot let the owner be told at
 * most once.
 */
#include "comm/session/session_impl.h"

#include <functional>
#include <utility>

#include "comm/tls/tls_socket.h"
#include "comm/transport/room_poller.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_client_socket.h"
#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// ---- Messages --------------------------------------------------------------------------------------

// What a session sends: the payload under "Data", beside the "UserID" it is sent as.
IVqDataPtr Wrap(const TGUID& user_id, const IVqDataPtr& data) {
  IVqDataPtr wrapped = CreateVqData();
  wrapped->WriteGUID("UserID", user_id);
  // A null payload leaves the item out instead of writing an empty one, so Unwrap on the other
  // side gives null again.
  if (data) wrapped->WriteVqData("Data", data);
  return wrapped;
}

// The payload of a received message (null when none). The sender's "UserID" beside it is only
// a claim: the user is the one the session's login authenticated, so a peer cannot act as
// someone else by writing another ID.
IVqDataPtr Unwrap(const IVqDataPtr& data) { return data && data->Exists("Data") ? data->ReadVqData("Data") : nullptr; }

class TVqRequest final : public IVqRequest {
 public:
  // data_ is read from the member request_, since the parameter has been moved from by then. This
  // relies on request_ being declared before data_.
  TVqRequest(IVqSessionPtr session, IVqTCPChannelRequestPtr request)
      : session_(std::move(session)), request_(std::move(request)), data_(Unwrap(request_->GetData())) {}
  IVqSessionPtr GetSession() const override { return session_; }
  // Self() can give a null session, so the ID falls back to an all-zero GUID.
  TGUID GetUserID() const override { return session_ ? session_->GetUserID() : TGUID{}; }
  const std::string& GetCommand() const override { return request_->GetCommand(); }
  IVqDataPtr GetData() const override { return data_; }
  bool GetAnswered() const override { return request_->GetAnswered(); }
  void SendResponse(const IVqDataPtr& response) override { request_->SendResponse(response); }
  void SendError(const std::exception& e) override { request_->SendError(e); }

 private:
  IVqSessionPtr session_;
  IVqTCPChannelRequestPtr request_;
  IVqDataPtr data_;
};

}  // namespace

// Made once for a session and filled anew for each datagram while no handler kept the last one:
// a video stream's session takes a datagram a frame.
class TVqSessionDatagram final : public IVqDatagram {
 public:
  // Reads the payload through the member, as the parameter is already moved from.
  void Fill(IVqSessionPtr session, IVqTCPChannelDatagramPtr datagram) {
    session_ = std::move(session);
    datagram_ = std::move(datagram);
    data_ = Unwrap(datagram_->GetData());
  }
  // Kept for the next datagram: holds neither the session (whose member it is) nor the frame.
  void Clear() {
    session_.reset();
    datagram_.reset();
    data_.reset();
  }
  IVqSessionPtr GetSession() const override { return session_; }
  TGUID GetUserID() const override { return session_ ? session_->GetUserID() : TGUID{}; }
  // Needs a filled datagram: after Clear there is no datagram_ to ask, and the same holds for
  // GetMessageSize.
  const std::string& GetCommand() const override { return datagram_->GetCommand(); }
  IVqDataPtr GetData() const override { return data_; }
  int32_t GetMessageSize() const override { return datagram_->GetMessageSize(); }

 private:
  IVqSessionPtr session_;
  IVqTCPChannelDatagramPtr datagram_;
  IVqDataPtr data_;
};

// ---- TVqSession ------------------------------------------------------------------------------------

TVqSession::TVqSession(IVqLoginPtr login, IVqSessionRegistryPtr registry, const TGUID& session_id, std::string key,
                       std::string thread_name, IVqDataPoolFromPoolPtr pool, TVqDataLoadFromStreamPackedFilter filter)
    : FLogin(std::move(login)),
      FSessionRegistry(std::move(registry)),
      FSessionID(session_id),
      FSessionKey(std::move(key)),
      FThreadName(std::move(thread_name)),
      FPool(std::move(pool)),
      FFilter(std::move(filter)) {}

// Each hop may be missing before the link is bound, and a session without a link counts as not
// secure.
bool TVqSession::GetIsSecure() const {
  auto channel = FBinding.Channel();
  auto connection = channel ? channel->GetConnection() : nullptr;
  auto socket = connection ? connection->GetSocket() : nullptr;
  return socket && socket->GetIsSecure();
}

TVqHostInfo TVqSession::GetPeerHost() const { return TVqSessionInfo{FLogin, FSessionID, FSessionKey}.GetPeerHost(); }

void TVqSession::SendDatagram(const std::string& command, const IVqDataPtr& data) {
  SendDatagramAs(GetUserID(), command, data);
}

TVqTryWrite TVqSession::TrySendDatagram(const std::string& command, const IVqDataPtr& data) {
  // Every try wraps the payload anew, so after kNotSent the caller passes the same unwrapped data
  // again.
  return CheckSendBound().TrySendDatagram(command, Wrap(GetUserID(), data));
}

void TVqSession::FinishSend() { CheckSendBound().FinishWrite(); }

TVqTryWrite TVqSession::TryFinishSend() { return CheckSendBound().TryFinishWrite(); }

void TVqSession::SetSendBacklogLimit(uint32_t bytes) {
  // Does nothing before SetConnected has bound a channel, and the value is not remembered here, so
  // set it on a bound session.
  if (const IVqTCPServerChannelPtr channel = FBinding.Channel()) channel->GetConnection()->SetSendBacklogLimit(bytes);
}

void TVqSession::SetDelayedAcks(bool on) {
  if (const IVqTCPServerChannelPtr channel = FBinding.Channel()) channel->GetConnection()->SetDelayedAcks(on);
}

bool TVqSession::WatchForRoom(TVqRoomPoller& poller, std::function<void()> ready) {
  const IVqTCPServerChannelPtr channel = FBinding.Channel();
  const IVqTCPConnectionPtr connection = channel ? channel->GetConnection() : nullptr;
  // Without a connection the result is false and ready is dropped uncalled.
  return connection && poller.Watch(connection->GetSocket(), std::move(ready));
}

IVqDataPtr TVqSession::SendRequest(const std::string& command, const IVqDataPtr& data, int32_t timeout_s) {
  return SendRequestAs(GetUserID(), command, data, timeout_s);
}

void TVqSession::SendRequestAsync(const std::string& command, const IVqDataPtr& data, int32_t timeout_s,
                                  TVqRequestCompletion done) {
  // A failed check raises here, before done is handed over, so the caller gets either the
  // exception or the completion.
  auto channel = CheckSend();
  channel->SendRequestAsync(command, Wrap(GetUserID(), data), timeout_s == 0 ? GetTimeoutInSeconds() : timeout_s,
                            std::move(done));
}

void TVqSession::SendDatagramAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data) {
  auto channel = CheckSend();
  channel->SendDatagram(command, Wrap(user_id, data));
}

IVqDataPtr TVqSession::SendRequestAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data,
                                     int32_t timeout_s) {
  auto channel = CheckSend();
  // Zero picks the session's default: 0 becomes 300 unless SetTimeoutInSeconds changed it, while
  // 30 and -1 pass through as they are.
  return channel->SendRequest(command, Wrap(user_id, data), timeout_s == 0 ? GetTimeoutInSeconds() : timeout_s);
}

// AfterDisconnect runs on every call, even when DisconnectLink found the session already
// disconnected, so an override must tolerate repeats.
void TVqSession::Disconnect() {
  DisconnectLink();
  AfterDisconnect();
}

void TVqSession::DisconnectLink() {
  bool established = false;
  // One state change yields two answers: the result says whether an earlier call already
  // disconnected the session, and established whether there was a link to close.
  const bool was_disconnected = FState.SetDisconnected(established);
  if (established) {
    try {
      // Closing comes before the early return below and may fail without stopping the rest of the
      // teardown.
      if (auto channel = FBinding.Channel()) channel->Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  if (was_disconnected) return;
  if (auto reader = FBinding.ReaderThread()) reader->Cancel();
  // Taking the events out of the slot, rather than reading them, makes later messages find no
  // receiver and keeps OnDisconnect from being delivered twice.
  IVqSessionEventsPtr events = FSessionEvents.Take();
  IVqSessionPtr self = Self();
  // A session that never had a link ends without an event from here; Start tells its owner itself
  // in that case.
  if (established && events) {
    try {
      events->OnDisconnect(self);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  if (self) FSessionRegistry->RemoveSession(self);
}

// Null when the login is not a client's, as the cast is checked at run time.
IVqClientLoginPtr TVqSession::GetClientLogin() const { return std::dynamic_pointer_cast<IVqClientLogin>(FLogin); }

void TVqSession::Start(const IVqSessionEventsPtr& events) {
  // Stands outside the try block, so a mistaken second Start raises without disconnecting the
  // session that is already running.
  if (FStarted.Exchange(true)) RaiseVqCommAlreadyConnected();
  try {
    if (!GetConnected()) {
      if (events) {
        try {
          // The events are not in the slot yet, so Disconnect in the catch below cannot reach
          // them. They are told directly here, and for the same reason hear of it just once.
          events->OnDisconnect(Self());
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      }
      RaiseVqCommNotConnected();
    }
    // The events go in before the session joins the registry and before the reader starts, so the
    // first message finds its receiver. If AddSession raises, Disconnect takes them out again and
    // gives them OnDisconnect.
    FSessionEvents.Set(events);
    FSessionRegistry->AddSession(Self());
    if (FReaderOnStart) StartReader();
  } catch (...) {
    Disconnect();
    throw;
  }
  AfterStart();
}

void TVqSession::StartReader() {
  try {
    if (!GetConnected()) RaiseVqCommConnectCancelled();
    IVqCommunicationThreadTaskPtr reader = FBinding.ReaderThread();
    // An accepted link already runs on its task's thread, so the loop runs right here and holds
    // the caller; a session that made its own task starts it and returns.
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

void TVqSession::OnRequest(const IVqTCPChannelRequestPtr& request) {
  IVqSessionEventsPtr events = FSessionEvents.Get();
  if (!events) return;  // not started or gone: the channel answers "not answered"
  // The request holds a strong reference to the session, so an owner may keep it and answer after
  // this call returns.
  events->OnRequest(std::make_shared<TVqRequest>(Self(), request));
}

void TVqSession::OnDatagram(const IVqTCPChannelDatagramPtr& datagram) {
  IVqSessionEventsPtr events = FSessionEvents.Get();
  if (!events) return;
  // The spare is taken out while the handler runs and offered back afterwards, which avoids an
  // allocation for each datagram when the handler kept nothing.
  std::shared_ptr<TVqSessionDatagram> received = FSpareDatagram.Take();
  received->Fill(Self(), datagram);
  events->OnDatagram(received);
  FSpareDatagram.GiveBack(std::move(received));
}

void TVqSession::SetConnected(TVqVersion version, const IVqTCPConnectionPtr& tcp_connection,
                              const IVqCommunicationThreadTaskPtr& reader_thread) {
  FVersion = version;
  IVqCommunicationThreadTaskPtr task = reader_thread;
  if (!task) {
    // The task's procedure holds the session strongly, so the session outlives its reader. This
    // needs a session owned by a shared_ptr.
    auto self = shared_from_this();
    task = FSessionRegistry->CreateTask([self](const IVqCommunicationThreadTaskPtr&) { self->RunReader(); },
                                        FThreadName);
  }
  // Bind comes before the state change: once GetConnected is true, senders and Disconnect must
  // find a channel.
  FBinding.Bind(task, CreateTCPServerChannel(tcp_connection, task, FPool, FFilter));
  // Fails when a Disconnect came in during the dialling; the new link must then not come into use.
  if (!FState.SetConnected()) {
    Disconnect();
    RaiseVqCommConnectCancelled();
  }
}

IVqDataPtr TVqSession::DoConnect(bool callback, const TPasswordWithText& password, const IVqDataPtr& user_request) {
  IVqConnectionPtr connection = FLogin->GetConnection();
  if (!connection) RaiseVqCommNotConnected();
  const TVqHostInfo peer = connection->GetPeerHost();
  IVqTCPClientSocketPtr socket = CreateTCPClientSocket();
  try {
    // The session's own link goes to the same address as the connection that carries the login.
    socket->Connect(peer.NetworkAddress, kOutboundConnectTimeoutMs);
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
    // Checked before the session info is written, so the password proof and the user's request do
    // not go to a host other than the one the login is connected to.
    if (hs.PeerHostID != peer.HostID) {
      RaiseVqCommInvalidRemoteHost(peer.NetworkAddress.IP, peer.NetworkAddress.TCPPort, hs.PeerHostID, peer.HostID);
    }
    connect.WriteSessionType();
    connect.WriteSessionInfo(callback, *this, user_request, password, hs.Challenge);
    IVqDataPtr user_response;
    // An ordinary session waits for the peer's verdict and its document. In a callback the roles
    // turn: the peer sends an empty acknowledgement, this side confirms or refuses, and the
    // returned document stays null.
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
    // The null task makes SetConnected create a reader task, which stays idle until StartReader.
    SetConnected(hs.Version, frames, nullptr);
    return user_response;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    if (ssl_socket) ssl_socket->Disconnect();
    socket->Disconnect();
    // Coded exceptions keep their type for the caller, such as a host mismatch; anything else
    // becomes a plain connect failure.
    if (dynamic_cast<const VqException*>(&e)) throw;
    RaiseVqCommConnectFailed(peer.NetworkAddress);
  }
}

// Null when no shared_ptr owns the session, which includes a call during its destruction.
IVqSessionPtr TVqSession::Self() {
  try {
    return std::static_pointer_cast<IVqClientSession>(shared_from_this());
  } catch (const std::bad_weak_ptr&) {
    return nullptr;
  }
}

IVqTCPServerChannelPtr TVqSession::CheckSend() {
  // Tested before the link, so a connected session that nobody started reports the missing Start
  // and not a lost connection.
  if (!FStarted.GetValue()) throw EVqCommSessionNotStarted("Session not started");
  auto channel = FBinding.Channel();
  if (!GetConnected() || !channel) RaiseVqCommNotConnected();
  return channel;
}

IVqTCPServerChannel& TVqSession::CheckSendBound() {
  if (!FStarted.GetValue()) throw EVqCommSessionNotStarted("Session not started");
  IVqTCPServerChannel* channel = FBinding.Bound();
  if (!GetConnected() || channel == nullptr) RaiseVqCommNotConnected();
  return *channel;
}

void TVqSession::RunReader() {
  SetCurrentThreadName(FThreadName, ThreadNameFlags({tnDontDebugPrintName}));
  auto self = shared_from_this();
  std::function<void()> disconnect = [self] {
    try {
      self->Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  };
  // The loop may park the task and end on a later stint: the session ends with the task.
  if (auto reader = FBinding.ReaderThread(); reader && reader->GetCurrentThreadIsTaskThread()) {
    // On the task's own thread the closure is left to the task and the local copy emptied;
    // otherwise a loop that merely parked would disconnect a live session at the bottom of this
    // function.
    reader->AtEnd(disconnect);
    disconnect = nullptr;
  }
  try {
    // The noops' writes, like every other, fail once the peer stops taking bytes.
    if (auto channel = FBinding.Channel()) channel->GetConnection()->SetSendStallLimit(kSessionFrameStallLimitMs);
    FKeepAlive.SchedulePingPeer(self);
    // Passing the session as the callback brings messages to OnRequest and OnDatagram. A failure
    // here is logged, and the disconnect still follows.
    if (auto channel = FBinding.Channel()) channel->ProcessMessages(self, nullptr);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  if (disconnect) disconnect();
}

}  // namespace vq
