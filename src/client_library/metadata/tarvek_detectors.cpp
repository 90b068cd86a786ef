/*
 * Loads the geometry of the entry, direction and tripwire detectors from a record's document and
 * paints it over the picture. The data constructors run after the shared base has been built, and
 * without a document they keep the defaults. Each Draw stops when the member is hidden or has no
 * data, then paints the mask or line, and last the figures, which a mask-only rendering leaves
 * out. Entry and direction share one mask routine; it works on the areas in panel pixels and uses
 * those same points to lay crossed edges over the fill.
 */
#include "client_library/metadata/tarvek_detectors.h"

#include <cmath>

#include "data/vq_data.h"
#include "client_library/drawing/even_odd_fill.h"
#include "client_library/metadata/figure_points.h"
#include "client_library/metadata/overlay_shapes.h"
#include "client_library/render/direct_x.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

constexpr uint32_t kCrossedEdgeColor = 0xFFFF0000u;
constexpr uint32_t kCrossedEdgeBorder = 0xFFC00000u;

// Copies the list as it comes, without a range check. Values may be negative or too large, so
// whoever uses them must test them against its own geometry.
std::vector<int32_t> ReadIndexes(const IVqDataPtr& data) {
  const IVqDataPtr list = data->ReadVqData("IndexesOfCrossedLines");
  std::vector<int32_t> r;
  r.reserve(size_t(list->GetCount()));
  for (int i = 0; i < list->GetCount(); ++i) r.push_back(list->ReadInteger(i));
  return r;
}

using figure_points::MaskBound;

// Traffic lanes repeat the stripe texture every this many pixels of the panel.
constexpr float kStripeRepeat = 40;

// The mask's areas filled through the stripe texture in `color` (even-odd, cut to the panel),
// outlined in border_color; screen gets the areas in panel pixels.
void DrawStripedMask(TVqMask& screen, const TVqMask& mask, const TVqMotionInfoRenderingData& rd, TVqDirectX& directx,
                     int32_t stripe, uint32_t color, uint32_t border_color) {
  const TRect panel = rd.FPanel.ToRect();
  // Panel pixels divided by the repeat length are the texture coordinates: a panel from 0 to 400
  // runs from 0 to 10 and shows ten tiles. They depend on the panel and not on the area, so the
  // pattern runs on unbroken from one area to the next.
  const TVqDXRect tiles = TVqDXRect::Create(panel.Left / kStripeRepeat, panel.Top / kStripeRepeat,
                                            panel.Right / kStripeRepeat, panel.Bottom / kStripeRepeat);
  // One slot per mask area, kept even for areas skipped as too short, so screen[i] stays the image
  // of mask[i] and the first slot is the first area, possibly empty.
  screen.assign(mask.size(), {});
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i].size() < kMinAreaPoints) continue;
    for (const TPoint& p : mask[i]) screen[i].push_back(AreaPointToPanel(p, rd));
    // The callback paints the whole panel and the fill keeps what lies within the outline. Each
    // area has a call of its own; put together in one even-odd fill, overlapping areas would
    // cancel out.
    DrawThroughEvenOdd(directx, {ScreenOutline(screen[i])}, panel, false, [&] {
      directx.SetTexture(stripe);
      // The coordinates go beyond 1, so the texture has to wrap; otherwise the stripes would not
      // repeat.
      directx.SetTextureAddressMode(D3DTADDRESS_WRAP);
      directx.RenderTexturedRect(TVqDXRect::FromRect(panel), color, tiles);
      directx.SetTexture(-1);
    });
    if (border_color != 0) directx.RenderPolygon(screen[i], border_color);
  }
}

