// Credential sealing: a short byte array (a password) sealed under a shared secret (the link
// handshake's challenge) with AES-256-OFB. Sealed form: 8 random salt bytes, then the cipher
// text (as long as the input). key = SHA-256(secret || salt); IV = first 16 bytes of
// SHA-256(key || secret || salt). Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

constexpr size_t kSealSaltSize = 8;

// Key (32 bytes) and IV (16 bytes) from the secret and the salt; the salt is hashed only when
// it is not empty. ECryptException when OpenSSL fails.
void EVP_GetKeyIV(const void* ASecret, uint32_t ASecretLength, const std::vector<uint8_t>& ASalt,
                  std::vector<uint8_t>& AKey, std::vector<uint8_t>& AIV);

// Seals the data with a fresh salt. ECryptException when OpenSSL or the random source fails.
std::vector<uint8_t> EVP_Encrypt_AES256_OFB(const std::vector<uint8_t>& AData, const void* ASecret,
                                            uint32_t ASecretLength);

// Opens a sealed array. A wrong secret gives wrong bytes of the right length (nothing can
// tell); an array shorter than the salt is no sealed form and raises ECryptException.
std::vector<uint8_t> EVP_Decrypt_AES256_OFB(const std::vector<uint8_t>& ASealed, const void* ASecret,
                                            uint32_t ASecretLength);

}  // namespace vq
