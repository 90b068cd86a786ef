// Message codes of the catalogue: the module number in the high 16 bits, the number of the
// message inside its module in the low 16 (module 0 uses plain numbers from 100 up).
#pragma once

#include <cstdint>

namespace vq {

using TMessageCode = int32_t;

constexpr TMessageCode MakeMessageCode(uint16_t module, uint16_t number) {
  return static_cast<TMessageCode>((static_cast<uint32_t>(module) << 16) | number);
}

constexpr uint16_t MessageCodeModule(TMessageCode code) {
  return static_cast<uint16_t>(static_cast<uint32_t>(code) >> 16);
}

}  // namespace vq
