// The gateway's TLS context from the files its INI names: trust the root CA, present the
// gateway's certificate with its chain (gateway CA, root CA), its key with the pass phrase
// from a file, and require and verify the peer's certificate at depth 1.
#pragma once

#include "comm/manager/communication.h"
#include "gateway/gateway_config.h"

namespace vq {

// Reads every file now, so a missing one fails at start and names itself. Raises
// std::runtime_error naming the file.
TVqSSLCtxSetup MakeGatewayTlsSetup(const TVqGatewayTlsFiles& files);

// Installs the material (when given) and the TLS level. A level that offers TLS without the
// material raises std::runtime_error.
void ConfigureGatewayTls(IVqCommunication& communication, const TVqGatewayTlsFiles& files,
                         TVqCommunicationSSLSupport level);

}  // namespace vq
