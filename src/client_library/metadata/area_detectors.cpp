/*
 * Turns the result records of several detectors into overlay data and draws them over the video.
 * Data constructors read polygons, figures and counts from a record, and each figure settles its
 * colour as it loads. Coordinates stay in the record's virtual space until an info class's Draw
 * maps them to the panel. Those Draw methods first ask CanShow, then keep a TVqOverlayBlend alive
 * while they draw, with areas before figures so that the figures lie on top. The counter classes
 * supply settings, counts and text to the trip wire class they derive from.
 */
#include "client_library/metadata/area_detectors.h"

#include <algorithm>
#include <cmath>

#include "data/vq_data.h"
#include "client_library/metadata/figure_points.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/overlay_shapes.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/fast_font.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

constexpr uint32_t kYellow = 0xFFFFFF00u;
constexpr uint32_t kArrowBorder = 0xFFFF0000u;

using figure_points::Vec;

// Full alarm on the fraction scale of these records.
bool IsFullAlarmFraction(double percent) { return percent >= 1.0 - 0.0001; }

// A record without the value counts as full alarm, and so does NaN, which would otherwise fail
// every comparison made with it later and spoil the blended colour.
double ReadAlarmPercent(const IVqDataPtr& data) {
  const double p = data->ReadDouble("AlarmPercent", 1.0);
  return std::isnan(p) ? 1.0 : p;
}

void DrawMaskAreas(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd, const TVqMask& mask) {
  TVqMask screen;
  DrawMask(screen, mask, rd, directx);
}

}  // namespace

// The value is a fraction despite its name: 0 gives the no-alarm colour, 1 the alarm colour and
// 0.5 the middle of the two.
uint32_t AreaAlarmColor(double percent) {
  return BlendColor(FigureColorNoAlarm, FigureColorAlarm, static_cast<float>(percent));
}

// Two blends joined at yellow. A fraction of 0.25 is doubled to 0.5, halfway from no alarm to
// yellow; 0.75 becomes 2 * 0.25 = 0.5, halfway from yellow to alarm. At 0.5 the first blend has
// reached yellow, where the second one starts, so the colour does not jump.
uint32_t DirectionFigureColor(double percent) {
  if (percent <= 0.5) return BlendColor(FigureColorNoAlarm, kYellow, static_cast<float>(2 * percent));
  return BlendColor(kYellow, FigureColorAlarm, static_cast<float>(2 * (percent - 0.5)));
}

// Hours and minutes are left out when zero, seconds are kept, and each part ends in a space: 3725
// gives "1h 2m 5s ", 3600 gives "1h 0s " and 0 gives "0s ".
std::string FormatAlarmedTime(int64_t seconds) {
  const int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string r;
  if (h != 0) r += std::to_string(h) + "h ";
  if (m != 0) r += std::to_string(m) + "m ";
  return r + std::to_string(s) + "s ";
}

// ---- Turn ----

TVqTurnInfoData::TVqTurnInfoData(const IVqDataPtr& data) {
  FDetect = data->ReadBoolean("detect_");
  FMatchedEdges = data->ReadInteger("matched_edges_");
  const IVqDataPtr lines = data->ReadVqData("lines_");
  for (int i = 0; i < lines->GetCount(); ++i) {
    const IVqDataPtr l = lines->ReadVqData(i);
    FLines.push_back({{l->ReadInteger("end_virtual_x_"), l->ReadInteger("end_virtual_y_")},
                      l->ReadBoolean("is_good_"),
                      {l->ReadInteger("start_virtual_x_"), l->ReadInteger("start_virtual_y_")}});
  }
  const IVqDataPtr good = data->ReadVqData("is_good_");
  // This separate list overrides the flag read with each line, matched by position. Entries beyond
  // the last line are ignored, and lines beyond the last entry keep their own flag, so the two
  // lists may differ in length.
  for (int i = 0; i < good->GetCount() && size_t(i) < FLines.size(); ++i) FLines[size_t(i)].FGood = good->ReadBoolean(i);
}

std::string TVqTurnInfoData::GetMotionDetectorClassName() const { return TVqTurnInfo::kClassName; }

