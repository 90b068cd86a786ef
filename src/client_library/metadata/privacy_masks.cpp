/*
 * Blanks a camera's zones on three kinds of target from one stored list. The data object reads the
 * zones and the source frame's rotation from its constructor's arguments, and turns the stored
 * zones the first time they are asked for. ZonesFor then hands each draw those zones, or a copy
 * turned by the draw's own rotation. All three draw methods loop over its result and map the
 * points to target pixels; the renderer path fills through FillPolygonRuns, the other two through
 * pixel fillers.
 */
#include "client_library/metadata/privacy_masks.h"

#include <algorithm>

#include "data/vq_data.h"
#include "client_library/render/direct_x.h"
#include "video/fill/polygon_fill.h"
#include "video/frame/video_frame.h"
#include "video/geometry/rect_geometry.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace vq {

namespace {

// A zone must cover something; one that does not blanks the whole picture rather than nothing.
TVqMask UsableZone(TVqMask mask) { return MaskCoversAnything(mask) ? mask : WholePictureMask(); }

// The panel's width alone scales both coordinates, so the picture must be as wide as the panel.
// The correction needs a known image width and is skipped without one.
TPoint PixelPoint(TPoint p, const TVqMotionInfoRenderingData& rd) {
  const int32_t w = RoundHalfEven(rd.FPanel.GetWidth());
  if (rd.FImageSize.X > 0) p = CorrectVirtualPoint(p, rd.FImageSize.X, rd.GetDestWidthForCorrection());
  return ConvertVirtualToScreen(p, w);
}

}  // namespace

// Walks the rows downwards and holds the spans of the current band; a row with different spans
// closes the band and opens the next. If rows 10 to 19 share one span and rows 20 to 29 another,
// two rectangles result, 10 to 20 and 20 to 30, with exclusive bottoms.
void FillPolygonRuns(TVqDirectX& directx, std::span<const TPoint> points, const TRect& clip, uint32_t color,
                     float tile_size) {
  if (points.size() < kMinAreaPoints) return;
  const TRect b = Polygon_GetBounds(points);
  const int32_t top = std::max(b.Top, clip.Top), bottom = std::min(b.Bottom, clip.Bottom);
  TRangeList band;
  int32_t band_top = top;
  const auto flush = [&](int32_t end) {
    for (const TRange& r : band) {
      // The right edge is exclusive: X 5 with Count 10 runs to 15, and a clip starting at 8 leaves
      // 8 to 15. A span outside the clip ends with l >= rr and is dropped.
      const int32_t l = std::max(r.X, clip.Left), rr = std::min(r.X + r.Count, clip.Right);
      if (l >= rr) continue;
      const TVqDXRect rect = TVqDXRect::Create(float(l), float(band_top), float(rr), float(end));
      if (tile_size > 0) {
        // Texture coordinates come from the target position, not the rectangle's corner, so the
        // pattern runs on unbroken across bands. With a tile of 270, an edge at 405 gets 1.5.
        directx.RenderTexturedRect(rect, color,
                                   TVqDXRect::Create(l / tile_size, band_top / tile_size, rr / tile_size,
                                                     end / tile_size));
      } else {
        directx.RenderTexturedRect(rect, color);
      }
    }
  };
  for (int32_t y = top; y < bottom; ++y) {
    TRangeList row = Polygon_GetFillRange(points, y);
    if (y == top) {
      band = std::move(row);
      continue;
    }
    if (row == band) continue;
    flush(y);
    band = std::move(row);
    band_top = y;
  }
  // The last band has no differing row after it to close it, so it is flushed here.
  if (top < bottom) flush(bottom);
}

TVqPrivacyMasksInfoData::TVqPrivacyMasksInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame) {
  if (source_frame) {
    UpdateRotationData(source_frame->GetRotationType(), source_frame->GetRotatedWidth(),
                       source_frame->GetRotatedHeight());
  }
  const IVqDataPtr zones = data->ReadVqData("Zones");
  for (int i = 0; i < zones->GetCount(); ++i) {
    // An entry that is not a record is read as an empty one, so it still yields a zone instead of
    // vanishing from the list.
    const IVqDataPtr zone = zones->GetValue(i).Type() == dtVqData ? zones->ReadVqData(i) : CreateVqData();
    FZones.push_back(UsableZone(LoadMaskFromVqData(zone->ReadVqData("Masks"))));
  }
}

