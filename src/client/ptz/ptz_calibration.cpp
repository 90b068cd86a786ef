/*
 * Estimates where a PTZ camera should point for a pixel of a fixed camera, by interpolating
 * between calibrated points. Each TFixCameraSetting owns a list of points and a triangulator
 * derived from it; the list is what gets saved, and the triangulator is brought up to date
 * whenever the list changes. Points go in first, then Calculate builds the triangulation, and
 * estimates read from it. TVqAutoPTZSettings holds one setting per fixed camera and passes calls
 * to it by camera ID.
 */
#include "client/ptz/ptz_calibration.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "client/ptz/ptz_triangulation.h"
#include "containers/list_types.h"
#include "data/vq_data.h"

namespace vq {
namespace {

// Subtracts as doubles because the difference of two 32-bit values may not fit in 32 bits: from -1
// to 2147483647 is 2147483648.
double Span(int32_t low, int32_t high) { return static_cast<double>(high) - static_cast<double>(low); }

// One pixel wider on each side, in 64 bits so that a size near the 32-bit limit cannot wrap.
int32_t Widen(int32_t v, int delta) {
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{v} + delta, INT32_MIN, INT32_MAX));
}

void WriteRect(const IVqDataPtr& data, const TRect& rect) {
  data->WriteInteger("Left", rect.Left);
  data->WriteInteger("Top", rect.Top);
  data->WriteInteger("Right", rect.Right);
  data->WriteInteger("Bottom", rect.Bottom);
}

TRect ReadRect(const IVqDataPtr& data) {
  // The values go in by position, so the order must stay left, top, right, bottom.
  return {data->ReadInteger("Left"), data->ReadInteger("Top"), data->ReadInteger("Right"), data->ReadInteger("Bottom")};
}

IVqDataPtr SavePointToVqData(const TVqPTZFixedPoint& point) {
  IVqDataPtr data = CreateVqData();
  data->WriteDouble("Pan", point.FPTZPos.FPan);
  data->WriteDouble("Tilt", point.FPTZPos.FTilt);
  data->WriteDouble("Zoom", point.FPTZPos.FZoom);
  data->WriteDouble("CorrigatedZoom", point.FPTZPos.FCorrigatedZoom);
  data->WriteInteger("FixPointX", point.FFixPoint.X);
  data->WriteInteger("FixPointY", point.FFixPoint.Y);
  // WriteVqData with a name alone returns the nested document, which WriteRect then fills.
  WriteRect(data->WriteVqData("FixedPeopleRect"), point.FFixedPeopleRect);
  data->WriteBoolean("UsePTZPeopleRect", point.FUsePTZPeopleRect);
  WriteRect(data->WriteVqData("PTZPeopleRect"), point.FPTZPeopleRect);
  return data;
}

TVqPTZFixedPoint LoadPointFromVqData(const IVqDataPtr& data) {
  TVqPTZFixedPoint point;
  // Filled by position: pan, tilt, zoom, corrigated zoom. The key "CorrigatedZoom" must keep the
  // spelling used in SavePointToVqData, or saved values would no longer be found.
  point.FPTZPos = {data->ReadDouble("Pan"), data->ReadDouble("Tilt"), data->ReadDouble("Zoom"),
                   data->ReadDouble("CorrigatedZoom")};
  point.FFixPoint = {data->ReadInteger("FixPointX"), data->ReadInteger("FixPointY")};
  point.FFixedPeopleRect = ReadRect(data->ReadVqData("FixedPeopleRect"));
  point.FUsePTZPeopleRect = data->ReadBoolean("UsePTZPeopleRect");
  point.FPTZPeopleRect = ReadRect(data->ReadVqData("PTZPeopleRect"));
  return point;
}

}  // namespace

// ---- TVqPTZTriangulator ---------------------------------------------------------------------

TVqPTZTriangulator::TVqPTZTriangulator(const TRect& work_rect)
    : FArea{Widen(work_rect.Left, -1), Widen(work_rect.Top, -1), Widen(work_rect.Right, 1), Widen(work_rect.Bottom, 1)},
      FTriangulator(std::make_unique<TDelaunayInterpolator>(kSize)) {}

// Defined where TDelaunayInterpolator is a complete type, which unique_ptr needs in order to
// delete it.
TVqPTZTriangulator::~TVqPTZTriangulator() = default;