TVqTurnInfoLine TVqTurnInfo::GetLine(int32_t index) const {
  // An index out of range yields a default line instead of reading outside the vector.
  return index >= 0 && index < GetLineCount() ? FData->FLines[size_t(index)] : TVqTurnInfoLine{};
}

void TVqTurnInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  directx.SetDestBlend(directx.Features().Blend_DestColor);
  // Line width follows the panel: 1 at 320 wide, 2 at 640. The limits hold it at 0.5 for panels of
  // 160 or less and at 2.5 from 800 upwards.
  const float w = std::clamp(rd.FPanel.GetWidth() / 320.0f, 0.5f, 2.5f);
  for (const TVqTurnInfoLine& line : FData->FLines) {
    directx.RenderLine(Vec(MagnifyVirtualPoint(line.FStart, rd)), Vec(MagnifyVirtualPoint(line.FEnd, rd)),
                       line.FGood ? 0x8000FF00u : 0x80FF0000u, w);
  }
}

// ---- Entry ----

void TVqEntryFigure::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  TVqFigure::LoadFromVqData(data);
  FType = data->ReadString("ObjectType");
  FDetected = data->ReadBoolean("Detected");
  FAlarmPercent = ReadAlarmPercent(data);
  FRect = LoadRect(data);
  FTracked = FDetected;
  FColor = AreaAlarmColor(FAlarmPercent);
}

void TVqSpeedFigure::LoadFromVqData(const IVqDataPtr& data) {
  TVqEntryFigure::LoadFromVqData(data);
  // The base method returns early on a null document without telling its caller, so the test has
  // to be repeated before the speed is read.
  if (data) FSpeed = data->ReadInteger("Speed");
}

std::string TVqSpeedFigure::SpeedText(const TRect& rect) const {
  // The speed needs a rectangle more than 30 high: at 30 the text is empty and RenderFigure draws
  // none, at 31 it appears.
  return rect.Bottom - rect.Top > 30 ? std::to_string(FSpeed) + "km/h" : std::string();
}

void TVqSpeedFigure::RenderFigure(TVqDirectX& directx, const TRect& rect) {
  TVqFigure::RenderFigure(directx, rect);
  const std::string text = SpeedText(rect);
  // The text box reaches 100 beyond the figure on both sides, so a label wider than a narrow
  // figure still has room and stays centred on it.
  if (!text.empty()) directx.RenderText(text, {rect.Left - 100, rect.Top, rect.Right + 100, rect.Bottom}, DT_CENTER, false, false);
}

TVqEntryInfoData::TVqEntryInfoData(const IVqDataPtr& data, std::string class_name, TFigureMaker maker)
    : FClassName(std::move(class_name)) {
  FArea = LoadAreaFromVqData(data->ReadVqData("Area"));
  const IVqDataPtr figures = data->ReadVqData("Figures");
  for (int i = 0; i < figures->GetCount(); ++i) {
    const IVqDataPtr item = figures->ReadVqData(i);
    std::unique_ptr<TVqEntryFigure> f;
    if (maker) {
      // A maker must return a figure that is already loaded and not null: nothing here loads it
      // afterwards, and its FID is read straight away.
      f = maker(item);
    } else {
      f = std::make_unique<TVqEntryFigure>("Figure_Id");
      f->LoadFromVqData(item);
    }
    // The ID is read before the move, because f may no longer hold the figure once it has been
    // handed to the container.
    const auto id = static_cast<int32_t>(f->FID);
    FFigures.Add(id, std::move(f));
  }
}

bool TVqEntryInfoData::GetAlarmedFiguresBound(TVqDXRect& bound) const {
  // The bound starts inside out, so the first figure at full alarm replaces all four sides and
  // later ones can just widen it: figures spanning 10 to 50 and 30 to 90 give 10 to 90. When none
  // qualifies the bound stays inside out and the result is false, so callers must check the result
  // before using it.
  bound.Init(2147483648.0f, 2147483648.0f, -2147483648.0f, -2147483648.0f);
  bool any = false;
  for (int32_t i = 0; i < FFigures.Count(); ++i) {
    const TVqEntryFigure* f = FFigures.At(i);
    // These percentages are fractions of 1; only a figure at full alarm counts.
    if (!f || !IsFullAlarmFraction(f->FAlarmPercent)) continue;
    any = true;
    bound.Init(std::min(bound.FLeft, float(f->FRect.Left)), std::min(bound.FTop, float(f->FRect.Top)),
               std::max(bound.FRight, float(f->FRect.Right)), std::max(bound.FBottom, float(f->FRect.Bottom)));
  }
  return any;
}

