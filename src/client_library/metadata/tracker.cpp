/*
 * Reads the records of the classic tracker and tripwire in the data constructors and draws the
 * tripwire from the result. A tripwire record refers to figures by id, so its constructor looks
 * each one up in the tracker info of the same frame, builds its own figure from it and lays the
 * record's alarm state on top. That lookup happens once, at construction; drawing uses only what
 * was loaded then. Draw maps the line into the panel first, then draws the line, the counters and
 * the matched figures. SetCorrection alters the loaded counts the labels read, so it has to run
 * before the Draw that should show it.
 */
#include "client_library/metadata/tracker.h"

#include <cmath>

#include "data/vq_data.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/overlay_shapes.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/fast_font.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

// ---- Classic tracker ----

TVqSelectiveHDContent ReadSelectiveHDContent(const IVqDataPtr& hd) {
  TVqSelectiveHDContent c;
  c.HDData = hd;
  const IVqDataPtr rects = hd->ReadVqData("HDRectList");
  for (int i = 0; i < rects->GetCount(); ++i) {
    const IVqDataPtr r = rects->ReadVqData(i);
    c.HDRectList.push_back({r->ReadInteger("x1"), r->ReadInteger("y1"), r->ReadInteger("x2"), r->ReadInteger("y2")});
  }
  const IVqDataPtr resolution = hd->ReadVqData("HDInfo")->ReadVqData("Resolution");
  c.HDResolution = {resolution->ReadInteger("Width"), resolution->ReadInteger("Height")};
  c.HDContent = hd->ReadVqData("HDContent");
  return c;
}

TVqTrackerInfoData::TVqTrackerInfoData(const IVqDataPtr& data) {
  // A null record is read as an empty document, so the reads below need no null checks of their
  // own.
  const IVqDataPtr info = data ? data->ReadVqData("TrackInfo") : CreateVqData();
  FOSD = info->ReadText("OSD");
  FStatus = info->ReadString("Status", "Disabled");
  const IVqDataPtr figures = info->ReadVqData("Figures");
  for (int i = 0; i < figures->GetCount(); ++i) {
    std::unique_ptr<TVqFigure> f = TVqFigure::Make(figures->ReadVqData(i), "ID");
    // The key is read before the call because f is moved into the list by the same call, and
    // argument order is not something to rely on.
    const auto id = static_cast<int32_t>(f->FID);
    FFigures.Add(id, std::move(f));
  }
  FHDContent = ReadSelectiveHDContent(info->ReadVqData("SelectiveHD"));
  FAreas = LoadMaskFromVqData(info->ReadVqData("Areas"));
  FDebugImages = info->ReadVqData("DebugImages");
}

std::string TVqTrackerInfoData::GetMotionDetectorClassName() const { return TVqTrackerInfo::kClassName; }

TVqTrackerInfo::TVqTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqTrackerDetectorInfo(record, source_frame) {}

// ---- Tripwire ----

void TVqTripWireFigure::LoadFromVqData(const IVqDataPtr& data) {
  // On null the figure keeps what it took from the tracker, with FDetected false and FAlarmPercent
  // 1.0.
  if (!data) return;
  FID = data->ReadInt64("Figure_Id", 0);
  FDetected = data->ReadBoolean("Detected");
  FAlarmPercent = data->ReadDouble("AlarmPercent", 1.0);
  // NaN would pass through the blend into the colour, so it counts as full alarm, the same as a
  // missing value.
  if (std::isnan(FAlarmPercent)) FAlarmPercent = 1.0;
  FColor = BlendColor(FigureColorNoAlarm, FigureColorAlarm, static_cast<float>(FAlarmPercent));
}

