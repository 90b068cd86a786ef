// The session class every kind of session is built on; shared by session.cpp and
// client_callback_session.cpp, its bodies in session_impl.cpp. It holds its link and its
// owner's events in session_binding.h, its keep-alive in session_keep_alive.h.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "comm/channel/spare_datagram.h"
#include "comm/channel/tcp_channel.h"
#include "comm/session/connection.h"
#include "comm/session/session.h"
#include "comm/session/session_keep_alive.h"
#include "comm/session/session_binding.h"
#include "core/interlocked.h"

namespace vq {

// One class serves every direction; the callback client adds the hand-over to the thread that
// accepted its link.
class TVqSessionDatagram;

class TVqSession : public virtual IVqClientSession,
                         public IVqServerClientSession,
                         public IVqTCPChannelCallback,
                         public std::enable_shared_from_this<TVqSession> {
 public:
  TVqSession(IVqLoginPtr login, IVqSessionRegistryPtr registry, const TGUID& session_id, std::string key,
             std::string thread_name, IVqDataPoolFromPoolPtr pool, TVqDataLoadFromStreamPackedFilter filter);

  // ---- IVqSession ----
  TGUID GetSessionID() const override { return FSessionID; }
  std::string GetSessionKey() const override { return FSessionKey; }
  IVqLoginPtr GetLogin() const override { return FLogin; }
  bool GetConnected() const override { return FState.IsConnected() && !FState.IsDisconnected(); }
  bool GetIsSecure() const override;
  TVqHostInfo GetPeerHost() const override;
  TGUID GetUserID() const override { return FLogin->GetUserID(); }
  int32_t GetTimeoutInSeconds() const override { return FTimeoutInSeconds.load(); }
  void SetTimeoutInSeconds(int32_t seconds) override { FTimeoutInSeconds.store(seconds); }
  void SendDatagram(const std::string& command, const IVqDataPtr& data) override;
  TVqTryWrite TrySendDatagram(const std::string& command, const IVqDataPtr& data) override;
  void FinishSend() override;
  TVqTryWrite TryFinishSend() override;
  bool WatchForRoom(TVqRoomPoller& poller, std::function<void()> ready) override;
  void SetSendBacklogLimit(uint32_t bytes) override;
  void SetDelayedAcks(bool on) override;
  IVqDataPtr SendRequest(const std::string& command, const IVqDataPtr& data, int32_t timeout_s) override;
  void SendRequestAsync(const std::string& command, const IVqDataPtr& data, int32_t timeout_s,
                        TVqRequestCompletion done) override;
  void SendDatagramAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data) override;
  IVqDataPtr SendRequestAs(const TGUID& user_id, const std::string& command, const IVqDataPtr& data,
                           int32_t timeout_s) override;

  void Disconnect() override;
  // Closes the link and tells the owner, without the subclass's after-disconnect step.
  void DisconnectLink();

  // ---- Client / server ----
  IVqClientLoginPtr GetClientLogin() const override;
  void Start(const IVqSessionEventsPtr& events) override;
  void StartReader() override;

  // ---- Channel callbacks ----
  void OnRequest(const IVqTCPChannelRequestPtr& request) override;
  void OnDatagram(const IVqTCPChannelDatagramPtr& datagram) override;
  void OnDisconnect(const IVqTCPChannelPtr&) override {}

  // Binds the session to its established link (reader_thread: the accepting task).
  virtual void SetConnected(TVqVersion version, const IVqTCPConnectionPtr& tcp_connection,
                            const IVqCommunicationThreadTaskPtr& reader_thread);

  // The dialling side of the session link. A callback session's link is the answer to the
  // peer's own request, so the peer acknowledges it and this side confirms.
  IVqDataPtr DoConnect(bool callback, const TPasswordWithText& password, const IVqDataPtr& user_request);

  // The owner's Start also starts the reader (a session that dialled its own link).
  bool FReaderOnStart = false;

 protected:
  virtual void AfterStart() {}
  virtual void AfterDisconnect() {}

  IVqSessionPtr Self();

  TVqSessionBinding FBinding;

 private:
  IVqTCPServerChannelPtr CheckSend();
  // CheckSend's checks; the channel without the binding's lock or a counted reference, for the
  // sends of every frame (the session holds it while it lives).
  IVqTCPServerChannel& CheckSendBound();
  void RunReader();

  IVqLoginPtr FLogin;
  IVqSessionRegistryPtr FSessionRegistry;
  const TGUID FSessionID;
  const std::string FSessionKey;
  TVqVersion FVersion = CurrentCommunicationVersion;
  std::atomic<int32_t> FTimeoutInSeconds{kSessionDefaultTimeoutS};
  TVqCommunicationState FState;
  TVqSessionEventsSlot FSessionEvents;
  const std::string FThreadName;
  IVqDataPoolFromPoolPtr FPool;
  TVqDataLoadFromStreamPackedFilter FFilter;
  TVqInterlockedBoolean FStarted;
  TVqSessionKeepAlive FKeepAlive{FBinding};
  // The reader's: the datagram handed to the events when no handler kept the last one.
  TVqSpareDatagram<TVqSessionDatagram> FSpareDatagram;
};

}  // namespace vq