TVqEntryInfo::TVqEntryInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, const char* class_name,
                           const char* data_class_name, TVqEntryInfoData::TFigureMaker maker)
    : TVqZoomableDetectorInfo(record, source_frame, data_class_name, std::move(maker)), FClassName(class_name) {}

void TVqEntryInfo::DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  RenderFigures(FData->FFigures.Pointers<TVqFigure>(), directx, rd, FFigureRenderOptions, true);
}

void TVqEntryInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  std::vector<TPoint> screen;
  DrawArea(screen, FData->FArea, rd, directx);
  // In mask-only mode the area is still drawn and just the figures are left out.
  if (!rd.FMaskOnly) DrawMatchedFigures(directx, rd);
}

TVqSpeedingInfo::TVqSpeedingInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqEntryInfo(record, source_frame, kClassName, kClassName, [](const IVqDataPtr& item) {
        // Passing a maker lets the base data constructor fill its container with speed figures
        // while knowing just the entry figure type.
        std::unique_ptr<TVqEntryFigure> f = std::make_unique<TVqSpeedFigure>("Figure_Id");
        f->LoadFromVqData(item);
        return f;
      }) {}

// ---- Disappear and crowd ----

TVqDisappearInfoData::TVqDisappearInfoData(const IVqDataPtr& data) {
  FDetected = data->ReadBoolean("Detected");
  FAlarmPrecent = data->ReadDouble("AlarmPercent");
  FAreas = LoadMaskFromVqData(data->ReadVqData("Areas"));
  FLowLight = data->ReadBoolean("LowLight");
  FObjLight = data->ReadInteger("ObjLight");
  FColor = AreaAlarmColor(FAlarmPrecent);
}

std::string TVqDisappearInfoData::GetMotionDetectorClassName() const { return TVqDisappearInfo::kClassName; }

std::string TVqDisappearInfo::LowLightText() const {
  if (!FData->FLowLight) return {};
  return "Low Light.\r\nReceived Light: " + std::to_string(FData->FObjLight);
}

void TVqDisappearInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  // The first polygon in the alarm colour, the others in the default colours; the text stands
  // centred on the first polygon (on (0, 0) without one).
  TPoint centre{0, 0};
  bool first = true;
  for (const TVqArea& area : FData->FAreas) {
    std::vector<TPoint> screen;
    // A polygon with too few points does not use up the first place. It goes to the default
    // drawing below, and the next one that is large enough gets the alarm colour and the text.
    if (first && area.size() >= kMinAreaPoints) {
      DrawColorArea(screen, area, rd, directx, FData->FColor, FData->FColor);
      const TRect b = CalculateAreaBound(screen);
      centre = {(b.Left + b.Right) / 2, (b.Top + b.Bottom) / 2};
      first = false;
    } else {
      DrawArea(screen, area, rd, directx);
    }
  }
  const std::string text = LowLightText();
  if (text.empty()) return;
  const TRect panel = rd.FPanel.ToRect();
  const int32_t w = panel.Right - panel.Left, h = panel.Bottom - panel.Top;
  // The text box has the panel's size but is centred on the polygon, so centred text lands on that
  // point. Adding w after subtracting w / 2 keeps the full width when it is odd: for 641 the box
  // runs from X - 320 to X + 321.
  directx.RenderText(text, {centre.X - w / 2, centre.Y - h / 2, centre.X - w / 2 + w, centre.Y - h / 2 + h},
                     DT_CENTER | DT_VCENTER, true, false);
}

