// The socket of every link of the system's protocol: it starts as plain TCP and can be
// switched to TLS in place after the handshake's negotiation (SSLAccept on the server,
// SSLConnect on the client). The frame layer above it never learns which it holds.
#pragma once

#include <memory>

#include "comm/tls/tls_socket_terms.h"
#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_socket.h"
#include "comm/transport/vq_socket.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vq {

class IVqSSLSessionCache;
using IVqSSLSessionCachePtr = std::shared_ptr<IVqSSLSessionCache>;

class IVqSSLSocket : public IVqSocket {
 public:
  // Runs the server side of a TLS handshake on the link with the shared context. Call with no
  // read or write in flight, on the thread that reads the link. Raises on failure (the link
  // is then unusable): EVqSSLSocketException when OpenSSL fails it, EVqCommSSLCertificateError
  // when it completed but the peer's certificate is missing or not verified, EVqCommTimeout
  // after 5000 ms of the process clock.
  virtual void SSLAccept(SSL_CTX* ctx) = 0;
  // The client side; the cache may resume an earlier session with the same peer.
  virtual void SSLConnect(SSL_CTX* ctx, const IVqSSLSessionCachePtr& cache, const TVqNetworkAddress& peer) = 0;
  // The plain socket underneath.
  virtual IVqTCPSocketPtr GetTCPSocket() const = 0;
  // (IVqSocket::Disconnect) Plain: closes TCP. Secure: the TLS shutdown above, run on the
  // calling thread (any thread). While a read is in flight on another thread, that reader
  // takes the peer's close_notify and the shutdown waits for it; otherwise the shutdown reads
  // by itself. Once it has begun, writes raise EIdNotConnected and ReadAsync raises
  // EIdConnClosedGracefully; a second call, from any thread, waits until the first is over.
};
using IVqSSLSocketPtr = std::shared_ptr<IVqSSLSocket>;

// A socket over a connected plain socket, plain until switched.
IVqSSLSocketPtr CreateSSLSocket(IVqTCPSocketPtr socket);

}  // namespace vq
