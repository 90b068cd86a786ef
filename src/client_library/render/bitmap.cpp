/*
 * Reads single pixels as ARGB and copies pixel blocks row by row, so the two blocks may differ in
 * pitch.
 */
#include "client_library/render/bitmap.h"

#include <algorithm>
#include <cstring>

namespace vq {

uint32_t TVqBitmap::Pixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= Width || y >= Height) return 0;
  const uint8_t* p = Row(y) + x * (BitsPerPixel / 8);
  const uint32_t a = BitsPerPixel == 32 ? p[3] : 255;
  return (a << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

void CopyPixelsClipped(uint8_t* dest, int32_t dest_pitch, int32_t dest_width, int32_t dest_height,
                       const uint8_t* source, int32_t source_pitch, int32_t source_width, int32_t source_height,
                       int32_t bytes_per_pixel) {
  // Negative sizes count as zero and copy nothing. A source 640 wide into a destination 512 wide
  // copies 512 pixels a row, 2048 bytes at 4 bytes each.
  const int32_t w = std::max(0, std::min(dest_width, source_width));
  const int32_t h = std::max(0, std::min(dest_height, source_height));
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(dest + static_cast<size_t>(y) * dest_pitch, source + static_cast<size_t>(y) * source_pitch,
                static_cast<size_t>(w) * bytes_per_pixel);
  }
}

}  // namespace vq