// The mask in its alarm colours (through the stripe texture when one is given), the crossed
// edges of its first polygon over it.
void DrawAlarmMask(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd, const TVqTarvekMotionInfoData& data,
                   const TVqMask& mask, const std::vector<int32_t>& crossed, int32_t stripe = -1) {
  TVqMask screen;
  if (stripe >= 0) {
    DrawStripedMask(screen, mask, rd, directx, stripe, data.FAlarmColor.ToARGB(), data.FAlarmBorderColor.ToARGB());
  } else {
    DrawColorMask(screen, mask, rd, directx, data.FAlarmColor.ToARGB(), data.FAlarmBorderColor.ToARGB());
  }
  // The first area is read next, which needs at least one to exist.
  if (screen.empty()) return;
  const std::vector<TPoint>& first = screen.front();
  for (int32_t i : crossed) {
    // An edge runs from point i to point i + 1; an index outside the polygon is skipped.
    if (i < 0 || size_t(i) + 1 >= first.size()) continue;
    // With four points the test lets 0, 1 and 2 through, so point i + 1 exists. An area left empty
    // because it was too short lets none through.
    const TPoint a = first[size_t(i)], b = first[size_t(i) + 1];
    directx.RenderLine({float(a.X), float(a.Y)}, {float(b.X), float(b.Y)}, kCrossedEdgeColor, kCrossedEdgeBorder, 2.0f);
  }
}

}  // namespace

// ---- Data ----

TVqTarvekEntryInfoData::TVqTarvekEntryInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame,
                                               std::string class_name)
    : TVqTarvekTrackerBaseMotionInfoData(data, source_frame), FClassName(std::move(class_name)) {
  if (!data) return;
  FMask = LoadMaskFromArrayVqData(data->ReadVqData("Masks"));
  FCrossedLines = ReadIndexes(data);
}

TVqTarvekDirectionInfoData::TVqTarvekDirectionInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame)
    : TVqTarvekTrackerBaseMotionInfoData(data, source_frame) {
  if (!data) return;
  FMask = LoadMaskFromArrayVqData(data->ReadVqData("Masks"));
  // A missing key gives the same -1 as a missing document, so ArrowPlace needs just one test for
  // both cases.
  FCenter = {data->ReadInteger("LocationX", -1), data->ReadInteger("LocationY", -1)};
  FDeltaDeg = data->ReadDouble("AlarmDirectionDegRange", -1);
  FAlarmDirectionDeg = data->ReadDouble("AlarmDirectionDeg", -1);
}

std::string TVqTarvekDirectionInfoData::GetMotionDetectorClassName() const { return TVqTarvekDirectionInfo::kClassName; }

TVqTarvekTripwireInfoData::TVqTarvekTripwireInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame)
    : TVqTarvekTrackerBaseMotionInfoData(data, source_frame) {
  if (data) {
    const std::string direction = data->ReadString("AlarmDirection", "Both");
    // Any other text, "Both" included, leaves twfBoth in place.
    if (direction == "LeftToRight") {
      FForbiddenDirection = twfLeftToRight;
    } else if (direction == "RightToLeft") {
      FForbiddenDirection = twfRightToLeft;
    }
    FMask = LoadLineListAsAreaFromVqData(data->ReadVqData("Lines"));
    // Every entry starts clear and the crossed indexes then overwrite some, so this has to come
    // before the loop. There is one colour per point, one more than the segments between them.
    FLineColors.assign(FMask.size(), kTripWireClearColor);
    for (int32_t v : ReadIndexes(data)) {
      // A segment the line does not have is skipped.
      if (v >= 0 && size_t(v) < FLineColors.size()) FLineColors[size_t(v)] = kTripWireCrossedColor;
    }
  }
  // Keeps the list from being empty, even without a document. The people counter may put in a
  // two-point line after this constructor, and its single segment then still has a colour.
  if (FLineColors.empty()) FLineColors.push_back(kTripWireClearColor);
}

std::string TVqTarvekTripwireInfoData::GetMotionDetectorClassName() const { return TVqTarvekTripwireInfo::kClassName; }

// ---- Entry and intelligent motion ----

TVqDXRect TVqTarvekEntryInfo::GetMaskBound() const {
  return FData ? MaskBound(FData->FMask) : TVqMotionInfo::GetMaskBound();
}

void TVqTarvekEntryInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FData) return;
  if (FShowMask) {
    TVqOverlayBlend blend(directx);
    // The virtual call lets the intelligent motion member reuse this Draw; a negative texture
    // number means the flat fill.
    const int32_t stripe = UsesStripTexture() ? directx.BuiltInTextures().TrafficStripe : -1;
    DrawAlarmMask(directx, rd, *FData, FData->FMask, FData->FCrossedLines, stripe);
  }
  if (!rd.FMaskOnly && FShowFigures) DrawFigures(directx, rd);
}

// ---- Direction ----

TVqDXRect TVqTarvekDirectionInfo::GetMaskBound() const {
  return FData ? MaskBound(FData->FMask) : TVqMotionInfo::GetMaskBound();
}

bool TVqTarvekDirectionInfo::ArrowPlace(const TVqMotionInfoRenderingData& rd, TPoint& start, int32_t& length) const {
  // Direction and range are both needed. Comparing doubles exactly works here because -1 is the
  // very value the reads fall back to. On false, start and length are left untouched.
  if (!FData || !FShowDirection || FData->FAlarmDirectionDeg == -1 || FData->FDeltaDeg == -1) return false;
  DirectionArrowPlace(FData->FCenter, rd, start, length);
  return true;
}

void TVqTarvekDirectionInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FData) return;
  if (FShowMask) {
    TVqOverlayBlend blend(directx);
    DrawAlarmMask(directx, rd, *FData, FData->FMask, {});
    TPoint start;
    int32_t length = 0;
    if (ArrowPlace(rd, start, length)) {
      DrawThresholdedDirection(directx, rd, start, length, FData->FAlarmDirectionDeg, FData->FDeltaDeg,
                               FShowThreshold);
    }
  }
  if (!rd.FMaskOnly && FShowFigures) DrawFigures(directx, rd);
}

// ---- Tripwire ----

void TVqTarvekTripwireInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  TVqTarvekTrackerBaseMotionInfo::UpdateSettings(settings);
  // Flags 0 and 1 are the shared ones, so the tripwire's own is number 2. Settings of another type
  // leave the switch alone, but a Tarvek list that is too short turns it off.
  if (const auto* s = dynamic_cast<const TVqTarvekDisplaySettings*>(settings)) FShowForbiddenDirections = s->Flag(2);
}

bool TVqTarvekTripwireInfo::GetLineBound(TVqDXRect& bound) const {
  if (!FData || FData->FMask.size() < 2) return false;
  // The box starts inside out, so the first point sets all four sides. Points (10, 50) and (30,
  // 20) end as left 10, top 20, right 30, bottom 50.
  bound.Init(2147483648.0f, 2147483648.0f, -2147483648.0f, -2147483648.0f);
  for (const TPoint& p : FData->FMask) {
    if (bound.FLeft > float(p.X)) bound.SetLeft(float(p.X));
    if (bound.FRight < float(p.X)) bound.SetRight(float(p.X));
    if (bound.FTop > float(p.Y)) bound.SetTop(float(p.Y));
    if (bound.FBottom < float(p.Y)) bound.SetBottom(float(p.Y));
  }
  return true;
}

TVqDXRect TVqTarvekTripwireInfo::GetMaskBound() const {
  TVqDXRect bound;
  return GetLineBound(bound) ? bound : TVqMotionInfo::GetMaskBound();
}

void TVqTarvekTripwireInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FData) return;
  if (FShowMask) {
    TVqOverlayBlend blend(directx);
    std::vector<TPoint> screen;
    // Points are mapped one for one and in order, so colour i still belongs to the segment that
    // starts at point i.
    for (const TPoint& p : FData->FMask) screen.push_back(MagnifyVirtualPoint(p, rd));
    DrawTripWireShape(directx, rd, screen, FData->FLineColors, FData->FForbiddenDirection,
                      FShowForbiddenDirections);
    // The tripwire's own constructor leaves this list empty; the people counter fills it with its
    // zones.
    for (const TRect& r : FData->GetRects()) {
      directx.RenderRect(TVqDXRect::FromRect(MagnifyVirtualRect(r, rd)), 0xFF00C800u, false);
    }
  }
  if (!rd.FMaskOnly && FShowFigures) DrawFigures(directx, rd);
}

}  // namespace vq
