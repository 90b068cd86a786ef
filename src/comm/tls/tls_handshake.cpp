/*
 * Runs OpenSSL's handshake over two memory buffers rather than a socket. Each step's output is
 * flushed to the link, then more ciphertext is fetched until OpenSSL finishes. The certificate
 * check comes last, and any failure raises before secure_ is set.
 */
#include "comm/tls/tls_handshake.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "core/clock.h"
#include "data/messages/comm_errors.h"

namespace vq {

namespace {

// A TLS handshake is a read before login: it may not hold a link task for longer than the
// other handshake reads.
constexpr uint32_t kSSLHandshakeTimeoutMs = 5000;

}  // namespace

void TVqTLSHandshake::Handshake(SSL_CTX* ctx, bool server, const IVqSSLSessionCachePtr& cache,
                                const TVqNetworkAddress& peer) {
  if (!ctx) RaiseVqCommSSLCertificateError();
  {
    std::lock_guard<std::mutex> g(ssl_lock_);
    if (ssl_) RaiseVqCommAlreadyConnected();
    in_ = std::make_unique<TVqOpenSSLBufferBio>();
    out_ = std::make_unique<TVqOpenSSLBufferBio>();
    ssl_ = SSL_new(ctx);
    if (!ssl_) RaiseSSLError(SSL_ERROR_SSL);
    // SSL_set_bio takes over one reference to each BIO, so the extra ones keep in_ and out_
    // usable.
    BIO_up_ref(in_->Bio());
    BIO_up_ref(out_->Bio());
    SSL_set_bio(ssl_, in_->Bio(), out_->Bio());
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      cache_ = cache;
      if (cache_) cache_->BeforeSSLConnect(ssl_, peer);
      SSL_set_connect_state(ssl_);
    }
  }
  const uint64_t deadline = Deadline(kSSLHandshakeTimeoutMs);
  for (;;) {
    int rc;
    int error = SSL_ERROR_NONE;
    {
      std::unique_lock<std::mutex> g(ssl_lock_);
      rc = SSL_do_handshake(ssl_);
      if (rc != 1) error = SSL_get_error(ssl_, rc);
      // Flushed before rc is judged, so the last flight or a failure alert still goes out.
      FlushAndRelease(g);
    }
    if (rc == 1) break;
    if (error != SSL_ERROR_WANT_READ) RaiseSSLError(error);
    // One deadline covers all rounds: after 3000 ms of waiting, 2000 ms remain.
    if (!FetchCipherText(deadline, /*large_read=*/false)) RaiseVqCommTimeout();
  }
  CheckPeerCertificate();
  secure_ = true;
}

void TVqTLSHandshake::CheckPeerCertificate() {
  std::lock_guard<std::mutex> g(ssl_lock_);
  if ((SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) == 0) return;
  X509* cert = SSL_get1_peer_certificate(ssl_);
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, hence the test of cert.
  const bool ok = cert && SSL_get_verify_result(ssl_) == X509_V_OK;
  if (cert) X509_free(cert);
  if (!ok) RaiseVqCommSSLCertificateError();
}

}  // namespace vq
