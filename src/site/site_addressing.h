// Whether a site connection reaches the site's servers at their internal or their external
// addresses. Decided once, after the first join, from the address the user logged in at and
// the primary server's entry in the address table: a user who came in through the internal
// address (also through a name that resolves to it, or through 127.0.0.1 on the internal
// port) uses internal addresses; anyone else the external ones.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/network_address.h"
#include "site/server_address.h"

namespace vq {

// Resolves a host name to IPv4 address text; raises when it cannot.
using TVqHostResolver = std::function<std::string(const std::string& host)>;

// primary_entry: the primary server's table entry, absent when the table lacks it (false).
// Unresolvable names are logged ("Cannot resolve host (%s):") and compared as they are.
bool DecideUseExternalAddresses(const TVqNetworkAddress& login_address,
                                const std::optional<TVqServerAddress>& primary_entry,
                                const TVqHostResolver& resolve);
// The same with the system's resolver.
bool DecideUseExternalAddresses(const TVqNetworkAddress& login_address,
                                const std::optional<TVqServerAddress>& primary_entry);

}  // namespace vq
