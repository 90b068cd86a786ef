/*
 * Turns the handshake messages into documents and back, and runs them in order for each side of a
 * link. A read takes one document from the frame connection and hands it to the matching parse
 * function, while a write fills a new document and sends it. RunServerHandshake and
 * RunClientHandshake mirror each other, so a change to the order or the item names on one side
 * needs the same change on the other. Both leave the TLS decision to the SSL provider and read its
 * version again afterwards to choose the TLS or the plain branch.
 */
#include "comm/handshake/communication_connect.h"

#include <algorithm>

#include "comm/tls/tls_socket.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// The plain reply names the challenge so; peers in the field rely on the spelling.
constexpr const char* kChallengePlain = "Challange";
// ... and the reply over TLS names it correctly; peers rely on that one too.
constexpr const char* kChallengeTLS = "Challenge";

// Only 1 to 3 pass through: 3 gives csSSLRequired, while -1, 0 and 4 all give csDisabled, so the
// cast below never makes a value outside the enum.
TVqCommunicationSSLSupport SupportFromWire(int32_t value) {
  // Unknown levels from the wire read as no TLS.
  if (value < static_cast<int32_t>(csAvoidSSL) || value > static_cast<int32_t>(csSSLRequired)) return csDisabled;
  return static_cast<TVqCommunicationSSLSupport>(value);
}

}  // namespace

TVqClientVersionInfo ParseClientVersionInfo(const IVqDataPtr& data, TVqVersion default_version) {
  TVqClientVersionInfo info;
  // The default goes in as an integer and comes back through FromInteger, so a document without
  // the item yields default_version itself.
  info.Version = TVqVersion::FromInteger(
      static_cast<uint32_t>(data->ReadInteger("CommunicationVersion", static_cast<int32_t>(default_version.AsInteger()))));
  info.SSLSupport = SupportFromWire(data->ReadInteger("SSLSupport", 0));
  if (info.SSLSupport != csDisabled) {
    info.SSLVersion = data->ReadInteger("SSLVersion", 0);
    // A level without a usable version counts as no TLS. Both fields are reset together, so level
    // 2 with version -1 reaches the negotiation as csDisabled and 0.
    if (info.SSLVersion <= 0) {
      info.SSLSupport = csDisabled;
      info.SSLVersion = 0;
    }
  }
  return info;
}

TVqServerVersionInfo ParseServerVersionInfo(const IVqDataPtr& data, TVqVersion default_version) {
  // Tested first because the refusal carries this one item only; the reads below would fill in
  // defaults and make it look like a plain reply.
  if (data->ReadBoolean("SSLRequired", false)) RaiseVqCommSSLConnectionRequired();
  TVqServerVersionInfo info;
  info.Version = TVqVersion::FromInteger(
      static_cast<uint32_t>(data->ReadInteger("CommunicationVersion", static_cast<int32_t>(default_version.AsInteger()))));
  info.SSLVersion = data->ReadInteger("SSLVersion", 0);
  if (info.SSLVersion < 0) RaiseVqCommProtocolError();
  // Zero or an absent item means a plain link, whose reply already holds the host ID and
  // challenge. With a positive version they stay unset here and arrive in the message after the
  // TLS switch.
  if (info.SSLVersion == 0) {
    info.HostID = data->ReadGUID("HostID");
    info.Challenge = TVqPasswordChallenge::Create(data->ReadRawData(kChallengePlain));
  }
  return info;
}

void ParseSSLServerInfo(const IVqDataPtr& data, TGUID& host_id, TVqPasswordChallenge& challenge) {
  // The success message has no Success item, so a missing one must read as true; only the error
  // reply writes it, as false.
  if (!data->ReadBoolean("Success", true)) RaiseVqCommSSLCertificateError();
  host_id = data->ReadGUID("HostID");
  challenge = TVqPasswordChallenge::Create(data->ReadRawData(kChallengeTLS));
}

std::string ParseType(const IVqDataPtr& data) { return data->ReadString("Type", ""); }

// ---- TVqCommunicationConnect ----------------------------------------------------------------

IVqDataPtr TVqCommunicationConnect::ReadDocument() { return FConnection->ReadVqData(kHandshakeReadTimeoutMs); }

void TVqCommunicationConnect::WriteClientVersionInfo(TVqVersion client_version, TVqCommunicationSSLSupport ssl_support,
                                                     int32_t ssl_version) {
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("CommunicationVersion", static_cast<int32_t>(client_version.AsInteger()));
  // Both items are sent or neither is. The reader takes absent ones as 0, which gives csDisabled.
  if (ssl_support != csDisabled && ssl_version > 0) {
    data->WriteInteger("SSLSupport", static_cast<int32_t>(ssl_support));
    data->WriteInteger("SSLVersion", ssl_version);
  }
  FConnection->WriteVqData(data);
}

TVqClientVersionInfo TVqCommunicationConnect::ReadClientVersionInfo(TVqVersion default_version) {
  return ParseClientVersionInfo(ReadDocument(), default_version);
}

void TVqCommunicationConnect::WriteServerVersionInfoNoSSL(TVqVersion server_version, const TGUID& host_id,
                                                          const TVqPasswordChallenge& challenge) {
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("CommunicationVersion", static_cast<int32_t>(server_version.AsInteger()));
  data->WriteGUID("HostID", host_id);
  data->WriteRawData(kChallengePlain, challenge.Data());
  FConnection->WriteVqData(data);
}

