// OpenSSL helpers: private keys, certificates with their chain and extra trusted CAs loaded
// into an SSL context from PEM texts held in memory, X509 readers, a cipher decryption, and
// the TLS context the communication manager uses for every link.
//
// OpenSSL 3 is linked directly; LoadLibrary only initialises it once. None of the helpers
// raises: each failure is its result. All may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_cipher_st EVP_CIPHER;

namespace vq {

// Initialises libssl and libcrypto once; later calls return at once.
void LoadLibrary();

// Returns the pass phrase of a private key (an 8-bit string).
using TPasswordFunction = std::function<std::string()>;

// OpenSSL's PEM password callback; user data is a TPasswordFunction*. Copies the pass phrase
// (no terminating zero) and returns its length; -1 when it does not fit or the function
// raises. The pass phrase copy is wiped before it is released.
int PasswordCallback(char* buffer, int size, int rwflag, void* userdata);

// Reads the key from PEM text (with the password function, or the context's default password
// callback when none) and installs it. True only when installed.
bool SSL_CTX_use_PrivateKey_PEM(SSL_CTX* ctx, std::string_view pem, const TPasswordFunction* password = nullptr);
// Installs the context's certificate and then its chain certificates in order (the old extra
// chain is cleared first). Chain certificates appended before a failure stay in the context.
bool SSL_CTX_use_certificate_chain(SSL_CTX* ctx, std::string_view certificate_pem,
                                   const std::vector<std::string>& chain_pems);
// Adds one certificate to the context's trust store.
bool SSL_CTX_add_cert_PEM(SSL_CTX* ctx, std::string_view pem);

// The first certificate of a PEM text (the _AUX form also takes trust settings); the caller
// frees it with X509_free. nullptr when there is none.
X509* PEM_read_string_X509_AUX(std::string_view pem);
X509* PEM_read_string_X509(std::string_view pem);

// Deciphers input with any OpenSSL cipher. On success the output holds exactly the plain
// bytes; false for a negative length, a bad key/IV or bad padding.
bool DecryptBytes(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* input,
                  int32_t input_length, std::vector<uint8_t>& output);
bool DecryptString(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, const uint8_t* input,
                   int32_t input_length, std::string& output);

// The TLS context of the communication manager: TLS_method, set up by `setup` (which loads
// keys and certificates with the helpers above), its private key checked against the
// certificate, partial writes / moving buffers / auto-retry on, and TLS 1.3 as the lowest
// version. Raises EVqCommSSLCertificateError when the key does not match (or setup returns
// false), and frees the context on every failure. The caller frees it with SSL_CTX_free.
SSL_CTX* CreateVqSSLContext(const std::function<bool(SSL_CTX*)>& setup);

// OpenSSL's queued error texts, joined by CR LF (empties the queue).
std::string OpenSSLErrorText();

}  // namespace vq
