// Loopback fixtures for the communication tests: connected socket pairs over real TCP.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "comm/transport/tcp_client_socket.h"
#include "comm/transport/tcp_listener.h"

namespace vq::testing {

struct SocketPair {
  IVqTCPClientSocketPtr client;
  IVqTCPSocketPtr server;
};

// A client socket connected to a server socket accepted from a fresh listener.
inline SocketPair MakeSocketPair() {
  TcpListener listener;
  listener.Open(0);
  SocketPair pair;
  pair.client = CreateTCPClientSocket();
  pair.client->Connect("127.0.0.1", listener.Port(), 5000);
  pair.server = listener.Accept(10000);
  EXPECT_TRUE(pair.server);
  return pair;
}

inline std::string Pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

}  // namespace vq::testing
