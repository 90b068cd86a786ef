// Number plates and overlay texts: plate recognition ("AlarmDetectorLicensePlateRecognition":
// one plate with its outline, colours, search rectangles and make-and-model data), the
// camera-side plate reader ("AlarmDetectorANPRv20": the plates of a frame and the reader's
// watched areas) and the TCP event receiver ("AlarmDetectorTCPEventReceiver": a free text an
// outside system sent, drawn in columns from the panel's top-left corner).
//
// Plate texts are UTF-8; bytes that are not valid UTF-8 are read as Windows-1252. A plate
// outline that is present but holds no point counts as no outline. Plate pictures are cut from
// the frame's surface into a surface the caller owns (-1 when there is none to cut).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_info_parser.h"
#include "events/mmr_common.h"
#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/figure.h"
#include "client_library/metadata/motion_info_base.h"
#include "video/areas/areas.h"

namespace vq {

// Valid UTF-8 as it is; anything else decoded byte by byte as Windows-1252.
std::string PlateTextToUtf8(std::string_view bytes);

// The plate region of the renderer surface `source_surface` (widened by 15 % each side and
// 25 % above and below, kept inside the frame) copied into a new surface; -1 when there is no
// source surface, no width to cut or the copy fails. aspect: height over width of the region.
int32_t CutPlateSurface(TVqDirectX& directx, int32_t source_surface, const TRect& plate_bound, double& aspect);

// ---- Plate recognition ----

class TVqPlateRecogInfoData : public TVqMotionInfoData {
 public:
  explicit TVqPlateRecogInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  std::string FPlate;
  bool FValid = false;
  int32_t FDelay = 0;
  int32_t FCharSize = 0;
  int32_t FProcTime = 0;
  uint32_t FRecogTime = 0;
  TRect FPlateMask;
  int32_t FPlateType = plUnknow;  // -1: a name that is no plate type
  int32_t FDirection = lmdUndefined;
  IVqDataPtr FCustomData;
  std::vector<TPoint> FPlateFrame;
  int32_t FConfidence = 0;
  bool FHasPlateMask = false;
  bool FHasColorData = false;
  TRect FPreFilterMask;
  int32_t FPlateTextColor = 0;
  int32_t FPlateBackColor = 0xFFFFFF;
  TRect FPlateFrameBound;
  bool FValidFrameBound = false;
  TRect FPreFilterMMRMask;
  TVqLPRGroupDatas FGroupDatas;
  TPoint FOriginalImageSize;
  TVqLPREventInfoData::TMMRInfoData FMMRData;
  bool FHasPreFiltereMask = false;
  bool FHasPreFiltereMMRMask = false;
};

class TVqLPRDisplayDetectorSettings : public TVqBaseDisplayDetectorSettings {
 public:
  IVqDataPtr SaveToVqData() const override;
  void LoadFromVqData(const IVqDataPtr& data) override;

  bool FShowMask = false;
  bool FShowAdvancedInfo = false;
  bool FShowPreFilterMask = false;
};

class TVqPlateRecogInfo : public TVqDetectorInfo<TVqPlateRecogInfo, TVqPlateRecogInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorLicensePlateRecognition";
  TVqPlateRecogInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  bool SupportIntelliZoom() const override { return true; }
  uint32_t GetIntelliFigureCount() const override { return 1; }
  TVqFigure* GetIntelliFigureByIndex(int32_t index) const override;
  void UpdateDrawStates(const TVqLPRDisplayDetectorSettings* settings);
  // "(<format>)" for an Arabic plate whose custom data holds a standard format; else empty.
  std::string GetStandardPlateFormat() const;
  int32_t CreatePlateSurface(TVqDirectX& directx, double& aspect) const {
    return CutPlateSurface(directx, FSourceSurface, FData->FPlateFrameBound, aspect);
  }

  bool FShowMask = false;
  bool FShowPreFilterMask = false;

 private:
  std::unique_ptr<TVqFigure> FIntelliFigure;
};

// ---- Plate reader ----

struct TVqPlateData {
  std::string FPlate;
  int32_t FDirection = lmdUndefined;
  std::vector<TPoint> FPlateFrame;
  bool FHasColorData = false;
  int32_t FPlateTextColor = 0;
  int32_t FPlateBackColor = 0xFFFFFF;
  TRect FPlateFrameBound;
  bool FValidFrameBound = false;
};

class TVqLPReaderInfoData : public TVqMotionInfoData {
 public:
  explicit TVqLPReaderInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  bool FValid = false;
  std::vector<TVqPlateData> FPlates;
  TVqMask FPlateMask;
};

class TVqLPReaderInfo : public TVqDetectorInfo<TVqLPReaderInfo, TVqLPReaderInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorANPRv20";
  TVqLPReaderInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  TVqDXRect GetMaskBound() const override;
  bool SupportIntelliZoom() const override { return true; }
  uint32_t GetIntelliFigureCount() const override { return static_cast<uint32_t>(FData->FPlates.size()); }
  // One figure object for every plate (the last asked plate's bound); nullptr outside the plates.
  TVqFigure* GetIntelliFigureByIndex(int32_t index) const override;
  bool Valid() const { return FData->FValid; }
  const std::vector<TVqPlateData>& GetPlates() const { return FData->FPlates; }
  void SetDrawMask(bool draw) { FDrawMasks = draw; }
  int32_t CreatePlateSurface(TVqDirectX& directx, const TVqPlateData& plate, double& aspect) const {
    return CutPlateSurface(directx, FSourceSurface, plate.FPlateFrameBound, aspect);
  }

 private:
  bool FDrawMasks = false;
  std::unique_ptr<TVqFigure> FIntelliFigure;
};

// ---- TCP event receiver ----

struct TFontSet {
  int32_t NormalFontID = -1;  // -1: no font set
  int32_t SmallFontID = -1;
  int32_t NormalFixedFontID = -1;
  int32_t SmallFixedFontID = -1;
};

class TVqTCPEventReceiverInfoData : public TVqMotionInfoData {
 public:
  explicit TVqTCPEventReceiverInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  bool FUseFixedFont = false;
  std::string FOverlayText;  // UTF-8, lines separated by CR LF
};

class TVqTCPEventReceiverInfo : public TVqDetectorInfo<TVqTCPEventReceiverInfo, TVqTCPEventReceiverInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorTCPEventReceiver";
  TVqTCPEventReceiverInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override { Draw(directx, render_data, {}); }
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data, const TFontSet& fonts);
  // The text cut into columns for a panel `panel_height` high: the font to use (-1: the
  // current one) and the columns, each ending with its line breaks.
  std::vector<std::string> Columns(const TFontSet& fonts, float panel_height, int32_t& font) const;
  int32_t LineCount() const { return FLineCount; }

 private:
  int32_t FLineCount = 0;
};

}  // namespace vq
