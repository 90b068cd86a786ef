/*
 * Makes the random challenge of a link and uses its bytes as the secret that seals and opens
 * texts.
 */
#include "comm/handshake/password_challenge.h"

#include "data/crypto/sealing.h"
#include "data/crypto/secure_random.h"

namespace vq {

TVqPasswordChallenge TVqPasswordChallenge::Generate() { return TVqPasswordChallenge{SecureRandomBytes(kSize)}; }

std::vector<uint8_t> TVqPasswordChallenge::Encrypt(std::string_view text) const {
  // Returns before the cipher runs, so an empty text gets no salt and Decrypt can map the empty
  // array back to it.
  if (text.empty()) return {};
  std::vector<uint8_t> plain(text.begin(), text.end());
  return EVP_Encrypt_AES256_OFB(plain, FData.data(), static_cast<uint32_t>(FData.size()));
}

std::string TVqPasswordChallenge::Decrypt(const std::vector<uint8_t>& data) const {
  if (data.empty()) return {};
  std::vector<uint8_t> plain = EVP_Decrypt_AES256_OFB(data, FData.data(), static_cast<uint32_t>(FData.size()));
  return std::string(plain.begin(), plain.end());
}

}  // namespace vq
