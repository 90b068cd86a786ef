// Colour codes of Tarvek cameras: a small number in a record (an object's colours, the one-byte
// colours of the OSD command stream) standing for an ARGB value and a colour name. Codes 0 to
// 38; codes 0, 1 and 19 to 21 and every code outside the table are the empty entry. The table
// is constant; lookups take no lock.
#pragma once

#include <cstdint>
#include <string>

namespace vq {

struct TVqTarvekColorCode {
  uint32_t Color = 0;
  std::string ColorName;
  int32_t ColorCode = 0;
};

inline constexpr int32_t kTarvekColorCodeCount = 39;

// 0 for a code outside 0 .. 38.
uint32_t GetTarvekColorByColorCode(int32_t code);
// The empty entry (colour 0, no name, code 0) for a code outside 0 .. 38.
TVqTarvekColorCode GetTarvekColorDescByColorCode(int32_t code);

}  // namespace vq
