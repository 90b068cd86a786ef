// Tarvek detectors of metadata version 2.0 that do not follow tracked objects: simple motion
// ("AlarmDetectorMotionv20", per mask a grid of moving cells), cover ("AlarmDetectorCoverv20")
// and stolen object ("AlarmDetectorStolenObjectv20", a mask in the alarm colours), rotation
// ("AlarmDetectorRotationv20", reference lines good or not) and abandoned object
// ("AlarmDetectorAbandonedObjectv20", a mask and a corner-marked box per reported object); and
// the people counter of version 2.0 ("AlarmDetectorPeopleCounterv20"), a tripwire whose record
// carries one counting line, up to three marked rectangles and the two crossing counts.
//
// Nothing shows until the viewer's display settings switch the show-mask flag on (the people
// counter keeps the tripwire's defaults). Motion grids are read only as far as the image holds
// cells; a texture is written only as far as it is large.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/tarvek_detectors.h"
#include "video/image.h"

namespace vq {

class TVqRenderTexture;

// ---- Simple motion ----

class TVqSimpleMotionInfoData : public TVqTarvekMotionInfoData {
 public:
  struct TMaskData {
    TVqMask FMask;
    IVqImagePtr FImage;  // one byte per cell, 1 = motion; nullptr without "Motion"
    double FAlarmPercent = 0;
    double FDetectPercent = 0;
  };

  TVqSimpleMotionInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;

  // The motion grid of one entry in 0xAAFF0000 (motion) and 0 on a texture of the grid's size
  // from the renderer's "SimpleMotion<adapter>" pool; -1 without image or pool.
  int32_t RenderMaskTexture(TVqDirectX& directx, const IVqImagePtr& image) const;
  // Every entry's grid through its mask polygons (the whole grid without one) into the
  // render-target texture `target`.
  void DrawToTexture(TVqDirectX& directx, int32_t target) const;

  std::vector<TMaskData> FData;
  int32_t FMaskWidth = 0;
  int32_t FMaskHeight = 0;
  std::array<TPoint, 4> FScreenPoly{};
  TVqRotationType FRotateType = rt0;
};

// Writes the grid into a locked 32-bit texture level: cell (x, y) becomes `color` where the
// image byte is exactly 1, else 0. Only the cells both the image and the texture hold are
// written (the texture may be smaller than the grid, the image smaller than either).
void WriteMotionGrid(const IVqImagePtr& image, int32_t grid_width, int32_t grid_height, uint8_t* bits, int32_t pitch,
                     int32_t texture_width, int32_t texture_height, uint32_t color);

class TVqSimpleMotionInfo : public TVqDetectorInfo<TVqSimpleMotionInfo, TVqSimpleMotionInfoData, TVqTarvekMotionInfo> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorMotionv20";
  TVqSimpleMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  bool CanShow() const override;
  bool SupportRotation() const override { return true; }
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;

  int32_t GetMaskCount() const { return static_cast<int32_t>(FData->FData.size()); }
  int32_t GetMaskWidth() const { return FData->FMaskWidth; }
  int32_t GetMaskHeight() const { return FData->FMaskHeight; }
  // 0 outside 0 .. count - 1.
  float GetDetectRatio(int32_t mask_index) const;
  void ShowInvertedMask() {
    FShowMask = true;
    FInvertMode = true;
  }
  void DrawToTexture(TVqDirectX& directx, int32_t target, uint32_t motion_info_color) {
    FData->DrawToTexture(directx, target);
  }

  bool FShowMask = false;
  bool FInvertMode = false;
};

// ---- Cover and stolen object: a mask in the alarm colours ----

class TVqAlarmMaskInfoData : public TVqTarvekMotionInfoData {
 public:
  TVqAlarmMaskInfoData(const IVqDataPtr& data, std::string class_name);
  std::string GetMotionDetectorClassName() const override { return FClassName; }

  TVqMask FMask;

 private:
  std::string FClassName;
};

