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

#include "metadata/tarvek.h"
#include "metadata/tracker.h"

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

class TVqTarvekEntryInfo : public TVqTarvekTrackerBaseMotionInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorEntryv20";
  TVqTarvekEntryInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqTarvekEntryInfo(record, source_frame, kClassName) {}

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return FClassName; }
  TVqTarvekTrackerBaseMotionInfoData* GetTrackerBaseData() const override { return FData.get(); }
  TVqDXRect GetMaskBound() const override;
  const TVqTarvekEntryInfoData* Data() const { return FData.get(); }

 protected:
  TVqTarvekEntryInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, const char* class_name);
  // Makes the data object from the record (members that skip the base's OSD child call it
  // after constructing the base without a record).
  void LoadData(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  // Whether the mask fills through the renderer's traffic-stripe texture.
  virtual bool UsesStripTexture() const { return false; }

  std::unique_ptr<TVqTarvekEntryInfoData> FData;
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

class TVqTarvekDirectionInfo : public TVqTarvekTrackerBaseMotionInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorDirectionv20";
  TVqTarvekDirectionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return kClassName; }
  TVqTarvekTrackerBaseMotionInfoData* GetTrackerBaseData() const override { return FData.get(); }
  TVqDXRect GetMaskBound() const override;
  // Where the arrow starts and how long it is on the panel; false when no arrow is drawn.
  bool ArrowPlace(const TVqMotionInfoRenderingData& render_data, TPoint& start, int32_t& length) const;

  const TVqTarvekDirectionInfoData* Data() const { return FData.get(); }

  bool FShowThreshold = true;
  bool FShowDirection = true;

 protected:
  void LoadData(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  std::unique_ptr<TVqTarvekDirectionInfoData> FData;
};

class TVqTarvekTripwireInfo : public TVqTarvekTrackerBaseMotionInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorTripwirev20";
  TVqTarvekTripwireInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return kClassName; }
  TVqTarvekTrackerBaseMotionInfoData* GetTrackerBaseData() const override { return FData.get(); }
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;
  // False without data or under two points.
  bool GetLineBound(TVqDXRect& bound) const;
  TVqDXRect GetMaskBound() const override;
  const TVqTarvekTripwireInfoData* Data() const { return FData.get(); }

  bool FShowForbiddenDirections = true;

 protected:
  void LoadData(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  std::unique_ptr<TVqTarvekTripwireInfoData> FData;
};

}  // namespace vq
