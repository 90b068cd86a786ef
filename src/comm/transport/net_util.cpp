/*
 * Turns socket addresses and host names into dotted IPv4 text. The peer and local lookups share
 * AddressOf, which converts through AddressFromSockaddr and reports failure as false, while
 * ResolveHostIPv4 reports it by throwing. Nothing is kept between calls.
 */
#include "comm/transport/net_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comm/transport/socket_errors.h"

namespace vq {

TVqNetworkAddress AddressFromSockaddr(const sockaddr_in& sa) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return TVqNetworkAddress(std::string(text), static_cast<int32_t>(ntohs(sa.sin_port)));
}

// On false the caller's address is left as it was.
static bool AddressOf(int fd, TVqNetworkAddress& address, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The family check must come before the cast below: an IPv6 or Unix socket gives false instead
  // of having its bytes read as a sockaddr_in.
  if (rc != 0 || ss.ss_family != AF_INET) return false;
  address = AddressFromSockaddr(*reinterpret_cast<const sockaddr_in*>(&ss));
  return true;
}

bool PeerAddressOf(int fd, TVqNetworkAddress& address) { return AddressOf(fd, address, true); }
bool LocalAddressOf(int fd, TVqNetworkAddress& address) { return AddressOf(fd, address, false); }

std::string ResolveHostIPv4(const std::string& host) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) == 1) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0 || !result) {
    // Only EAI_SYSTEM puts the cause in errno; other lookup failures have no errno value, so they
    // are reported as EHOSTUNREACH.
    int code = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
    std::string message = "Socket Error # " + std::to_string(code) + "\r\n" + gai_strerror(rc) + ": " + host;
    if (result) freeaddrinfo(result);
    throw EIdSocketError(code, message);
  }
  char text[INET_ADDRSTRLEN] = {};
  // The first result alone is used. The AF_INET hint makes the cast valid, and the text is copied
  // out before the list is freed.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(result);
  return text;
}

int SystemMaxListenBacklog() {
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r");
  int value = 0;
  if (f) {
    if (std::fscanf(f, "%d", &value) != 1) value = 0;
    std::fclose(f);
  }
  return value > 0 ? value : SOMAXCONN;
}

}  // namespace vq