bool TVqPTZTriangulator::AddPoint(const TVqPTZFixedPoint& point) {
  const TPoint& at = point.FFixPoint;
  // Both ends belong to the area. A camera of 640 by 480 gives -1 to 641 and -1 to 481, so a point
  // at X 641 is accepted and one at 642 refused.
  if (at.X < FArea.Left || at.X > FArea.Right || at.Y < FArea.Top || at.Y > FArea.Bottom) return false;
  // The five interpolated values; GetPoint reads them back by the same indices, so both must
  // change together. The people rectangle enters as width and height: Left 100 and Right 140 give
  // 40.
  const std::array<double, kSize> values{point.FPTZPos.FPan, point.FPTZPos.FTilt, point.FPTZPos.FCorrigatedZoom,
                                         Span(point.FFixedPeopleRect.Left, point.FFixedPeopleRect.Right),
                                         Span(point.FFixedPeopleRect.Top, point.FFixedPeopleRect.Bottom)};
  if (!FTriangulator->AddPoint(at.X, at.Y, values)) return false;
  // Counts accepted points alone, as Calculate and GetPoint use the number to tell whether a
  // triangulation can exist.
  ++FPointCount;
  return true;
}

void TVqPTZTriangulator::Calculate() {
  // A triangle needs three points; with fewer there is nothing to build.
  if (FPointCount > 2) FTriangulator->Build();
}

// Leaves pos untouched when there are fewer than three points or the interpolator has no estimate.
// On success it sets five fields; FZoom keeps the caller's value, since the plain zoom is not
// interpolated.
void TVqPTZTriangulator::GetPoint(const TPoint& point, TVqAutoPTZPosition& pos) const {
  if (FPointCount < 3) return;
  std::array<double, kSize> values{};
  if (!FTriangulator->Estimate(point.X, point.Y, values)) return;
  pos.FPosition.FPan = values[0];
  pos.FPosition.FTilt = values[1];
  pos.FPosition.FCorrigatedZoom = values[2];
  pos.FPeopleWidth = values[3];
  pos.FPeopleHeight = values[4];
}

// ---- TFixCameraSetting ----------------------------------------------------------------------

TFixCameraSetting::TFixCameraSetting(const TGUID& camera_id, const TGUID& site_id, int32_t camera_width,
                                     int32_t camera_height)
    : FSiteID(site_id),
      FCameraID(camera_id),
      FCameraWidth(camera_width),
      FCameraHeight(camera_height),
      FTriangulator(std::make_unique<TVqPTZTriangulator>(TRect{0, 0, camera_width, camera_height})) {}

// No triangulator is made in an initialiser here: LoadFromVqData ends in RebuildTriangulator,
// which makes it.
TFixCameraSetting::TFixCameraSetting(const IVqDataPtr& data) { LoadFromVqData(data); }

TFixCameraSetting::~TFixCameraSetting() = default;

void TFixCameraSetting::SavePoint(int index, const TVqPTZFixedPoint& point) {
  if (index < 0) RaiseListIndexError(index);
  // Any index past the end appends: with 3 points, both 3 and 10 store the new point at index 3.
  // The existing triangulator just gets one more point and is calculated again.
  if (static_cast<size_t>(index) >= FFixPoints.size()) {
    FFixPoints.push_back(point);
    FTriangulator->AddPoint(point);
    FTriangulator->Calculate();
    return;
  }
  // The replaced point is already part of the triangulation, so that has to be made anew from the
  // list.
  FFixPoints[static_cast<size_t>(index)] = point;
  RebuildTriangulator();
}

// An index out of range is ignored, negative ones included, whereas SavePoint and GetPoint raise
// for a negative index.
void TFixCameraSetting::RemovePoint(int index) {
  if (index < 0 || static_cast<size_t>(index) >= FFixPoints.size()) return;
  FFixPoints.erase(FFixPoints.begin() + index);
  RebuildTriangulator();
}

void TFixCameraSetting::ClearPoints() {
  FFixPoints.clear();
  RebuildTriangulator();  // estimates must not go on from points that are gone
}

// An index past the end gives false and leaves pos as it was, so a caller can step upwards until
// the points run out.
bool TFixCameraSetting::GetPoint(int index, TVqPTZPosition& pos) const {
  if (index < 0) RaiseListIndexError(index);
  if (static_cast<size_t>(index) >= FFixPoints.size()) return false;
  pos = FFixPoints[static_cast<size_t>(index)].FPTZPos;
  return true;
}

