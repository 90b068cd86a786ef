// The socket of every link of the system's protocol: it starts as plain TCP and can be
// switched to TLS in place after the handshake's negotiation (SSLAccept on the server,
// SSLConnect on the client). The frame layer above it never learns which it holds.
#pragma once

#include <memory>

#include "comm/transport/socket_errors.h"
#include "comm/transport/tcp_socket.h"
#include "comm/transport/vq_socket.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vq {

class IVqSSLSessionCache;
using IVqSSLSessionCachePtr = std::shared_ptr<IVqSSLSessionCache>;

// A hard OpenSSL failure in a handshake, read, write or shutdown: "SSL error <code>: <texts>"
// with SSL_get_error's code and OpenSSL's queued error texts joined by CR LF. One of the socket
// library's exceptions, so link tasks take it as a link's end like a closed socket.
VQ_DECLARE_EXCEPTION(EVqSSLSocketException, EIdException);

// Disconnect of a link switched to TLS sends our close_notify, waits for the peer's (data
// still in flight before it is thrown away) and then closes TCP; a peer that shows no progress
// for this long (on the process clock) has its TCP socket closed, which ends the wait and every
// pending operation. Destroying a secure socket that was never disconnected runs the same
// shutdown, without waiting for a read that another thread left in flight.
inline constexpr uint32_t kSSLShutdownIdleMs = 2000;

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