TVqCrowdInfoData::TVqCrowdInfoData(const IVqDataPtr& data) {
  FDetected = data->ReadBoolean("Detected");
  FAreaPercent = data->ReadInteger("AreaPercent");
  FAlarmPercent = data->ReadDouble("AlarmPercent");
  FAreas = LoadMaskFromVqData(data->ReadVqData("Areas"));
  FColor = AreaAlarmColor(FAlarmPercent);
}

std::string TVqCrowdInfoData::GetMotionDetectorClassName() const { return TVqCrowdInfo::kClassName; }

void TVqCrowdInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  TVqMask screen;
  // One colour serves all the polygons here, since the alarm fraction belongs to the whole record
  // and not to a single area.
  DrawColorMask(screen, FData->FAreas, rd, directx, FData->FColor, FData->FColor);
}

// ---- Direction ----

void TVqDirectionFigure::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  TVqFigure::LoadFromVqData(data);
  const D3DXVECTOR2 raw{float(data->ReadInteger("Deg_X")), float(data->ReadInteger("Deg_Y"))};
  FAlarmPercent = ReadAlarmPercent(data);
  // The movement is scaled to a fixed length of 25, so the arrow shows direction and not speed:
  // (3, 4) has length 5 and becomes (15, 20).
  const float length = std::sqrt(raw.x * raw.x + raw.y * raw.y);
  // A movement of no length has no direction: no arrow rather than a division by zero.
  FMove = length > 0 ? D3DXVECTOR2{raw.x / length * 25, raw.y / length * 25} : D3DXVECTOR2{};
  FRect = LoadRect(data);
  // The comparison is strict: a figure at exactly 0.75 is not marked as tracked.
  FTracked = FAlarmPercent > 0.75;
  FColor = AreaAlarmColor(FAlarmPercent);
}

// This overload draws the figure into a given place with the colour stored at load. The overload
// below works out its place from the rendering data and uses the colour scale that passes through
// yellow, so the same figure can differ in colour between the two.
void TVqDirectionFigure::Draw(TVqDirectX& directx, const TVqDXRect& place) {
  RenderSpecRect(directx, place, FColor, 1);
  const D3DXVECTOR2 c{place.FLeft + place.GetWidth() / 2, place.FTop + place.GetHeight() / 2};
  if (FMove.x != 0 || FMove.y != 0) directx.RenderDirection(c, c + FMove, kYellow, kArrowBorder, 2.0f);
}

void TVqDirectionFigure::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  const uint32_t color = DirectionFigureColor(FAlarmPercent);
  const TVqDXRect r = TVqDXRect::FromRect(MagnifyVirtualRect(FRect, rd));
  RenderSpecRect(directx, r.GetCropped(rd.FPanel), color, 1);
  // The centre comes from the uncropped rectangle, so the arrow stays on the figure's true middle
  // when part of it lies outside the panel. A figure from -40 to 60 in a panel starting at 0 has
  // its arrow at 10, while the cropped frame's middle would be 30.
  const D3DXVECTOR2 c{r.FLeft + r.GetWidth() / 2, r.FTop + r.GetHeight() / 2};
  if (FMove.x != 0 || FMove.y != 0) directx.RenderDirection(c, c + FMove, kYellow, kArrowBorder, 2.0f);
}

TVqDirectionInfoData::TVqDirectionInfoData(const IVqDataPtr& data) {
  FArea = LoadAreaFromVqData(data->ReadVqData("Area"));
  // Absent coordinates become -1, which keeps a missing location distinct from one at (0, 0).
  FCenter = {data->ReadInteger("LocationX", -1), data->ReadInteger("LocationY", -1)};
  FTargetDeg = data->ReadDouble("Target_deg");
  FMaxDeltaDeg = data->ReadDouble("Max_delta_deg");
  const IVqDataPtr figures = data->ReadVqData("Figures");
  for (int i = 0; i < figures->GetCount(); ++i) {
    auto f = std::make_unique<TVqDirectionFigure>("Figure_Id");
    f->LoadFromVqData(figures->ReadVqData(i));
    const auto id = static_cast<int32_t>(f->FID);
    FFigures.Add(id, std::move(f));
  }
}

