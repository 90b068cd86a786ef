// Small IPv4 helpers shared by the sockets: addresses of a descriptor, host resolution.
#pragma once

#include <netinet/in.h>

#include <string>

#include "core/network_address.h"

namespace vq {

// The address and port of a socket's peer / local end; false when they cannot be read.
bool PeerAddressOf(int fd, TVqNetworkAddress& address);
bool LocalAddressOf(int fd, TVqNetworkAddress& address);
TVqNetworkAddress AddressFromSockaddr(const sockaddr_in& sa);

// The IPv4 address of a host as dotted text: a dotted address is taken as it is, a name is
// looked up. Raises the socket library's socket error when the lookup fails.
std::string ResolveHostIPv4(const std::string& host);

// The deepest listen queue the system grants (/proc/sys/net/core/somaxconn, else SOMAXCONN).
int SystemMaxListenBacklog();

}  // namespace vq