bool TFixCameraSetting::EstimatePoint(const TPoint& point, TVqAutoPTZPosition& pos) const {
  FTriangulator->GetPoint(point, pos);
  return true;
}

IVqDataPtr TFixCameraSetting::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("SiteID", FSiteID);
  data->WriteGUID("CameraID", FCameraID);
  data->WriteBoolean("Enabled", FEnabled);
  data->WriteInteger("Width", FCameraWidth);
  data->WriteInteger("Height", FCameraHeight);
  IVqDataPtr points = data->WriteVqData("Points");
  for (const TVqPTZFixedPoint& point : FFixPoints) points->AddVqData(SavePointToVqData(point));
  return data;
}

void TFixCameraSetting::LoadFromVqData(const IVqDataPtr& data) {
  // A null document is read like an empty one, which resets the setting to its defaults and drops
  // its points.
  const IVqDataPtr source = data ? data : CreateVqData();
  FSiteID = source->ReadGUID("SiteID");
  // A document without the item counts as enabled.
  FEnabled = source->ReadBoolean("Enabled", true);
  FCameraID = source->ReadGUID("CameraID");
  FCameraWidth = source->ReadInteger("Width");
  FCameraHeight = source->ReadInteger("Height");
  FFixPoints.clear();
  const IVqDataPtr points = source->ReadVqData("Points");
  for (int i = 0; i < points->GetCount(); ++i) FFixPoints.push_back(LoadPointFromVqData(points->ReadVqData(i)));
  // Must come last, as it takes the area from the width and height and the points from the list
  // just read.
  RebuildTriangulator();
}

// Starts from an empty triangulator sized to the present camera dimensions, and calculates once
// after all points are in.
void TFixCameraSetting::RebuildTriangulator() {
  FTriangulator = std::make_unique<TVqPTZTriangulator>(TRect{0, 0, FCameraWidth, FCameraHeight});
  for (const TVqPTZFixedPoint& point : FFixPoints) FTriangulator->AddPoint(point);
  FTriangulator->Calculate();
}

// ---- TVqAutoPTZSettings ---------------------------------------------------------------------

TVqAutoPTZSettings::TVqAutoPTZSettings() = default;
TVqAutoPTZSettings::~TVqAutoPTZSettings() = default;

// The pointer is borrowed from FFixCameras and holds until that entry is erased. Adding cameras
// does not disturb it, because the vector moves the unique_ptrs and not the settings.
TFixCameraSetting* TVqAutoPTZSettings::Find(const TGUID& camera_id) const {
  for (const auto& setting : FFixCameras) {
    if (setting->FCameraID == camera_id) return setting.get();
  }
  return nullptr;
}

bool TVqAutoPTZSettings::EstimatePoint(const TGUID& camera_id, const TPoint& fix_point, TVqAutoPTZPosition& pos) const {
  const TFixCameraSetting* setting = Find(camera_id);
  return setting && setting->EstimatePoint(fix_point, pos);
}

bool TVqAutoPTZSettings::GetFixedPoint(const TGUID& camera_id, int index, TVqPTZPosition& pos) const {
  const TFixCameraSetting* setting = Find(camera_id);
  return setting && setting->GetPoint(index, pos);
}

// An unknown camera and one without points both give 0.
int TVqAutoPTZSettings::GetFixedPointCount(const TGUID& camera_id) const {
  const TFixCameraSetting* setting = Find(camera_id);
  return setting ? static_cast<int>(setting->GetPoints().size()) : 0;
}

TVqPTZFixedPointArray TVqAutoPTZSettings::GetFixedPoints(const TGUID& camera_id) const {
  const TFixCameraSetting* setting = Find(camera_id);
  return setting ? setting->GetPoints() : TVqPTZFixedPointArray{};
}

bool TVqAutoPTZSettings::GetFixedCameraDims(const TGUID& camera_id, TPoint& dims) const {
  const TFixCameraSetting* setting = Find(camera_id);
  if (!setting) return false;
  dims = {setting->FCameraWidth, setting->FCameraHeight};
  return true;
}

// An unknown camera reads as disabled, and SetEnabledState does not create an entry for it.
bool TVqAutoPTZSettings::GetEnabledState(const TGUID& camera_id) const {
  const TFixCameraSetting* setting = Find(camera_id);
  return setting && setting->FEnabled;
}