std::string TVqDirectionInfoData::GetMotionDetectorClassName() const { return TVqDirectionInfo::kClassName; }

void TVqDirectionInfo::DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  RenderFigures(FData->FFigures.Pointers<TVqFigure>(), directx, rd, FFigureRenderOptions, true);
}

bool TVqDirectionInfo::ArrowPlace(const TVqMotionInfoRenderingData& rd, TPoint& start, int32_t& length) const {
  // On false, start and length are left unwritten, so a caller may use them just after true, as
  // Draw does.
  if (!FShowDirection) return false;
  DirectionArrowPlace(FData->FCenter, rd, start, length);
  return true;
}

void TVqDirectionInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  std::vector<TPoint> screen;
  DrawArea(screen, FData->FArea, rd, directx);
  TPoint start;
  int32_t length = 0;
  if (ArrowPlace(rd, start, length)) {
    DrawThresholdedDirection(directx, rd, start, length, FData->FTargetDeg, FData->FMaxDeltaDeg, FShowThreshold);
  }
  if (!rd.FMaskOnly) DrawMatchedFigures(directx, rd);
}

// ---- Appear ----

void TVqAppearFigure::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  TVqFigure::LoadFromVqData(data);
  FDetected = data->ReadBoolean("Detected");
  FAlarmedTimeInSec = data->ReadInteger("Time", -1);
  // Milliseconds are cut to whole seconds, so 59999 gives 59. The sign has to be tested first: -1
  // means no time, and -1 / 1000 is 0 in integer division, which would make RenderFigure show "0s
  // " for a figure without a time.
  if (FAlarmedTimeInSec >= 0) FAlarmedTimeInSec /= 1000;
  FRect = LoadRect(data);
  FTracked = FDetected;
  FColor = FDetected ? FigureColorAlarm : FigureColorNoAlarm;
}

void TVqAppearFigure::RenderFigure(TVqDirectX& directx, const TRect& rect) {
  TVqFigure::RenderFigure(directx, rect);
  if (FAlarmedTimeInSec < 0) return;
  directx.RenderText(FormatAlarmedTime(FAlarmedTimeInSec), {rect.Left - 100, rect.Top, rect.Right + 100, rect.Bottom},
                     DT_CENTER | DT_BOTTOM, false, false);
}

TVqAppearInfoData::TVqAppearInfoData(const IVqDataPtr& data) {
  // In this record "Area" is the list of figures, not a polygon as in the entry and direction
  // records. The polygons stand under "Areas".
  const IVqDataPtr figures = data->ReadVqData("Area");
  for (int i = 0; i < figures->GetCount(); ++i) {
    auto f = std::make_unique<TVqAppearFigure>("Figure_Id");
    f->LoadFromVqData(figures->ReadVqData(i));
    const auto id = static_cast<int32_t>(f->FID);
    FAppears.Add(id, std::move(f));
  }
  FAreas = LoadMaskFromVqData(data->ReadVqData("Areas"));
}

std::string TVqAppearInfoData::GetMotionDetectorClassName() const { return TVqAppearInfo::kClassName; }

void TVqAppearInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  DrawMaskAreas(directx, rd, FData->FAreas);
  if (!rd.FMaskOnly) RenderFigures(FData->FAppears.Pointers<TVqFigure>(), directx, rd, FFigureRenderOptions, true);
}

// ---- Counters ----

TVqPeopleCounterInfo::TVqPeopleCounterInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqPeopleCounterInfo(record, source_frame,
                           std::make_unique<TVqTripWireInfoData>(RecordData(record), source_frame, "OUT", "IN")) {}

// Both counter kinds pass through this constructor, which takes ownership of the data object. The
// settings are assigned in the body, after the base constructor has run, so they replace whatever
// it chose. CounterText later uses the two names as headings.
TVqPeopleCounterInfo::TVqPeopleCounterInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame,
                                           std::unique_ptr<TVqTripWireInfoData> data)
    : TVqTripWireInfo(record, source_frame, std::move(data)) {
  FRTLName = "OUT";
  FLTRName = "IN";
  FShowTripCounts = true;
  FShowForbidenDirections = false;
  SetRenderFigureOption(rfoObjectType, false);
}

