/*
 * Turns certificate and key files into the TLS settings of the communication layer, or generates a
 * self-signed pair when none are configured. ConfigureGatewayTls picks the route: configured files
 * go through MakeGatewayTlsSetup, while the gateway's own pair comes from EnsureGatewayOwnTls,
 * which calls MakeOwnTls if a file is absent. Both routes read the PEM texts first and hand
 * InitSSLCtx a closure that applies them to a context. SetSSLSupport comes last, so a throw on the
 * way leaves the level as it was.
 */
#include "gateway/service/gateway_tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "comm/tls/openssl_utils.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"
#include "gateway/gateway_errors.h"

namespace vq {
namespace {

// `what` only words the error. With `pem` set, a file without a BEGIN marker, such as a DER or an
// empty one, is refused here by name; the block itself is not parsed. The pass phrase is read with
// `pem` false, as it has no marker.
std::string ReadFile(const std::string& path, const char* what, bool pem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EVqGateway(std::string("cannot read the ") + what + " file " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (pem && text.find("-----BEGIN ") == std::string::npos) {
    throw EVqGateway(std::string("the ") + what + " file " + path + " holds no PEM block");
  }
  return text;
}

// Overwrites the secret before the memory goes back.
struct Wiped {
  std::string text;
  // Declaring a destructor suppresses the implicit move, so make_shared<Wiped>(Wiped{...}) copies
  // the text and the temporary wipes its own buffer as well.
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

// All disk access happens in this call. The returned closure owns the texts, so it can run later
// without the files; the key and phrase sit behind shared pointers, so copies of the closure share
// one buffer, wiped when the last copy goes.
TVqSSLCtxSetup MakeGatewayTlsSetup(const TVqGatewayTlsFiles& files) {
  if (files.RootCA.empty() || files.Certificate.empty() || files.PrivateKey.empty()) {
    throw EVqGateway("TLS needs [TLS] RootCA, Certificate and PrivateKey");
  }
  const std::string root = ReadFile(files.RootCA, "root CA", true);
  const std::string leaf = ReadFile(files.Certificate, "certificate", true);
  std::vector<std::string> chain;
  // The chain runs upwards from the leaf's issuer: the gateway CA if there is one, then the root.
  // Without a gateway CA it is the root alone, which fits a leaf signed directly by the root.
  if (!files.GatewayCA.empty()) chain.push_back(ReadFile(files.GatewayCA, "gateway CA", true));
  chain.push_back(root);
  auto key = std::make_shared<Wiped>(Wiped{ReadFile(files.PrivateKey, "private key", true)});
  auto phrase = std::make_shared<Wiped>();
  if (!files.PassPhrase.empty()) {
    phrase->text = ReadFile(files.PassPhrase, "pass phrase", false);
    // A text file usually ends in a line break that is no part of the phrase: "abc\r\n" becomes
    // "abc". Trailing spaces stay, and a file of line breaks alone gives an empty phrase.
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
    // SSL_VERIFY_PEER alone would let a client through that sends no certificate; the second flag
    // makes the handshake fail then.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // OpenSSL counts the intermediates here, so a peer's chain may have at most one CA between its
    // own certificate and the trusted root.
    SSL_CTX_set_verify_depth(ctx, 1);
  };
}

namespace {

template <typename T, void (*Free)(T*)>
struct OpenSSLFree {
  void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSSLFree<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSSLFree<X509_EXTENSION, X509_EXTENSION_free>>;

// Being [[noreturn]], it lets the callers use the pointer they just tested without a further
// branch.
[[noreturn]] void RaiseOwnTls(const std::string& what) {
  const std::string detail = OpenSSLErrorText();
  throw EVqGateway("cannot make the gateway's own TLS material: " + what + (detail.empty() ? "" : ": " + detail));
}

std::string HostName() {
  // The zeroed buffer and the size one short keep the name terminated even if gethostname cuts it
  // off.
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || !name[0]) return "localhost";
  return name;
}

// A PEM text through a memory BIO.
template <typename Write>
std::string ToPem(Write write, const char* what) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) RaiseOwnTls(std::string("cannot write the ") + what);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before `bio` is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as issuer and subject alike, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext adds a copy, so `ext` is still freed here; -1 appends it at the end.
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) RaiseOwnTls("cannot add a certificate extension");
}

// Written under a temporary name, flushed and renamed, so a file of that name is always whole;
// created for the owner alone from the first byte.
void WritePrivateFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary file lies in the target's folder, so the rename stays within one file system and
  // replaces the target in one step. A leftover from a broken run is unlinked first, since O_EXCL
  // would refuse it.
  const std::string tmp = path.string() + ".temp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw EVqGateway("cannot create " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink, which may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw EVqGateway("cannot write " + tmp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // The flush comes before the rename; otherwise a power loss could leave the final name on a file
  // whose content never reached the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw EVqGateway("cannot write " + path.string() + ": " + std::strerror(err));
  }
}

