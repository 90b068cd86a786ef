/*
 * Turns three PEM files and a TLS level into the setup of a communication manager. The files are
 * read and split first, and the resulting setup function loads them into an OpenSSL context; the
 * level is set only once that has succeeded.
 */
#include "sitesim/tls_files.h"

#include <openssl/ssl.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "comm/tls/openssl_utils.h"
#include "data/messages/comm_errors.h"

namespace vq::tools {
namespace {

// Checks only that some PEM block is present, not its kind: a certificate given as the key file
// passes here and is refused when OpenSSL loads it.
std::string ReadPemFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " file " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("-----BEGIN ") == std::string::npos) {
    throw std::runtime_error(std::string("the ") + what + " file " + path + " holds no PEM block");
  }
  return text;
}

// The certificate blocks of a PEM text, in file order.
std::vector<std::string> SplitCertificates(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> blocks;
  size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    size_t end = pem.find(kEnd, at);
    // A block without its end line is dropped together with what follows; the complete blocks
    // before it are kept.
    if (end == std::string::npos) break;
    end += kEnd.size();
    blocks.push_back(pem.substr(at, end - at) + "\n");
    at = end;
  }
  return blocks;
}

}  // namespace

std::optional<TVqCommunicationSSLSupport> ParseTlsLevel(std::string_view text) {
  if (text == "off") return csDisabled;
  if (text == "avoid") return csAvoidSSL;
  if (text == "prefer") return csPreferSSL;
  if (text == "require") return csSSLRequired;
  return std::nullopt;
}

std::string TlsLevelName(TVqCommunicationSSLSupport level) {
  switch (level) {
    case csDisabled:
      return "off";
    case csAvoidSSL:
      return "avoid";
    case csPreferSSL:
      return "prefer";
    case csSSLRequired:
      return "require";
  }
  return "unknown";
}

// Reads everything now, so a missing file raises here rather than during context setup. The
// returned function owns copies of the texts and does not need `files` or the disk again.
TVqSSLCtxSetup MakeTlsSetup(const TlsFiles& files) {
  const std::string ca = ReadPemFile(files.ca, "CA");
  std::vector<std::string> certs = SplitCertificates(ReadPemFile(files.cert, "certificate"));
  if (certs.empty()) throw std::runtime_error("the certificate file " + files.cert + " holds no certificate");
  const std::string key = ReadPemFile(files.key, "key");
  // The server's own certificate must come first in the file. Of three certificates, the first is
  // the leaf and the other two form the chain sent with it.
  const std::string leaf = certs.front();
  const std::vector<std::string> chain(certs.begin() + 1, certs.end());
  return [ca, leaf, chain, key](SSL_CTX* ctx) {
    if (!SSL_CTX_add_cert_PEM(ctx, ca) || !SSL_CTX_use_certificate_chain(ctx, leaf, chain) ||
        !SSL_CTX_use_PrivateKey_PEM(ctx, key)) {
      RaiseVqCommSSLCertificateError();
    }
    // Both sides must prove themselves: a client that presents no certificate fails the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);
  };
}

void ConfigureTls(IVqCommunication& communication, const TlsFiles& files, TVqCommunicationSSLSupport level) {
  if (level == csDisabled) return;
  if (!files.Complete()) {
    if (level != csAvoidSSL) {
      throw std::runtime_error("TLS level " + TlsLevelName(level) + " needs --ca, --cert and --key");
    }
    if (!files.Empty()) throw std::runtime_error("TLS needs all three of --ca, --cert and --key");
    return;  // avoid without material: this side simply has no TLS
  }
  try {
    // A runtime_error, such as an unreadable file, already explains itself and passes unchanged;
    // other exceptions are reworded with OpenSSL's own error text added.
    communication.InitSSLCtx(MakeTlsSetup(files));
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    const std::string detail = OpenSSLErrorText();
    throw std::runtime_error("the TLS material is refused (" + ExceptionMsg(e) + ")" +
                             (detail.empty() ? std::string() : ": " + detail));
  }
  communication.SetSSLSupport(level);
}

}  // namespace vq::tools
