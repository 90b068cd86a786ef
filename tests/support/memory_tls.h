// TLS over memory buffers for the benchmarks and fuzz targets that drive a server's side of TLS
// without sockets or files: a TLS 1.3 server context over a self-signed certificate made in
// memory, and a client that talks to a side which takes bytes and answers bytes. Header-only, so
// that both can include it.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/bytes.h"

namespace vq::testing {

// The context holds its own references to the key and the certificate; the caller keeps its
// reference to `key` and frees the context. common_name: the certificate's subject.
inline SSL_CTX* SelfSignedServerContext(EVP_PKEY* key, const char* common_name) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  X509_free(cert);
  return ctx;
}

// A TLS client whose records go to and come from memory. The peer is a function that takes the
// client's bytes, appends its answer to `reply`, and returns true once it ends the exchange.
class MemoryTlsClient {
 public:
  using Bytes = TBytes;
  using Peer = std::function<bool(const Bytes& sent, Bytes& reply)>;

  explicit MemoryTlsClient(SSL_CTX* ctx) : ssl_(SSL_new(ctx)), in_(BIO_new(BIO_s_mem())), out_(BIO_new(BIO_s_mem())) {
    // An empty input buffer asks for more, as a socket with nothing yet would.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~MemoryTlsClient() { SSL_free(ssl_); }  // and its two buffers
  MemoryTlsClient(const MemoryTlsClient&) = delete;
  MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

  // The handshake, a few flights each way at most; `reply` holds what the peer sent first (and
  // then its last answer). True when the peer ended the exchange during it.
  bool Handshake(const Peer& peer, Bytes& reply) {
    for (int round = 0; round < 8; ++round) {
      if (!reply.empty()) BIO_write(in_, reply.data(), static_cast<int>(reply.size()));
      reply.clear();
      const bool done = SSL_do_handshake(ssl_) == 1;
      const Bytes sent = Drain();
      if (!sent.empty() && peer(sent, reply)) return true;
      if (done) break;
    }
    return false;
  }
  bool Secure() const { return SSL_is_init_finished(ssl_); }
  // `plain` as records, ready to send.
  Bytes Seal(const uint8_t* plain, size_t size) {
    SSL_write(ssl_, plain, static_cast<int>(size));
    return Drain();
  }

 private:
  Bytes Drain() {
    Bytes out;
    uint8_t buffer[4096];
    for (int n = BIO_read(out_, buffer, sizeof buffer); n > 0; n = BIO_read(out_, buffer, sizeof buffer)) {
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

}  // namespace vq::testing
