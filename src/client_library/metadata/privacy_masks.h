// Privacy masks ("AlarmDetectorPrivacyMask"): the zones of a camera the user may not look
// through, blanked wherever a picture is shown or produced: on the renderer, in a decoded 32-bit
// RGB picture and in a decoded YUV 4:2:0 frame.
//
// Privacy is not a display preference: the zones are drawn whatever the analytics display flag
// and the object's alpha say, opaque, and filled exactly (even-odd, concave zones included) by
// runs of rows rather than the renderer's polygon fan. A zone whose mask covers nothing (no
// area of three points) blanks the whole picture, as the transcoder's masks do. Fills are
// clipped to the panel, picture or frame. A rotation carried by the rendering data turns a copy
// of the zones for that draw; the stored zones turn only once, for the source frame's rotation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/figure.h"
#include "client_library/metadata/motion_info_base.h"
#include "video/areas/areas.h"
#include "video/image.h"

struct AVFrame;

namespace vq {

inline constexpr uint32_t kPrivacyFillColor = 0xFF000000u;
// White leaves the privacy tile's own colours.
inline constexpr uint32_t kPrivacyTileColor = 0xFFFFFFFFu;
inline constexpr uint32_t kPrivacyBorderColor = 0xFF333333u;

class TVqPrivacyMasksInfoData : public TVqMotionInfoData {
 public:
  TVqPrivacyMasksInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;
  // Applies the rotation still pending from the source frame to the stored zones, once.
  void ApplyPendingRotation();
  void UpdateRotationData(TVqRotationType rotation, int32_t rotated_width, int32_t rotated_height);
  // The zones as a draw with this rendering data sees them (turned by its rotation when it may
  // rotate); the stored zones are not changed by it.
  TVqMaskArray ZonesFor(const TVqMotionInfoRenderingData* render_data);

  TVqMaskArray FZones;
  TVqRotationType FRotateType = rt0;
  int32_t FRotatedWidth = 0;
  int32_t FRotatedHeight = 0;
};

class TVqPrivacyMasksInfo : public TVqDetectorInfo<TVqPrivacyMasksInfo, TVqPrivacyMasksInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorPrivacyMask";
  TVqPrivacyMasksInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  bool Checkable() const override { return false; }
  bool ContainDataToDraw() const override { return !FData->FZones.empty(); }
  bool SupportRotation() const override { return true; }
  int32_t ZoneCount() const { return static_cast<int32_t>(FData->FZones.size()); }
  // Zero bytes over the zones of a 32-bit picture the size of the panel.
  void DrawToRGBVqImage(const IVqImagePtr& image, const TVqMotionInfoRenderingData& render_data);
  // Luma 0, chroma 128 over the zones of a yuv420p frame; other formats are left alone.
  void DrawToYUV420Frame(AVFrame* frame);
};

// Fills a polygon (screen pixels) exactly by the even-odd rule, clipped to `clip`: each run of
// rows with the same spans becomes one rectangle. With tile_size above 0 the bound texture
// repeats every tile_size pixels of the target (texture address mode wrap).
void FillPolygonRuns(TVqDirectX& directx, std::span<const TPoint> points, const TRect& clip, uint32_t color,
                     float tile_size = 0);

}  // namespace vq
