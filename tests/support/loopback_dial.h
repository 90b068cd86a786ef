// A plain TCP link to a port of this machine, for tests of what listens there.
#pragma once

#include "comm/transport/tcp_client_socket.h"

namespace vq::testing {

// Connected to 127.0.0.1:port within 5 s, or raises.
inline IVqTCPClientSocketPtr DialLoopback(int port) {
  auto c = CreateTCPClientSocket();
  c->Connect("127.0.0.1", port, 5000);
  return c;
}

}  // namespace vq::testing