void TVqAutoPTZSettings::SetEnabledState(const TGUID& camera_id, bool enabled) {
  if (TFixCameraSetting* setting = Find(camera_id)) setting->FEnabled = enabled;
}

void TVqAutoPTZSettings::SaveFixedPoint(const TGUID& camera_id, const TGUID& site_id, int32_t camera_width,
                                        int32_t camera_height, int target_index, const TVqPTZFixedPoint& point) {
  TFixCameraSetting* setting = Find(camera_id);
  if (!setting) {
    // The site and the dimensions are used just for a new entry; a camera already listed keeps
    // those it has.
    FFixCameras.push_back(std::make_unique<TFixCameraSetting>(camera_id, site_id, camera_width, camera_height));
    setting = FFixCameras.back().get();
  }
  setting->SavePoint(target_index, point);
}

void TVqAutoPTZSettings::RemoveFixedPoint(const TGUID& camera_id, int index) {
  TFixCameraSetting* setting = Find(camera_id);
  if (!setting) return;
  setting->RemovePoint(index);
  // Removing the last point takes the camera off the list, and its flag and video stream go with
  // it. The setting pointer must not be used after the erase.
  if (setting->GetPoints().empty()) {
    std::erase_if(FFixCameras, [&](const auto& entry) { return entry.get() == setting; });
  }
}

void TVqAutoPTZSettings::ClearFixPoints(const TGUID& camera_id, bool remove_camera_from_list) {
  TFixCameraSetting* setting = Find(camera_id);
  if (!setting) return;
  setting->ClearPoints();
  // Without removal the entry stays with its site, size, enabled flag and stream, ready for new
  // points; SaveToVqData skips it while it has none.
  if (remove_camera_from_list) {
    std::erase_if(FFixCameras, [&](const auto& entry) { return entry.get() == setting; });
  }
}

// Both lists are filled in step, so the same index gives a camera and its site.
void TVqAutoPTZSettings::GetFixedCameras(std::vector<TGUID>& camera_ids, std::vector<TGUID>& site_ids) const {
  camera_ids.clear();
  site_ids.clear();
  for (const auto& setting : FFixCameras) {
    camera_ids.push_back(setting->FCameraID);
    site_ids.push_back(setting->FSiteID);
  }
}

std::shared_ptr<IVqVideoStream> TVqAutoPTZSettings::GetVideoStream(const TGUID& camera_id, bool clear) {
  TFixCameraSetting* setting = Find(camera_id);
  if (!setting) return nullptr;
  // The copy is taken before the reset, so with clear set the caller's reference keeps the stream
  // alive after the setting lets go.
  std::shared_ptr<IVqVideoStream> stream = setting->FVideoStream;
  if (clear) setting->FVideoStream.reset();
  return stream;
}

void TVqAutoPTZSettings::SetVideoStream(const TGUID& camera_id, const std::shared_ptr<IVqVideoStream>& stream) {
  if (TFixCameraSetting* setting = Find(camera_id)) setting->FVideoStream = stream;
}

IVqDataPtr TVqAutoPTZSettings::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  IVqDataPtr cameras = data->WriteVqData("FixCameras");
  for (const auto& setting : FFixCameras) {
    // Each camera is stored under its ID as the item name. One without points is not written, so
    // its enabled flag is not kept either.
    if (!setting->GetPoints().empty()) cameras->WriteVqData(GUIDToName(setting->FCameraID), setting->SaveToVqData());
  }
  return data;
}

// Replaces the whole list; a null document leaves it empty. The camera ID is taken from inside
// each item, not from the item's name.
void TVqAutoPTZSettings::LoadFromVqData(const IVqDataPtr& data) {
  FFixCameras.clear();
  if (!data) return;
  const IVqDataPtr cameras = data->ReadVqData("FixCameras");
  for (int i = 0; i < cameras->GetCount(); ++i) {
    const IVqDataPtr item = cameras->ReadVqData(i);
    if (item->GetCount() == 0) continue;
    auto setting = std::make_unique<TFixCameraSetting>(item);
    const TGUID camera_id = setting->FCameraID;
    // A later item with the same camera ID replaces the earlier one. This keeps one entry per
    // camera, which Find relies on, as it stops at the first match.
    std::erase_if(FFixCameras, [&](const auto& entry) { return entry->FCameraID == camera_id; });
    FFixCameras.push_back(std::move(setting));
  }
}

}  // namespace vq
