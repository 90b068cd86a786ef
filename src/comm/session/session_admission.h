// Admission of an accepted "Session" link: after the handshake and the SessionInfo, the link
// becomes a server session of one of the connection's logins (a regular session, which the
// session manager of its key accepts or refuses), or the link a client callback session of this
// process waits for. The user is checked again with the credentials the link carried; the
// "UserID" the peer claims must be its login's, and is never taken as the session's user.
//
// Both run on the link's own task (the accepting one), which becomes the session's reader
// when the caller runs StartReader on the result. Failures raise; the link is then closed by
// the caller.
#pragma once

#include <memory>
#include <string>

#include "comm/session/session.h"
#include "comm/session/session_intf.h"
#include "comm/tasks/comm_thread_task.h"
#include "core/version.h"

namespace vq {

class IVqSessionLinkAdmission;
class IVqSessionManagerLookup;
class IVqUserCheck;

// What the admissions need of the accepted link.
struct TVqSessionLink {
  TVqSessionConnect& Connect;  // the link's frames, after the handshake and the SessionInfo
  const TVqSessionConnectInfo& Info;
  const IVqConnectionPtr& Connection;  // the registered connection Info names
  const IVqCommunicationThreadTaskPtr& Task;  // the link's task, which runs this
  std::string PeerAddress;  // of the link, for the log
  TVqVersion Version;  // agreed in the handshake
};

// A client opens a session on one of its logins here. Refusals (unknown login, wrong user,
// failed check, the login's limit of links, the session manager's refusal) are sent to the peer
// as the failure result with the reason, then raised, each logged once (the limit's at most once
// a second). Returns the started session. users checks the link's credentials again; bounds
// gives the link its place among the login's links and its frame gate, held until it ends;
// managers decides on the session.
IVqServerClientSessionPtr AdmitServerClientSession(IVqUserCheck& users, IVqSessionManagerLookup& managers,
                                                   IVqSessionLinkAdmission& bounds, const TVqSessionLink& link);

// A peer dials back a session one of this process's client logins asked it for: the link goes,
// through the login's rendezvous, to the thread waiting in that session's construction; this
// task then waits (bounded) for the owner's Start. Every failure is logged once and raised;
// the peer gets no answer. Returns the session's server-side view.
IVqServerClientSessionPtr AdmitClientCallbackSession(IVqUserCheck& users, const TVqSessionLink& link);

}  // namespace vq
