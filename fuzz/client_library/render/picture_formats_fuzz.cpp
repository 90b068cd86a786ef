// Bitmaps, icons and DDS textures from branding sets come from outside: every reader either
// refuses with a reason or gives a picture within the size limit whose buffer holds every row,
// and the size a DDS header declares is bounded the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client_library/render/picture_formats.h"

namespace {

void Check(const vq::TVqDecodedPicture& picture) {
  if (!picture.Ok) {
    if (picture.Error.empty()) std::abort();
    return;
  }
  const vq::TVqBitmap& b = picture.Bitmap;
  if (b.Width <= 0 || b.Height <= 0 || b.Width > vq::kMaxPictureEdge || b.Height > vq::kMaxPictureEdge ||
      b.BitsPerPixel != 32 || b.Pixels.size() != static_cast<size_t>(b.Width) * b.Height * 4) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(vq::DecodeBmp(data, size));
  Check(vq::DecodeIcon(data, size));
  Check(vq::DecodeDds(data, size));
  const vq::TVqDdsInfo info = vq::ReadDdsInfo(data, size);
  if (info.Ok != (info.Width > 0 && info.Height > 0 && info.Width <= vq::kMaxPictureEdge &&
                  info.Height <= vq::kMaxPictureEdge)) {
    std::abort();
  }
  return 0;
}
