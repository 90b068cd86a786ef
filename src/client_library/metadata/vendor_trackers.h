// Trackers of other camera families on the Tarvek tracker's record layout and drawing: the
// Hikvision tracker ("HikvisionTrackerv20", ordinary tracker figures) and smart metadata
// ("SmartMetaData", boxes given as target ID, type code and centre and size in smart
// coordinates, 0 .. 16380 across each axis). Their figures are always selectable and coloured
// by tracking and selection only. Neither makes an OSD child.
#pragma once

#include <memory>
#include <string>

#include "client_library/metadata/tarvek.h"

namespace vq {

// Tracked: orange (0xFFFF8000) while selected, else yellow; untracked: silver.
class TVqHikvisionFigure : public TVqFigure {
 public:
  using TVqFigure::TVqFigure;
  uint32_t GetColor() const override;
  bool IsSelectable() const override { return true; }
};

class TVqSmartMetaFigure : public TVqHikvisionFigure {
 public:
  using TVqHikvisionFigure::TVqHikvisionFigure;
  // Reads "TargetID", "MetaType", "Width", "Height", "CenterX", "CenterY"; the box is turned
  // into virtual coordinates of a picture of the source frame's size (none without one).
  void LoadFromVqData(const IVqDataPtr& data) override;
};

class TVqVendorTrackerInfoData : public TVqTarvekTrackerInfoData {
 public:
  TVqVendorTrackerInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame, TFigureMaker maker,
                           std::string class_name)
      : TVqTarvekTrackerInfoData(data, source_frame, std::move(maker)), FClassName(std::move(class_name)) {}
  std::string GetMotionDetectorClassName() const override { return FClassName; }

 private:
  std::string FClassName;
};

class TVqHikvisionTrackerInfo : public TVqTarvekTrackerInfo {
 public:
  static constexpr const char* kClassName = "HikvisionTrackerv20";
  TVqHikvisionTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  std::string GetClassName() const override { return kClassName; }
};

class TVqSmartMetaInfo : public TVqTarvekTrackerInfo {
 public:
  static constexpr const char* kClassName = "SmartMetaData";
  TVqSmartMetaInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  std::string GetClassName() const override { return kClassName; }
};

}  // namespace vq
