// Loopback fixtures for the TLS socket tests: TLS contexts over the test material (both
// require the peer's certificate, as installations do) and a pair of TLS sockets upgraded in
// place on a real TCP connection.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "comm/comm_test_util.h"
#include "comm/manager/communication.h"  // TVqSSLCtxSetup, which test_tls_setup.h uses
#include "comm/tls/openssl_utils.h"
#include "comm/tls/tls_socket.h"
#include "support/test_tls_setup.h"

namespace vq::testing {

struct SSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

inline SSLCtxPtr MakeTestSSLCtx(bool server_certificate) {
  const TVqSSLCtxSetup setup = TestTlsSetup(server_certificate);
  return SSLCtxPtr(CreateVqSSLContext([&](SSL_CTX* ctx) {
    setup(ctx);
    return true;
  }));
}

struct TlsPair {
  IVqSSLSocketPtr client;
  IVqSSLSocketPtr server;
};

// Connects two plain sockets on loopback and switches both to TLS (the server side on a
// thread of its own, as a link task would).
inline TlsPair MakeTlsPair(SSL_CTX* server_ctx, SSL_CTX* client_ctx) {
  SocketPair plain = MakeSocketPair();
  TlsPair pair{CreateSSLSocket(plain.client), CreateSSLSocket(plain.server)};
  auto accepted = std::async(std::launch::async, [&] { pair.server->SSLAccept(server_ctx); });
  pair.client->SSLConnect(client_ctx, nullptr, pair.client->GetPeerAddress());
  accepted.get();
  EXPECT_TRUE(pair.client->GetIsSecure());
  EXPECT_TRUE(pair.server->GetIsSecure());
  return pair;
}

// Reads exactly `size` bytes within `limit_ms`; false when they did not all come (the read is
// left in flight), so a read that loses bytes fails its test instead of hanging it.
inline bool ReadWithin(const IVqSSLSocketPtr& socket, void* buffer, int size, uint32_t limit_ms = 10000) {
  socket->ReadAsync(buffer, size);
  return socket->WaitForRead(limit_ms);
}

// What ended a call: "" when it returned, else the exception's class and message.
template <class F>
std::string Outcome(F&& f) {
  try {
    f();
    return "";
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
}

}  // namespace vq::testing
