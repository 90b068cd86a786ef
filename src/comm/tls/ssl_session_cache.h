// The client-side TLS session cache: keeps the sessions (TLS 1.3 tickets) that servers hand
// out, grouped by the server's network address, and offers each stored session once to the
// next outbound handshake to the same address. One cache per SSL_CTX; server-side resumption
// is left to OpenSSL's internal cache of the same context, which the cache switches on.
//
// Threading: any thread. OpenSSL's callbacks run on whichever thread drives a handshake; the
// take, the store and the removal each hold the cache's lock for their whole step.
#pragma once

#include <memory>

#include "core/network_address.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vq {

class IVqSSLSessionCache {
 public:
  virtual ~IVqSSLSessionCache() = default;
  virtual SSL_CTX* GetSSLCtx() const = 0;
  // A client TLS socket made its SSL object and is about to run its first SSL_connect:
  // remembers the peer (sessions arriving on this SSL object are filed under it) and attaches
  // the oldest stored session of that address, which leaves the cache.
  virtual void BeforeSSLConnect(SSL* ssl, const TVqNetworkAddress& peer_address) = 0;
  // The client TLS socket is about to free its SSL object: later sessions of it are not kept.
  virtual void AfterSSLShutdown(SSL* ssl) = 0;

  // Sessions stored for an address (tests and diagnostics).
  virtual size_t StoredSessionCount(const TVqNetworkAddress& address) const = 0;
};
using IVqSSLSessionCachePtr = std::shared_ptr<IVqSSLSessionCache>;

// A cache for the context (held by reference until the cache goes). Installs the context's
// session callbacks and a random session-id context; destroying the cache uninstalls them
// and releases every stored session.
IVqSSLSessionCachePtr CreateSSLSessionCache(SSL_CTX* ctx);

}  // namespace vq
