/*
 * Parses and draws traffic analytics: groups of tripwires, a stop line with its traffic lights,
 * and the mask of a stopped-object zone. Each data constructor adds its own fields to those of the
 * tracker base, UpdateSettings sets the show flags, and Draw tests them while mapping virtual
 * points to the panel. CrossedSegmentColors and DrawPolyline work as a pair for the tripwires and
 * the stop line: the first prepares the colours by segment index, the second looks them up. The
 * table at the end ties class names to factory functions, and QuorinMembers hands it out.
 */
#include "client_library/metadata/quorin.h"

#include <cmath>

#include "data/vq_data.h"
#include "client_library/metadata/figure_points.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/fast_font.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

// The top byte is alpha: fills at 0x80 let about half of the picture show through, while outlines
// at 0xFF are solid.
constexpr uint32_t kForbiddenLineColor = 0x80FF0000u;
constexpr uint32_t kForbiddenLineBorder = 0xFFFF0000u;
constexpr uint32_t kMainLightFill = 0x8000FF00u;
constexpr uint32_t kMainLightOutline = 0xFF00FF00u;
constexpr uint32_t kAdditionalLightFill = 0x80C8C800u;
constexpr uint32_t kAdditionalLightOutline = 0xFFC8C800u;

struct TLightColors {
  uint32_t Color, Border;
};
// Indexed directly by TLightType, so the rows must keep the order of the enum's values, and a new
// type needs a row here.
constexpr TLightColors kLightColors[] = {
    {0xFF00DC00u, 0xFF00FF00u},  // ltMainGreen
    {0xFFDCDC00u, 0xFFFFFF00u},  // ltMainOrange
    {0xFFDC0000u, 0xFFFF0000u},  // ltMainRed
    {0xFFFFFFFFu, 0xFFFFFFFFu},  // ltUnknown
};

TRect ReadLightRect(const IVqDataPtr& d) {
  return {d->ReadInteger("X0"), d->ReadInteger("Y0"), d->ReadInteger("X1"), d->ReadInteger("Y1")};
}

using figure_points::Vec;

// A polyline on the panel, segment i in colours[i] (clear where the list is short).
void DrawPolyline(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd, const std::vector<TPoint>& points,
                  const std::vector<uint32_t>& colors, std::vector<TPoint>* screen_out = nullptr) {
  // Points are converted once, up front, so two segments that meet share exactly the same pixel.
  std::vector<TPoint> screen;
  screen.reserve(points.size());
  for (const TPoint& p : points) screen.push_back(MagnifyVirtualPoint(p, rd));
  for (size_t i = 1; i < screen.size(); ++i) {
    // Segment i - 1 joins points i - 1 and i. Three points make two segments; with a single colour
    // in the list, the second segment falls back to the clear colour.
    const uint32_t color = i - 1 < colors.size() ? colors[i - 1] : kTripWireClearColor;
    directx.RenderLine(Vec(screen[i - 1]), Vec(screen[i]), color, 2.0f);
  }
  // The points are moved out to the caller, so screen must not be read after this.
  if (screen_out) *screen_out = std::move(screen);
}

}  // namespace

// Makes one colour per point, which is one more than there are segments. With four points and the
// indexes 1 and 7, entry 1 becomes crossed and 7 is ignored; index 3 would be accepted but colours
// no segment.
std::vector<uint32_t> CrossedSegmentColors(const IVqDataPtr& data, size_t point_count) {
  std::vector<uint32_t> colors(point_count, kTripWireClearColor);
  const IVqDataPtr indexes = data->ReadVqData("IndexesOfCrossedLines");
  for (int i = 0; i < indexes->GetCount(); ++i) {
    const int32_t v = indexes->ReadInteger(i);
    // A segment the polyline does not have is skipped.
    if (v >= 0 && size_t(v) < colors.size()) colors[size_t(v)] = kTripWireCrossedColor;
  }
  // The result is never empty: even a line without points gets one clear entry.
  if (colors.empty()) colors.push_back(kTripWireClearColor);
  return colors;
}

