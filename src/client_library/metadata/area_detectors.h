// The classic area detectors and the members built on them: turn ("AlarmDetectorTurn", judged
// lines), entry ("AlarmDetectorEntry"), disappear ("AlarmDetectorDisappear"), direction
// ("AlarmDetectorDirection"), crowd ("AlarmDetectorCrowd") and appear ("AlarmDetectorAppear");
// intelligent motion ("AlarmDetectorIntelligentMotion", the entry under another name),
// unstopping ("AlarmDetectorUnstopping", the direction without its tolerance sector), the
// people counter ("AlarmDetectorPeopleCounter", the tripwire counting "OUT" and "IN") and the
// object counter ("AlarmDetectorObjectCounter", counts per object class); speeding
// ("AlarmDetectorSpeeding", entry figures with their speed) and traffic ("AlarmDetectorTraffic",
// a lane and the classic tracker's vehicles).
//
// Alarm percentages of these records are fractions of 1: a figure is in full alarm at 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/figure.h"
#include "client_library/metadata/figure_list.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/metadata/tracker.h"
#include "video/areas/areas.h"

namespace vq {

// From green (0) to red (1) channel by channel; outside 0 .. 1 each channel clamps.
uint32_t AreaAlarmColor(double percent);
// Green to yellow up to 0.5, yellow to red above.
uint32_t DirectionFigureColor(double percent);
// "1h 2m 5s ": hours and minutes only when not 0, seconds always, each unit followed by a blank.
std::string FormatAlarmedTime(int64_t seconds);

// ---- Turn ----

struct TVqTurnInfoLine {
  TPoint FEnd;
  bool FGood = false;
  TPoint FStart;
};

class TVqTurnInfoData : public TVqMotionInfoData {
 public:
  explicit TVqTurnInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  std::vector<TVqTurnInfoLine> FLines;
  bool FDetect = false;
  int32_t FMatchedEdges = 0;
};

class TVqTurnInfo : public TVqDetectorInfo<TVqTurnInfo, TVqTurnInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorTurn";
  TVqTurnInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame) : TVqDetectorInfo(record, source_frame) {}
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  bool GetDetect() const { return FData->FDetect; }
  int32_t GetLineCount() const { return static_cast<int32_t>(FData->FLines.size()); }
  // A default line outside 0 .. count - 1.
  TVqTurnInfoLine GetLine(int32_t index) const;
};

// ---- Entry and the members on it ----

class TVqEntryFigure : public TVqFigure {
 public:
  using TVqFigure::TVqFigure;
  void LoadFromVqData(const IVqDataPtr& data) override;

  bool FDetected = false;
  double FAlarmPercent = 1.0;
};

class TVqSpeedFigure : public TVqEntryFigure {
 public:
  using TVqEntryFigure::TVqEntryFigure;
  void LoadFromVqData(const IVqDataPtr& data) override;
  void RenderFigure(TVqDirectX& directx, const TRect& rect) override;
  // "57km/h"; empty for a box 30 pixels high or less.
  std::string SpeedText(const TRect& rect) const;

  int32_t FSpeed = 0;
};

class TVqEntryInfoData : public TVqMotionInfoData {
 public:
  using TFigureMaker = std::function<std::unique_ptr<TVqEntryFigure>(const IVqDataPtr& item)>;
  TVqEntryInfoData(const IVqDataPtr& data, std::string class_name, TFigureMaker maker);
  std::string GetMotionDetectorClassName() const override { return FClassName; }
  // The union of the boxes of the figures in full alarm; false when none is.
  bool GetAlarmedFiguresBound(TVqDXRect& bound) const;

  TVqArea FArea;
  TVqFigureList<TVqEntryFigure> FFigures;

 private:
  std::string FClassName;
};

class TVqEntryInfo : public TVqZoomableDetectorInfo<TVqEntryInfo, TVqEntryInfoData, &TVqEntryInfoData::FFigures> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorEntry";
  TVqEntryInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqEntryInfo(record, source_frame, kClassName, kClassName, nullptr) {}

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return FClassName; }
  void DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data);
  bool GetAlarmedFiguresBound(TVqDXRect& bound) const { return FData->GetAlarmedFiguresBound(bound); }

 protected:
  TVqEntryInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, const char* class_name,
               const char* data_class_name, TVqEntryInfoData::TFigureMaker maker);

  std::string FClassName;
};

class TVqIntelligentMotionInfo : public TVqEntryInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorIntelligentMotion";
  TVqIntelligentMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqEntryInfo(record, source_frame, kClassName, TVqEntryInfo::kClassName, nullptr) {}
};

class TVqSpeedingInfo : public TVqEntryInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorSpeeding";
  TVqSpeedingInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
};

// ---- Disappear and crowd ----

class TVqDisappearInfoData : public TVqMotionInfoData {
 public:
  explicit TVqDisappearInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  TVqMask FAreas;
  uint32_t FColor = 0;
  bool FDetected = false;
  bool FLowLight = false;
  int32_t FObjLight = 0;
  double FAlarmPrecent = 0;
};

class TVqDisappearInfo : public TVqDetectorInfo<TVqDisappearInfo, TVqDisappearInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorDisappear";
  TVqDisappearInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame) : TVqDetectorInfo(record, source_frame) {}
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  // The low-light text; empty without low light.
  std::string LowLightText() const;
};

class TVqCrowdInfoData : public TVqMotionInfoData {
 public:
  explicit TVqCrowdInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  TVqMask FAreas;
  uint32_t FColor = 0;
  bool FDetected = false;
  int32_t FAreaPercent = 0;
  double FAlarmPercent = 0;
};

