/*
 * Counts and paints the moving blocks of a decoded picture, and turns polygon masks into the byte
 * rasters of the device settings. The picture is decoded once in the data class; the ratio and the
 * texture painting both walk its rows and cope with there being no picture. The settings path is
 * separate: ConvertBlockMotionDetectorSettingsData maps each mask's points to pixels,
 * RasterizeMotionMask fills and outlines them, and the raster is copied into an 8-bit image stored
 * in the result.
 */
#include "client_library/metadata/block_motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "data/vq_data.h"
#include "client_library/render/render_device.h"
#include "video/fill/polygon_fill.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

// The converter enforces this limit; RasterizeMotionMask allocates whatever size it is given. At
// one byte a pixel the largest raster takes 16384 x 16384 = 268435456 bytes.
constexpr int32_t kMaxMaskSide = 16384;

void SetPixel(std::vector<uint8_t>& raster, int32_t width, int32_t height, int32_t x, int32_t y) {
  if (x >= 0 && y >= 0 && x < width && y < height) raster[size_t(y) * size_t(width) + size_t(x)] = 1;
}

// The outline of an edge, pixel by pixel; only the stretch inside the raster is walked.
void DrawEdge(std::vector<uint8_t>& raster, int32_t width, int32_t height, TPoint a, TPoint b) {
  // Bresenham's line with dy kept negative, in 64 bits so that the difference of two far points
  // cannot overflow. From (0,0) to (3,1) err starts at 3 - 1 = 2 and the pixels are (0,0), (1,0),
  // (2,1), (3,1); both ends are set.
  const int64_t dx = std::llabs(int64_t(b.X) - a.X), dy = -std::llabs(int64_t(b.Y) - a.Y);
  const int32_t sx = a.X < b.X ? 1 : -1, sy = a.Y < b.Y ? 1 : -1;
  int64_t err = dx + dy;
  int32_t x = a.X, y = a.Y;
  // An edge far outside the raster is not walked pixel by pixel.
  if (std::max(dx, -dy) > 4 * int64_t(kMaxMaskSide)) return;
  for (;;) {
    SetPixel(raster, width, height, x, y);
    if (x == b.X && y == b.Y) break;
    const int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

}  // namespace

TVqBlockMotionInfoData::TVqBlockMotionInfoData(const IVqDataPtr& data) {
  if (data->IndexOf("Image") >= 0) FData = CreateVqImage(data->ReadVqMem("Image"));
}

std::string TVqBlockMotionInfoData::GetMotionDetectorClassName() const { return TVqBlockMotionInfo::kClassName; }

float TVqBlockMotionInfoData::GetDetectRatio() const {
  const int32_t w = GetWidth(), h = GetHeight();
  // A picture without blocks has none in motion.
  if (w <= 0 || h <= 0) return 0;
  // A row without a pointer adds nothing here but still counts in the divisor. Two non-zero bytes
  // in a 4 x 2 picture give 2 / 8 = 0.25.
  uint64_t moving = 0;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = FData->GetPtrOfPixelRow(y);
    if (!row) continue;
    for (int32_t x = 0; x < w; ++x) moving += row[x] != 0;
  }
  return static_cast<float>(double(moving) / (double(uint32_t(w)) * double(uint32_t(h))));
}

void TVqBlockMotionInfoData::DrawToTexture(TVqRenderTexture& target, uint32_t color) const {
  if (!FData) return;
  TVqLockedRect locked;
  // A negative result is a failed lock: there is nothing to write to and nothing to unlock.
  if (target.LockRect(0, locked, nullptr, 0) < 0) return;
  const TVqSurfaceDesc& desc = target.GetDesc();
  // Only the blocks the texture has room for are written.
  const int32_t w = std::min(GetWidth(), desc.Width), h = std::min(GetHeight(), desc.Height);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* blocks = FData->GetPtrOfPixelRow(y);
    // The pitch leads to the next row, not the width times 4, since a locked row can be longer
    // than its texels.
    uint8_t* row = locked.Bits + static_cast<ptrdiff_t>(y) * locked.Pitch;
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t v = blocks && blocks[x] != 0 ? color : 0u;
      std::memcpy(row + size_t(x) * 4, &v, 4);
    }
  }
  target.UnlockRect(0);
}

TVqBlockMotionInfo::TVqBlockMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame) {}

bool TVqBlockMotionInfo::CanShow() const { return (GetDisplayFeatureFlags() & kDisplayFeatureMotion) != 0; }

