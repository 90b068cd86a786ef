// Pictures from outside bytes: PNG (through Cairo) and JPEG (through libjpeg) decoded into a
// 32-bit bitmap with straight alpha. The bytes are untrusted: a damaged or truncated picture,
// or one larger than kMaxPictureEdge on a side, is refused with a reason; nothing else fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client_library/render/bitmap.h"

namespace vq {

inline constexpr int32_t kMaxPictureEdge = 8192;

struct TVqDecodedPicture {
  bool Ok = false;
  std::string Error;
  TVqBitmap Bitmap;
};

TVqDecodedPicture DecodePicture(const uint8_t* data, size_t size);

// A PNG of a 32-bit bitmap (for tests and the image link's fallback).
std::string EncodePng(const TVqBitmap& bitmap);

}  // namespace vq
