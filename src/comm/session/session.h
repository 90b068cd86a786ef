// The session objects and the session link messages.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/handshake/communication_connect.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/session/callback_session.h"
#include "comm/session/session_intf.h"
#include "comm/session/session_list.h"
#include "data/vq_data.h"
#include "data/vq_data_pool.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqCommSession, EVqCommunication);
// "Session not started"
class EVqCommSessionNotStarted : public EVqCommSession {
 public:
  using EVqCommSession::EVqCommSession;
  const char* ClassName() const noexcept override { return "EVqCommSessionNotStarted"; }
  bool PeerMayReadMessage() const noexcept override { return true; }
};

// The longest a logged-in peer may leave a frame it began unfinished on a session link: the
// longest keep-alive period. Channel noops need no answer, so without it a peer that stops
// half-way through a frame (its header or its body) would hold the link and its reader for ever.
inline constexpr uint32_t kSessionFrameStallLimitMs = 35000;
// The link of a session whose login the peer accepted: frames up to the after-login limit, a
// begun frame bounded by kSessionFrameStallLimitMs.
void OpenSessionLinkAfterLogin(IVqTCPConnection& frames);

// What the dialling side sends after the link type "Session".
struct TVqSessionConnectInfo {
  TGUID HostID;
  TGUID ConnectionID;
  TGUID LoginID;
  TGUID SessionID;
  std::string SessionKey;
  TGUID UserID;
  TPasswordWithText Password;
  IVqDataPtr UserRequest;
  bool Callback = false;
};

// Parses a received SessionInfo (the fuzz entry point).
TVqSessionConnectInfo ParseSessionInfo(const IVqDataPtr& data, const TVqPasswordChallenge& challenge);

class TVqSessionConnect : public TVqCommunicationConnect {
 public:
  using TVqCommunicationConnect::TVqCommunicationConnect;
  void WriteSessionType() { WriteType(kLinkTypeSession); }
  void WriteSessionInfo(bool callback, const IVqSession& session, const IVqDataPtr& user_request,
                        const TPasswordWithText& password, const TVqPasswordChallenge& challenge);
  // Within the handshake time limit: a silent peer does not hold the link's task.
  TVqSessionConnectInfo ReadSessionInfo(const TVqPasswordChallenge& challenge);
  void WriteResultSuccess(const IVqDataPtr& user_response);
  void WriteResultFailure(const std::string& reason);
  // Logs the refusal, then writes it as the failure result; a failure of that write is logged.
  void WriteRefusal(const std::exception& refusal);
  // Raises EVqCommConnectFailedWithReason on a refusal; returns the user response (may be null).
  IVqDataPtr ReadResult();
  // The accepting side's acknowledgement of a callback session's SessionInfo.
  void WriteEmpty();
  // One document within the handshake time limit, discarded.
  void ReadEmpty();
};

// A connected client session (the link is dialled and accepted inside). Not started.
IVqClientSessionPtr CreateClientSession(const IVqClientLoginPtr& login, const IVqSessionRegistryPtr& registry,
                                        const std::string& session_key, const TPasswordWithText& password,
                                        const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                        const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                        const TVqDataLoadFromStreamPackedFilter& filter);
// A client session whose link the peer dials back: asks the peer over the login's connection,
// then waits (bounded) for this process's communication manager to hand it the accepted link
// through the rendezvous listed with callback_registry. Connected when it returns, not
// started; after Start its reader runs on the accepting link's task.
IVqClientSessionPtr CreateClientCallbackSession(const IVqClientLoginPtr& login, const IVqSessionRegistryPtr& registry,
                                                const IVqCallbackSessionRegistryPtr& callback_registry,
                                                const std::string& session_key, const TPasswordWithText& password,
                                                const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                                const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                                const TVqDataLoadFromStreamPackedFilter& filter);
// The peer's side of a callback session: dials the session link back to the peer of the
// login's connection with the credentials the peer sent. Connected, not started.
IVqServerClientSessionPtr CreateServerClientCallbackSession(const IVqServerClientLoginPtr& login,
                                                            const IVqSessionRegistryPtr& registry,
                                                            const TGUID& session_id, const std::string& session_key,
                                                            const TPasswordWithText& password,
                                                            const std::string& thread_name);
// A server session bound to an accepted link whose task is reader_thread. Not started.
IVqServerClientSessionPtr CreateServerClientSession(const IVqServerClientLoginPtr& login,
                                                    const IVqSessionRegistryPtr& registry, const TGUID& session_id,
                                                    const std::string& session_key, TVqVersion version,
                                                    const IVqTCPConnectionPtr& tcp_connection,
                                                    const IVqCommunicationThreadTaskPtr& reader_thread,
                                                    const std::string& thread_name);
// An inert session standing for one that failed before it existed.
IVqSessionPtr CreateDummySession(const TVqSessionInfo& info);
// Tells a session manager's events (when given) about a session that failed before it
// existed, through a dummy session; a failure of the events is logged.
void NotifyFailedSession(const IVqSessionEventsPtr& events, const TVqSessionInfo& info);
// The boundaries of the communication layer (link tasks, the channel's request handler) log
// what ends there, except failures of the communication family and of the socket library,
// which they take as the link's or request's normal end. Code that decides to end on one of
// those logs it with this, so that every failure is logged exactly once.
void LogFailureTheBoundaryKeepsQuiet(const std::exception& e);
// Starts a server session with its manager's events and calls on_connected (when given) with
// it; on any failure disconnects the session and raises (logged as the rule above says).
void StartServerSession(const IVqServerClientSessionPtr& session, const IVqSessionEventsPtr& events,
                        const TVqSessionOnConnected& on_connected);

}  // namespace vq
