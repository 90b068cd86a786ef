/*
 * Makes and checks password verifiers and keeps the table of users that logins are checked
 * against. MakePasswordVerifier hashes a password under a fresh random salt and writes both as
 * hex; VerifyPassword reads them back, hashes the offered password the same way and compares the
 * bytes. SiteUsers::Add stores a verifier as given, without parsing it, so a malformed one shows
 * only as a failed Check. The table has no lock of its own.
 */
#include "sitesim/user_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace vq::tools {
namespace {

constexpr std::string_view kSha256Prefix = "sha256:";
// Needed when a plain password itself starts with "sha256:": the verifier "plain:sha256:x" stands
// for the password "sha256:x".
constexpr std::string_view kPlainPrefix = "plain:";

std::string ToHex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Each pair of digits, in either case, becomes one byte: "7f" gives 7 * 16 + 15 = 127. Empty text
// succeeds with no bytes. After a failure out may hold the bytes read so far.
bool FromHex(std::string_view hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

std::vector<unsigned char> Sha256(const std::vector<unsigned char>& salt, std::string_view text) {
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1 &&
            EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  // Runs on success and failure alike, before the throw, so the context does not leak; a null one
  // is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SHA-256 is not available");
  digest.resize(size);
  return digest;
}

bool SameBytes(const void* a, size_t na, const void* b, size_t nb) {
  // Lengths are not secret; contents are compared without an early exit.
  return na == nb && CRYPTO_memcmp(a, b, na) == 0;
}

}  // namespace

std::string MakePasswordVerifier(const std::string& password) {
  std::vector<unsigned char> salt(16);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) throw std::runtime_error("no random bytes");
  std::vector<unsigned char> digest = Sha256(salt, password);
  return std::string(kSha256Prefix) + ToHex(salt.data(), salt.size()) + ":" + ToHex(digest.data(), digest.size());
}

bool VerifyPassword(const std::string& verifier, const std::string& password) {
  std::string_view v = verifier;
  if (v.substr(0, kSha256Prefix.size()) == kSha256Prefix) {
    v.remove_prefix(kSha256Prefix.size());
    const size_t colon = v.find(':');
    // A damaged hash is refused here and never falls through to the plain comparison below.
    if (colon == std::string_view::npos) return false;
    std::vector<unsigned char> salt, expected;
    if (!FromHex(v.substr(0, colon), salt) || !FromHex(v.substr(colon + 1), expected)) return false;
    std::vector<unsigned char> digest = Sha256(salt, password);
    return SameBytes(digest.data(), digest.size(), expected.data(), expected.size());
  }
  if (v.substr(0, kPlainPrefix.size()) == kPlainPrefix) v.remove_prefix(kPlainPrefix.size());
  return SameBytes(v.data(), v.size(), password.data(), password.size());
}

// The text put before the name and the copy of the digest's leading bytes both fix the result:
// changing either gives new IDs to all users added without one.
TGUID DeriveUserID(const std::string& login_name) {
  std::vector<unsigned char> digest = Sha256({}, "sitesim user " + login_name);
  TGUID id;
  std::memcpy(&id, digest.data(), sizeof(id));
  return id;
}

void SiteUsers::Add(const std::string& login_name, const std::string& verifier, const TGUID& user_id) {
  SiteUser user{login_name, verifier, user_id.IsNull() ? DeriveUserID(login_name) : user_id};
  users_[login_name] = std::move(user);
}

std::optional<TGUID> SiteUsers::Check(const std::string& login_name, const std::string& password) const {
  auto it = users_.find(login_name);
  if (it == users_.end()) return std::nullopt;
  if (!VerifyPassword(it->second.verifier, password)) return std::nullopt;
  return it->second.user_id;
}

}  // namespace vq::tools