// ---- Multi-tripwire ----

TVqQuorinMultiTripwireInfoData::TVqQuorinMultiTripwireInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame)
    : TVqTarvekTrackerBaseMotionInfoData(data, source_frame) {
  // Without a record the group list stays empty and Draw has no lines to show.
  if (!data) return;
  const IVqDataPtr groups = data->ReadVqData("LineGroups");
  for (int i = 0; i < groups->GetCount(); ++i) {
    const IVqDataPtr g = groups->ReadVqData(i);
    TTripwire wire;
    wire.FLines = LoadLineListAsAreaFromVqData(g->ReadVqData("Lines"));
    // Has to follow the loading of FLines, whose size sets the number of colours. The indexes are
    // read from the group itself, so each group marks its own crossings.
    wire.FLineColors = CrossedSegmentColors(g, wire.FLines.size());
    wire.FSequenceNumber = g->ReadInteger("SequenceNumber");
    FLineGroup.push_back(std::move(wire));
  }
}

std::string TVqQuorinMultiTripwireInfoData::GetMotionDetectorClassName() const {
  return TVqQuorinMultiTripwireInfo::kClassName;
}

void TVqQuorinMultiTripwireInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  TVqTarvekTrackerBaseMotionInfo::UpdateSettings(settings);
  // Settings that are null or of another type leave the flag as it was. The flag numbers belong to
  // each class: 2 means sequence numbers here, but the forbidden line in the red stop class.
  if (const auto* s = dynamic_cast<const TVqTarvekDisplaySettings*>(settings)) FShowSequenceNumbers = s->Flag(2);
}

void TVqQuorinMultiTripwireInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FData) return;
  // FShowMask governs the lines and their numbers together. The figures have their own flag and
  // are drawn even with the mask hidden, unless the caller asks for the mask only.
  if (FShowMask) {
    TVqOverlayBlend blend(directx);
    for (const TVqQuorinMultiTripwireInfoData::TTripwire& wire : FData->FLineGroup) {
      std::vector<TPoint> screen;
      DrawPolyline(directx, rd, wire.FLines, wire.FLineColors, &screen);
      if (FShowSequenceNumbers && !screen.empty()) {
        // The number is centred in a box of 100 by 100 pixels around the wire's first point: a
        // point at 200, 80 gives a box from 150, 30 to 250, 130. A group without points has no
        // such anchor and gets no number.
        const TPoint c = screen.front();
        directx.RenderText(std::to_string(wire.FSequenceNumber), {c.X - 50, c.Y - 50, c.X + 50, c.Y + 50},
                           DT_CENTER | DT_VCENTER, true, false);
      }
    }
  }
  if (!rd.FMaskOnly && FShowFigures) DrawFigures(directx, rd);
}

// ---- Red stop ----

TLightType LightTypeOfText(const std::string& text) {
  // Lower-casing first makes the match ignore ASCII case, so "MainRed" and "mainred" are the same.
  // Other text, the empty string included, becomes ltUnknown, which is drawn white.
  const std::string t = AsciiLower(text);
  if (t == "mainred") return ltMainRed;
  if (t == "mainorange") return ltMainOrange;
  if (t == "maingreen") return ltMainGreen;
  return ltUnknown;
}

