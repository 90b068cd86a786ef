/*
 * Seals and opens byte arrays with a key and IV derived from a secret and a salt. Both directions
 * run through RunCipher, which derives the pair again on each call, so nothing but the secret and
 * the salt stored in front of the cipher text is needed to open an array. Failed OpenSSL calls end
 * in one ECryptException text that does not tell which step failed.
 */
#include "data/crypto/sealing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "data/crypto/crypto_errors.h"
#include "data/crypto/secure_random.h"

namespace vq {

namespace {

[[noreturn]] void RaiseSealError() { throw ECryptException("Error with AES-256-OFB"); }

// The two deleters let unique_ptr free the OpenSSL contexts on the paths that throw as well.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Hashes the parts in order as one message. The caller sizes out to the digest length beforehand;
// another size raises, but only after the digest has been written, so a shorter vector must not be
// passed.
void Digest(EVP_MD_CTX* ctx, const EVP_MD* md, std::initializer_list<std::pair<const void*, size_t>> parts,
            std::vector<uint8_t>& out) {
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) RaiseSealError();
  for (const auto& [ptr, len] : parts) {
    // An empty vector may have a null data pointer; skipping it leaves the digest unchanged.
    if (len == 0) continue;
    if (EVP_DigestUpdate(ctx, ptr, len) != 1) RaiseSealError();
  }
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &written) != 1 || written != out.size()) RaiseSealError();
}

// OFB is a stream mode: the output is exactly as long as the input.
std::vector<uint8_t> RunCipher(bool encrypt, const uint8_t* in, size_t inlen, const void* ASecret,
                               uint32_t ASecretLength, const std::vector<uint8_t>& salt) {
  const EVP_CIPHER* cipher = EVP_aes_256_ofb();
  std::vector<uint8_t> key, iv;
  EVP_GetKeyIV(ASecret, ASecretLength, salt, key, iv);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) RaiseSealError();
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    RaiseSealError();
  // OpenSSL reports a block size of 1 for OFB, so 12 input bytes get a 13-byte buffer, cut back to
  // 12 by the resize below.
  std::vector<uint8_t> out(inlen + static_cast<size_t>(EVP_CIPHER_block_size(cipher)));
  int n1 = 0, n2 = 0;
  // The cast to int holds because both callers limit the input to kMaxSealInput, 2^30, which is
  // below the int maximum of 2^31 - 1.
  if (inlen > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &n1, in, static_cast<int>(inlen)) != 1)
    RaiseSealError();
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) RaiseSealError();
  out.resize(static_cast<size_t>(n1 + n2));
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

constexpr size_t kMaxSealInput = 1u << 30;

}  // namespace

void EVP_GetKeyIV(const void* ASecret, uint32_t ASecretLength, const std::vector<uint8_t>& ASalt,
                  std::vector<uint8_t>& AKey, std::vector<uint8_t>& AIV) {
  const EVP_MD* md = EVP_sha256();
  const EVP_CIPHER* cipher = EVP_aes_256_ofb();
  const size_t mdlen = static_cast<size_t>(EVP_MD_get_size(md));
  const size_t keylen = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  const size_t ivlen = static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher));
  // Key and IV are each cut from a single digest, so one digest must cover either: SHA-256 gives
  // 32 bytes for a need of 32 and 16. A longer key would need further hashing rounds.
  if (mdlen < keylen || mdlen < ivlen) RaiseSealError();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) RaiseSealError();
  AKey.assign(mdlen, 0);
  AIV.assign(mdlen, 0);
  Digest(ctx.get(), md, {{ASecret, ASecretLength}, {ASalt.data(), ASalt.size()}}, AKey);
  // This takes in the whole first digest, so the key may be cut to its length only afterwards.
  Digest(ctx.get(), md, {{AKey.data(), AKey.size()}, {ASecret, ASecretLength}, {ASalt.data(), ASalt.size()}},
         AIV);
  AKey.resize(keylen);
  AIV.resize(ivlen);
}

std::vector<uint8_t> EVP_Encrypt_AES256_OFB(const std::vector<uint8_t>& AData, const void* ASecret,
                                            uint32_t ASecretLength) {
  if (AData.size() > kMaxSealInput) RaiseSealError();
  // A fresh salt changes key and IV on every call. With a repeated pair OFB would repeat its
  // keystream, and XORing two cipher texts would give the XOR of their plain texts.
  std::vector<uint8_t> salt = SecureRandomBytes(kSealSaltSize);
  std::vector<uint8_t> body = RunCipher(true, AData.data(), AData.size(), ASecret, ASecretLength, salt);
  // Sized first, then filled: GCC 12 at -O2, seeing this inlined beside other code, reports
  // a false overflow in a reserve-then-insert of the same bytes.
  std::vector<uint8_t> sealed(salt.size() + body.size());
  std::copy(salt.begin(), salt.end(), sealed.begin());
  std::copy(body.begin(), body.end(), sealed.begin() + static_cast<std::ptrdiff_t>(salt.size()));
  return sealed;
}

std::vector<uint8_t> EVP_Decrypt_AES256_OFB(const std::vector<uint8_t>& ASealed, const void* ASecret,
                                            uint32_t ASecretLength) {
  if (ASealed.size() < kSealSaltSize) throw ECryptException("Invalid sealed data");
  // The subtraction cannot wrap, as the line above has already rejected anything shorter than the
  // salt.
  if (ASealed.size() - kSealSaltSize > kMaxSealInput) RaiseSealError();
  std::vector<uint8_t> salt(ASealed.begin(), ASealed.begin() + kSealSaltSize);
  // A 20-byte array splits into 8 salt bytes and 12 bytes of output. Exactly 8 bytes open to an
  // empty vector.
  return RunCipher(false, ASealed.data() + kSealSaltSize, ASealed.size() - kSealSaltSize, ASecret,
                   ASecretLength, salt);
}

}  // namespace vq