TVqTripWireInfoData::TVqTripWireInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame,
                                         std::string rtl_param_name, std::string ltr_param_name)
    : FRTLParamName(std::move(rtl_param_name)), FLTRParamName(std::move(ltr_param_name)) {
  const IVqDataPtr d = data ? data : CreateVqData();
  // Any other text, "Both" included, leaves FForbiddenDirection at twfBoth.
  const std::string direction = d->ReadString("Direction", "Both");
  if (direction == "LeftToRight") {
    FForbiddenDirection = twfLeftToRight;
  } else if (direction == "RightToLeft") {
    FForbiddenDirection = twfRightToLeft;
  }
  // Relies on the two parameter names, which the initializer list has already set.
  LoadCrossings(d);
  FPoints = LoadAreaFromVqData(d->ReadVqData("Lines"));
  const IVqDataPtr crossed = d->ReadVqData("Crossed");
  for (int i = 0; i < crossed->GetCount(); ++i) {
    const bool c = crossed->ReadBoolean(i);
    FCrossed.push_back(c);
    FLineColors.push_back(c ? kTripWireCrossedColor : kTripWireClearColor);
  }
  // Keeps at least one colour for the line when the record has no crossing states; FCrossed stays
  // empty then.
  if (FLineColors.empty()) FLineColors.push_back(kTripWireClearColor);
  // Comes after the line, colours and counts are loaded, so a frame without a tracker loses only
  // the figures.
  const auto tracker = std::dynamic_pointer_cast<TVqTrackerInfo>(GetFrameMotionInfo(source_frame, TrackerDetectorID));
  if (!tracker) return;
  const IVqDataPtr figures = d->ReadVqData("Figures");
  for (int i = 0; i < figures->GetCount(); ++i) {
    const IVqDataPtr item = figures->ReadVqData(i);
    // Narrowed to 32 bits just as the tracker narrows its keys, so both sides agree on the id.
    const auto id = static_cast<int32_t>(item->ReadInt64("Figure_Id"));
    const TVqFigure* base = tracker->GetFigureByID(id);
    // An id the tracker doesn't hold is skipped, so FFigures can be shorter than the record's
    // list.
    if (!base) continue;
    auto figure = std::make_unique<TVqTripWireFigure>(*base);
    figure->LoadFromVqData(item);
    FFigures.Add(id, std::move(figure));
  }
}

std::string TVqTripWireInfoData::GetMotionDetectorClassName() const { return TVqTripWireInfo::kClassName; }

void TVqTripWireInfoData::LoadCrossings(const IVqDataPtr& data) {
  const IVqDataPtr crossings = data->ReadVqData("Crossings");
  // The configured name wins when present, even if its value is 0; the fallback is read only when
  // that key is absent.
  const auto count = [&](const std::string& key, const char* fallback) {
    if (crossings->Exists(key)) return crossings->ReadInteger(key);
    return crossings->ReadInteger(fallback);
  };
  FTripCountLeft = count(FRTLParamName, "RTL");
  FTripCountRigth = count(FLTRParamName, "LTR");
}

TVqTripWireInfo::TVqTripWireInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqTripWireInfo(record, source_frame,
                      std::make_unique<TVqTripWireInfoData>(RecordData(record), source_frame, "RTL", "LTR")) {}

// Public construction ends here too, with data read under "RTL" and "LTR".
TVqTripWireInfo::TVqTripWireInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame,
                                 std::unique_ptr<TVqTripWireInfoData> data)
    : TVqMotionInfo(record, source_frame), FData(std::move(data)) {}

uint32_t TVqTripWireInfo::GetIntelliFigureCount() const {
  return FData ? static_cast<uint32_t>(FData->FFigures.Count()) : 0;
}

TVqFigure* TVqTripWireInfo::GetIntelliFigureByIndex(int32_t index) const {
  return FData ? FData->FFigures.At(index) : nullptr;
}

const std::vector<uint32_t>& TVqTripWireInfo::GetLineColors() const {
  static const std::vector<uint32_t> kNone;
  return FData ? FData->FLineColors : kNone;
}

void TVqTripWireInfo::SetCorrection(int32_t in_correct, int32_t out_correct) {
  FInCorrect = in_correct;
  FOutCorrect = out_correct;
  if (!FData) return;
  // With 5 loaded right-to-left crossings and out_correct 2, the label shows 7.
  FData->FTripCountLeft += out_correct;
  FData->FTripCountRigth += in_correct;
}

