// Windows bitmaps (.bmp), icons (.ico) and DDS textures (.dds) from outside bytes, read by small
// bounded readers into 32-bit bitmaps with straight alpha (TVqDecodedPicture, image_decode.h).
// Every size in a header is checked against kMaxPictureEdge and against the bytes present
// before anything is allocated, in 64-bit arithmetic; a damaged, truncated or unsupported
// picture is refused with a reason, never read past its end.
//
// Bitmaps: core and info headers up to V5, 1, 4 and 8 bits through a palette, 16 and 32 bits
// with or without colour masks, 24 bits; rows bottom-up or top-down. Compressed (RLE) bitmaps
// are refused. 32-bit pixels without an alpha mask are opaque.
// Icons: the file's first picture, a bitmap whose transparency mask follows it (32-bit
// pictures carry their own alpha) or an embedded PNG.
// DDS textures: the top level of DXT1, DXT3 and DXT5 blocks, uncompressed RGB of 16, 24 or 32
// bits and 8-bit luminance, opaque (the texture the client makes of them has no alpha).
//
// Threading: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client_library/render/image_decode.h"

namespace vq {

TVqDecodedPicture DecodeBmp(const uint8_t* data, size_t size);
TVqDecodedPicture DecodeIcon(const uint8_t* data, size_t size);

struct TVqDdsInfo {
  bool Ok = false;
  std::string Error;
  int32_t Width = 0;
  int32_t Height = 0;
};
// The size a DDS texture's header declares, checked as for decoding but without reading pixels.
TVqDdsInfo ReadDdsInfo(const uint8_t* data, size_t size);
TVqDecodedPicture DecodeDds(const uint8_t* data, size_t size);

// The bitmap stretched to width x height by linear filtering (for textures of power-of-two
// sizes); an empty bitmap or size gives an empty bitmap.
TVqBitmap StretchBitmap(const TVqBitmap& source, int32_t width, int32_t height);

}  // namespace vq
