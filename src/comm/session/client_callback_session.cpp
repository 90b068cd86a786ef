// The asking side of a callback session: the client session whose link the peer dials back.
#include <memory>
#include <string>

#include "comm/session/callback_session.h"
#include "comm/session/session.h"
#include "comm/session/session_impl.h"

namespace vq {

namespace {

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
    auto channel = FBinding.Channel();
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

}  // namespace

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

}  // namespace vq