TVqObjectCounterInfoData::TVqObjectCounterInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame)
    : TVqTripWireInfoData(data, source_frame, "OUT", "IN") {
  // The per-class counts replace the two totals.
  FTripCountLeft = 0;
  FTripCountRigth = 0;
  // A null document is replaced by an empty one, so the reads below need no test of their own.
  const IVqDataPtr c = (data ? data : CreateVqData())->ReadVqData("Crossings");
  FInHuman = c->ReadInteger("In_Human");
  FOutHuman = c->ReadInteger("Out_Human");
  FInVehicle = c->ReadInteger("In_Vehicle");
  FOutVehicle = c->ReadInteger("Out_Vehicle");
  FInSmallObject = c->ReadInteger("In_SmallObject");
  FOutSmallObject = c->ReadInteger("Out_SmallObject");
  FInOther = c->ReadInteger("In_Other");
  FOutOther = c->ReadInteger("Out_Other");
}

std::string TVqObjectCounterInfoData::GetMotionDetectorClassName() const { return TVqObjectCounterInfo::kClassName; }

TVqObjectCounterInfo::TVqObjectCounterInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqPeopleCounterInfo(record, source_frame,
                           std::make_unique<TVqObjectCounterInfoData>(RecordData(record), source_frame)) {}

std::string TVqObjectCounterInfo::CounterText(bool out) const {
  // The cast holds because the constructor hands the base a TVqObjectCounterInfoData. Passing
  // another data type there would break it.
  const auto* d = static_cast<const TVqObjectCounterInfoData*>(FData.get());
  const int32_t counts[] = {out ? d->FOutHuman : d->FInHuman, out ? d->FOutVehicle : d->FInVehicle,
                            out ? d->FOutSmallObject : d->FInSmallObject, out ? d->FOutOther : d->FInOther};
  const std::string& name = out ? FRTLName : FLTRName;
  if (!FShowDetails) {
    // The sum is 64 bits wide, so four large 32-bit counts cannot overflow it. Counts of 3, 2, 0
    // and 2 give "All OUT : 7".
    int64_t sum = 0;
    for (int32_t c : counts) sum += c;
    return "All " + name + " : " + std::to_string(sum);
  }
  static const char* const kClasses[] = {"Human", "Vehicle", "Small Object", "Other"};
  std::string text = name;
  // The class names and counts are paired by index, so both arrays must keep the same order and
  // length.
  for (size_t i = 0; i < 4; ++i) text += std::string("\r\n") + kClasses[i] + " : " + std::to_string(counts[i]);
  return text;
}

TRect CounterBlockRect(const D3DXVECTOR2& text_size, const D3DXVECTOR2& c, const D3DXVECTOR2& v, bool first) {
  const float diagonal = std::sqrt(text_size.x * text_size.x + text_size.y * text_size.y);
  const float length = std::sqrt(v.x * v.x + v.y * v.y);
  // A segment of no length has no side: the block stands on its middle.
  const float k = length > 0 ? diagonal / 2 / length : 0;
  const D3DXVECTOR2 o{v.x * k * 1.1f, v.y * k * 1.1f};
  const D3DXVECTOR2 n = first ? D3DXVECTOR2{o.y, -o.x} : D3DXVECTOR2{-o.y, o.x};
  const D3DXVECTOR2 p{c.x + n.x, c.y + n.y};
  // Rounding outwards keeps the box from shrinking below 200 each way. The text is drawn centred
  // in it, so the box need not match the text size.
  return {int32_t(std::floor(p.x - 100)), int32_t(std::floor(p.y - 100)), int32_t(std::ceil(p.x + 100)),
          int32_t(std::ceil(p.y + 100))};
}

