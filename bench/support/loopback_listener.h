// The plain-socket references of the communication benchmarks listen the same way: a blocking
// TCP listener on 127.0.0.1 with a port the system picks; and they move their bytes the same way,
// whole buffers with blocking calls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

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

// Reads exactly n bytes; false once the link ends or fails first.
inline bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes all n bytes; false once the link ends or fails first.
inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace vq::bench