// Each polygon is filled on its own and only sets bytes to 1, so overlapping polygons add up
// instead of cancelling; even-odd counting works within one polygon only.
std::vector<uint8_t> RasterizeMotionMask(const TVqMask& polygons, int32_t width, int32_t height) {
  std::vector<uint8_t> raster(size_t(std::max(width, 0)) * size_t(std::max(height, 0)), 0);
  if (polygons.empty()) {
    std::fill(raster.begin(), raster.end(), uint8_t{1});
    return raster;
  }
  for (const TVqArea& polygon : polygons) {
    if (polygon.empty()) continue;
    const TRect b = Polygon_GetBounds(polygon);
    std::vector<double> crossings;
    for (int32_t y = std::max(b.Top, 0); y < std::min(b.Bottom, height); ++y) {
      // A pixel is inside when its centre is (even-odd), as the platform's polygon fill has it.
      const double yc = y + 0.5;
      crossings.clear();
      for (size_t i = 0; i < polygon.size(); ++i) {
        const TPoint a = polygon[i], c = polygon[(i + 1) % polygon.size()];
        // Skipping horizontal edges also keeps the division below from dividing by zero.
        if (a.Y == c.Y || yc < std::min(a.Y, c.Y) || yc >= std::max(a.Y, c.Y)) continue;
        crossings.push_back(a.X + (yc - a.Y) * (double(c.X) - a.X) / (double(c.Y) - a.Y));
      }
      std::sort(crossings.begin(), crossings.end());
      for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
        // Sorted crossings pair up as entry and exit, and e is exclusive. Crossings at 1 and 4
        // give l = ceil(0.5) = 1 and e = ceil(3.5) = 4, so pixels 1 to 3 are filled; an edge
        // standing at x = 4 is added by DrawEdge.
        const double l = std::max(std::ceil(crossings[k] - 0.5), 0.0);
        const double e = std::min(std::ceil(crossings[k + 1] - 0.5), double(width));
        if (l < e) std::memset(raster.data() + size_t(y) * size_t(width) + size_t(l), 1, size_t(e - l));
      }
    }
    // The index wraps to join the last point to the first. A polygon of a single point sets one
    // pixel.
    for (size_t i = 0; i < polygon.size(); ++i) {
      DrawEdge(raster, width, height, polygon[i], polygon[(i + 1) % polygon.size()]);
    }
  }
  return raster;
}

IVqDataPtr ConvertBlockMotionDetectorSettingsData(const IVqDataPtr& source) {
  const IVqDataPtr config = source->ReadVqData("Config");
  const IVqDataPtr inner = config->ReadVqData("InnerCFG")->ReadVqData("Data");
  const int32_t w = inner->ReadInteger("Width"), h = inner->ReadInteger("Height");

  IVqDataPtr result = CreateVqData();
  IVqDataPtr out_config = result->WriteVqData("Config");
  out_config->WriteInteger("ImageScaledown", config->ReadInteger("ImageScaledown", 3));
  out_config->WriteBoolean("ShutdownAtLowBrightness", config->ReadBoolean("ShutdownAtLowBrightness"));
  IVqDataPtr out_inner = out_config->WriteVqData("InnerCFG")->WriteVqData("Data");
  out_inner->WriteInteger("Width", w);
  out_inner->WriteInteger("Height", h);
  IVqDataPtr out_masks = out_inner->WriteVqData("Masks");

  const IVqDataPtr masks = inner->ReadVqData("Masks");
  // Checked before a raster is allocated, and only when there are masks: settings without masks
  // keep whatever size they carry.
  if (masks->GetCount() > 0 && (w < 1 || h < 1 || w > kMaxMaskSide || h > kMaxMaskSide)) {
    throw EVqMotionInfo("Block motion masks over a picture of " + std::to_string(w) + "x" + std::to_string(h) +
                        " pixels");
  }
  for (int i = 0; i < masks->GetCount(); ++i) {
    const IVqDataPtr mask = masks->ReadVqData(i);
    IVqDataPtr out = out_masks->AddVqData();
    out->WriteInteger("BlockDeltaThreshold", mask->ReadInteger("BlockDeltaThreshold"));
    out->WriteDouble("BlockPercentThreshold", mask->ReadDouble("BlockPercentThreshold"));
    TVqMask polygons = LoadMaskFromVqData(mask->ReadVqData("Areas"));
    // Both axes are mapped at the width, the imaging library's convention.
    for (TVqArea& polygon : polygons) {
      for (TPoint& p : polygon) p = ConvertVirtualToScreen(p, w);
    }
    // A mask whose areas load as no polygons becomes a raster full of 1 and so covers the whole
    // picture.
    const std::vector<uint8_t> raster = RasterizeMotionMask(polygons, w, h);
    IVqImagePtr image = CreateVqImageBySizeInPixels(pf8Bit, w, h);
    for (int32_t y = 0; y < h; ++y) std::memcpy(image->GetPtrOfPixelRow(y), raster.data() + size_t(y) * size_t(w), size_t(w));
    out->WriteVqMem("Mask", image->SaveToVqMem());
  }
  return result;
}

}  // namespace vq