TVqQuorinRedStopInfoData::TVqQuorinRedStopInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame)
    : TVqTarvekTrackerBaseMotionInfoData(data, source_frame) {
  // A null record is replaced by an empty one, so the reads below need no null checks.
  const IVqDataPtr d = data ? data : CreateVqData();
  FStopLine = LoadLineListAsAreaFromVqData(d->ReadVqData("Lines"));
  // Takes its length from FStopLine, so the line must be loaded first.
  FStopLineColors = CrossedSegmentColors(d, FStopLine.size());
  FForbiddenLine = LoadLineListAsAreaFromVqData(d->ReadVqData("ForbiddenLines"));
  FMainLightRect = ReadLightRect(d->ReadVqData("TrafficLightConfiguration"));
  const IVqDataPtr additional = d->ReadVqData("AdditionalLightConfigurations");
  for (int i = 0; i < additional->GetCount(); ++i) FAdditionalLightsRect.push_back(ReadLightRect(additional->ReadVqData(i)));
  const IVqDataPtr lights = d->ReadVqData("TrafficLight")->ReadVqData("LightComponents");
  for (int i = 0; i < lights->GetCount(); ++i) {
    const IVqDataPtr l = lights->ReadVqData(i);
    TLightState s;
    s.Pos = {l->ReadInteger("X"), l->ReadInteger("Y")};
    s.State = l->ReadBoolean("State");
    s.LightType = LightTypeOfText(l->ReadString("Type"));
    // The colour follows the type alone and is the same for a lit and an unlit lamp; Draw tells
    // the two apart by size.
    s.Color = kLightColors[s.LightType].Color;
    s.Border = kLightColors[s.LightType].Border;
    FLightStates.push_back(s);
  }
}

std::string TVqQuorinRedStopInfoData::GetMotionDetectorClassName() const { return TVqQuorinRedStopInfo::kClassName; }

TLightState TVqQuorinRedStopInfoData::GetLight(int32_t index) const {
  // Both ends are checked before the cast to size_t, which would turn a negative index into a huge
  // one.
  if (index < 0 || index >= GetLightCount()) throw EVqMotionInfo("Light index " + std::to_string(index) + " out of range");
  return FLightStates[size_t(index)];
}

// One lit lamp of the type is enough; unlit lamps of the same type do not count against it.
bool TVqQuorinRedStopInfoData::CheckLightState(TLightType type) const {
  for (const TLightState& s : FLightStates) {
    if (s.LightType == type && s.State) return true;
  }
  return false;
}

TVqQuorinRedStopInfo::TVqQuorinRedStopInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame, source_frame) {}

void TVqQuorinRedStopInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  TVqTarvekTrackerBaseMotionInfo::UpdateSettings(settings);
  const auto* s = dynamic_cast<const TVqTarvekDisplaySettings*>(settings);
  // All three flags change together or, with null or foreign settings, not at all.
  if (!s) return;
  FShowForbiddenLine = s->Flag(2);
  FShowMainTrafficLight = s->Flag(3);
  FShowAdditionalTrafficLights = s->Flag(4);
}

// Picks the one dot that sums up the lights in the panel's bottom right corner. The output
// arguments are written only when it returns true, so the caller must test the result before using
// them. Lamps of unknown type are not asked for and never produce a dot.
bool TVqQuorinRedStopInfo::ActiveLightDot(const TVqMotionInfoRenderingData& rd, TPoint& centre, float& radius,
                                          uint32_t& color, uint32_t& border) const {
  // Green is asked first: a lit green wins over a lit red.
  const TLightType order[] = {ltMainGreen, ltMainRed, ltMainOrange};
  for (TLightType t : order) {
    if (!FData->CheckLightState(t)) continue;
    color = kLightColors[t].Color;
    border = kLightColors[t].Border;
    const float w = rd.FPanel.GetWidth(), h = rd.FPanel.GetHeight();
    // Radius and margin both scale with the panel's height. At 1920 by 1080 the radius is 59.4 and
    // the margin 10.8, which puts the centre at 1850, 1010 after rounding.
    radius = h * 0.055f;
    centre = {RoundHalfEven(w - radius - h * 0.01f), RoundHalfEven(h - radius - h * 0.01f)};
    return true;
  }
  return false;
}

void TVqQuorinRedStopInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  TVqOverlayBlend blend(directx);
  const TVqDXRect main = TVqDXRect::FromRect(MagnifyVirtualRect(FData->FMainLightRect, rd));
  std::vector<TVqDXRect> additional;
  for (const TRect& r : FData->FAdditionalLightsRect) additional.push_back(TVqDXRect::FromRect(MagnifyVirtualRect(r, rd)));
  // Fills of all the light rectangles go first and outlines after them, so that where rectangles
  // overlap no fill covers an outline.
  if (FShowMainTrafficLight) directx.RenderTexturedRect(main, kMainLightFill);
  if (FShowAdditionalTrafficLights) {
    for (const TVqDXRect& r : additional) directx.RenderTexturedRect(r, kAdditionalLightFill);
  }
  if (FShowMainTrafficLight) directx.RenderRect(main, kMainLightOutline, true);
  if (FShowAdditionalTrafficLights) {
    for (const TVqDXRect& r : additional) directx.RenderRect(r, kAdditionalLightOutline, true);
  }
  if (FShowMask) DrawPolyline(directx, rd, FData->FStopLine, FData->FStopLineColors);
  if (FShowForbiddenLine) {
    std::vector<TPoint> screen;
    for (const TPoint& p : FData->FForbiddenLine) screen.push_back(MagnifyVirtualPoint(p, rd));
    for (size_t i = 1; i < screen.size(); ++i) {
      directx.RenderLine(Vec(screen[i - 1]), Vec(screen[i]), kForbiddenLineColor, kForbiddenLineBorder, 2.0f);
    }
  }
  // The lamps do not depend on the show flags. A lit lamp has radius 10 and an unlit one 6, in
  // panel pixels whatever the panel's size.
  for (int32_t i = 0; i < FData->GetLightCount(); ++i) {
    const TLightState s = FData->GetLight(i);
    directx.RenderCircle(MagnifyVirtualPoint(s.Pos, rd), s.State ? 10.0f : 6.0f, 8, s.Color, 0, true, s.Border);
  }
  TPoint centre;
  float radius = 0;
  uint32_t color = 0, border = 0;
  // Drawn last, so the summary dot lies on top of the lines and lamps it may overlap.
  if (ActiveLightDot(rd, centre, radius, color, border)) directx.RenderCircle(centre, radius, 24, color, 0, true, border);
}

// ---- Stopped object ----

TVqQuorinStoppedObjectInfoData::TVqQuorinStoppedObjectInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame)
    : TVqTarvekTrackerBaseMotionInfoData(data, source_frame) {
  if (data) FMask = LoadMaskFromArrayVqData(data->ReadVqData("Masks"));
}

std::string TVqQuorinStoppedObjectInfoData::GetMotionDetectorClassName() const {
  return TVqQuorinStoppedObjectInfo::kClassName;
}

TVqDXRect TVqQuorinStoppedObjectInfo::GetMaskBound() const {
  // The bound comes from the stored mask, before any mapping to the panel. Without data the
  // general base class answers instead.
  return FData ? TVqDXRect::FromRect(CalculateMaskBound(FData->FMask)) : TVqMotionInfo::GetMaskBound();
}

void TVqQuorinStoppedObjectInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FData) return;
  if (FShowMask) {
    // The blend object lives until the end of this block, so it is gone before the figures are
    // drawn.
    TVqOverlayBlend blend(directx);
    directx.SetTextureAddressMode(1);
    // Receives the mask as mapped by DrawColorMask; nothing here reads it afterwards.
    TVqMask screen;
    DrawColorMask(screen, FData->FMask, rd, directx, FData->FAlarmColor.ToARGB(), FData->FAlarmBorderColor.ToARGB());
  }
  if (!rd.FMaskOnly && FShowFigures) DrawFigures(directx, rd);
}

// ---- The table of thin members ----

