// The link handshake: the first messages of every link of the system's protocol, inbound or
// outbound, connection or session link. The client announces its version and TLS level, the
// server agrees a version, decides on TLS (switching the link in place), and sends its host ID
// with the link's password challenge; the client then names the link type.
//
// Every read waits at most kHandshakeReadTimeoutMs: anyone can connect, and nobody may hold a
// link task by sending nothing. The parse functions take a received document and are what the
// reads use; they never raise for odd item types or absent items (absent means default).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comm/handshake/password_challenge.h"
#include "comm/handshake/ssl_support.h"
#include "comm/transport/tcp_connection.h"
#include "core/guid.h"
#include "core/version.h"
#include "data/vq_data_fwd.h"

namespace vq {

class IVqSSLSocket;
using IVqSSLSocketPtr = std::shared_ptr<IVqSSLSocket>;

inline constexpr TVqVersion CurrentCommunicationVersion{1, 0};
inline constexpr uint32_t kHandshakeReadTimeoutMs = 5000;

inline constexpr const char* kLinkTypeConnection = "Connection";
inline constexpr const char* kLinkTypeSession = "Session";

struct TVqClientVersionInfo {
  TVqVersion Version;
  TVqCommunicationSSLSupport SSLSupport = csDisabled;
  int32_t SSLVersion = 0;
};

struct TVqServerVersionInfo {
  TVqVersion Version;
  int32_t SSLVersion = 0;
  TGUID HostID;                    // only on a plain reply
  TVqPasswordChallenge Challenge;  // only on a plain reply
};

// Parsers of received handshake documents (also the fuzz entry points).
TVqClientVersionInfo ParseClientVersionInfo(const IVqDataPtr& data, TVqVersion default_version);
// Raises EVqCommSSLConnectionRequired on the TLS-required reply, EVqCommProtocolError for a
// negative SSLVersion.
TVqServerVersionInfo ParseServerVersionInfo(const IVqDataPtr& data, TVqVersion default_version);
// Raises EVqCommSSLCertificateError on the error reply.
void ParseSSLServerInfo(const IVqDataPtr& data, TGUID& host_id, TVqPasswordChallenge& challenge);
std::string ParseType(const IVqDataPtr& data);

// Writes and reads the handshake messages on one link's frame connection. One thread.
class TVqCommunicationConnect {
 public:
  explicit TVqCommunicationConnect(IVqTCPConnectionPtr connection) : FConnection(std::move(connection)) {}
  virtual ~TVqCommunicationConnect() = default;

  const IVqTCPConnectionPtr& Connection() const { return FConnection; }

  void WriteClientVersionInfo(TVqVersion client_version, TVqCommunicationSSLSupport ssl_support, int32_t ssl_version);
  TVqClientVersionInfo ReadClientVersionInfo(TVqVersion default_version);
  void WriteServerVersionInfoNoSSL(TVqVersion server_version, const TGUID& host_id,
                                   const TVqPasswordChallenge& challenge);
  void WriteServerVersionInfoSSL(TVqVersion server_version, int32_t ssl_version);
  void WriteServerVersionInfoSSLRequired();
  TVqServerVersionInfo ReadServerVersionInfo(TVqVersion default_version);
  void WriteSSLServerInfoSuccess(const TGUID& host_id, const TVqPasswordChallenge& challenge);
  void WriteSSLServerInfoError();
  void ReadSSLServerInfo(TGUID& host_id, TVqPasswordChallenge& challenge);
  std::string ReadType();
  void WriteType(const std::string& type);

 protected:
  // One document within the handshake time limit (EVqCommTimeout when none comes).
  IVqDataPtr ReadDocument();

  IVqTCPConnectionPtr FConnection;
};

// What the server side of a handshake hands on to the link it becomes.
struct TVqServerHandshake {
  TVqVersion Version;
  TVqPasswordChallenge Challenge;
  bool Secure = false;
};

// The server sequence up to (not including) the link type. ssl_socket is the link's
// switchable socket (null: the link cannot switch to TLS and is treated as such). Refusals
// send the TLS-required reply and raise EVqCommSSLConnectionRequired.
TVqServerHandshake RunServerHandshake(TVqCommunicationConnect& connect, IVqCommunicationSSLProvider& provider,
                                      IVqSSLSocket* ssl_socket, const TGUID& local_host_id);

struct TVqClientHandshake {
  TVqVersion Version;
  TGUID PeerHostID;
  TVqPasswordChallenge Challenge;
  bool Secure = false;
};

// The client sequence up to (not including) the link type: version info, the server's
// decision, TLS when agreed. The caller checks the peer's host ID.
TVqClientHandshake RunClientHandshake(TVqCommunicationConnect& connect, IVqCommunicationSSLProvider& provider,
                                      IVqSSLSocket* ssl_socket, const TVqNetworkAddress& peer_address);

}  // namespace vq
