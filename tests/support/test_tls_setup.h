// A TLS context set-up over the test material of test_certs.h: trusts the test CA, presents
// the server or the client certificate and requires the peer's, as an installation would.
#pragma once

#include <openssl/ssl.h>

#include <fstream>
#include <iterator>
#include <string>

#include "comm/manager/communication.h"
#include "comm/tls/openssl_utils.h"
#include "data/messages/comm_errors.h"
#include "support/test_certs.h"

namespace vq::testing {

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline TVqSSLCtxSetup TestTlsSetup(bool server_certificate) {
  const TestCerts& certs = GetTestCerts();
  const std::string ca = ReadTextFile(certs.ca);
  const std::string cert = ReadTextFile(server_certificate ? certs.server_cert : certs.client_cert);
  const std::string key = ReadTextFile(server_certificate ? certs.server_key : certs.client_key);
  return [ca, cert, key](SSL_CTX* ctx) {
    if (!SSL_CTX_add_cert_PEM(ctx, ca) || !SSL_CTX_use_certificate_chain(ctx, cert, {}) ||
        !SSL_CTX_use_PrivateKey_PEM(ctx, key)) {
      RaiseVqCommSSLCertificateError();
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);
  };
}

}  // namespace vq::testing
