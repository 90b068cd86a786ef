// The commands of a "Connection" link: what the receiving side does with "Login", "Logout",
// "CallbackSession" and "Noop", and how this side sends them.
#include <cstdint>
#include <cstdio>

#include "comm/channel/tcp_channel.h"
#include "comm/session/connection.h"
#include "comm/session/login.h"
#include "comm/session/login_wait.h"
#include "comm/session/phone_id.h"
#include "comm/session/comm_manager_errors.h"
#include "comm/session/session.h"
#include "comm/transport/tcp_connection.h"
#include "comm/transport/vq_socket.h"
#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// "Password" is the 8-bit hash as raw bytes; the sealed fields open with the link's challenge.
TPasswordWithText ReadPassword(const IVqData& data, const TVqPasswordChallenge& challenge) {
  TPasswordWithText password;
  password.Hash = data.ReadStringRaw("Password", "");
  // Both sealed fields open only with the challenge the sender sealed them with, so the caller
  // passes the one kept for this link.
  password.PlainText = challenge.Decrypt(data.ReadRawData("PasswordText"));
  password.Token = challenge.Decrypt(data.ReadRawData("Token"));
  return password;
}

// The counterpart of ReadPassword: item names, raw hash and sealing have to match there, or the
// peer cannot read the credentials.
void WritePassword(IVqData& data, const TPasswordWithText& password, const TVqPasswordChallenge& challenge) {
  data.WriteStringRaw("Password", password.Hash);
  data.WriteRawData("PasswordText", challenge.Encrypt(password.PlainText));
  data.WriteRawData("Token", challenge.Encrypt(password.Token));
}

// A received command's document; an empty one when it came without.
IVqDataPtr RequestData(const IVqTCPChannelRequest& request) {
  IVqDataPtr data = request.GetData();
  // Handlers can then read without a null check, and an absent item takes the default given with
  // the read.
  return data ? data : CreateVqData();
}

// When the poller had found a request's bytes waiting for its reader (process clock); 0 when
// the reader took them as they came. On the reader's thread, right after the read.
uint64_t RequestInputSinceMs(const IVqTCPChannelRequest& request) {
  const IVqTCPChannelPtr channel = request.GetChannel();
  // Each step of this chain may give null, and a null anywhere ends in 0, the same value as for
  // input that did not wait.
  const IVqTCPConnectionPtr connection = channel ? channel->GetConnection() : nullptr;
  const IVqSocketPtr socket = connection ? connection->GetSocket() : nullptr;
  return socket ? socket->GetInputSinceMs() : 0;
}

}  // namespace

TVqConnectionCommands::TLinkKeys TVqConnectionCommands::LinkKeys() const {
  // Copies both under the lock, so callers decrypt, ask the host and send without holding
  // FHostLock.
  std::lock_guard<std::mutex> g(FHostLock);
  return {FPasswordChallenge, FPeerHost};
}

void TVqConnectionCommands::OnRequest(const IVqTCPChannelRequestPtr& request) {
  // Applies to "Noop" too: once the connection is down, a keep-alive is refused like any other
  // command.
  if (!GetConnected()) RaiseVqCommNotConnected();
  const std::string& command = request->GetCommand();
  // "Noop" arrives about once a minute on each link, so it is kept out of the log.
  if (command != "Noop") DebugPrint(std::string(ClassName()) + ".OnRequest command: " + command);
  if (command == "Login") {
    HandleLogin(request);
  } else if (command == "Logout") {
    HandleLogout(request);
  } else if (command == "CallbackSession") {
    HandleCallbackSession(request);
  } else if (command == "Noop") {
    // A keep-alive needs no content: the answer itself is what the peer waits up to 30 s for.
    request->SendResponse(nullptr);
  } else {
    throw EVqCommConnectionUnknownRequestCommand(std::string(ClassName()) + ".OnRequest: Unknown command (" + command +
                                                 ")");
  }
}

