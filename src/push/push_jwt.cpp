/*
 * Turns a set of claims into a signed token: the claims become JSON, then base64url text, and the
 * RSA signature over that text is appended in the same encoding. The signer parses its PEM key
 * once, at construction, and every later signature uses that parsed key. OpenSSL failures surface
 * as EVqPush with fixed texts that carry no key material.
 */
#include "push/push_jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "push/push_errors.h"

namespace vq {

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over; their missing low bits count as zero and no '=' is added: "f"
  // (0x66) gives the sextets 25 and 32, so "Zg".
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Owns the OpenSSL key; when the constructor throws, key_ is already built, so its destructor
// still frees pkey, null included.
struct TVqRS256Signer::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TVqRS256Signer::TVqRS256Signer(const std::string& private_key_pem) : key_(std::make_unique<Key>()) {
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  if (!bio) throw EVqPush("push service account: out of memory reading the private key");
  // No pass phrase callback: an encrypted key fails here instead of prompting.
  key_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (!key_->pkey || EVP_PKEY_get_base_id(key_->pkey) != EVP_PKEY_RSA) {
    throw EVqPush("push service account: \"private_key\" is no unencrypted RSA private key");
  }
}

TVqRS256Signer::~TVqRS256Signer() = default;

std::string TVqRS256Signer::Sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw EVqPush("RS256 signature: out of memory");
  // This size is an upper bound, 256 bytes for a 2048-bit key; EVP_DigestSign sets length to the
  // bytes written.
  std::string signature(static_cast<size_t>(EVP_PKEY_get_size(key_->pkey)), '\0');
  size_t length = signature.size();
  const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw EVqPush("RS256 signature failed");
  signature.resize(length);
  return signature;
}

std::string BuildPushJWT(const TVqRS256Signer& signer, const TVqPushJWTClaims& claims) {
  static const std::string kHeader = Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})");
  // Keeps insertion order; plain nlohmann::json would sort the claims by name.
  nlohmann::ordered_json body;
  body["iat"] = claims.IssuedAt;
  body["aud"] = claims.Audience;
  body["exp"] = claims.ExpiresAt;
  body["iss"] = claims.Issuer;
  body["scope"] = claims.Scope;
  std::string token = kHeader + "." + Base64UrlEncode(body.dump());
  // Signed before the second dot is added, since the signature covers exactly header.claims.
  const std::string signature = signer.Sign(token);
  token += '.';
  token += Base64UrlEncode(signature);
  return token;
}

}  // namespace vq
