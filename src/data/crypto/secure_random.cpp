/*
 * Fills buffers from getrandom, going on until the full count has arrived or the call fails.
 */
#include "data/crypto/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "data/crypto/crypto_errors.h"

namespace vq {

void SecureRandomBytes(void* ABuffer, size_t ACount) {
  auto* out = static_cast<uint8_t*>(ABuffer);
  while (ACount > 0) {
    // A call may deliver fewer bytes than asked, so pointer and count advance by what came; EINTR
    // simply repeats the call.
    ssize_t got = getrandom(out, ACount, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ECryptException("Random source failed (errno " + std::to_string(errno) + ")");
    }
    out += got;
    ACount -= static_cast<size_t>(got);
  }
}

std::vector<uint8_t> SecureRandomBytes(size_t ACount) {
  std::vector<uint8_t> bytes(ACount);
  SecureRandomBytes(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace vq
