// TVqBitmap: a picture in memory, standing in for the bitmaps the drawing code passes around
// (24 or 32 bits per pixel, rows top-down, pixels in blue, green, red(, alpha) byte order).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vq {

struct TVqBitmap {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitsPerPixel = 32;
  std::vector<uint8_t> Pixels;

  TVqBitmap() = default;
  TVqBitmap(int32_t width, int32_t height, int32_t bits_per_pixel)
      : Width(width), Height(height), BitsPerPixel(bits_per_pixel),
        Pixels(static_cast<size_t>(width) * height * (bits_per_pixel / 8), 0) {}
  int32_t Stride() const { return Width * (BitsPerPixel / 8); }
  uint8_t* Row(int32_t y) { return Pixels.data() + static_cast<size_t>(y) * Stride(); }
  const uint8_t* Row(int32_t y) const { return Pixels.data() + static_cast<size_t>(y) * Stride(); }
  // 32-bit pictures: the pixel as A8R8G8B8; 24-bit ones with alpha 255.
  uint32_t Pixel(int32_t x, int32_t y) const;
};
using TVqBitmapPtr = std::shared_ptr<TVqBitmap>;

// Copies the overlapping part of two pixel blocks of the same pixel size: rows and columns
// beyond the smaller of the two sizes are left alone on the destination, so a size read from
// outside data never moves a copy past either buffer.
void CopyPixelsClipped(uint8_t* dest, int32_t dest_pitch, int32_t dest_width, int32_t dest_height,
                       const uint8_t* source, int32_t source_pitch, int32_t source_width, int32_t source_height,
                       int32_t bytes_per_pixel);

}  // namespace vq
