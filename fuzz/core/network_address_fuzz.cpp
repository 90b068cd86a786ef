// Addresses come from configuration files and peers' server tables.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/network_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vq::TVqNetworkAddress address;
  if (vq::TVqNetworkAddress::TryParse(text, 53540, address)) {
    if (address.TCPPort != 53540 && (address.TCPPort < 1 || address.TCPPort > 65535)) std::abort();
    if (address.IP.find(':') != std::string::npos) std::abort();
    // Reparsing runs for each accepted address, even those the comparison below leaves out, and
    // outside any try block, so an exception thrown here ends the run.
    const vq::TVqNetworkAddress again = vq::TVqNetworkAddress::Parse(address.ToString(), 53540);
    // An accepted IP may be empty or hold blanks; equality after reparsing is not demanded then.
    if (!address.IP.empty() && address.IP.find_first_of(" \t\r\n") == std::string::npos &&
        again != address) {
      std::abort();
    }
  } else if (!address.IP.empty()) {
    // A refused text must not leave a partly filled IP in the caller's address.
    std::abort();
  }
  return 0;
}
