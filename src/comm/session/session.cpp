#include "comm/session/session.h"

#include <atomic>
#include <utility>

#include "comm/channel/tcp_channel.h"
#include "comm/session/connection.h"
#include "comm/session/session_impl.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_client_socket.h"
#include "core/debug_log.h"
#include "core/interlocked.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// ---- The inert session ----------------------------------------------------------------------------

class TVqDummySession final : public IVqSession {
 public:
  explicit TVqDummySession(TVqSessionInfo info) : info_(std::move(info)) {}
  TGUID GetSessionID() const override { return info_.FSessionID; }
  std::string GetSessionKey() const override { return info_.FSessionKey; }
  IVqLoginPtr GetLogin() const override { return info_.FLogin; }
  bool GetConnected() const override { return false; }
  bool GetIsSecure() const override { return false; }
  // Peer and user are looked up through the login at each call, not captured at construction, so
  // the answer can change when the login loses its connection.
  TVqHostInfo GetPeerHost() const override { return info_.GetPeerHost(); }
  TGUID GetUserID() const override { return info_.GetUserID(); }
  int32_t GetTimeoutInSeconds() const override { return timeout_.load(); }
  void SetTimeoutInSeconds(int32_t seconds) override { timeout_.store(seconds); }
  void SendDatagram(const std::string&, const IVqDataPtr&) override { RaiseVqCommNotConnected(); }
  // There is no return statement here or in SendRequestAs: both rely on RaiseVqCommNotConnected
  // never returning.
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

void OpenSessionLinkAfterLogin(IVqTCPConnection& frames) {
  frames.SetMaxFrameSize(GetFrameSizeLimitAfterLogin());
  frames.SetFrameStallLimit(kSessionFrameStallLimitMs);
}

// ---- TVqSessionInfo -----------------------------------------------------------------------------------

TVqHostInfo TVqSessionInfo::GetPeerHost() const {
  // The local pointer keeps the connection alive between the test and the call. No login, or a
  // login without a connection, gives a default TVqHostInfo instead of a failure.
  IVqConnectionPtr connection = FLogin ? FLogin->GetConnection() : nullptr;
  return connection ? connection->GetPeerHost() : TVqHostInfo{};
}

TGUID TVqSessionInfo::GetUserID() const { return FLogin ? FLogin->GetUserID() : TGUID{}; }

// ---- Session link --------------------------------------------------------------------------------------

TVqSessionConnectInfo ParseSessionInfo(const IVqDataPtr& data, const TVqPasswordChallenge& challenge) {
  TVqSessionConnectInfo info;
  info.HostID = data->ReadGUID("HostID");
  // HostID must be read first because it is the fallback: a message with HostID H and no
  // ConnectionID yields H for both.
  info.ConnectionID = data->ReadGUID("ConnectionID", info.HostID);
  info.LoginID = data->ReadGUID("LoginID");
  info.SessionID = data->ReadGUID("SessionID");
  info.SessionKey = data->ReadString("SessionKey", "");
  info.Callback = data->ReadBoolean("Callback", false);
  // A regular session without a user request gets an empty document, which is what the session
  // manager is then handed. For a callback session the field stays null.
  if (!info.Callback) info.UserRequest = data->Exists("UserRequest") ? data->ReadVqData("UserRequest") : CreateVqData();
  info.UserID = data->ReadGUID("UserID");
  info.Password.Hash = data->ReadStringRaw("Password", "");
  // The plain text and the token pass through the challenge, while the hash above is read as it
  // came. The challenge has to match the one WriteSessionInfo encrypted with.
  info.Password.PlainText = challenge.Decrypt(data->ReadRawData("PasswordText"));
  info.Password.Token = challenge.Decrypt(data->ReadRawData("Token"));
  return info;
}

void TVqSessionConnect::WriteSessionInfo(bool callback, const IVqSession& session, const IVqDataPtr& user_request,
                                         const TPasswordWithText& password, const TVqPasswordChallenge& challenge) {
  IVqLoginPtr login = session.GetLogin();
  IVqConnectionPtr connection = login->GetConnection();
  // Checked before the document is built, so a login that has lost its connection sends nothing.
  if (!connection) RaiseVqCommNotConnected();
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("HostID", connection->GetLocalHost().HostID);
  data->WriteGUID("ConnectionID", connection->GetConnectionID());
  data->WriteGUID("LoginID", login->GetLoginID());
  data->WriteGUID("SessionID", session.GetSessionID());
  data->WriteString("SessionKey", session.GetSessionKey());
  // Only a callback session writes the flag, since the parser takes a missing one as false. A
  // user_request passed together with callback true is ignored.
  if (callback) {
    data->WriteBoolean("Callback", true);
  } else if (user_request) {
    data->WriteVqData("UserRequest", user_request);
  }
  data->WriteGUID("UserID", login->GetUserID());
  data->WriteStringRaw("Password", password.Hash);
  data->WriteRawData("PasswordText", challenge.Encrypt(password.PlainText));
  data->WriteRawData("Token", challenge.Encrypt(password.Token));
  // The fields go out in a single write, so an exception while collecting or encrypting them
  // leaves no partial message on the link.
  FConnection->WriteVqData(data);
}

TVqSessionConnectInfo TVqSessionConnect::ReadSessionInfo(const TVqPasswordChallenge& challenge) {
  return ParseSessionInfo(ReadDocument(), challenge);
}

void TVqSessionConnect::WriteResultSuccess(const IVqDataPtr& user_response) {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("Result", true);
  // A null response is left out, and ReadResult turns the missing field back into null.
  if (user_response) data->WriteVqData("UserResponse", user_response);
  FConnection->WriteVqData(data);
}

void TVqSessionConnect::WriteResultFailure(const std::string& reason) {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("Result", false);
  data->WriteText("Reason", reason);
  FConnection->WriteVqData(data);
}

// For a callback session this is not the last step: the accepting side next waits in ReadResult
// for the dialling side's verdict.
void TVqSessionConnect::WriteEmpty() { FConnection->WriteVqData(CreateVqData()); }

// Only the arrival of a document counts; a failure to read one still reaches the caller.
void TVqSessionConnect::ReadEmpty() { ReadDocument(); }

void TVqSessionConnect::WriteRefusal(const std::exception& refusal) {
  DebugPrintProcException(refusal);
  // A failed write must not escape, because callers rethrow the refusal afterwards and the write
  // error would take its place.
  try {
    WriteResultFailure(refusal.what());
  } catch (const std::exception& write_error) {
    DebugPrintProcException(write_error);
  }
}

IVqDataPtr TVqSessionConnect::ReadResult() {
  IVqDataPtr data = ReadDocument();
  // A document without "Result" counts as a refusal, so an empty one raises with an empty reason.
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
  // user_response is assigned only when DoConnect returns; if it raises, the caller's value is
  // untouched and the new session is released.
  user_response = session->DoConnect(false, password, user_request);
  return session;
}

IVqServerClientSessionPtr CreateServerClientCallbackSession(const IVqServerClientLoginPtr& login,
                                                            const IVqSessionRegistryPtr& registry,
                                                            const TGUID& session_id, const std::string& session_key,
                                                            const TPasswordWithText& password,
                                                            const std::string& thread_name) {
  // The ID has to be the one the peer asked for: its side looks up the waiting session by it and
  // refuses an unknown one as an invalid SessionID.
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
  // Nothing is dialled here. The link was already accepted, so the session is bound to it and to
  // the task that will read it.
  session->SetConnected(version, tcp_connection, reader_thread);
  return session;
}

IVqSessionPtr CreateDummySession(const TVqSessionInfo& info) { return std::make_shared<TVqDummySession>(info); }

void StartServerSession(const IVqServerClientSessionPtr& session, const IVqSessionEventsPtr& events,
                        const TVqSessionOnConnected& on_connected) {
  try {
    session->Start(events);
    // Runs after Start, so the callback sees a started session; an exception from it also
    // disconnects the session.
    if (on_connected) on_connected(session);
  } catch (const std::exception& e) {
    LogFailureTheBoundaryKeepsQuiet(e);
    session->Disconnect();
    throw;
  }
}

void LogFailureTheBoundaryKeepsQuiet(const std::exception& e) {
  // Covers just the two families the boundary stays silent about. An EVqCommSessionNotStarted is
  // logged here, while an exception of neither family is left to the boundary, which avoids a
  // second log line.
  if (dynamic_cast<const EVqCommunication*>(&e) || IsSocketLibraryException(e)) DebugPrintProcException(e);
}

void NotifyFailedSession(const IVqSessionEventsPtr& events, const TVqSessionInfo& info) {
  if (!events) return;
  try {
    events->OnDisconnect(CreateDummySession(info));
  } catch (const std::exception& e) {
    // Swallowed so that a caller already handling the session's failure can rethrow that failure
    // and not this one.
    DebugPrintProcException(e);
  }
}

}  // namespace vq
