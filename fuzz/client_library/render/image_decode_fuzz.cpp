// Pictures given to the image link and the renderer's stream loader come from outside: a
// decode never crashes, a decoded picture stays within the size limit and its buffer holds
// every row, and a refusal says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client_library/render/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vq::TVqDecodedPicture picture = vq::DecodePicture(data, size);
  if (!picture.Ok) {
    if (picture.Error.empty()) std::abort();
    return 0;
  }
  const vq::TVqBitmap& b = picture.Bitmap;
  if (b.Width <= 0 || b.Height <= 0 || b.Width > vq::kMaxPictureEdge || b.Height > vq::kMaxPictureEdge ||
      b.BitsPerPixel != 32 || b.Pixels.size() != static_cast<size_t>(b.Width) * b.Height * 4) {
    std::abort();
  }
  return 0;
}
