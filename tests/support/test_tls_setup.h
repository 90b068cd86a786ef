// A TLS context set-up over the test material of test_certs.h: trusts the test CA, presents
// the server or the client certificate and requires the peer's, as an installation would.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "comm/manager/communication.h"
#include "comm/tls/openssl_utils.h"
#include "data/messages/comm_errors.h"
#include "support/test_certs.h"

namespace vq::testing {

// Trusts `trusted`, presents `cert` with `key` (PEM texts) and requires the peer's certificate.
inline TVqSSLCtxSetup TlsSetup(const std::string& cert, const std::string& key, const std::string& trusted) {
  return [cert, key, trusted](SSL_CTX* ctx) {
    if (!SSL_CTX_add_cert_PEM(ctx, trusted) || !SSL_CTX_use_certificate_chain(ctx, cert, {}) ||
        !SSL_CTX_use_PrivateKey_PEM(ctx, key)) {
      RaiseVqCommSSLCertificateError();
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);
  };
}

inline TVqSSLCtxSetup TestTlsSetup(bool server_certificate) {
  const TestCerts& certs = GetTestCerts();
  return TlsSetup(ReadTextFile(server_certificate ? certs.server_cert : certs.client_cert),
                  ReadTextFile(server_certificate ? certs.server_key : certs.client_key), ReadTextFile(certs.ca));
}

}  // namespace vq::testing