// Checks the cheap things first, then asks the host with no lock held, lists the login under the
// list's lock, and only then tells subscribers and answers. A failure after listing logs the login
// out again, so the peer never holds a refused login that stays listed here.
void TVqConnectionCommands::HandleLogin(const IVqTCPChannelRequestPtr& request) {
  const IVqDataPtr data = RequestData(*request);
  const auto [challenge, peer] = LinkKeys();
  const std::string login_name = data->ReadText("LoginName", "");
  const TPasswordWithText password = ReadPassword(*data, challenge);
  const TGUID login_id = data->ReadGUID("LoginID");
  CheckLoginCredentialSizes(login_name, password, peer.NetworkAddress);

  std::string phone_id;
  if (FMobile) {
    phone_id = data->ReadString("PhoneID", "");
    if (!phone_id.empty() && !IsValidPhoneID(phone_id)) {
      // Never echo what a peer made up: a device with a broken number gets a fresh one.
      DebugPrintProcMsg("Invalid PhoneID from client, a new one is issued");
      phone_id.clear();
    }
    // Covers both a device that sent no number and one whose number was dropped above; the
    // response carries the result back.
    if (phone_id.empty()) phone_id = GeneratePhoneID();
  }

  // Refuses a duplicate before the host is asked. It does not settle the matter, since the list is
  // unlocked again as soon as Find returns.
  if (FServerClientLogins.Find(login_id)) RaiseVqCommAlreadyConnected();
  if (login_name.empty()) RaiseVqCommLoginFailed(login_name);

  TGUID user_id;
  {
    // The scope spans the host's check alone and starts from the time the request's bytes were
    // found waiting.
    TVqLoginWaitScope waited(RequestInputSinceMs(*request));
    user_id = FConnectionRegistry->AuthenticateUser(login_id, peer.NetworkAddress, login_name, password);
  }

  IVqServerClientLoginPtr login;
  {
    // Held across check, creation and insertion, so no other thread can list the same ID in
    // between. Find locks it again on this thread, which works only because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> g(FServerClientLogins.Lock);
    // The host's check may take long, and Disconnect can run on another thread meanwhile; both
    // conditions are therefore tested again before the login is listed.
    if (!GetConnected()) RaiseVqCommNotConnected();
    if (FServerClientLogins.Find(login_id)) RaiseVqCommAlreadyConnected();
    login = CreateServerClientLogin(Self(), std::static_pointer_cast<IVqLoginRegistry>(shared_from_this()), login_id,
                                    login_name, user_id);
    try {
      FServerClientLogins.Items.emplace_back(login_id, login);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      // A login that did not get into the list would not be found by its ID later, so it is ended
      // here.
      login->Logout();
      throw;
    }
  }

  try {
    FConnectionRegistry->NotifyLogin(login);
    // A subscriber may have logged the login out, or the link may have dropped, while NotifyLogin
    // ran; success must not be reported for a dead login.
    if (!login->GetConnected()) RaiseVqCommNotConnected();
    IVqDataPtr response = CreateVqData();
    response->WriteBoolean("Result", true);
    response->WriteGUID("UserID", user_id);
    if (FMobile) response->WriteString("PhoneID", phone_id);
    request->SendResponse(response);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    login->Logout();  // the login's own Logout tells the subscribers, once
    throw;
  }
}

void TVqConnectionCommands::HandleLogout(const IVqTCPChannelRequestPtr& request) {
  IVqDataPtr data = request->GetData();
  const TGUID login_id = data ? data->ReadGUID("LoginID") : TGUID{};
  // An unknown ID is no error: nothing is logged out and the answer is still "Result" true, so a
  // repeated "Logout" succeeds.
  IVqLoginPtr login = GetLogin(login_id);
  // The login's own Logout tells the subscribers, once; telling them here again would
  // announce one logout twice.
  if (login) login->Logout();
  IVqDataPtr response = CreateVqData();
  response->WriteBoolean("Result", true);
  // Has to go out before the mobile case disconnects, because the answer travels over the link
  // that Disconnect closes.
  request->SendResponse(response);
  // A mobile peer's logout ends its connection.
  if (FMobile) Disconnect();
}

