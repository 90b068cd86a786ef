/*
 * Shared base of the Tarvek detectors: it loads the common header, blends the alarm colours, makes
 * the OSD child, and holds the tracker together with the detectors built on it. The tracker's
 * result for a frame owns the figures' geometry. A tracker-based detector looks that result up on
 * the same frame and joins its own figure items to it by id, adding alarm percentage and type. The
 * tracker's information must therefore be on the frame before such a detector is constructed, or
 * the detector has no figures.
 */
#include "client_library/metadata/tarvek.h"

#include <cmath>

#include "data/vq_data.h"
#include "client_library/metadata/tarvek_osd.h"
#include "client_library/render/direct_x.h"
#include "video/frame/video_frame.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

// t is not clamped: 0 gives from, 1 gives to, and a value outside that range runs past the end
// colours.
TVqColorValue Lerp(TVqColorValue from, TVqColorValue to, float t) {
  return {from.r + t * (to.r - from.r), from.g + t * (to.g - from.g), from.b + t * (to.b - from.b),
          from.a + t * (to.a - from.a)};
}

// Fill and border both start green and end in the same half-transparent red; at the start they
// differ only in alpha, the fill being fainter.
constexpr TVqColorValue kAlarmStart{0, 200.0f / 255.0f, 0, 96.0f / 255.0f};
constexpr TVqColorValue kAlarmBorderStart{0, 200.0f / 255.0f, 0, 0.5f};
constexpr TVqColorValue kAlarmEnd{1, 0, 0, 0.5f};

// Figures in full alarm count for the alarmed bound. A figure's percentage runs 0 .. 100; only
// one at 100 is alarmed (a one-sided "below 100" test took every figure).
bool IsFullAlarm(double percent) { return std::fabs(percent - 100.0) < 0.0001; }

}  // namespace

uint32_t TVqColorValue::ToARGB() const { return FloatColorToARGB(r, g, b, a); }

// At 50 percent the fill is halfway: red 0.5, green about 0.39, alpha about 0.44.
TVqColorValue AlarmFillColor(double percent) {
  return Lerp(kAlarmStart, kAlarmEnd, static_cast<float>(percent / 100.0));
}

TVqColorValue AlarmBorderColor(double percent) {
  return Lerp(kAlarmBorderStart, kAlarmEnd, static_cast<float>(percent / 100.0));
}

// ---- Header ----

TVqTarvekMotionInfoData::TVqTarvekMotionInfoData(const IVqDataPtr& data) {
  // Without a record the fields keep their defaults; the colours are not computed from a
  // percentage of 0.
  if (!data) return;
  FVersion = data->ReadInteger("Version");
  FPredicted = data->ReadBoolean("Predicted");
  FAlarmPercent = data->ReadDouble("AlarmPercent");
  const IVqDataPtr resolution = data->ReadVqData("Resolution");
  FResolution = {resolution->ReadInteger("Width"), resolution->ReadInteger("Height")};
  FAlarmColor = AlarmFillColor(FAlarmPercent);
  FAlarmBorderColor = AlarmBorderColor(FAlarmPercent);
}

TVqTarvekMotionInfo::TVqTarvekMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqMotionInfo(record, source_frame) {
  const IVqDataPtr data = RecordData(record);
  const int osd = data->IndexOf("OSD");
  // A member that hands this base a null record, as the smart live rules do, ends here without a
  // child.
  if (osd < 0) return;
  IVqDataPtr child = CreateVqData();
  // The OSD value is wrapped under "Data" in a new record, giving the child a record of its own in
  // place of the detector's.
  child->WriteVqData("Data", data->ReadVqData(osd));
  FTarvekOSDInfo = std::make_shared<TVqTarvekOSDInfo>(child, source_frame);
}

TVqTarvekMotionInfo::~TVqTarvekMotionInfo() = default;

// ---- Figures of tracker-based detectors ----

TVqTarvekFigure::TVqTarvekFigure(const TVqFigure& base, const IVqDataPtr& item) : TVqFigure(base, "Figure_Id") {
  FType = item->ReadString("ObjectType");
  FAlarmPercent = item->ReadDouble("AlarmPercent");
  // Starts equal to the current percentage, so a new figure shows no change of alarm.
  FOldAlarmPercent = static_cast<float>(FAlarmPercent);
  FHasDir = item->Exists("SpeedVector2d");
  if (FHasDir) {
    const IVqDataPtr v = item->ReadVqData("SpeedVector2d");
    FDir = ConvertVirtualToScreen({v->ReadInteger("X"), v->ReadInteger("Y")}, 320);
  }
  FColor = AlarmFillColor(FAlarmPercent).ToARGB();
}

