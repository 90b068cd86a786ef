#include "comm/session/session_admission.h"

#include <utility>

#include "comm/session/connection_intf.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/session/callback_session.h"
#include "comm/session/session_link_bounds.h"
#include "comm/tls/tls_socket.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"

namespace vq {

namespace {

// The peer's claim of a user must be the login's own, and the credentials the link carried
// must pass the host's check again.
void CheckSessionUser(IVqUserCheck& users, const TVqSessionLink& link, const IVqLogin& login) {
  const TVqSessionConnectInfo& info = link.Info;
  if (info.UserID.IsNull() || info.UserID != login.GetUserID()) throw EVqCommInvalidUserID("Invalid UserID");
  users.AuthenticateUser(info.LoginID, link.Connection->GetPeerHost().NetworkAddress, login.GetLoginName(),
                            info.Password);
}

// ---- Regular sessions --------------------------------------------------------------------------

struct TAdmitted {
  IVqServerClientLoginPtr Login;
  TVqSessionLinkPlacePtr Place;
  TVqSessionInfo SessionInfo;
  TVqSessionAdmission Admission;
};

// The link's plain socket: the one to close at once (a TLS link's own close waits for the peer).
IVqSocketPtr PlainSocketOf(const IVqTCPConnection& frames) {
  IVqSocketPtr socket = frames.GetSocket();
  if (auto tls = std::dynamic_pointer_cast<IVqSSLSocket>(socket)) return tls->GetTCPSocket();
  return socket;
}

// The address part of "ip:port".
std::string PeerIP(const std::string& peer_address) {
  const size_t colon = peer_address.rfind(':');
  return colon == std::string::npos ? peer_address : peer_address.substr(0, colon);
}

// Everything that can refuse a regular session; raises the refusal.
TAdmitted DecideServerClientSession(IVqUserCheck& users, IVqSessionManagerLookup& managers,
                                    IVqSessionLinkAdmission& bounds, const TVqSessionLink& link) {
  const TVqSessionConnectInfo& info = link.Info;
  TAdmitted admitted;
  admitted.Login = link.Connection->GetServerClientLogin(info.LoginID);
  if (!admitted.Login || !std::dynamic_pointer_cast<IVqSessionRegistry>(admitted.Login)) {
    throw EVqCommInvalidLoginID("Invalid LoginID " + GUIDToName(info.LoginID));
  }
  CheckSessionUser(users, link, *admitted.Login);
  // Before the session manager hears of it: a link over the login's limit costs nothing more.
  admitted.Place =
      bounds.TakeSessionLinkPlace(admitted.Login, PeerIP(link.PeerAddress), PlainSocketOf(*link.Connect.Connection()));
  admitted.SessionInfo = TVqSessionInfo{admitted.Login, info.SessionID, info.SessionKey};
  try {
    admitted.Admission = managers.SessionConnecting(admitted.SessionInfo, info.UserRequest);
  } catch (const std::exception& e) {
    throw EVqCommSessionManager(std::string("Error in session manager event: ") + e.what());
  }
  return admitted;
}

// ---- Callback sessions ---------------------------------------------------------------------------

// Checks the dialling peer and acknowledges it; raises EVqCommLoginFailed for a user that does
// not pass.
void AcknowledgeCallbackLink(IVqUserCheck& users, const TVqSessionLink& link, const IVqLogin& login) {
  try {
    CheckSessionUser(users, link, login);
  } catch (const std::exception&) {
    RaiseVqCommLoginFailed(GUIDToName(link.Info.UserID));
  }
  link.Connect.WriteEmpty();
  link.Connect.ReadResult();
}

// Hands the link to the session waiting in its constructor; the rendezvous is closed whatever
// happens.
IVqClientCallbackSessionPtr HandOverCallbackLink(TVqCallbackSession& callback, const TVqSessionLink& link) {
  IVqClientCallbackSessionPtr session;
  try {
    session = callback.WaitForSession();
    try {
      session->SetConnected(link.Version, link.Connect.Connection(), link.Task);
    } catch (...) {
      session->Disconnect();
      callback.Cancel();
      throw;
    }
  } catch (...) {
    callback.Close();
    throw;
  }
  callback.Close();
  return session;
}

IVqServerClientSessionPtr DoAdmitClientCallbackSession(IVqUserCheck& users, const TVqSessionLink& link) {
  const TVqSessionConnectInfo& info = link.Info;
  IVqClientLoginPtr login = link.Connection->GetClientLogin(info.LoginID);
  auto callbacks = std::dynamic_pointer_cast<IVqCallbackSessionRegistry>(login);
  if (!login || !callbacks) throw EVqCommInvalidLoginID("Invalid LoginID " + GUIDToName(info.LoginID));
  TVqCallbackSessionPtr callback = callbacks->ExtractCallbackSession(info.SessionID);
  if (!callback) throw EVqCommInvalidSessionID("Invalid SessionID (" + GUIDToName(info.SessionID) + ")");
  try {
    AcknowledgeCallbackLink(users, link, *login);
  } catch (...) {
    callback->Cancel();
    throw;
  }
  callback->Signal();
  IVqClientCallbackSessionPtr session = HandOverCallbackLink(*callback, link);
  OpenSessionLinkAfterLogin(*link.Connect.Connection());
  try {
    session->WaitForStart();
  } catch (...) {
    session->Disconnect();
    throw;
  }
  return session->GetServerClientSession();
}

}  // namespace

IVqServerClientSessionPtr AdmitServerClientSession(IVqUserCheck& users, IVqSessionManagerLookup& managers,
                                                   IVqSessionLinkAdmission& bounds, const TVqSessionLink& link) {
  DebugPrintFmt("TVqServerClientSession from %s", link.PeerAddress.c_str());
  TAdmitted admitted;
  try {
    admitted = DecideServerClientSession(users, managers, bounds, link);
  } catch (const EVqCommTooManySessionLinks& e) {
    // Logged by the bounds, at most once a second: a login over its limit may try again and
    // again.
    try {
      link.Connect.WriteResultFailure(e.what());
    } catch (const std::exception& write_error) {
      DebugPrintProcException(write_error);
    }
    throw;
  } catch (const std::exception& e) {
    link.Connect.WriteRefusal(e);  // logs the refusal: the one line for it
    throw;
  }
  // The link holds its place until it ends, on whichever stint that is.
  link.Task->AtEnd([place = admitted.Place] {});
  link.Connect.Connection()->SetFrameGate(admitted.Place->FrameGate());
  IVqServerClientSessionPtr session;
  try {
    link.Connect.WriteResultSuccess(admitted.Admission.UserResponse);
    session = CreateServerClientSession(admitted.Login, std::dynamic_pointer_cast<IVqSessionRegistry>(admitted.Login),
                                        link.Info.SessionID, link.Info.SessionKey, link.Version,
                                        link.Connect.Connection(), link.Task, GetCurrentThreadName());
  } catch (const std::exception& e) {
    LogFailureTheBoundaryKeepsQuiet(e);
    NotifyFailedSession(admitted.Admission.Events, admitted.SessionInfo);
    throw;
  }
  StartServerSession(session, admitted.Admission.Events, admitted.Admission.OnConnected);
  OpenSessionLinkAfterLogin(*link.Connect.Connection());
  return session;
}

IVqServerClientSessionPtr AdmitClientCallbackSession(IVqUserCheck& users, const TVqSessionLink& link) {
  DebugPrintFmt("TVqClientCallbackSession from %s", link.PeerAddress.c_str());
  try {
    return DoAdmitClientCallbackSession(users, link);
  } catch (const std::exception& e) {
    LogFailureTheBoundaryKeepsQuiet(e);
    throw;
  }
}

}  // namespace vq
