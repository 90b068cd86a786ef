#include "video/recompress/privacy_masks.h"

#include <algorithm>
#include <cstring>

#include "video/geometry/rect_geometry.h"
#include "video/video_codec.h"

namespace vq {
namespace {

// Pairs first_pair .. last_pair of rows top .. bottom, all inclusive.
void FillPairs(const IVqImagePtr& picture, int32_t first_pair, int32_t last_pair, int32_t top, int32_t bottom) {
  const int32_t count = last_pair - first_pair + 1;
  if (count < 1) return;
  uint8_t black[4];
  std::memcpy(black, &kUYVYBlack, sizeof black);
  for (int32_t y = top; y <= bottom; ++y) {
    uint8_t* row = picture->GetPtrOfPixelRow(y) + size_t(first_pair) * 4;
    for (int32_t i = 0; i < count; ++i) std::memcpy(row + size_t(i) * 4, black, 4);
  }
}

void CheckUYVY(const IVqImagePtr& picture) {
  if (picture == nullptr || picture->GetPixelFormat() != pfUYVY422 || picture->GetPtr() == nullptr) {
    throw EVqVideoEncoder("Privacy zones need a UYVY picture");
  }
}

}  // namespace

void CopyUYVYPicture(const IVqImagePtr& picture, IVqImagePtr& target) {
  CheckUYVY(picture);
  const int32_t width = picture->GetWidth(), height = picture->GetHeight();
  if (target == nullptr || target.use_count() > 1 || target->GetWidth() != width || target->GetHeight() != height ||
      target->GetPtr() == nullptr) {
    target = CreateVqImageBySizeInPixels(pfUYVY422, width, height);
    if (target->GetPtr() == nullptr) throw EVqVideoEncoder("Cannot allocate the masked picture");
  }
  const size_t row_bytes = size_t((width + 1) / 2) * 4;
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(target->GetPtrOfPixelRow(y), picture->GetPtrOfPixelRow(y), row_bytes);
  }
}

void FillUYVYBlack(const IVqImagePtr& picture) {
  CheckUYVY(picture);
  const int32_t pairs = picture->GetWidth() / 2;
  FillPairs(picture, 0, pairs - 1, 0, picture->GetHeight() - 1);
}

void DrawPrivacyZones(const IVqImagePtr& picture, const TVqMaskArray& zones) {
  if (zones.empty()) return;
  CheckUYVY(picture);
  const int32_t width = picture->GetWidth(), height = picture->GetHeight();
  if (width < kMinMaskedPictureSide || height < kMinMaskedPictureSide) return FillUYVYBlack(picture);
  for (const TVqMask& mask : zones) {
    if (!MaskCoversAnything(mask)) return FillUYVYBlack(picture);
    for (const TVqArea& area : mask) {
      if (area.empty()) continue;
      const TRect box = ConvertVirtualRectToScreen(GetBound(area), width);
      const int32_t left = std::clamp(box.Left, 0, width - 1), right = std::clamp(box.Right, 0, width - 1);
      const int32_t top = std::clamp(box.Top, 0, height - 1), bottom = std::clamp(box.Bottom, 0, height - 1);
      FillPairs(picture, left / 2, right / 2, top, bottom);
    }
  }
}

}  // namespace vq
