// A TLS 1.3 server context over a self-signed certificate made in memory, for the benchmarks
// and fuzz targets that drive a server's side of TLS without files. Header-only, OpenSSL alone,
// so that both can include it.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

}  // namespace vq::testing
