// The signed JSON Web Token of the JWT-bearer grant (RFC 7523) that the push service's token
// endpoint exchanges for an access token: RS256 over the account's RSA private key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vq {

// Unpadded base64url (RFC 4648 section 5).
std::string Base64UrlEncode(std::string_view bytes);

// An RSA private key ready to sign with SHA-256 (RSASSA-PKCS1-v1_5). Any thread may sign.
class TVqRS256Signer {
 public:
  // Raises EVqPush when the PEM text holds no RSA private key (the text is never repeated).
  explicit TVqRS256Signer(const std::string& private_key_pem);
  ~TVqRS256Signer();
  TVqRS256Signer(const TVqRS256Signer&) = delete;
  TVqRS256Signer& operator=(const TVqRS256Signer&) = delete;

  // The raw signature of `data`; raises EVqPush on failure.
  std::string Sign(std::string_view data) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

struct TVqPushJWTClaims {
  int64_t IssuedAt = 0;   // seconds since 1970-01-01 UTC
  int64_t ExpiresAt = 0;  // the same
  std::string Audience;   // the token endpoint
  std::string Issuer;     // the service account's e-mail address
  std::string Scope;
};

// The compact serialisation header.claims.signature, claims in the order iat, aud, exp, iss,
// scope.
std::string BuildPushJWT(const TVqRS256Signer& signer, const TVqPushJWTClaims& claims);

}  // namespace vq