void TVqCommunicationConnect::WriteServerVersionInfoSSL(TVqVersion server_version, int32_t ssl_version) {
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("CommunicationVersion", static_cast<int32_t>(server_version.AsInteger()));
  // Carries no host ID or challenge, as this message still goes out before TLS is up.
  data->WriteInteger("SSLVersion", ssl_version);
  FConnection->WriteVqData(data);
}

void TVqCommunicationConnect::WriteServerVersionInfoSSLRequired() {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("SSLRequired", true);
  FConnection->WriteVqData(data);
}

TVqServerVersionInfo TVqCommunicationConnect::ReadServerVersionInfo(TVqVersion default_version) {
  return ParseServerVersionInfo(ReadDocument(), default_version);
}

void TVqCommunicationConnect::WriteSSLServerInfoSuccess(const TGUID& host_id, const TVqPasswordChallenge& challenge) {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("HostID", host_id);
  data->WriteRawData(kChallengeTLS, challenge.Data());
  FConnection->WriteVqData(data);
}

void TVqCommunicationConnect::WriteSSLServerInfoError() {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("Success", false);
  FConnection->WriteVqData(data);
}

void TVqCommunicationConnect::ReadSSLServerInfo(TGUID& host_id, TVqPasswordChallenge& challenge) {
  ParseSSLServerInfo(ReadDocument(), host_id, challenge);
}

std::string TVqCommunicationConnect::ReadType() { return ParseType(ReadDocument()); }

void TVqCommunicationConnect::WriteType(const std::string& type) {
  IVqDataPtr data = CreateVqData();
  data->WriteString("Type", type);
  FConnection->WriteVqData(data);
}

// ---- Sequences --------------------------------------------------------------------------------

TVqServerHandshake RunServerHandshake(TVqCommunicationConnect& connect, IVqCommunicationSSLProvider& provider,
                                      IVqSSLSocket* ssl_socket, const TGUID& local_host_id) {
  // A client that names no version is taken to speak the current one.
  TVqClientVersionInfo client = connect.ReadClientVersionInfo(CurrentCommunicationVersion);
  TVqServerHandshake result;
  // The lower version wins, so a client announcing 2.0 to a server at 1.0 is answered with 1.0.
  result.Version = std::min(client.Version, CurrentCommunicationVersion);
  result.Challenge = TVqPasswordChallenge::Generate();
  if (!provider.NegotiateSSLVersion(client.SSLSupport, client.SSLVersion)) {
    // The reply has to leave before the disconnect, or the client would see a lost link instead of
    // the reason.
    connect.WriteServerVersionInfoSSLRequired();
    connect.Connection()->Disconnect();
    RaiseVqCommSSLConnectionRequired();
  }
  // NegotiateSSLVersion has already lowered this value, so it is now the agreed version and no
  // longer the server's own offer.
  if (provider.GetSSLVersion() > 0) {
    // The decision is sent before SSLAccept because the client starts its half of the TLS
    // handshake only after reading it.
    connect.WriteServerVersionInfoSSL(result.Version, provider.GetSSLVersion());
    try {
      // Raised inside the try so that a missing socket also sends the error reply to a client that
      // has been told to expect TLS.
      if (!ssl_socket) RaiseVqCommSSLCertificateError();
      ssl_socket->SSLAccept(provider.GetSSLCtx());
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      // The error reply goes out plain when TLS never came up; a peer mid-handshake reads it
      // as a TLS failure either way.
      try {
        // A failure to send this reply is dropped, so the rethrow below still passes on the
        // exception that broke the TLS handshake.
        connect.WriteSSLServerInfoError();
      } catch (const std::exception&) {
      }
      throw;
    }
    // Written after SSLAccept, so the challenge crosses the wire encrypted.
    connect.WriteSSLServerInfoSuccess(local_host_id, result.Challenge);
    result.Secure = true;
  } else {
    connect.WriteServerVersionInfoNoSSL(result.Version, local_host_id, result.Challenge);
  }
  return result;
}

TVqClientHandshake RunClientHandshake(TVqCommunicationConnect& connect, IVqCommunicationSSLProvider& provider,
                                      IVqSSLSocket* ssl_socket, const TVqNetworkAddress& peer_address) {
  connect.WriteClientVersionInfo(CurrentCommunicationVersion, provider.GetSSLSupport(), provider.GetSSLVersion());
  TVqServerVersionInfo server = connect.ReadServerVersionInfo(CurrentCommunicationVersion);
  // Must run before the version is tested below, since it replaces the client's own offer with the
  // server's decision: an offer of 1 answered with 0 takes the plain branch.
  provider.UseSSLVersion(server.SSLVersion);
  TVqClientHandshake result;
  result.Version = server.Version;
  if (provider.GetSSLVersion() > 0) {
    if (!ssl_socket) RaiseVqCommSSLCertificateError();
    ssl_socket->SSLConnect(provider.GetSSLCtx(), provider.GetSSLSessionCache(), peer_address);
    // The first message read after the switch; it raises when the server reports that its side
    // failed.
    connect.ReadSSLServerInfo(result.PeerHostID, result.Challenge);
    result.Secure = true;
  } else {
    result.PeerHostID = server.HostID;
    result.Challenge = server.Challenge;
  }
  return result;
}

}  // namespace vq
