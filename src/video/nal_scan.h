// The start-code scanner of H.264 and H.265 Annex B byte streams: every NAL unit's type,
// position and length, in stream order. Positions point at the three bytes 00 00 01 inside
// the caller's buffer (which must outlive the result); a unit runs to the next unit's
// 00 00 01, so it includes its own start code and header byte and, when the next start code
// has four bytes, that code's leading zero. No copies, no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/video_codec.h"

namespace vq {

struct TVqNALUnits {
  std::vector<uint8_t> Types;
  std::vector<const uint8_t*> Positions;
  std::vector<int32_t> Lengths;
};

// Types are (header shr 1) and 0x3F for vfCustomVideoH265, header and 0x1F otherwise. A start
// code whose header byte is the buffer's last byte, or that leaves fewer than one byte after
// it, is not found; buffers of 4 bytes or fewer give no units.
TVqNALUnits DetectNALTypesPresentInFrame(const uint8_t* data, size_t size, TVqVideoFormat video_format);

}  // namespace vq
