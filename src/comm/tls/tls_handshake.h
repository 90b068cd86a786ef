// The TLS handshake of a link switched in place: the session set up on the record layer with
// the shared context, run to its end, and the peer's certificate checked. Once it has passed,
// every byte of the link goes through the record layer (secure_).
//
// Ownership: the SSL object it makes belongs to the record layer; a client's session cache is
// kept for the session's end. Threading: runs on the thread that reads the link, with no read
// or write in flight. Failures: a second handshake raises EVqCommAlreadyConnected; OpenSSL's
// failure raises EVqSSLSocketException, a missing or unverified peer certificate (or no
// context) EVqCommSSLCertificateError, and no end within 5000 ms of the process clock
// EVqCommTimeout; the link is then unusable.
#pragma once

#include <atomic>

#include "comm/tls/tls_record_layer.h"
#include "core/network_address.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vq {

class TVqTLSHandshake : public TVqTLSRecordLayer {
 public:
  using TVqTLSRecordLayer::TVqTLSRecordLayer;

 protected:
  void Handshake(SSL_CTX* ctx, bool server, const IVqSSLSessionCachePtr& cache, const TVqNetworkAddress& peer);

  std::atomic<bool> secure_{false};

 private:
  void CheckPeerCertificate();
};

}  // namespace vq