bool TVqTripWireInfo::GetLineBound(TVqDXRect& bound) const {
  if (!FData || FData->FPoints.size() < 2) return false;
  // The bounds start inverted, so the first point replaces all four. Points (10,40) and (30,20)
  // give 10, 20, 30, 40.
  float l = 2147483648.0f, t = 2147483648.0f, r = -2147483648.0f, b = -2147483648.0f;
  for (const TPoint& p : FData->FPoints) {
    l = std::min(l, float(p.X));
    t = std::min(t, float(p.Y));
    r = std::max(r, float(p.X));
    b = std::max(b, float(p.Y));
  }
  bound.Init(l, t, r, b);
  return true;
}

std::string TVqTripWireInfo::RightToLeftLabel() const {
  const int32_t n = FData ? FData->FTripCountLeft : 0;
  // Only 0 hides the number; a count corrected below zero shows its minus sign.
  return n != 0 ? FRTLName + ":" + std::to_string(n) : FRTLName;
}

std::string TVqTripWireInfo::LeftToRightLabel() const {
  const int32_t n = FData ? FData->FTripCountRigth : 0;
  return n != 0 ? FLTRName + ":" + std::to_string(n) : FLTRName;
}

void TripWireCounterCentres(TPoint start, TPoint end, D3DXVECTOR2& right_to_left, D3DXVECTOR2& left_to_right) {
  const D3DXVECTOR2 d{float(end.X - start.X), float(end.Y - start.Y)};
  const D3DXVECTOR2 m{(start.X + end.X) / 2.0f, (start.Y + end.Y) / 2.0f};
  const float length = std::sqrt(d.x * d.x + d.y * d.y);
  // n runs along the line, 40 long; the zero check avoids dividing by no length.
  const D3DXVECTOR2 n = length > 0 ? D3DXVECTOR2{d.x / length * 40.0f, d.y / length * 40.0f} : D3DXVECTOR2{};
  // Swapping n's components and negating one turns it a quarter circle. From (0,0) to (100,0), m
  // is (50,0) and n is (40,0), giving (50,-40) here and (50,40) below.
  right_to_left = {m.x + n.y, m.y - n.x};
  left_to_right = {m.x - n.y, m.y + n.x};
}

void TVqTripWireInfo::ShowCounters(TVqDirectX& directx, TPoint start, TPoint end) {
  D3DXVECTOR2 a, b;
  TripWireCounterCentres(start, end, a, b);
  // A 200-pixel box around the centre; the centring flags put the text on the point itself.
  const auto square = [](D3DXVECTOR2 c) {
    return TRect{int32_t(std::lround(c.x)) - 100, int32_t(std::lround(c.y)) - 100, int32_t(std::lround(c.x)) + 100,
                 int32_t(std::lround(c.y)) + 100};
  };
  directx.RenderText(RightToLeftLabel(), square(a), DT_CENTER | DT_VCENTER, true, false);
  directx.RenderText(LeftToRightLabel(), square(b), DT_CENTER | DT_VCENTER, true, false);
}

void TVqTripWireInfo::DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!FData) return;
  RenderFigures(FData->FFigures.Pointers<TVqFigure>(), directx, rd, FFigureRenderOptions, true);
}

void TVqTripWireInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FData) return;
  TVqOverlayBlend blend(directx);
  std::vector<TPoint> screen;
  for (const TPoint& p : FData->FPoints) screen.push_back(MagnifyVirtualPoint(p, rd));
  // Section i takes colour i; sections the record gave no crossing state for are drawn clear.
  DrawTripWireShape(directx, rd, screen, FData->FLineColors, FData->FForbiddenDirection,
                    FShowForbidenDirections);
  // Counters sit beside the first section only, and their 40-pixel offset is in panel pixels
  // because the points are already mapped.
  if (FShowTripCounts && screen.size() >= 2) ShowCounters(directx, screen[0], screen[1]);
  if (!rd.FMaskOnly) DrawMatchedFigures(directx, rd);
}

}  // namespace vq
