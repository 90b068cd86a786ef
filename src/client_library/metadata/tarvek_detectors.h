// Tarvek tracker detectors of metadata version 2.0: entry ("AlarmDetectorEntryv20"),
// intelligent motion ("AlarmDetectorIntelligentMotionv20", the entry's record with a stripe
// switch), direction ("AlarmDetectorDirectionv20") and tripwire ("AlarmDetectorTripwirev20").
// Each draws its watched geometry in the colours of its alarm percentage, then the tracker's
// figures it names (tarvek.h). Indexes the record gives (crossed edges, crossed segments) are
// checked against the geometry; an index outside it is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/tracker.h"

namespace vq {

class TVqTarvekEntryInfoData : public TVqTarvekTrackerBaseMotionInfoData {
 public:
  TVqTarvekEntryInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame, std::string class_name);
  std::string GetMotionDetectorClassName() const override { return FClassName; }

  TVqMask FMask;
  // Edges of the first polygon that objects crossed: edge i runs from point i to point i + 1.
  std::vector<int32_t> FCrossedLines;

 private:
  std::string FClassName;
};

class TVqTarvekDirectionInfoData : public TVqTarvekTrackerBaseMotionInfoData {
 public:
  TVqTarvekDirectionInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;

  TVqMask FMask;
  TPoint FCenter{-1, -1};         // -1 in either: the panel's centre
  double FDeltaDeg = -1;           // -1: not given
  double FAlarmDirectionDeg = -1;  // -1: not given
};

class TVqTarvekTripwireInfoData : public TVqTarvekTrackerBaseMotionInfoData {
 public:
  TVqTarvekTripwireInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;
  std::vector<TRect> GetRects() const { return FRects; }

  std::vector<TPoint> FMask;
  std::vector<TRect> FRects;
  std::vector<uint32_t> FLineColors;  // colour i colours segment i
  int32_t FTripCountLeft = 0;
  int32_t FTripCountRight = 0;
  TVqTripWireForbieddenDirection FForbiddenDirection = twfBoth;
};

class TVqTarvekEntryInfo : public TVqTrackerBasedInfo<TVqTarvekEntryInfo, TVqTarvekEntryInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorEntryv20";
  TVqTarvekEntryInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqTarvekEntryInfo(record, source_frame, kClassName) {}

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return FClassName; }
  TVqDXRect GetMaskBound() const override;

 protected:
  TVqTarvekEntryInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, const char* class_name)
      : TVqTrackerBasedInfo(record, source_frame, class_name), FClassName(class_name) {}
  // The data answers the member's own class name.
  void LoadData(const IVqDataPtr& record, IVqVideoFrame* source_frame) {
    TVqTrackerBasedInfo::LoadData(record, source_frame, FClassName);
  }
  // Whether the mask fills through the renderer's traffic-stripe texture.
  virtual bool UsesStripTexture() const { return false; }

  std::string FClassName;
};

class TVqTarvekIMInfo : public TVqTarvekEntryInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorIntelligentMotionv20";
  TVqTarvekIMInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqTarvekEntryInfo(record, source_frame, kClassName) {}

  // Masks filled through the renderer's traffic-stripe texture (switched on by traffic members);
  // flat when the renderer has none.
  bool FUseStripTexture = false;

 protected:
  bool UsesStripTexture() const override { return FUseStripTexture; }
};

class TVqTarvekDirectionInfo : public TVqTrackerBasedInfo<TVqTarvekDirectionInfo, TVqTarvekDirectionInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorDirectionv20";
  TVqTarvekDirectionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqTrackerBasedInfo(record, source_frame) {}

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  TVqDXRect GetMaskBound() const override;
  // Where the arrow starts and how long it is on the panel; false when no arrow is drawn.
  bool ArrowPlace(const TVqMotionInfoRenderingData& render_data, TPoint& start, int32_t& length) const;

  bool FShowThreshold = true;
  bool FShowDirection = true;
};

class TVqTarvekTripwireInfo : public TVqTrackerBasedInfo<TVqTarvekTripwireInfo, TVqTarvekTripwireInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorTripwirev20";
  TVqTarvekTripwireInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqTrackerBasedInfo(record, source_frame) {}

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;
  // False without data or under two points.
  bool GetLineBound(TVqDXRect& bound) const;
  TVqDXRect GetMaskBound() const override;

  bool FShowForbiddenDirections = true;
};

}  // namespace vq
