// The classic tracker ("Tracker": OSD text, status, areas, tracked figures, a selective-HD
// description, debug images) and the classic tripwire ("AlarmDetectorTripwire": a line with the
// crossing state of each section, crossing counts both ways and the tracker's figures that
// touch it). The tripwire takes its figures from the classic tracker its frame carries under
// TrackerDetectorID; without one it has none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_library/drawing/tripwire_direction.h"
#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/figure.h"
#include "client_library/metadata/figure_list.h"
#include "client_library/metadata/motion_info_base.h"
#include "video/areas/areas.h"

namespace vq {

struct TVqSelectiveHDContent {
  IVqDataPtr HDData;
  IVqDataPtr HDContent;
  std::vector<TRect> HDRectList;
  TSize HDResolution;
};
// The "SelectiveHD" document of a tracker record.
TVqSelectiveHDContent ReadSelectiveHDContent(const IVqDataPtr& hd);

class TVqTrackerInfoData : public TVqMotionInfoData {
 public:
  explicit TVqTrackerInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  std::string FOSD;
  TVqMask FAreas;
  std::string FStatus = "Disabled";
  TVqFigureList<TVqFigure> FFigures;
  TVqSelectiveHDContent FHDContent;
  IVqDataPtr FDebugImages;
};

class TVqTrackerInfo : public TVqTrackerDetectorInfo<TVqTrackerInfo, TVqTrackerInfoData> {
 public:
  static constexpr const char* kClassName = "Tracker";
  TVqTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override {
    DrawTracker(directx, render_data, true);
  }

  TVqSelectiveHDContent GetHDContent() const { return FData->FHDContent; }
};

// A tracker figure at the line, coloured by how far it is into alarm (0 .. 1).
class TVqTripWireFigure : public TVqFigure {
 public:
  explicit TVqTripWireFigure(const TVqFigure& base) : TVqFigure(base, "Figure_Id") {}
  void LoadFromVqData(const IVqDataPtr& data) override;

  bool FDetected = false;
  double FAlarmPercent = 1.0;
};

inline constexpr uint32_t kTripWireCrossedColor = 0x80FF0000u;
inline constexpr uint32_t kTripWireClearColor = 0x8000FF00u;

class TVqTripWireInfoData : public TVqMotionInfoData {
 public:
  TVqTripWireInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame, std::string rtl_param_name,
                      std::string ltr_param_name);
  std::string GetMotionDetectorClassName() const override;
  void LoadCrossings(const IVqDataPtr& data);

  std::vector<TPoint> FPoints;
  TVqFigureList<TVqTripWireFigure> FFigures;
  std::vector<bool> FCrossed;
  std::vector<uint32_t> FLineColors;
  std::string FRTLParamName;
  std::string FLTRParamName;
  int32_t FTripCountLeft = 0;
  int32_t FTripCountRigth = 0;
  TVqTripWireForbieddenDirection FForbiddenDirection = twfBoth;
};

class TVqTripWireInfo : public TVqMotionInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorTripwire";
  TVqTripWireInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return kClassName; }
  bool SupportIntelliZoom() const override { return true; }
  uint32_t GetIntelliFigureCount() const override;
  TVqFigure* GetIntelliFigureByIndex(int32_t index) const override;
  virtual void ShowCounters(TVqDirectX& directx, TPoint start, TPoint end);

  void DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data);
  const std::vector<uint32_t>& GetLineColors() const;
  // Adds out_correct to the right-to-left count and in_correct to the left-to-right count.
  void SetCorrection(int32_t in_correct, int32_t out_correct);
  void SetShowTripCounts(bool show) { FShowTripCounts = show; }
  void SetShowForbiddenDirectionState(bool show) { FShowForbidenDirections = show; }
  // False without data or under two points.
  bool GetLineBound(TVqDXRect& bound) const;
  // The texts the counters show: the direction name, then ":" and the count unless it is 0.
  std::string RightToLeftLabel() const;
  std::string LeftToRightLabel() const;
  const TVqTripWireInfoData* Data() const { return FData.get(); }

 protected:
  // For counters that read their counts under other names or into data of their own.
  TVqTripWireInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, std::unique_ptr<TVqTripWireInfoData> data);

  std::unique_ptr<TVqTripWireInfoData> FData;
  std::string FRTLName = "RTL";
  std::string FLTRName = "LTR";
  int32_t FInCorrect = 0;
  int32_t FOutCorrect = 0;
  bool FShowTripCounts = false;
  bool FShowForbidenDirections = false;
};

// The centres of the two counter labels of a line from start to end: 40 pixels either side of
// its middle, square to it (both the middle for a line of no length).
void TripWireCounterCentres(TPoint start, TPoint end, D3DXVECTOR2& right_to_left, D3DXVECTOR2& left_to_right);

}  // namespace vq
