/*
 * Blacks rectangles in UYVY pictures, counting columns in pairs because two neighbouring pixels
 * share one U and one V. Zones first become inclusive boxes clamped to the picture, and both
 * drawing routes fill those same boxes. DrawPrivacyZones writes into the picture it is given, so a
 * shared one has to go through CopyUYVYPicture first. TVqMaskedRows::Draw leaves its picture
 * untouched and yields slices that mix the picture's rows with its own copies, valid until the
 * next Draw.
 */
#include "video/recompress/privacy_masks.h"

#include <algorithm>
#include <cstring>

#include "video/geometry/rect_geometry.h"
#include "video/video_codec.h"

namespace vq {
namespace {

// Pairs FirstPair .. LastPair of rows Top .. Bottom, all inclusive.
struct PairBox {
  int32_t FirstPair, LastPair, Top, Bottom;
};

void FillPairs(uint8_t* row, const PairBox& box) {
  const int32_t count = box.LastPair - box.FirstPair + 1;
  if (count < 1) return;
  uint8_t black[4];
  std::memcpy(black, &kUYVYBlack, sizeof black);
  row += size_t(box.FirstPair) * 4;
  for (int32_t i = 0; i < count; ++i) std::memcpy(row + size_t(i) * 4, black, 4);
}

void CheckUYVY(const IVqImagePtr& picture) {
  if (picture == nullptr || picture->GetPixelFormat() != pfUYVY422 || picture->GetPtr() == nullptr) {
    throw EVqVideoEncoder("Privacy zones need a UYVY picture");
  }
}

PairBox WholePicture(int32_t width, int32_t height) { return {0, width / 2 - 1, 0, height - 1}; }

// The boxes the zones black in a width x height picture; the whole picture for a zone that
// cannot be trusted or a picture too small to place a box in.
std::vector<PairBox> ZoneBoxes(int32_t width, int32_t height, const TVqMaskArray& zones) {
  if (width < kMinMaskedPictureSide || height < kMinMaskedPictureSide) return {WholePicture(width, height)};
  std::vector<PairBox> boxes;
  for (const TVqMask& mask : zones) {
    if (!MaskCoversAnything(mask)) return {WholePicture(width, height)};
    for (const TVqArea& area : mask) {
      if (area.empty()) continue;
      const TRect box = ConvertVirtualRectToScreen(GetBound(area), width);
      // Clamping keeps the row and pair indexes used later inside the picture. A box wholly
      // outside collapses onto the nearest edge instead of vanishing: at width 640, columns 700 to
      // 800 both become 639, which blacks pair 319.
      const int32_t left = std::clamp(box.Left, 0, width - 1), right = std::clamp(box.Right, 0, width - 1);
      const int32_t top = std::clamp(box.Top, 0, height - 1), bottom = std::clamp(box.Bottom, 0, height - 1);
      // Halving both ends widens the box to whole pairs: columns 5 to 8 give pairs 2 to 4, which
      // are pixels 4 to 9.
      boxes.push_back({left / 2, right / 2, top, bottom});
    }
  }
  return boxes;
}

size_t RowBytes(int32_t width) { return size_t((width + 1) / 2) * 4; }

}  // namespace

void CopyUYVYPicture(const IVqImagePtr& picture, IVqImagePtr& target) {
  CheckUYVY(picture);
  const int32_t width = picture->GetWidth(), height = picture->GetHeight();
  if (target == nullptr || target.use_count() > 1 || target->GetWidth() != width || target->GetHeight() != height ||
      target->GetPtr() == nullptr) {
    target = CreateVqImageBySizeInPixels(pfUYVY422, width, height);
    if (target->GetPtr() == nullptr) throw EVqVideoEncoder("Cannot allocate the masked picture");
  }
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(target->GetPtrOfPixelRow(y), picture->GetPtrOfPixelRow(y), RowBytes(width));
  }
}

void FillUYVYBlack(const IVqImagePtr& picture) {
  CheckUYVY(picture);
  const PairBox whole = WholePicture(picture->GetWidth(), picture->GetHeight());
  for (int32_t y = whole.Top; y <= whole.Bottom; ++y) FillPairs(picture->GetPtrOfPixelRow(y), whole);
}

void DrawPrivacyZones(const IVqImagePtr& picture, const TVqMaskArray& zones) {
  if (zones.empty()) return;
  CheckUYVY(picture);
  for (const PairBox& box : ZoneBoxes(picture->GetWidth(), picture->GetHeight(), zones)) {
    for (int32_t y = box.Top; y <= box.Bottom; ++y) FillPairs(picture->GetPtrOfPixelRow(y), box);
  }
}

void TVqMaskedRows::Draw(const IVqImagePtr& picture, const TVqMaskArray& zones) {
  // Cleared before anything can throw, so a failed Draw leaves no slices pointing into an earlier
  // picture.
  FSlices.clear();
  CheckUYVY(picture);
  const int32_t width = picture->GetWidth(), height = picture->GetHeight();
  const std::vector<PairBox> boxes =
      zones.empty() ? std::vector<PairBox>{} : ZoneBoxes(width, height, zones);
  FRowOf.assign(size_t(height), -1);
  // Touched rows are only marked here and numbered afterwards, so overlapping boxes share copies:
  // rows 2 to 4 and 4 to 6 give five copies, numbered 0 to 4 from the top.
  for (const PairBox& box : boxes) {
    for (int32_t y = box.Top; y <= box.Bottom; ++y) FRowOf[size_t(y)] = 0;
  }
  int32_t copied = 0;
  for (int32_t& row : FRowOf) {
    if (row >= 0) row = copied++;
  }
  if (copied > 0 && (FRows == nullptr || FRows->GetWidth() != width || FRows->GetHeight() < copied)) {
    FRows = CreateVqImageBySizeInPixels(pfUYVY422, width, copied);
    if (FRows->GetPtr() == nullptr) throw EVqVideoEncoder("Cannot allocate the masked rows");
  }
  // Runs of copied and of untouched rows, each one slice.
  for (int32_t y = 0; y < height;) {
    // Numbering from the top makes neighbouring touched rows neighbours in FRows too, so one
    // pointer and one stride describe a run. With rows 2 to 6 of 10 touched, the slices are rows 0
    // to 1, 2 to 6 and 7 to 9.
    const bool masked = FRowOf[size_t(y)] >= 0;
    int32_t end = y + 1;
    while (end < height && (FRowOf[size_t(end)] >= 0) == masked) ++end;
    if (masked) {
      for (int32_t r = y; r < end; ++r) {
        std::memcpy(FRows->GetPtrOfPixelRow(FRowOf[size_t(r)]), picture->GetPtrOfPixelRow(r), RowBytes(width));
      }
    }
    const IVqImagePtr& source = masked ? FRows : picture;
    FSlices.push_back({y, end - y, source->GetPtrOfPixelRow(masked ? FRowOf[size_t(y)] : y), source->GetStride()});
    y = end;
  }
  // Must follow the copying, which would overwrite the black; the slices already made point at
  // these same rows.
  for (const PairBox& box : boxes) {
    for (int32_t y = box.Top; y <= box.Bottom; ++y) FillPairs(FRows->GetPtrOfPixelRow(FRowOf[size_t(y)]), box);
  }
}

}  // namespace vq