class TVqAlarmMaskInfo : public TVqTarvekMotionInfo {
 public:
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return FClassName; }
  TVqDXRect GetMaskBound() const override;
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;
  // nullptr for an object made without a record.
  const TVqAlarmMaskInfoData* Data() const { return FData.get(); }

  bool FShowMask = false;

 protected:
  // Reads the record's data when there is a record.
  TVqAlarmMaskInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, std::string class_name);
  // Makes the data object from the record (members that skip the base's OSD child call it
  // after constructing the base without a record).
  void LoadData(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  std::unique_ptr<TVqAlarmMaskInfoData> FData;
  std::string FClassName;
};

class TVqCoverInfo : public TVqAlarmMaskInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorCoverv20";
  TVqCoverInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqAlarmMaskInfo(record, source_frame, kClassName) {}
};

class TVqStolenObjectInfo : public TVqAlarmMaskInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorStolenObjectv20";
  TVqStolenObjectInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqAlarmMaskInfo(record, source_frame, kClassName) {}

 protected:
  using TVqAlarmMaskInfo::TVqAlarmMaskInfo;
};

// ---- Rotation ----

struct TVqTarvekRotationLine {
  TPoint FEnd;
  bool FGood = false;
  TPoint FStart;
};

class TVqTarvekRotationInfoData : public TVqTarvekMotionInfoData {
 public:
  explicit TVqTarvekRotationInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  std::vector<TVqTarvekRotationLine> FLines;
};

class TVqTarvekRotationInfo
    : public TVqDetectorInfo<TVqTarvekRotationInfo, TVqTarvekRotationInfoData, TVqTarvekMotionInfo> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorRotationv20";
  TVqTarvekRotationInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;
  int32_t GetLineCount() const { return static_cast<int32_t>(FData->FLines.size()); }
  // A default line outside 0 .. count - 1.
  TVqTarvekRotationLine GetLineByIndex(int32_t index) const;

  bool FShowLines = false;
};

// Width of reference and judged lines: panel width / 320, within 0.5 .. 2.5.
float JudgedLineWidth(const TVqMotionInfoRenderingData& render_data);
inline constexpr uint32_t kJudgedLineGood = 0x8000FF00u;
inline constexpr uint32_t kJudgedLineBad = 0x80FF0000u;

// ---- Abandoned object ----

struct TVqAbandonedObjectData {
  explicit TVqAbandonedObjectData(const IVqDataPtr& item);

  int64_t FID = 0;
  TRect FRect;
  uint32_t FColor = 0;
  double FAlarmPercent = 0;
};

class TVqAbandonedObjectInfoData : public TVqTarvekMotionInfoData {
 public:
  explicit TVqAbandonedObjectInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;
  int32_t GetAbandonedObjectCount() const { return static_cast<int32_t>(FAbandonedObjects.size()); }
  // nullptr outside 0 .. count - 1.
  const TVqAbandonedObjectData* GetAbandonedObjectByIndex(int32_t index) const;

  TVqMask FMask;
  double FDetectPercent = 0;
  std::vector<TVqAbandonedObjectData> FAbandonedObjects;  // record order, duplicate IDs kept
};

class TVqTarvekAbandonedObjectInfo
    : public TVqDetectorInfo<TVqTarvekAbandonedObjectInfo, TVqAbandonedObjectInfoData, TVqTarvekMotionInfo> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorAbandonedObjectv20";
  TVqTarvekAbandonedObjectInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  TVqDXRect GetMaskBound() const override;
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;

  bool FShowMask = false;
};

// ---- People counter of version 2.0 ----

class TVqTarvekPeopleCounterInfoData : public TVqTarvekTripwireInfoData {
 public:
  TVqTarvekPeopleCounterInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
};

class TVqTarvekPeopleCounterInfo : public TVqTarvekTripwireInfo {
 public:
  static constexpr const char* kClassName = "AlarmDetectorPeopleCounterv20";
  TVqTarvekPeopleCounterInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);
  std::string GetClassName() const override { return kClassName; }
};

}  // namespace vq