void TVqTarvekFigure::RenderFigure(TVqDirectX& directx, const TRect& rect) {
  // The base draws first, so the arrow from the rectangle's centre lies on top of the figure.
  TVqFigure::RenderFigure(directx, rect);
  if (!FHasDirection) return;
  const D3DXVECTOR2 centre{(rect.Left + rect.Right) / 2.0f, (rect.Top + rect.Bottom) / 2.0f};
  directx.RenderDirection(centre, centre + FDirection, 0xFFFFFF00u, 0xFFFF0000u, 2.0f);
}

TVqTarvekTrackerBaseMotionInfoData::TVqTarvekTrackerBaseMotionInfoData(const IVqDataPtr& data,
                                                                       IVqVideoFrame* source_frame)
    : TVqTarvekMotionInfoData(data) {
  if (source_frame) {
    // The cast gives null when the frame's tracker result is of another type, which counts the
    // same as no tracker.
    FTrackerInfo = std::dynamic_pointer_cast<TVqTarvekTrackerInfo>(GetFrameMotionInfo(source_frame, TrackerDetectorID));
  }
  if (!FTrackerInfo || !data) return;
  const IVqDataPtr figures = data->ReadVqData("Figures");
  for (int i = 0; i < figures->GetCount(); ++i) {
    const IVqDataPtr item = figures->ReadVqData(i);
    // Ids are cut to 32 bits here just as when the tracker stores its figures, so both sides look
    // up the same key.
    const auto id = static_cast<int32_t>(item->ReadInt64("Id"));
    const TVqFigure* base = FTrackerInfo->GetFigureByID(id);
    // A figure the tracker doesn't know has no geometry and is dropped, so the count may be lower
    // than in the record.
    if (!base) continue;
    FFigures.Add(id, std::make_unique<TVqTarvekFigure>(*base, item));
  }
}

void TVqTarvekTrackerBaseMotionInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  const auto* s = dynamic_cast<const TVqTarvekDisplaySettings*>(settings);
  // Settings of another type change nothing.
  if (!s) return;
  FShowMask = s->Flag(0);
  FShowFigures = s->Flag(1);
}

void TVqTarvekTrackerBaseMotionInfo::DrawFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  // The derived class supplies the data object; null means there is nothing to draw, and the
  // figure getters below treat it as no figures.
  const TVqTarvekTrackerBaseMotionInfoData* data = GetTrackerBaseData();
  if (!data) return;
  RenderFigures(data->FFigures.Pointers<TVqFigure>(), directx, rd, FFigureRenderOptions, true);
}

uint32_t TVqTarvekTrackerBaseMotionInfo::GetIntelliFigureCount() const {
  const TVqTarvekTrackerBaseMotionInfoData* data = GetTrackerBaseData();
  return data ? static_cast<uint32_t>(data->FFigures.Count()) : 0;
}

TVqFigure* TVqTarvekTrackerBaseMotionInfo::GetIntelliFigureByIndex(int32_t index) const {
  const TVqTarvekTrackerBaseMotionInfoData* data = GetTrackerBaseData();
  return data ? data->FFigures.At(index) : nullptr;
}

bool TVqTarvekTrackerBaseMotionInfo::GetAlarmedFiguresBound(TVqDXRect& bound) const {
  // Starts inside out, so the first alarmed figure replaces all four sides. Figures (10, 10, 50,
  // 50) and (40, 20, 90, 60) give (10, 10, 90, 60). When the result is false the bound is still
  // inside out and must not be used as a rectangle.
  bound.Init(2147483648.0f, 2147483648.0f, -2147483648.0f, -2147483648.0f);
  const TVqTarvekTrackerBaseMotionInfoData* data = GetTrackerBaseData();
  if (!data) return false;
  bool any = false;
  for (int32_t i = 0; i < data->FFigures.Count(); ++i) {
    const TVqTarvekFigure* f = data->FFigures.At(i);
    if (!IsFullAlarm(f->FAlarmPercent)) continue;
    any = true;
    bound.Init(std::min(bound.FLeft, float(f->FRect.Left)), std::min(bound.FTop, float(f->FRect.Top)),
               std::max(bound.FRight, float(f->FRect.Right)), std::max(bound.FBottom, float(f->FRect.Bottom)));
  }
  return any;
}

// ---- The Tarvek tracker ----

