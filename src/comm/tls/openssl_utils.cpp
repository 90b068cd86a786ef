/*
 * Loads keys and certificates from PEM text into OpenSSL contexts, decrypts byte blocks, and
 * builds the TLS context. The PEM helpers wrap the text in a memory BIO, parse it and hand the
 * object to the context, reporting failure as false or null. Most failure paths empty the thread's
 * OpenSSL error queue, because a leftover entry could make a later SSL_get_error on that thread
 * misreport a healthy connection. Context creation runs the caller's setup first, then checks the
 * key and fixes the protocol settings, and raises instead of returning a failure.
 */
#include "comm/tls/openssl_utils.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "data/messages/comm_errors.h"

namespace vq {

void LoadLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

// Gives OpenSSL the password length, or -1 to refuse. No terminator is written, so a password of
// exactly size bytes still fits. Exceptions end here, since they must not cross OpenSSL's C
// frames, and the local copy is wiped on success and failure alike.
int PasswordCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
  auto* function = static_cast<const TPasswordFunction*>(userdata);
  if (!function || !*function || !buffer || size < 0) return -1;
  std::string pass;
  int result = -1;
  try {
    pass = (*function)();
    if (pass.size() <= static_cast<size_t>(size)) {
      std::memcpy(buffer, pass.data(), pass.size());
      result = static_cast<int>(pass.size());
    }
  } catch (...) {
    result = -1;
  }
  OPENSSL_cleanse(pass.data(), pass.size());
  return result;
}

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's text in place without copying it, so the text must outlive the BIO.
// The size check keeps the length from turning negative as an int, which OpenSSL would take as
// "measure up to the terminator".
BioPtr MemBio(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

bool SSL_CTX_use_PrivateKey_PEM(SSL_CTX* ctx, std::string_view pem, const TPasswordFunction* password) {
  if (!ctx) return false;
  pem_password_cb* cb;
  void* userdata;
  // Without a password function the context's own default callback applies. A non-null pointer to
  // an empty function is different: PasswordCallback refuses, and an encrypted key fails to load.
  if (password) {
    cb = &PasswordCallback;
    userdata = const_cast<TPasswordFunction*>(password);
  } else {
    cb = SSL_CTX_get_default_passwd_cb(ctx);
    userdata = SSL_CTX_get_default_passwd_cb_userdata(ctx);
  }
  BioPtr bio = MemBio(pem);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, cb, userdata);
  if (!key) {
    ERR_clear_error();
    return false;
  }
  bool ok = ::SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own reference after a successful install, so ours is released either
  // way.
  EVP_PKEY_free(key);
  if (!ok) ERR_clear_error();
  return ok;
}

X509* PEM_read_string_X509_AUX(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return nullptr;
  X509* x = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  if (!x) ERR_clear_error();
  return x;
}

X509* PEM_read_string_X509(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  if (!bio) return nullptr;
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!x) ERR_clear_error();
  return x;
}

// Installs the leaf, then replaces the extra chain in the order given. There is no rollback: if
// the third chain entry does not parse, the leaf and the first two stay in the context, so a
// caller should discard it on false.
bool SSL_CTX_use_certificate_chain(SSL_CTX* ctx, std::string_view certificate_pem,
                                   const std::vector<std::string>& chain_pems) {
  if (!ctx) return false;
  X509* cert = PEM_read_string_X509_AUX(certificate_pem);
  if (!cert) return false;
  int installed = ::SSL_CTX_use_certificate(ctx, cert);
  X509_free(cert);
  if (installed == 0) {
    ERR_clear_error();
    return false;
  }
  if (SSL_CTX_ctrl(ctx, SSL_CTRL_CLEAR_EXTRA_CHAIN_CERTS, 0, nullptr) == 0) return false;
  for (const std::string& text : chain_pems) {
    X509* extra = PEM_read_string_X509(text);
    if (!extra) return false;
    // The context takes the certificate over when this succeeds.
    if (SSL_CTX_ctrl(ctx, SSL_CTRL_EXTRA_CHAIN_CERT, 0, extra) == 0) {
      X509_free(extra);
      return false;
    }
  }
  return true;
}

bool SSL_CTX_add_cert_PEM(SSL_CTX* ctx, std::string_view pem) {
  if (!ctx) return false;
  X509* cert = PEM_read_string_X509(pem);
  if (!cert) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool ok = store && X509_STORE_add_cert(store, cert) == 1;
  // The store keeps its own reference to an added certificate; the store itself belongs to the
  // context and is not freed here.
  X509_free(cert);
  if (!ok) ERR_clear_error();
  return ok;
}

// Key and iv must be as long as the cipher requires, as no lengths are passed. On false, output
// may still hold zeros or partial plaintext, so the result decides whether to use it.
bool DecryptBytes(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* input,
                  int32_t input_length, std::vector<uint8_t>& output) {
  output.clear();
  if (input_length < 0 || !cipher || (input_length > 0 && !input)) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  bool ok = false;
  if (EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) == 1) {
    int block = EVP_CIPHER_get_block_size(cipher);
    // Leaves room for what both steps may write. For a 16-byte block and 48 input bytes it
    // reserves 80; if 5 of those are padding, the update yields 32 bytes, the final step 11, and
    // the resize leaves 43.
    output.assign(static_cast<size_t>(input_length) + 2 * static_cast<size_t>(block > 0 ? block : 1), 0);
    int n1 = 0, n2 = 0;
    if (EVP_DecryptUpdate(ctx, output.data(), &n1, input, input_length) == 1 &&
        EVP_DecryptFinal_ex(ctx, output.data() + n1, &n2) == 1) {
      output.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
      ok = true;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) ERR_clear_error();
  return ok;
}

bool DecryptString(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* input,
                   int32_t input_length, std::string& output) {
  std::vector<uint8_t> bytes;
  bool ok = DecryptBytes(cipher, key, iv, input, input_length, bytes);
  output.assign(bytes.begin(), bytes.end());
  // The intermediate plaintext is wiped before the vector frees its memory.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ok;
}

// The caller owns the returned context. An empty setup ends in the exception, because the key
// check fails when no certificate and key are installed.
SSL_CTX* CreateVqSSLContext(const std::function<bool(SSL_CTX*)>& setup) {
  LoadLibrary();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) RaiseVqCommSSLCertificateError();
  try {
    if (setup && !setup(ctx)) RaiseVqCommSSLCertificateError();
    if (SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      RaiseVqCommSSLCertificateError();
    }
    // Set after setup, so these modes are added to whatever it chose. A write may finish
    // partially, and a retried write may pass the same bytes from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) RaiseVqCommSSLCertificateError();
  } catch (...) {
    // Also reached when setup itself throws; the context would leak otherwise.
    SSL_CTX_free(ctx);
    throw;
  }
  return ctx;
}

// Drains the calling thread's error queue, oldest entry first, so a second call returns an empty
// text unless new errors came in between.
std::string OpenSSLErrorText() {
  std::string text;
  unsigned long code;
  char buf[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "\r\n";
    text += buf;
  }
  return text;
}

}  // namespace vq
