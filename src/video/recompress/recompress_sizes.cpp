/*
 * Works out the sizes and bit rates a picture is re-encoded with, and where it sits inside the
 * encoded frame. CalcEncodeSize gives a frame whose height comes from the short side over the long
 * one, so a portrait picture gets bars, and RecompressImageRect places it between them.
 * CalcEncodeSizeWithRotationSupport follows the picture's own shape instead.
 */
#include "video/recompress/recompress_sizes.h"

#include <algorithm>
#include <utility>

#include "video/encode/h26x_video_encoder.h"
#include "video/frame/frame_helpers.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/vector_geometry.h"

namespace vq {
namespace {

// Rounds down before applying the minimum: 1080 becomes 1072.
int32_t DownTo16(int32_t value) { return std::max(value & ~15, kMinRecompressDimension); }
int32_t DownToEven(int32_t value) { return std::max(value & ~1, kMinRecompressDimension); }

}  // namespace

// limit must be at least 2, as std::clamp needs ordered bounds. Clearing the low bit last keeps
// the result even and no lower than 2.
int32_t ClampDisplayDimension(int32_t value, int32_t limit) { return std::clamp(value, 2, limit) & ~1; }

int32_t ClampRecompressQuality(int32_t quality) { return std::clamp(quality, 0, kMaxRecompressQuality); }

TVqSize RecompressOutputSize(int32_t width, int32_t height, TPoint max_resolution) {
  int32_t w = ClampDisplayDimension(width, kMaxDisplayWidth);
  int32_t h = ClampDisplayDimension(height, kMaxDisplayHeight);
  // A zero or negative maximum sets no cap on that side.
  if (max_resolution.X > 0 && max_resolution.X < w) w = max_resolution.X;
  if (max_resolution.Y > 0 && max_resolution.Y < h) h = max_resolution.Y;
  return {DownTo16(std::min(w, kMaxRecompressWidth)), DownTo16(std::min(h, kMaxRecompressHeight))};
}

TVqSize CalcEncodeSize(TVqSize picture, TVqSize target) {
  if (picture.cx <= 0 || picture.cy <= 0) return {kMinRecompressDimension, kMinRecompressDimension};
  // Never wider than the target, whichever side of the picture is below it: a wide, low
  // picture would otherwise be encoded at its own width, beyond every cap.
  const int32_t base = DownToEven(std::min(picture.cx, target.cx));
  const int64_t shorter = std::min(picture.cx, picture.cy), longer = std::max(picture.cx, picture.cy);
  // The product is 64-bit. For a target width of 1280, 1920x1080 gives 1280x720, while 1080x1920
  // gives base 1080 and 607 rows, rounded down to 1080x592.
  return {base, DownTo16(static_cast<int32_t>(base * shorter / longer))};
}

TVqSize CalcEncodeSizeWithRotationSupport(TVqSize picture, TVqSize target, TVqRotationType rotation) {
  const bool quarter = rotation == rt90 || rotation == rt270;
  TVqSize shown = picture;
  if (quarter) std::swap(shown.cx, shown.cy);
  TRect fit = GetOptimalRect({0, 0, target.cx, target.cy}, shown.cx, shown.cy);
  // A fit larger than the picture is dropped for the picture's own size, so nothing is enlarged to
  // fill the target.
  if (fit.Right - fit.Left > shown.cx || fit.Bottom - fit.Top > shown.cy) fit = {0, 0, shown.cx, shown.cy};
  TVqSize size{DownTo16(fit.Right - fit.Left), DownTo16(fit.Bottom - fit.Top)};
  // The fit was made as shown; swapping back gives the size of the unturned picture that is
  // encoded.
  if (quarter) std::swap(size.cx, size.cy);
  return size;
}

TRect RecompressImageRect(TVqSize picture, TVqSize encode_size) {
  if (picture.cy <= picture.cx) return {0, 0, encode_size.cx, encode_size.cy};
  const TRect fit = GetOptimalRect({0, 0, encode_size.cx, encode_size.cy}, picture.cx, picture.cy);
  // Whole pixel pairs: a column starting on an odd pixel would swap luma and chroma bytes.
  const int32_t width = std::clamp((fit.Right - fit.Left) & ~1, 2, encode_size.cx);
  // A fit from column 373 to 706 becomes 372 to 704. The upper bound keeps left + width within the
  // frame.
  const int32_t left = std::clamp(fit.Left & ~1, 0, encode_size.cx - width);
  const int32_t height = std::clamp(fit.Bottom - fit.Top, 1, encode_size.cy);
  return {left, 0, left + width, height};
}

int32_t GetDefaultTranscodeKbps(int32_t width, int32_t height) {
  // Multiplied in 64 bits, so large sides cannot overflow before the conversion to float.
  const float pixels = static_cast<float>(int64_t{width} * height);
  return RoundHalfEven(1048576.0 * ReScaleStrict(307200, 8294400, pixels, 1, 6));
}

int32_t RecompressBitRate(int32_t quality, TVqSize encode_size) {
  return quality > 0 ? BitRateFromQuality(quality) : GetDefaultTranscodeKbps(encode_size.cx, encode_size.cy);
}

int32_t RecompressScaleDown(TVqSize picture, TVqSize target) {
  return GetScaleDownFromImageSizes(picture, target, false);
}

}  // namespace vq