TVqTarvekTrackerInfoData::TVqTarvekTrackerInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame,
                                                   TFigureMaker figure_maker)
    : TVqTarvekMotionInfoData(data), FFigureMaker(std::move(figure_maker)) {
  // Must come before the figures are loaded, because CreateFigure passes this resolution on.
  if (source_frame) FSourceFrameResolution = {source_frame->GetOriginalWidth(), source_frame->GetOriginalHeight()};
  if (!data) {
    FStatus = "Disabled";
    // An empty object rather than null, so the debug images can be read without a record too.
    FDebugImages = CreateVqData();
    return;
  }
  // The same key is read twice: as text for the OSD, and as a string that falls back to "Disabled"
  // for the status.
  FOSD = data->ReadText("Status");
  FStatus = data->ReadString("Status", "Disabled");
  const IVqDataPtr figures = data->ReadVqData("Figures");
  for (int i = 0; i < figures->GetCount(); ++i) {
    std::unique_ptr<TVqFigure> f = CreateFigure(figures->ReadVqData(i), "ID");
    // Taken before the move: afterwards f is null and its id is gone.
    const auto id = static_cast<int32_t>(f->FID);
    FFigures.Add(id, std::move(f));
  }
  const IVqDataPtr splits = data->ReadVqData("Splits");
  for (int i = 0; i < splits->GetCount(); ++i) {
    const IVqDataPtr s = splits->ReadVqData(i);
    FSplits.emplace_back(s->ReadInt64("From"), s->ReadInt64("To"));
  }
  FAreas = LoadMaskFromArrayVqData(data->ReadVqData("Masks"));
  FDebugImages = data->ReadVqData("DebugImages");
  const IVqDataPtr features = data->ReadVqData("Features");
  for (int i = 0; i < features->GetCount(); ++i) {
    // Entries that are not strings are passed over before being read as one.
    if (features->GetValue(i).Type() != dtString) continue;
    if (features->ReadString(i) == "DeleteUntrackedFiguresAfterDisappear") {
      FDeleteUntrackedFiguresAfterDisapper = true;
      break;
    }
  }
}

std::string TVqTarvekTrackerInfoData::GetMotionDetectorClassName() const { return TVqTarvekTrackerInfo::kClassName; }

std::unique_ptr<TVqFigure> TVqTarvekTrackerInfoData::CreateFigure(const IVqDataPtr& item,
                                                                  const std::string& id_name) const {
  // The constructor calls this, when an override in a derived class would not be reached yet; a
  // figure maker passed in works even then, and it takes precedence over the standard figure.
  if (FFigureMaker) return FFigureMaker(item, id_name, FSourceFrameResolution);
  return TVqFigure::Make(item, id_name, FSourceFrameResolution);
}

TVqTarvekTrackerInfo::TVqTarvekTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqTarvekTrackerInfo(record, source_frame,
                           std::make_unique<TVqTarvekTrackerInfoData>(RecordData(record), source_frame)) {}

TVqTarvekTrackerInfo::TVqTarvekTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame,
                                           std::unique_ptr<TVqTarvekTrackerInfoData> data)
    : TVqTrackerDetectorInfo(record, source_frame, std::move(data)) {
  // Set in the constructor that the other one delegates to, so trackers bringing their own data
  // object also start with colours and object types off until UpdateSettings turns them on.
  SetRenderFigureOption(rfoColors, false);
  SetRenderFigureOption(rfoObjectType, false);
}

// Out of range, from and to keep the caller's values. The stored 64-bit ids are cut to 32 bits,
// like the figure ids they are compared with.
bool TVqTarvekTrackerInfo::GetSplit(int32_t index, int32_t& from, int32_t& to) const {
  if (index < 0 || index >= GetSplitCount()) return false;
  from = static_cast<int32_t>(FData->FSplits[size_t(index)].first);
  to = static_cast<int32_t>(FData->FSplits[size_t(index)].second);
  return true;
}

void TVqTarvekTrackerInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  const auto* s = dynamic_cast<const TVqTarvekDisplaySettings*>(settings);
  if (!s) return;
  // The flag numbers differ from those of the tracker-based detectors: here 0 is the OSD and 1 the
  // mask, there 0 is the mask and 1 the figures. Flag 2 is not read here.
  FShowOSD = s->Flag(0);
  FShowMask = s->Flag(1);
  SetRenderFigureOption(rfoColors, s->Flag(3));
  SetRenderFigureOption(rfoObjectType, s->Flag(4));
  SetRenderFigureOption(rfoConfidence, s->Flag(5));
  FShowUntrackedFigures = s->Flag(6);
}

}  // namespace vq
