// The Tarvek family's bases and the Tarvek tracker. Tarvek cameras send per detector a common
// header (version, prediction flag, alarm percentage with its colours, resolution), an optional
// OSD block (kept as an OSD child, tarvek_osd.h), and, for detectors that work on tracked
// objects, figures that refer by ID to the objects of the camera's tracker ("Trackerv20"),
// which the frame carries under TrackerDetectorID.
//
// Tracker-based members (the detectors built on TVqTarvekTrackerBaseMotionInfo) ask their frame
// for the tracker while they are being built (frame lock held, same thread); figures the tracker
// does not know are dropped. Threading and ownership: as every member (motion_info_base.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/figure.h"
#include "client_library/metadata/figure_list.h"
#include "client_library/metadata/motion_info_base.h"
#include "video/areas/areas.h"

namespace vq {

class TVqTarvekOSDInfo;
class TVqTarvekTrackerInfo;

// A float colour (0..1 a channel), as the renderer's area colours take it.
struct TVqColorValue {
  float r = 0, g = 0, b = 0, a = 0;
  uint32_t ToARGB() const;
};

// The colour of an alarm percentage: from green (0 %) to half-transparent red (100 %), not
// clamped; figures and areas use the fill form, borders the border form.
TVqColorValue AlarmFillColor(double percent);
TVqColorValue AlarmBorderColor(double percent);

// The viewer's display flags for a Tarvek detector, in their fixed order: for tracker-based
// detectors show-mask, show-figures, then the detector's own; for the tracker show-OSD,
// show-mask, (unused), show-colours, show-object-type, show-confidence, show-untracked-figures.
class TVqTarvekDisplaySettings : public TVqBaseDisplayDetectorSettings {
 public:
  std::vector<bool> Flags;
  // false for a flag the settings do not hold.
  bool Flag(size_t index) const { return index < Flags.size() && Flags[index]; }
};

class TVqTarvekMotionInfoData : public TVqMotionInfoData {
 public:
  // data: the record's inner "Data" document (nullptr: every field zero).
  explicit TVqTarvekMotionInfoData(const IVqDataPtr& data);

  int32_t FVersion = 0;
  bool FPredicted = false;
  TSize FResolution;
  TVqColorValue FAlarmColor;
  double FAlarmPercent = 0;
  TVqColorValue FAlarmBorderColor;
};

class TVqTarvekMotionInfo : public TVqMotionInfo {
 public:
  TVqTarvekMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  ~TVqTarvekMotionInfo() override;
  // The OSD child when the record's data held an "OSD" item.
  const std::shared_ptr<TVqTarvekOSDInfo>& GetTarvekOSDInfo() const { return FTarvekOSDInfo; }
  virtual void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) = 0;

 protected:
  std::shared_ptr<TVqTarvekOSDInfo> FTarvekOSDInfo;
};

// A detector's figure: a copy of the tracker's figure it names, with the detector's type and
// alarm percentage (and the colour of that percentage).
class TVqTarvekFigure : public TVqFigure {
 public:
  TVqTarvekFigure(const TVqFigure& base, const IVqDataPtr& item);
  void RenderFigure(TVqDirectX& directx, const TRect& rect) override;

  TPoint FDir;
  bool FHasDir = false;
  double FAlarmPercent = 0;
};

class TVqTarvekTrackerBaseMotionInfoData : public TVqTarvekMotionInfoData {
 public:
  TVqTarvekTrackerBaseMotionInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);

  TVqFigureList<TVqTarvekFigure> FFigures;
  std::shared_ptr<TVqTarvekTrackerInfo> FTrackerInfo;
};