void TVqObjectCounterInfo::ShowCounters(TVqDirectX& directx, TPoint start, TPoint end) {
  const D3DXVECTOR2 v{float(end.X - start.X), float(end.Y - start.Y)};
  const D3DXVECTOR2 c{start.X + v.x / 2, start.Y + v.y / 2};
  // The flag picks both the text and the side, so the OUT and IN blocks stand on opposite sides of
  // the wire.
  for (bool out : {true, false}) {
    const std::string text = CounterText(out);
    const TVqDXRect size = directx.GetTextRect(text, TVqDXRect::Create(0, 0, 50, 50), DT_CENTER | DT_VCENTER);
    directx.RenderText(text, CounterBlockRect({size.GetWidth(), size.GetHeight()}, c, v, out), DT_CENTER | DT_VCENTER,
                       true, false);
  }
}

// ---- Traffic ----

void TVqTrafficFigure::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  // Just these fields are replaced. The figure was copied from the tracker's, so the rest, such as
  // its position, stays as the tracker reported it.
  FID = data->ReadInteger("ID");
  FColor = FigureColorActive;
  FKmPerH = data->ReadInteger("KmPerH");
  FVisualLengthM = data->ReadInteger("VisualLengthM");
}

TVqTrafficInfoData::TVqTrafficInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame) {
  if (data->Exists("Areas")) {
    const IVqDataPtr areas = data->ReadVqData("Areas");
    const IVqDataPtr first = areas->GetCount() > 0 ? areas->ReadVqData(0) : CreateVqData();
    // The lane is the first polygon's first four points. With fewer than four FLane stays empty,
    // and Draw then shows no lane.
    if (first->GetCount() > 3) {
      for (int i = 0; i < 4; ++i) {
        const IVqDataPtr p = first->ReadVqData(i);
        FLane.push_back({p->ReadInteger("X"), p->ReadInteger("Y")});
      }
    }
  }
  FOSD = data->ReadString("OSD");
  FObjectCountPerTimeWindow = data->ReadInteger("ObjectCountPerTimeWindow");
  FSpeedAvgKmPerHPerTimeWindow = data->ReadDouble("SpeedAvgKmPerHPerTimeWindow");
  const auto tracker = std::dynamic_pointer_cast<TVqTrackerInfo>(GetFrameMotionInfo(source_frame, TrackerDetectorID));
  // Traffic figures are built on the tracker's figures from the same frame, so without a tracker
  // none can be made. The lane, text and totals do not depend on it and are therefore read before
  // this return.
  if (!tracker) return;
  const IVqDataPtr figures = data->ReadVqData("Figues");  // spelled so by the detector
  for (int i = 0; i < figures->GetCount(); ++i) {
    const IVqDataPtr item = figures->ReadVqData(i);
    const auto id = static_cast<int32_t>(item->ReadInt64("ID"));
    const TVqFigure* base = tracker->GetFigureByID(id);
    // A figure the tracker does not know is skipped, as there is nothing to copy its position
    // from.
    if (!base) continue;
    auto f = std::make_unique<TVqTrafficFigure>(*base);
    f->LoadFromVqData(item);
    FFigures.Add(id, std::move(f));
  }
}

std::string TVqTrafficInfoData::GetMotionDetectorClassName() const { return TVqTrafficInfo::kClassName; }

void TVqTrafficInfo::DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  RenderFigures(FData->FFigures.Pointers<TVqFigure>(), directx, rd, FFigureRenderOptions, true);
}

void TVqTrafficInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  if (FData->FLane.size() == 4 && FShowLane) {
    // The lane as a band from its start edge (points 0-1) to its end edge (points 3-2): the
    // quadrilateral's points run round it.
    std::vector<TPoint> p;
    for (const TPoint& v : FData->FLane) p.push_back(MagnifyVirtualPoint(v, rd));
    // The last two points are swapped so that both edges run the same way. For a lane (0, 0), (10,
    // 0), (10, 20), (0, 20) the end edge is passed as (0, 20) to (10, 20), matching the start
    // edge; in stored order the band's sides would cross.
    DrawPerspectiveDirectionShape(directx, rd, p[0], p[1], p[3], p[2], 2, 2);
  }
  if (FShowOSD) directx.RenderText(FData->FOSD, rd.FPanel.ToRect(), 0, true, false);
  // Mask-only mode drops the figures but keeps the lane and the text, which have their own
  // switches.
  if (!rd.FMaskOnly) DrawMatchedFigures(directx, rd);
}

}  // namespace vq
