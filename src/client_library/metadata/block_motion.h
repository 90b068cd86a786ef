// Block motion ("AlarmDetectorMotion"): per frame a small 8-bit picture with one pixel per
// block of the camera picture, non-zero where the block moves. The viewer asks for the share of
// moving blocks and for the blocks painted into a texture of its own; the member draws nothing
// itself. The detector's settings convert from the client's polygons to the device's raster
// masks (ConvertBlockMotionDetectorSettingsData, for the settings conversion registry).
//
// A texture smaller than the picture gets only the blocks it has room for; a picture without
// blocks has a detect ratio of 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/motion_info_base.h"
#include "video/areas/areas.h"
#include "video/image.h"

namespace vq {

class TVqRenderTexture;

class TVqBlockMotionInfoData : public TVqMotionInfoData {
 public:
  explicit TVqBlockMotionInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;
  int32_t GetWidth() const { return FData ? FData->GetWidth() : 0; }
  int32_t GetHeight() const { return FData ? FData->GetHeight() : 0; }
  float GetDetectRatio() const;
  // Level 0 of the texture (32-bit texels): a block in motion becomes `color`, a still one 0.
  void DrawToTexture(TVqRenderTexture& target, uint32_t color) const;

  IVqImagePtr FData;  // nullptr without "Image"
};

class TVqBlockMotionInfo : public TVqDetectorInfo<TVqBlockMotionInfo, TVqBlockMotionInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorMotion";
  TVqBlockMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  // Block motion is drawn only through DrawToTexture.
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override {}
  bool CanShow() const override;
  int32_t GetWidth() const { return FData->GetWidth(); }
  int32_t GetHeight() const { return FData->GetHeight(); }
  float GetDetectRatio() const { return FData->GetDetectRatio(); }
  void DrawToTexture(TVqRenderTexture& target, uint32_t color) const { FData->DrawToTexture(target, color); }
};

// Pixels of a width x height raster (one byte each, row after row): 1 inside the polygons by
// the even-odd rule and on their outlines, 0 elsewhere; the whole raster 1 without polygons.
// Points are pixels; what lies outside the raster is clipped.
std::vector<uint8_t> RasterizeMotionMask(const TVqMask& pixel_polygons, int32_t width, int32_t height);

// The device form of block-motion settings: "Config" with the thresholds and one raster "Mask"
// per mask in place of its "Areas" polygons (virtual coordinates mapped at the analysed width).
// Raises EVqMotionInfo for masks over a picture size outside 1 .. 16384 a side.
IVqDataPtr ConvertBlockMotionDetectorSettingsData(const IVqDataPtr& source);

}  // namespace vq
