// Speed and count ("AlarmDetectorSpeedAndCount"): the latest object's speed, length and type,
// the counts and average speed of the current time window, two calibration lines and two small
// monitoring graphs (a strip of values over a time span with the moments objects were detected
// marked on it). Drawn as a status text, the calibration band between the lines, and the graphs
// stacked in the panel's bottom-right corner, each rendered into a texture of its own.
//
// Each graph marks the detections of its own list: the synchronised speed's graph those of
// "SyncronizedSpeedAdditionalInfo", the other those of "SpeedAdditionalInfo". A graph without
// values is not drawn (it has no height to give).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/motion_info_base.h"
#include "video/geometry/geometry_types.h"

namespace vq {

class TVqSpeedAndCountInfoData : public TVqMotionInfoData {
 public:
  struct TLine {
    TPoint FStart;
    TPoint FEnd;
    int32_t FThicknessVirtual = 0;
  };
  struct THill {
    int64_t FTimeStamp0 = 0;
    int64_t FTimeStamp1 = 0;
  };
  struct TSpeedAdditionalInfo {
    std::vector<THill> FHillTimeStamps;
    int64_t FDifferenceTimeMsec = 0;
    void LoadFromVqData(const IVqDataPtr& data);
  };
  struct TGraph {
    std::vector<uint8_t> FValues;
    double FAspect = 0;  // height over width: 100 per value count; 0 without values
    int64_t FEndTime = 0;
    int64_t FStartTime = 0;
    void LoadFromVqData(const IVqDataPtr& data);
    // The x of a time stamp on a graph drawn in [left, right]; clamped to left .. right - 2.
    float MarkerX(int64_t time_stamp, float left, float right) const;
    void DrawToTexture(TVqDirectX& directx, const TVqDXRect& rect, const TSpeedAdditionalInfo& info) const;
  };

  explicit TVqSpeedAndCountInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  int32_t FCount = 0;
  std::vector<TLine> FLines;
  std::vector<TGraph> FGraphs;
  std::string FObjectType = "?";
  double FObjectLength = 0;
  double FSpeedKmPerH = -1;
  double FVehicleLength = 0;
  double FSynSpeedKmPerH = 0;
  int32_t FTimeWindowInSec = 0;
  bool FShowAdvancedInfo = false;
  std::string FSpeedDetectorStatus;
  TSpeedAdditionalInfo FSpeedAdditionalInfo;
  TSpeedAdditionalInfo FSynSpeedAdditionalInfo;
  int32_t FObjectCountPerTimeWindow = 0;
  double FAvgSpeedPerTimeWindowKmPerH = 0;
  std::string FObjectCounterDetectorStatus;
};

class TVqSpeedAndCountInfo : public TVqDetectorInfo<TVqSpeedAndCountInfo, TVqSpeedAndCountInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorSpeedAndCount";
  TVqSpeedAndCountInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  void DrawCalibrationData(bool draw) { FDrawCalibrationData = draw; }
  std::string StatusText() const;
  // Where graph 0 (bottom) and graph 1 (above it) go on the panel; false for a graph that is
  // not drawn.
  bool GraphRect(const TVqMotionInfoRenderingData& render_data, size_t index, TVqDXRect& rect) const;

 private:
  bool FDrawCalibrationData = true;
};

}  // namespace vq