class TVqTarvekTrackerBaseMotionInfo : public TVqTarvekMotionInfo {
 public:
  using TVqTarvekMotionInfo::TVqTarvekMotionInfo;

  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;
  // The member's data; nullptr for an object built without a record.
  virtual TVqTarvekTrackerBaseMotionInfoData* GetTrackerBaseData() const = 0;
  virtual void DrawFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data);
  bool SupportIntelliZoom() const override { return true; }
  uint32_t GetIntelliFigureCount() const override;
  TVqFigure* GetIntelliFigureByIndex(int32_t index) const override;
  // The union of the boxes (virtual coordinates) of the figures in full alarm (100 %); false
  // when none is.
  bool GetAlarmedFiguresBound(TVqDXRect& bound) const;

  bool FShowMask = true;
  bool FShowFigures = true;
};

// A tracker-based member (TSelf, answering TSelf::kClassName) with its data (TData, made from
// the record, the source frame and any further constructor arguments). The data is nullptr for
// an object built without a record: a thin member (quorin.h) builds the base so, to skip the OSD
// child, and loads the data itself through LoadData; every use of FData checks.
template <class TSelf, class TData>
class TVqTrackerBasedInfo : public TVqTarvekTrackerBaseMotionInfo {
 public:
  std::string GetClassName() const override { return TSelf::kClassName; }
  TVqTarvekTrackerBaseMotionInfoData* GetTrackerBaseData() const override { return FData.get(); }
  const TData* Data() const { return FData.get(); }

 protected:
  template <class... TArgs>
  TVqTrackerBasedInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, TArgs&&... data_args)
      : TVqTarvekTrackerBaseMotionInfo(record, source_frame) {
    if (record) LoadData(record, source_frame, std::forward<TArgs>(data_args)...);
  }
  template <class... TArgs>
  void LoadData(const IVqDataPtr& record, IVqVideoFrame* source_frame, TArgs&&... data_args) {
    FData = std::make_unique<TData>(RecordData(record), source_frame, std::forward<TArgs>(data_args)...);
  }

  std::unique_ptr<TData> FData;
};

class TVqTarvekTrackerInfoData : public TVqTarvekMotionInfoData {
 public:
  using TFigureMaker = std::function<std::unique_ptr<TVqFigure>(const IVqDataPtr& item, const std::string& id_name,
                                                                TSize resolution)>;
  // figure_maker makes the figures (plain TVqFigure when empty); derived trackers give theirs.
  TVqTarvekTrackerInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame, TFigureMaker figure_maker = {});
  std::string GetMotionDetectorClassName() const override;
  std::unique_ptr<TVqFigure> CreateFigure(const IVqDataPtr& item, const std::string& id_name) const;

  std::string FOSD;
  TVqMask FAreas;
  std::string FStatus;
  std::vector<std::pair<int64_t, int64_t>> FSplits;
  TVqFigureList<TVqFigure> FFigures;
  IVqDataPtr FDebugImages;
  TSize FSourceFrameResolution;
  bool FDeleteUntrackedFiguresAfterDisapper = false;

 private:
  TFigureMaker FFigureMaker;
};

class TVqTarvekTrackerInfo
    : public TVqTrackerDetectorInfo<TVqTarvekTrackerInfo, TVqTarvekTrackerInfoData, TVqTarvekMotionInfo> {
 public:
  static constexpr const char* kClassName = "Trackerv20";
  TVqTarvekTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override {
    DrawTracker(directx, render_data, FShowUntrackedFigures);
  }
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;

  bool GetDeleteUntrackedFiguresAfterDisappear() const { return FData->FDeleteUntrackedFiguresAfterDisapper; }
  std::unique_ptr<TVqFigure> CreateFigure(const IVqDataPtr& item) const { return FData->CreateFigure(item, "Figure_Id"); }
  void SetShowUntrackedFiguresState(bool show) { FShowUntrackedFigures = show; }
  int32_t GetSplitCount() const { return static_cast<int32_t>(FData->FSplits.size()); }
  // false outside 0 .. count - 1.
  bool GetSplit(int32_t index, int32_t& from, int32_t& to) const;

 protected:
  // For trackers with data classes of their own.
  TVqTarvekTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame,
                       std::unique_ptr<TVqTarvekTrackerInfoData> data);

  bool FShowUntrackedFigures = false;
};

}  // namespace vq
