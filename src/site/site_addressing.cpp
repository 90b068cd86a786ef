/*
 * Compares the login address with the two addresses of the primary's entry, cheapest test first:
 * as written, then with the login name resolved, then with the internal entry resolved too.
 * Lookups change local copies only. The overload without a resolver passes in the system lookup.
 */
#include "site/site_addressing.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "comm/transport/net_util.h"
#include "core/debug_log.h"

namespace vq {
namespace {

bool IsIPv4Text(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The address with its IP resolved to IPv4 text where it is a name; left as it is when the
// name cannot be resolved.
void ResolveInPlace(TVqNetworkAddress& address, const TVqHostResolver& resolve) {
  if (address.IP.empty() || IsIPv4Text(address.IP)) return;
  try {
    // Assigned only once the resolver returns, so a raise leaves the name in place for the
    // comparison.
    address.IP = resolve(address.IP);
  } catch (const std::exception& e) {
    DebugPrintException("Cannot resolve host (" + address.IP + "):", e);
  }
}

}  // namespace

bool DecideUseExternalAddresses(const TVqNetworkAddress& login_address,
                                const std::optional<TVqServerAddress>& primary_entry,
                                const TVqHostResolver& resolve) {
  if (!primary_entry) return false;
  TVqNetworkAddress internal = primary_entry->GetAddress(false);
  const TVqNetworkAddress external = primary_entry->GetAddress(true);
  TVqNetworkAddress login = login_address;
  if (login != internal && login != external) {
    ResolveInPlace(login, resolve);
    if (login.IP == "127.0.0.1" && login.TCPPort == internal.TCPPort) return false;
    if (login != internal && login != external) ResolveInPlace(internal, resolve);
  }
  // A match with the external entry gives true; if both entries are the same address, a match
  // counts as internal and gives false.
  return login != internal;
}

}  // namespace vq

namespace vq {

bool DecideUseExternalAddresses(const TVqNetworkAddress& login_address,
                                const std::optional<TVqServerAddress>& primary_entry) {
  return DecideUseExternalAddresses(login_address, primary_entry,
                                    [](const std::string& host) { return ResolveHostIPv4(host); });
}

}  // namespace vq
