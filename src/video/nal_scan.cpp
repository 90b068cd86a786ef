/*
 * Scans the buffer once, noting a unit when its start code is met and filling in its length only
 * when the next code, or the end of the buffer, shows where it stops.
 */
#include "video/nal_scan.h"

namespace vq {

TVqNALUnits DetectNALTypesPresentInFrame(const uint8_t* data, size_t size, TVqVideoFormat video_format) {
  TVqNALUnits units;
  // Lengths are signed 32-bit values, so a buffer larger than INT32_MAX gives no units at all.
  if (data == nullptr || size <= 4 || size > static_cast<size_t>(INT32_MAX)) return units;
  const uint8_t* const end = data + size;
  const uint8_t* p = data;
  const bool h265 = video_format == vfCustomVideoH265;
  while (end - p > 4) {
    if (p[1] != 0) {
      p += 2;  // no start code can begin at p or p + 1
    } else if (p[0] != 0 || p[2] != 1) {
      p += 1;
    } else {
      if (!units.Positions.empty()) units.Lengths.back() = static_cast<int32_t>(p - units.Positions.back());
      units.Types.push_back(h265 ? static_cast<uint8_t>((p[3] >> 1) & 0x3F) : static_cast<uint8_t>(p[3] & 0x1F));
      units.Positions.push_back(p);
      units.Lengths.push_back(0);
      p += 4;
    }
  }
  if (!units.Positions.empty()) units.Lengths.back() = static_cast<int32_t>(end - units.Positions.back());
  return units;
}

}  // namespace vq