std::string TVqPrivacyMasksInfoData::GetMotionDetectorClassName() const { return TVqPrivacyMasksInfo::kClassName; }

void TVqPrivacyMasksInfoData::UpdateRotationData(TVqRotationType rotation, int32_t rotated_width,
                                                 int32_t rotated_height) {
  FRotateType = rotation;
  FRotatedWidth = rotated_width;
  FRotatedHeight = rotated_height;
}

// Resetting the type to rt0 is what makes this happen once; otherwise each draw would turn the
// zones further.
void TVqPrivacyMasksInfoData::ApplyPendingRotation() {
  if (FRotateType == rt0) return;
  for (TVqMask& zone : FZones) RotateMask(zone, FRotateType, FRotatedWidth, FRotatedHeight);
  FRotateType = rt0;
}

TVqMaskArray TVqPrivacyMasksInfoData::ZonesFor(const TVqMotionInfoRenderingData* rd) {
  ApplyPendingRotation();
  if (!rd || !rd->FCanRotate || rd->FRotationType == rt0) return FZones;
  int32_t w = rd->FImageSize.X, h = rd->FImageSize.Y;
  if (w <= 0 || h <= 0) {
    w = RoundHalfEven(rd->FPanel.GetWidth());
    h = RoundHalfEven(rd->FPanel.GetHeight());
  }
  // Turned on a copy, since turning FZones would add up from draw to draw.
  TVqMaskArray turned = FZones;
  for (TVqMask& zone : turned) RotateMask(zone, rd->FRotationType, w, h);
  return turned;
}

TVqPrivacyMasksInfo::TVqPrivacyMasksInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame, source_frame) {}

void TVqPrivacyMasksInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  // Neither the analytics display flag nor the alpha may uncover a zone: the privacy tile, one
  // repeat a quarter of the panel high, is drawn opaque (black where the renderer has none).
  const int32_t tile = directx.BuiltInTextures().Privacy;
  directx.SetTexture(tile);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(false);
  directx.SetTextureAddressMode(D3DTADDRESS_WRAP);
  const uint32_t color = tile >= 0 ? kPrivacyTileColor : kPrivacyFillColor;
  // A panel 1080 high gives a tile of 270. The minimum of 1 matters because 0 means untextured to
  // FillPolygonRuns.
  const float tile_size = tile >= 0 ? float(std::max(RoundHalfEven(rd.FPanel.GetHeight() / 4), 1)) : 0.0f;
  const TRect clip = rd.FPanel.ToRect();
  for (const TVqMask& zone : FData->ZonesFor(&rd)) {
    for (const TVqArea& area : zone) {
      if (area.size() < kMinAreaPoints) continue;
      std::vector<TPoint> screen;
      screen.reserve(area.size());
      for (const TPoint& p : area) screen.push_back(AreaPointToPanel(p, rd));
      FillPolygonRuns(directx, screen, clip, color, tile_size);
    }
  }
  // Overlays drawn next expect no texture.
  directx.SetTexture(-1);
}

void TVqPrivacyMasksInfo::DrawToRGBVqImage(const IVqImagePtr& image, const TVqMotionInfoRenderingData& rd) {
  for (const TVqMask& zone : FData->ZonesFor(&rd)) {
    for (const TVqArea& area : zone) {
      if (area.size() < kMinAreaPoints) continue;
      std::vector<TPoint> pixels;
      for (const TPoint& p : area) pixels.push_back(PixelPoint(p, rd));
      FillPolygon(image, pixels);
    }
  }
}

void TVqPrivacyMasksInfo::DrawToYUV420Frame(AVFrame* frame) {
  if (!frame || frame->width <= 0) return;
  // With no rendering data, only the source frame's pending rotation applies.
  for (const TVqMask& zone : FData->ZonesFor(nullptr)) {
    for (const TVqArea& area : zone) {
      if (area.size() < kMinAreaPoints) continue;
      std::vector<TPoint> pixels;
      for (const TPoint& p : area) pixels.push_back(ConvertVirtualToScreen(p, frame->width));
      FillPolygonOnYUV420Frame(frame, pixels);
    }
  }
}

}  // namespace vq
