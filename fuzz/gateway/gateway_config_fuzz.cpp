// The gateway's INI comes from a file an operator (or a deployment tool) writes: any text must
// give a configuration or a clear refusal, with every server entry a usable address.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "gateway/gateway_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const vq::TVqGatewayConfig config = vq::ParseGatewayConfig(text);
    if (config.Servers.empty()) std::abort();
    if (config.Port < 0 || config.Port > 65535) std::abort();
    for (const vq::TVqNetworkAddress& server : config.Servers) {
      if (server.IP.empty() || server.TCPPort < 1 || server.TCPPort > 65535) std::abort();
    }
  } catch (const std::exception&) {
    // Refused with a message: the expected end for most inputs.
  }
  return 0;
}