// Works in three stages: check the login and user, ask the key's session manager, then create the
// session and answer. Failures of the first stage become one login failure; later ones reach the
// channel as raised.
void TVqConnectionCommands::HandleCallbackSession(const IVqTCPChannelRequestPtr& request) {
  const IVqDataPtr data = RequestData(*request);
  const auto [challenge, peer] = LinkKeys();
  const TGUID login_id = data->ReadGUID("LoginID");
  const std::string session_key = data->ReadString("SessionKey", "");
  const TGUID session_id = data->ReadGUID("SessionID");
  const TGUID user_id = data->ReadGUID("UserID");
  const IVqDataPtr user_request = data->Exists("UserRequest") ? data->ReadVqData("UserRequest") : CreateVqData();
  TPasswordWithText password;
  IVqServerClientLoginPtr login;
  IVqSessionRegistryPtr registry;
  // Whatever fails here, the peer learns only that this user could not be checked.
  try {
    // Read inside the try, so that a password that fails to decrypt is reported like any other
    // failed check.
    password = ReadPassword(*data, challenge);
    login = GetServerClientLogin(login_id);
    // The login object doubles as the registry of its sessions; the cast gives null for a missing
    // login as well, and the next line refuses either case.
    registry = std::dynamic_pointer_cast<IVqSessionRegistry>(login);
    if (!login || !registry) throw EVqCommInvalidLoginID("Invalid LoginID (" + GUIDToName(login_id) + ")");
    if (user_id.IsNull() || user_id != login->GetUserID()) throw EVqCommInvalidUserID("Invalid UserID");
    // Checks the password afresh under the name the login was made with. The returned user ID is
    // not needed, as the claimed one already matched the login's.
    FConnectionRegistry->AuthenticateUser(login_id, peer.NetworkAddress, login->GetLoginName(), password);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    RaiseVqCommLoginFailed(GUIDToName(user_id));
  }

  const TVqSessionInfo session_info{login, session_id, session_key};
  // Stands outside the try blocks: a refusal here leaves no session to undo and no events to
  // notify.
  const TVqSessionAdmission admission = FConnectionRegistry->SessionConnecting(session_info, user_request);

  IVqServerClientSessionPtr session;
  try {
    session = CreateServerClientCallbackSession(login, registry, session_id, session_key, password, std::string());
    try {
      IVqDataPtr response = CreateVqData();
      response->WriteBoolean("Result", true);
      if (admission.UserResponse) response->WriteVqData("UserResponse", admission.UserResponse);
      request->SendResponse(response);
    } catch (...) {
      // The session already exists when the answer fails, so it is closed first; the outer handler
      // then tells the session manager's events that it failed.
      session->Disconnect();
      throw;
    }
  } catch (const std::exception& e) {
    LogFailureTheBoundaryKeepsQuiet(e);
    NotifyFailedSession(admission.Events, session_info);
    throw;
  }

  // Reached only once the peer has its positive answer. The events are handed over before the
  // reader starts, so incoming messages find them in place.
  StartServerSession(session, admission.Events, admission.OnConnected);
  session->StartReader();  // a reader that cannot start disconnects the session
}

TGUID TVqConnectionCommands::SendLogin(const TGUID& login_id, const std::string& login_name,
                               const TPasswordWithText& password) {
  auto channel = GetChannel();
  if (!channel) RaiseVqCommNotConnected();
  const TVqPasswordChallenge challenge = LinkKeys().Challenge;
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("LoginID", login_id);
  data->WriteText("LoginName", login_name);
  WritePassword(*data, password, challenge);
  IVqDataPtr answer = channel->SendRequest("Login", data, GetConnectionCommandTimeout());
  // No answer document, or one without "Result", counts as a refusal just like an explicit false.
  if (!answer || !answer->ReadBoolean("Result", false)) RaiseVqCommLoginFailed(login_name);
  return answer->ReadGUID("UserID");
}

IVqDataPtr TVqConnectionCommands::SendCallbackSession(const TGUID& login_id, const TGUID& session_id,
                                              const std::string& session_key, const TGUID& user_id,
                                              const TPasswordWithText& password, const IVqDataPtr& user_request) {
  auto channel = GetChannel();
  if (!channel) RaiseVqCommNotConnected();
  // The peer's address serves only to name the host in the failure below.
  const auto [challenge, peer] = LinkKeys();
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("LoginID", login_id);
  data->WriteGUID("SessionID", session_id);
  data->WriteString("SessionKey", session_key);
  data->WriteGUID("UserID", user_id);
  WritePassword(*data, password, challenge);
  // The item is written even without a user request, so the receiver finds a document in either
  // case.
  data->WriteVqData("UserRequest", user_request ? user_request : CreateVqData());
  IVqDataPtr answer = channel->SendRequest("CallbackSession", data, GetConnectionCommandTimeout());
  if (!answer || !answer->ReadBoolean("Result", false)) RaiseVqCommConnectFailed(peer.NetworkAddress);
  return answer->Exists("UserResponse") ? answer->ReadVqData("UserResponse") : CreateVqData();
}

void TVqConnectionCommands::SendLogout(const TGUID& login_id) {
  auto channel = GetChannel();
  if (!channel) RaiseVqCommNotConnected();
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("LoginID", login_id);
  // The answer's content is not looked at, but the call still waits for it, and errors raised by
  // the channel reach the caller.
  channel->SendRequest("Logout", data, GetConnectionCommandTimeout());
}

}  // namespace vq
