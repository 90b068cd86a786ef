// The gateway's TLS context. From the files its INI names: trust the root CA, present the
// gateway's certificate with its chain (gateway CA, root CA), its key with the pass phrase from
// a file, and require and verify the peer's certificate at depth 1. With no files named, the
// gateway's own key and self-signed certificate, made on its first start and kept with its
// state, so that a gateway configured with nothing but its servers still offers TLS.
#pragma once

#include <string>

#include "comm/manager/communication.h"
#include "gateway/gateway_config.h"

namespace vq {

// Reads every file now, so a missing one fails at start and names itself. Raises EVqGateway
// naming the file.
TVqSSLCtxSetup MakeGatewayTlsSetup(const TVqGatewayTlsFiles& files);

// The gateway's own material in `state_dir`: made (a 2048-bit RSA key and a self-signed
// certificate for this host, valid for ten years) when the folder holds none, kept for every
// later start. Both files are readable by the gateway's user only. Raises EVqGateway naming
// what failed.
struct TVqGatewayOwnTls {
  std::string Certificate, PrivateKey;  // file paths
  bool Made = false;                    // made by this call
};
inline constexpr char kGatewayOwnCertificateFile[] = "GatewayCertificate.pem";
inline constexpr char kGatewayOwnPrivateKeyFile[] = "GatewayPrivateKey.pem";
TVqGatewayOwnTls EnsureGatewayOwnTls(const std::string& state_dir);

// Installs the material and the TLS level. A level that offers TLS with no [TLS] files uses the
// gateway's own material from `state_dir` (made there on the first start; the log says where),
// and then asks no certificate of the peer: phones have none that this gateway could check.
// Without a state folder such a level raises EVqGateway.
void ConfigureGatewayTls(IVqCommunication& communication, const TVqGatewayTlsFiles& files,
                         TVqCommunicationSSLSupport level, const std::string& state_dir = {});

}  // namespace vq
