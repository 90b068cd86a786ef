/*
 * Judges from the files alone whether PEM material on disk can serve the TLS tests, and makes
 * shared RSA keys through the openssl program. The readers turn a path into an owned OpenSSL
 * object or null, so a missing file and a malformed one are refused alike. The set check then
 * trusts only the CA it just read and verifies both leaves against it. For keys, CachedFile gets
 * the maker and the check as callbacks, and both run before CachedRsaKey returns, so they may
 * capture its arguments by reference.
 */
#include "support/test_cert_files.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "support/child_process.h"
#include "support/test_cache.h"

namespace vq::testing {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The first certificate of a PEM file, or null when there is none (or no readable file).
X509Ptr ReadCertificate(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// An unencrypted PEM private key (the callback refuses any pass phrase).
KeyPtr ReadKey(const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  // Without a callback OpenSSL would ask for the pass phrase on the terminal and stall the test;
  // -1 makes an encrypted key fail to read instead.
  auto no_passphrase = [](char*, int, int, void*) { return -1; };
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
}

// Valid now and still in a day's time, as the script wants before it keeps a set.
bool ValidForADay(X509* cert) {
  time_t in_a_day = std::time(nullptr) + 86400;
  // Both OpenSSL comparisons return 0 for a time they can't parse, so the strict signs refuse such
  // a certificate too. One that ends in 23 hours is refused, one that ends in 25 passes.
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_time(X509_get0_notAfter(cert), &in_a_day) > 0;
}

bool SignedBy(X509_STORE* store, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  // The null chain supplies no intermediates, so a leaf passes only when the store itself holds
  // its issuer.
  return context && X509_STORE_CTX_init(context.get(), store, cert, nullptr) == 1 &&
         X509_verify_cert(context.get()) == 1;
}

}  // namespace

bool TestCertsUsable(const TestCerts& c) {
  const X509Ptr ca = ReadCertificate(c.ca), server = ReadCertificate(c.server_cert),
                client = ReadCertificate(c.client_cert);
  const KeyPtr ca_key = ReadKey(c.dir + "/ca.key"), server_key = ReadKey(c.server_key),
               client_key = ReadKey(c.client_key);
  if (!ca || !server || !client || !ca_key || !server_key || !client_key) return false;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // The store takes its own reference, so `ca` still owns the certificate used below.
  if (!store || X509_STORE_add_cert(store.get(), ca.get()) != 1) return false;
  const std::pair<X509*, EVP_PKEY*> pairs[] = {
      {ca.get(), ca_key.get()}, {server.get(), server_key.get()}, {client.get(), client_key.get()}};
  for (const auto& [cert, key] : pairs) {
    if (!ValidForADay(cert) || X509_check_private_key(cert, key) != 1) return false;
  }
  return SignedBy(store.get(), server.get()) && SignedBy(store.get(), client.get());
}

bool IsRsaKeyFile(const std::string& path, int bits) {
  const KeyPtr key = ReadKey(path);
  // The size must match exactly: a 3072-bit key is refused where 2048 is asked for.
  return key && EVP_PKEY_is_a(key.get(), "RSA") && EVP_PKEY_get_bits(key.get()) == bits;
}

std::string CachedRsaKey(const std::string& name, int bits) {
  return CachedFile(
      "keys/" + name + ".pem",
      [&](const std::string& out) {
        const ProcessResult r = RunProcess(FindOnPath("openssl").value_or("openssl"),
                                           {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                            "rsa_keygen_bits:" + std::to_string(bits), "-out", out});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The mode is set while the file still has its temporary name, so the key appears under
        // its final name already owner-only.
        return r.exit_code == 0 && ::chmod(out.c_str(), 0600) == 0;
      },
      [&](const std::string& path) { return IsRsaKeyFile(path, bits); });
}

}  // namespace vq::testing
