// Random bytes from the kernel's cryptographic source (getrandom). Every key, salt, password
// and padding byte of the system comes from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq {

// Fills the buffer; any thread. Raises ECryptException when the kernel cannot deliver (never
// returns predictable bytes).
void SecureRandomBytes(void* ABuffer, size_t ACount);
std::vector<uint8_t> SecureRandomBytes(size_t ACount);

// A uniformly distributed value in [0, ABound); ABound must be above 0.
uint32_t SecureRandomBelow(uint32_t ABound);

}  // namespace vq