class TVqCrowdInfo : public TVqDetectorInfo<TVqCrowdInfo, TVqCrowdInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorCrowd";
  TVqCrowdInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame) : TVqDetectorInfo(record, source_frame) {}
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
};

// ---- Direction and unstopping ----

class TVqDirectionFigure : public TVqFigure {
 public:
  using TVqFigure::TVqFigure;
  void LoadFromVqData(const IVqDataPtr& data) override;
  void Draw(TVqDirectX& directx, const TVqDXRect& override_place) override;
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;

  D3DXVECTOR2 FMove;  // the object's movement in pixels, 25 long; (0, 0) without one
  double FAlarmPercent = 1.0;
};

class TVqDirectionInfoData : public TVqMotionInfoData {
 public:
  explicit TVqDirectionInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  TVqArea FArea;
  TPoint FCenter{-1, -1};
  TVqFigureList<TVqDirectionFigure> FFigures;
  double FTargetDeg = 0;
  double FMaxDeltaDeg = 0;
};

class TVqDirectionInfo
    : public TVqZoomableDetectorInfo<TVqDirectionInfo, TVqDirectionInfoData, &TVqDirectionInfoData::FFigures> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorDirection";
  TVqDirectionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqDirectionInfo(record, source_frame, kClassName) {}

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return FClassName; }
  void DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data);
  void SetShowDirectionState(bool show) { FShowDirection = show; }
  // Where the watched-direction arrow starts and how long it is; false when it is hidden.
  bool ArrowPlace(const TVqMotionInfoRenderingData& render_data, TPoint& start, int32_t& length) const;

  bool FShowDirection = true;
  bool FShowThreshold = true;

 protected:
  TVqDirectionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, const char* class_name)
      : TVqZoomableDetectorInfo(record, source_frame), FClassName(class_name) {}

  std::string FClassName;
};

class TVqUnStoppingInfo : public TVqDirectionInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorUnstopping";
  TVqUnStoppingInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqDirectionInfo(record, source_frame, kClassName) {
    FShowThreshold = false;
  }
};

// ---- Appear ----

class TVqAppearFigure : public TVqFigure {
 public:
  using TVqFigure::TVqFigure;
  void LoadFromVqData(const IVqDataPtr& data) override;
  void RenderFigure(TVqDirectX& directx, const TRect& rect) override;

  bool FDetected = false;
  int64_t FAlarmedTimeInSec = -1;
};

class TVqAppearInfoData : public TVqMotionInfoData {
 public:
  explicit TVqAppearInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  TVqMask FAreas;
  TVqFigureList<TVqAppearFigure> FAppears;
};

class TVqAppearInfo : public TVqZoomableDetectorInfo<TVqAppearInfo, TVqAppearInfoData, &TVqAppearInfoData::FAppears> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorAppear";
  TVqAppearInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqZoomableDetectorInfo(record, source_frame) {}
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
};

// ---- Counters on the tripwire ----

class TVqPeopleCounterInfo : public TVqTripWireInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorPeopleCounter";
  TVqPeopleCounterInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  std::string GetClassName() const override { return kClassName; }

 protected:
  TVqPeopleCounterInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, std::unique_ptr<TVqTripWireInfoData> data);
};

class TVqObjectCounterInfoData : public TVqTripWireInfoData {
 public:
  TVqObjectCounterInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;

  int32_t FInHuman = 0, FOutHuman = 0, FInVehicle = 0, FOutVehicle = 0;
  int32_t FInSmallObject = 0, FOutSmallObject = 0, FInOther = 0, FOutOther = 0;
};

class TVqObjectCounterInfo : public TVqPeopleCounterInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorObjectCounter";
  TVqObjectCounterInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  std::string GetClassName() const override { return kClassName; }
  void ShowCounters(TVqDirectX& directx, TPoint start, TPoint end) override;
  void SetShowDetails(bool show) { FShowDetails = show; }
  // The texts of the two blocks: out (right to left) and in (left to right).
  std::string CounterText(bool out) const;

  bool FShowDetails = true;
};

// The 200 x 200 rectangle in which a counter block stands beside the segment from c along v:
// on one side for `first`, the other otherwise, far enough that its text clears the segment.
// A segment of no length puts it on the segment's middle.
TRect CounterBlockRect(const D3DXVECTOR2& text_size, const D3DXVECTOR2& c, const D3DXVECTOR2& v, bool first);

// ---- Traffic ----

class TVqTrafficFigure : public TVqFigure {
 public:
  TVqTrafficFigure(const TVqFigure& base) : TVqFigure(base, "Figure_Id") {}
  void LoadFromVqData(const IVqDataPtr& data) override;

  int32_t FKmPerH = 0;
  int32_t FVisualLengthM = 0;
};

class TVqTrafficInfoData : public TVqMotionInfoData {
 public:
  TVqTrafficInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;

  std::string FOSD;
  std::vector<TPoint> FLane;  // four points or none
  TVqFigureList<TVqTrafficFigure> FFigures;
  int32_t FObjectCountPerTimeWindow = 0;
  double FSpeedAvgKmPerHPerTimeWindow = 0;
};

class TVqTrafficInfo
    : public TVqZoomableDetectorInfo<TVqTrafficInfo, TVqTrafficInfoData, &TVqTrafficInfoData::FFigures> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorTraffic";
  TVqTrafficInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqZoomableDetectorInfo(record, source_frame, source_frame) {}
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  void DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data);
  void SetShowOSDState(bool show) { FShowOSD = show; }
  void SetShowLaneState(bool show) { FShowLane = show; }

 private:
  bool FShowOSD = false;
  bool FShowLane = true;
};

}  // namespace vq
