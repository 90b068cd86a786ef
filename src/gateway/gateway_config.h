// The gateway's INI file: its own port, the site servers it may log in to, the stream writer's
// frame-queue limit, how many links may wait for their login, and where its TLS material
// lives. The material is read from files named here, never kept in the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comm/handshake/ssl_support.h"
#include "comm/manager/prelogin_limits.h"
#include "core/network_address.h"

namespace vq {

inline constexpr int32_t kGatewayDefaultPort = 53560;
inline constexpr int32_t kSiteServerDefaultPort = 53540;
// Logins the gateway holds at once of one user and from one IP address: well above what honest
// use needs (many phones of one user; a site's users behind one NAT address), well below what
// the descriptors allow.
inline constexpr uint32_t kGatewayDefaultMaxLoginsPerUser = 100;
inline constexpr uint32_t kGatewayDefaultMaxLoginsPerAddress = 1000;
// Site logins the gateway runs at once for phones logging in; one more is refused at once as
// busy. Far above what a site's phones bring at once (about 30 ms each at rest), low enough that
// a storm of logins on a loaded gateway is told to come back instead of each taking seconds.
inline constexpr uint32_t kGatewayDefaultMaxLoginsAtOnce = 64;

struct TVqGatewayTlsFiles {
  std::string RootCA;       // trusted CA of the peers' certificates (PEM)
  std::string GatewayCA;    // CA that signed the gateway's certificate; may equal RootCA or be empty
  std::string Certificate;  // the gateway's certificate (PEM)
  std::string PrivateKey;   // its private key (PEM, encrypted when a pass phrase file is given)
  std::string PassPhrase;   // file holding the key's pass phrase; may be empty
  bool Empty() const { return RootCA.empty() && Certificate.empty() && PrivateKey.empty(); }
};

struct TVqGatewayConfig {
  int32_t Port = kGatewayDefaultPort;
  std::vector<TVqNetworkAddress> Servers;  // in the file's order; duplicates stay
  std::optional<int32_t> SendFrameBufferSize;
  // [TCP] MaxLinksBeforeLogin and MaxLinksBeforeLoginPerAddress: links that wait for their
  // login at once, in all and from one address (on the RTSP ports: links that have not
  // authenticated yet); a value that is no positive number leaves the default.
  TVqPreLoginLimits PreLogin;
  // [TCP] MaxLoginsPerUser and MaxLoginsPerAddress: logins held at once of one user name (in any
  // letter case) and from one IP address; a value that is no positive number leaves the default.
  uint32_t MaxLoginsPerUser = kGatewayDefaultMaxLoginsPerUser;
  uint32_t MaxLoginsPerAddress = kGatewayDefaultMaxLoginsPerAddress;
  // [TCP] MaxLoginsAtOnce: site logins run at once for phones logging in; a value that is no
  // positive number leaves the default.
  uint32_t MaxLoginsAtOnce = kGatewayDefaultMaxLoginsAtOnce;
  // Every peer able to speak TLS gets it; "avoid" would send login seals in clear.
  TVqCommunicationSSLSupport TlsLevel = csPreferSSL;
  TVqGatewayTlsFiles Tls;
  // [Push] ServiceAccountFile: the push service account (push/push_service_account.h); empty:
  // the gateway runs without push notifications.
  std::string PushServiceAccountFile;
  // What the reading of the file has to tell the operator: the lines it skipped and the keys
  // it does not know (each once), one line each, naming the line; the caller logs them.
  std::vector<std::string> Notes;
};

// One [Servers] value: "host[:port[:ignored...]]", read by TVqNetworkAddress::TryParse with the
// site's default port (a port part that is no number gives that default) and the host's blanks
// removed; nullopt when the entry is to be skipped (empty, or no host). A port number outside
// 1-65535 raises VqException naming the entry: it cannot be dialled, and another port would be
// a guess.
std::optional<TVqNetworkAddress> ParseGatewayServerEntry(std::string_view value);

// Parses INI text as platform/ini_file.h reads it: sections and keys in any letter case, the
// first of a key given twice, a value read whole; a line that is none of the INI's forms is
// skipped, a key the gateway does not read is ignored, a setting given again and a value that
// holds what looks like a comment are read as said: each is named in Notes. Raises VqException
// "No server(s) specified!" when no usable server entry is left, VqException for a server
// entry or an [Options] Port outside the port range, and EVqGateway naming the line of an
// unknown TLS level.
TVqGatewayConfig ParseGatewayConfig(const std::string& ini_text);
// Reads the file (a missing file reads as an empty one), parses it and resolves its file
// settings against the credentials folder systemd names ($CREDENTIALS_DIRECTORY), if any.
TVqGatewayConfig LoadGatewayConfig(const std::string& path);
// The file settings ([Push] ServiceAccountFile and the [TLS] files) that are not absolute paths
// become files of credentials_dir, where systemd puts what a unit's LoadCredential= hands the
// service; with no such folder (empty) they stay as written.
void ResolveGatewayConfigFiles(TVqGatewayConfig& config, const std::string& credentials_dir);

std::optional<TVqCommunicationSSLSupport> ParseGatewayTlsLevel(std::string_view text);

}  // namespace vq
