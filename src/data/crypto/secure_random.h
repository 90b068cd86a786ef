// Random bytes from the kernel's cryptographic source (getrandom). Every key, salt, password
// and padding byte of the system comes from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/guid_array.h"  // SecureRandomBelow, a draw below a bound from the same source

namespace vq {

// Fills the buffer; any thread. Raises ECryptException when the kernel cannot deliver (never
// returns predictable bytes).
void SecureRandomBytes(void* ABuffer, size_t ACount);
std::vector<uint8_t> SecureRandomBytes(size_t ACount);

}  // namespace vq
