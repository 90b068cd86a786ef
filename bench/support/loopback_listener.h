// The plain-socket references of the communication benchmarks listen the same way: a blocking
// TCP listener on 127.0.0.1 with a port the system picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vq::bench {

// A listening socket on 127.0.0.1 and a free port; `address` receives where it listens.
inline int ListenOnLoopback(sockaddr_in& address, int backlog) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(l, backlog);
  socklen_t len = sizeof address;
  getsockname(l, reinterpret_cast<sockaddr*>(&address), &len);
  return l;
}

}  // namespace vq::bench