void MakeOwnTls(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) RaiseOwnTls("no RSA key");
  X509Ptr cert(X509_new());
  if (!cert) RaiseOwnTls("no certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof(serial)) != 1) RaiseOwnTls("no random serial number");
  serial[0] &= 0x7F;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  // The result is kept and tested further down, so `bn` is freed on both outcomes; BN_free accepts
  // null.
  const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  const std::string host = HostName();
  const std::string common_name = "Corvane Gateway " + host;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 means X.509 v3, which extensions require. The start lies an hour back, so a
  // peer whose clock runs up to an hour slow still accepts the certificate. Ten years are
  // 315360000 seconds, which fits a 32-bit long.
  if (!serial_ok || !X509_set_version(cert.get(), 2) || !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name) || !X509_set_pubkey(cert.get(), key.get())) {
    RaiseOwnTls("cannot fill in the certificate");
  }
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  AddExtension(cert.get(), NID_subject_alt_name, ("DNS:" + host + ",DNS:localhost,IP:127.0.0.1").c_str());
  // Signing comes after the last change, as the signature covers the names, dates, key and
  // extensions.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) RaiseOwnTls("cannot sign the certificate");

  // No cipher is given, so the key is written unencrypted; the file's 0600 mode is what restricts
  // it.
  Wiped key_pem{ToPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; },
                      "private key")};
  const std::string cert_pem =
      ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; }, "certificate");
  // The key first: a certificate on disk always has its key beside it.
  WritePrivateFile(key_path, key_pem.text);
  WritePrivateFile(cert_path, cert_pem);
}

}  // namespace

TVqGatewayOwnTls EnsureGatewayOwnTls(const std::string& state_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) throw EVqGateway("cannot make the gateway's state folder " + state_dir + ": " + ec.message());
  TVqGatewayOwnTls own;
  const fs::path cert_path = fs::path(state_dir) / kGatewayOwnCertificateFile;
  const fs::path key_path = fs::path(state_dir) / kGatewayOwnPrivateKeyFile;
  own.Certificate = cert_path.string();
  own.PrivateKey = key_path.string();
  // Only the presence of both files is tested; whether they load and match shows when
  // ConfigureGatewayTls applies them.
  if (fs::exists(cert_path, ec) && fs::exists(key_path, ec)) return own;
  // Neither file, or one left alone by a broken earlier start: a new pair.
  MakeOwnTls(cert_path, key_path);
  own.Made = true;
  return own;
}

void ConfigureGatewayTls(IVqCommunication& communication, const TVqGatewayTlsFiles& files,
                         TVqCommunicationSSLSupport level, const std::string& state_dir) {
  // With TLS disabled no file is read, even if some are configured.
  if (level == csDisabled) {
    communication.SetSSLSupport(level);
    return;
  }
  if (files.Empty()) {
    // This level can do without material, so none is made for it; configured files would still be
    // installed below.
    if (level == csAvoidSSL) {
      communication.SetSSLSupport(level);
      return;
    }
    if (state_dir.empty()) throw EVqGateway("a TLS level that offers TLS needs the [TLS] files or a state folder");
    const TVqGatewayOwnTls own = EnsureGatewayOwnTls(state_dir);
    DebugPrintFmt("TLS: no [TLS] files configured; the gateway's own %s certificate is %s, its key %s",
                  own.Made ? "new self-signed" : "self-signed", own.Certificate.c_str(), own.PrivateKey.c_str());
    const std::string cert = ReadFile(own.Certificate, "certificate", true);
    auto key = std::make_shared<Wiped>(Wiped{ReadFile(own.PrivateKey, "private key", true)});
    try {
      communication.InitSSLCtx([cert, key](SSL_CTX* ctx) {
        // The last check catches a certificate and a key that load but belong to different pairs.
        if (!SSL_CTX_use_certificate_chain(ctx, cert, {}) || !SSL_CTX_use_PrivateKey_PEM(ctx, key->text) ||
            !SSL_CTX_check_private_key(ctx)) {
          RaiseVqCommSSLCertificateError();
        }
        // No authority to check a peer's certificate against: the logins' own checks hold.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      });
    } catch (const EVqGateway&) {
      // These messages already name the file or step, so they pass unwrapped; other exceptions get
      // the folder and OpenSSL's text added.
      throw;
    } catch (const std::exception& e) {
      const std::string detail = OpenSSLErrorText();
      throw EVqGateway("the gateway's own TLS material in " + state_dir + " is refused (" + e.what() + ")" +
                       (detail.empty() ? std::string() : ": " + detail));
    }
    communication.SetSSLSupport(level);
    return;
  }
  try {
    communication.InitSSLCtx(MakeGatewayTlsSetup(files));
  } catch (const EVqGateway&) {
    throw;
  } catch (const std::exception& e) {
    const std::string detail = OpenSSLErrorText();
    throw EVqGateway("the TLS material is refused (" + std::string(e.what()) + ")" +
                     (detail.empty() ? std::string() : ": " + detail));
  }
  communication.SetSSLSupport(level);
}

}  // namespace vq