namespace {

// Named arrays rather than literals, because a string literal cannot be a template argument and
// MakeThin takes the name as one.
constexpr char kEmergencyLane[] = "AlarmDetectorEmergencyLanev20";
constexpr char kForbiddenZone[] = "AlarmDetectorForbiddenZonev20";
constexpr char kStopViolation[] = "AlarmDetectorStopViolationv20";
constexpr char kUTurn[] = "AlarmDetectorUTurnv20";
constexpr char kWhiteLine[] = "AlarmDetectorWhiteLineViolationv20";
constexpr char kWrongTurn[] = "AlarmDetectorWrongTurnv20";
constexpr char kWrongWay[] = "AlarmDetectorWrongWayv20";
constexpr char kLane[] = "AlarmDetectorLanev20";
constexpr char kTrafficLine[] = "AlarmDetectorTrafficLinev20";
constexpr char kCongestion[] = "AlarmDetectorCongestionv20";
constexpr char kTrafficFlow[] = "AlarmDetectorTrafficFlowv20";

// Each set of arguments makes a separate plain function with the name and strip value built in.
// That lets the table hold simple function pointers with one common signature.
template <class Base, const char* Name, int Strip>
TVqMotionInfoPtr MakeThin(const IVqDataPtr& record, IVqVideoFrame* source_frame) {
  return std::make_shared<TVqQuorinThinInfo<Base>>(record, source_frame, Name, Strip);
}

TVqMotionInfoPtr MakeStoppedObject(const IVqDataPtr& record, IVqVideoFrame* source_frame) {
  return std::make_shared<TVqQuorinStoppedObjectInfo>(record, source_frame);
}

// Each row holds the member's class name, the name of the class it builds on, and its factory. In
// a MakeThin row the name constant stands twice and the base class twice, and both pairs must
// agree, or the object would report another name or type than its row. The stopped object has a
// class of its own, so its two names are equal and its factory is separate.
const TVqQuorinMember kMembers[] = {
    {kEmergencyLane, TVqTarvekIMInfo::kClassName, &MakeThin<TVqTarvekIMInfo, kEmergencyLane, 1>},
    {kForbiddenZone, TVqTarvekIMInfo::kClassName, &MakeThin<TVqTarvekIMInfo, kForbiddenZone, 1>},
    {kStopViolation, TVqTarvekTripwireInfo::kClassName, &MakeThin<TVqTarvekTripwireInfo, kStopViolation, -1>},
    {kUTurn, TVqTarvekTripwireInfo::kClassName, &MakeThin<TVqTarvekTripwireInfo, kUTurn, -1>},
    {kWhiteLine, TVqTarvekTripwireInfo::kClassName, &MakeThin<TVqTarvekTripwireInfo, kWhiteLine, -1>},
    {kWrongTurn, TVqQuorinMultiTripwireInfo::kClassName, &MakeThin<TVqQuorinMultiTripwireInfo, kWrongTurn, -1>},
    {kWrongWay, TVqTarvekDirectionInfo::kClassName, &MakeThin<TVqTarvekDirectionInfo, kWrongWay, -1>},
    {TVqQuorinStoppedObjectInfo::kClassName, TVqQuorinStoppedObjectInfo::kClassName, &MakeStoppedObject},
    {kLane, TVqTarvekIMInfo::kClassName, &MakeThin<TVqTarvekIMInfo, kLane, 1>},
    {kTrafficLine, TVqTarvekTripwireInfo::kClassName, &MakeThin<TVqTarvekTripwireInfo, kTrafficLine, -1>},
    {kCongestion, TVqStolenObjectInfo::kClassName, &MakeThin<TVqStolenObjectInfo, kCongestion, -1>},
    {kTrafficFlow, TVqTarvekIMInfo::kClassName, &MakeThin<TVqTarvekIMInfo, kTrafficFlow, 0>},
};

}  // namespace

// The span points at a static table, so it stays valid while the program runs and callers need not
// copy it.
std::span<const TVqQuorinMember> QuorinMembers() { return kMembers; }

}  // namespace vq
