/*
 * Turns the configured PEM files into a setup function for an SSL_CTX and installs it according to
 * the TLS level. The files are read when the setup is made, so a missing one fails before any
 * context is touched, and the setup works from the texts it captured.
 */
#include "gateway/gateway_tls.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "comm/tls/openssl_utils.h"
#include "data/messages/comm_errors.h"

namespace vq {
namespace {

std::string ReadFile(const std::string& path, const char* what, bool pem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " file " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stops a binary (DER) file here, where the message can still name it.
  if (pem && text.find("-----BEGIN ") == std::string::npos) {
    throw std::runtime_error(std::string("the ") + what + " file " + path + " holds no PEM block");
  }
  return text;
}

// Overwrites the secret before the memory goes back.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

TVqSSLCtxSetup MakeGatewayTlsSetup(const TVqGatewayTlsFiles& files) {
  if (files.RootCA.empty() || files.Certificate.empty() || files.PrivateKey.empty()) {
    throw std::runtime_error("TLS needs [TLS] RootCA, Certificate and PrivateKey");
  }
  const std::string root = ReadFile(files.RootCA, "root CA", true);
  const std::string leaf = ReadFile(files.Certificate, "certificate", true);
  std::vector<std::string> chain;
  if (!files.GatewayCA.empty()) chain.push_back(ReadFile(files.GatewayCA, "gateway CA", true));
  chain.push_back(root);
  // Copies of the setup share one key and one phrase, wiped when the last copy goes.
  auto key = std::make_shared<Wiped>(Wiped{ReadFile(files.PrivateKey, "private key", true)});
  auto phrase = std::make_shared<Wiped>();
  if (!files.PassPhrase.empty()) {
    phrase->text = ReadFile(files.PassPhrase, "pass phrase", false);
    // A line end left by an editor is not part of the phrase: "abc\r\n" becomes "abc", while
    // trailing spaces stay.
    while (!phrase->text.empty() && (phrase->text.back() == '\n' || phrase->text.back() == '\r')) {
      phrase->text.pop_back();
    }
  }
  return [root, leaf, chain, key, phrase](SSL_CTX* ctx) {
    const TPasswordFunction password = [phrase] { return phrase->text; };
    if (!SSL_CTX_add_cert_PEM(ctx, root) || !SSL_CTX_use_certificate_chain(ctx, leaf, chain) ||
        !SSL_CTX_use_PrivateKey_PEM(ctx, key->text, &password)) {
      RaiseVqCommSSLCertificateError();
    }
    // As a server, VERIFY_PEER alone would still accept a client that sends no certificate; the
    // second flag refuses it.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Leaves room for one intermediate CA between the peer's certificate and the root.
    SSL_CTX_set_verify_depth(ctx, 1);
  };
}

void ConfigureGatewayTls(IVqCommunication& communication, const TVqGatewayTlsFiles& files,
                         TVqCommunicationSSLSupport level) {
  if (level == csDisabled) {
    communication.SetSSLSupport(level);
    return;
  }
  // Without files only csAvoidSSL can be set.
  if (files.Empty()) {
    if (level != csAvoidSSL) throw std::runtime_error("a TLS level that offers TLS needs the [TLS] files");
    communication.SetSSLSupport(level);
    return;
  }
  try {
    // Errors that already name a file or setting pass unchanged, so their handler must precede the
    // std::exception one, which adds OpenSSL's error text.
    communication.InitSSLCtx(MakeGatewayTlsSetup(files));
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    const std::string detail = OpenSSLErrorText();
    throw std::runtime_error("the TLS material is refused (" + std::string(e.what()) + ")" +
                             (detail.empty() ? std::string() : ": " + detail));
  }
  // Reached only once the context is set up, so a failure above leaves the level unchanged.
  communication.SetSSLSupport(level);
}

}  // namespace vq
