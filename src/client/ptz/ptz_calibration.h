// The auto-PTZ calibration of one PTZ camera: for each fixed camera, points of its picture
// paired with the PTZ position that looks at them (and the size of a person there). A point
// anywhere in the fixed camera's picture is then turned into a PTZ position by interpolating
// between the calibration points (ptz_triangulation.h).
//
// Documents: the auto-PTZ document {"FixCameras": {<camera ID braced>: fixed-camera document}};
// the fixed-camera document "SiteID", "CameraID", "Enabled", "Width", "Height", "Points"; a
// point "Pan", "Tilt", "Zoom", "CorrigatedZoom", "FixPointX", "FixPointY", "FixedPeopleRect",
// "UsePTZPeopleRect", "PTZPeopleRect".
//
// Values from a site are checked before they steer a camera: a point that is not finite or lies
// outside its camera's picture (one pixel of margin) is kept and saved back as it came, but it
// takes no part in the interpolation, so no estimate is ever NaN or infinite.
//
// Not thread-safe: the owner uses the calibration from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/geometry/geometry_types.h"

namespace vq {

class TDelaunayInterpolator;
class IVqVideoStream;

struct TVqPTZPosition {
  double FPan = 0, FTilt = 0, FZoom = 0, FCorrigatedZoom = 0;
  bool operator==(const TVqPTZPosition&) const = default;
};

// One calibration point.
struct TVqPTZFixedPoint {
  TVqPTZPosition FPTZPos;   // where the PTZ camera looks for this point
  TPoint FFixPoint;         // the point in the fixed camera's picture
  TRect FPTZPeopleRect;     // a person in the PTZ camera's picture
  TRect FFixedPeopleRect;   // the same person in the fixed camera's picture
  bool FUsePTZPeopleRect = false;
  bool operator==(const TVqPTZFixedPoint&) const = default;
};
using TVqPTZFixedPointArray = std::vector<TVqPTZFixedPoint>;

// An estimate: the position and the size of a person seen there.
struct TVqAutoPTZPosition {
  TVqPTZPosition FPosition;
  double FPeopleWidth = 0, FPeopleHeight = 0;
};

// Interpolates pan, tilt, corrected zoom and the fixed-camera person's width and height over
// the calibration points inside the work area (the picture and one pixel around it).
class TVqPTZTriangulator {
 public:
  static constexpr int kSize = 5;  // values per point

  explicit TVqPTZTriangulator(const TRect& work_rect);
  ~TVqPTZTriangulator();
  TVqPTZTriangulator(const TVqPTZTriangulator&) = delete;
  TVqPTZTriangulator& operator=(const TVqPTZTriangulator&) = delete;

  // False (left out) for a point outside the work area or with a value that is not finite.
  bool AddPoint(const TVqPTZFixedPoint& point);
  // Triangulates once more than two points were taken.
  void Calculate();
  // With at least three points taken: pan, tilt, corrected zoom and the people size at the
  // point; FPosition.FZoom is left as it was. With fewer, nothing changes.
  void GetPoint(const TPoint& point, TVqAutoPTZPosition& pos) const;
  int GetPointCount() const { return FPointCount; }

 private:
  TRect FArea;
  int FPointCount = 0;
  std::unique_ptr<TDelaunayInterpolator> FTriangulator;
};

// The calibration of one fixed camera.
class TFixCameraSetting {
 public:
  TFixCameraSetting(const TGUID& camera_id, const TGUID& site_id, int32_t camera_width, int32_t camera_height);
  explicit TFixCameraSetting(const IVqDataPtr& data);
  ~TFixCameraSetting();
  TFixCameraSetting(const TFixCameraSetting&) = delete;
  TFixCameraSetting& operator=(const TFixCameraSetting&) = delete;

  // Past the last point: appended; otherwise the point at the index is replaced. EListError
  // for a negative index.
  void SavePoint(int index, const TVqPTZFixedPoint& point);
  // Outside the list: nothing.
  void RemovePoint(int index);
  // Estimates stop with the points (the interpolation is rebuilt empty).
  void ClearPoints();
  bool GetPoint(int index, TVqPTZPosition& pos) const;
  const TVqPTZFixedPointArray& GetPoints() const { return FFixPoints; }
  // True in every case; the estimate is written only with three or more usable points.
  bool EstimatePoint(const TPoint& point, TVqAutoPTZPosition& pos) const;

  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqDataPtr& data);

  TGUID FSiteID{};
  bool FEnabled = true;
  TGUID FCameraID{};
  int32_t FCameraWidth = 0;
  int32_t FCameraHeight = 0;
  std::shared_ptr<IVqVideoStream> FVideoStream;  // parked by the owner, only kept here

 private:
  void RebuildTriangulator();

  TVqPTZFixedPointArray FFixPoints;
  std::unique_ptr<TVqPTZTriangulator> FTriangulator;
};

class TVqAutoPTZSettings {
 public:
  TVqAutoPTZSettings();
  ~TVqAutoPTZSettings();
  TVqAutoPTZSettings(const TVqAutoPTZSettings&) = delete;
  TVqAutoPTZSettings& operator=(const TVqAutoPTZSettings&) = delete;

  // False for a camera without calibration.
  bool EstimatePoint(const TGUID& camera_id, const TPoint& fix_point, TVqAutoPTZPosition& pos) const;
  bool GetFixedPoint(const TGUID& camera_id, int index, TVqPTZPosition& pos) const;
  int GetFixedPointCount(const TGUID& camera_id) const;
  TVqPTZFixedPointArray GetFixedPoints(const TGUID& camera_id) const;
  bool GetFixedCameraDims(const TGUID& camera_id, TPoint& dims) const;
  bool GetEnabledState(const TGUID& camera_id) const;
  void SetEnabledState(const TGUID& camera_id, bool enabled);
  // Makes the camera's setting with this size when it has none (a known camera keeps its size).
  void SaveFixedPoint(const TGUID& camera_id, const TGUID& site_id, int32_t camera_width, int32_t camera_height,
                      int target_index, const TVqPTZFixedPoint& point);
  // The camera's setting goes once its last point does.
  void RemoveFixedPoint(const TGUID& camera_id, int index);
  void ClearFixPoints(const TGUID& camera_id, bool remove_camera_from_list);
  void GetFixedCameras(std::vector<TGUID>& camera_ids, std::vector<TGUID>& site_ids) const;
  std::shared_ptr<IVqVideoStream> GetVideoStream(const TGUID& camera_id, bool clear);
  void SetVideoStream(const TGUID& camera_id, const std::shared_ptr<IVqVideoStream>& stream);

  // Cameras without points are not written.
  IVqDataPtr SaveToVqData() const;
  // Replaces the list; each non-empty item of "FixCameras" becomes a setting under the
  // "CameraID" it holds. A later item for the same camera replaces an earlier one.
  void LoadFromVqData(const IVqDataPtr& data);

 private:
  TFixCameraSetting* Find(const TGUID& camera_id) const;

  // Insertion order, one per camera.
  std::vector<std::unique_ptr<TFixCameraSetting>> FFixCameras;
};

}  // namespace vq
