// TVqDXVAVideoProcessor: converts decoded YUV surfaces (YUY2, YV12, NV12) into an RGB render
// target in one call per picture, with the picture's colour space (nominal range and matrix).
// On this platform the conversion is libswscale's; the set-up keeps the log lines of a video
// processor search (one candidate, the software converter), and a processor that cannot serve
// the formats it was made for stays inert (IsSupported false).
//
// Ownership: made and freed by the renderer. Threading: the drawing thread. Failures: the
// set-up logs and never raises; ProcessBlt returns an HRESULT.
#pragma once

#include <cstdint>

#include "client_library/render/render_device.h"
#include "video/image.h"

struct SwsContext;

namespace vq {

struct TVqDXVAColorSpaceData {
  uint32_t InputRange = 0;            // 0 unknown, 1 = 0-255, 2 = 16-235
  uint32_t InputTransferMatrix = 0;   // 0 unknown, 1 BT.709, 2 BT.601, 3 SMPTE 240M
  uint32_t OutputRange = 2;
  uint32_t OutputTransferMatrix = 0;

  void SetDefaults() { *this = TVqDXVAColorSpaceData{}; }
  // From the picture's decoded frame; nothing without one.
  void FillFromImage(const IVqImagePtr& image);
  friend bool operator==(const TVqDXVAColorSpaceData&, const TVqDXVAColorSpaceData&) = default;
};

// The 16.16 fixed-point pattern of x (truncated toward zero).
uint32_t DXVA2FloatToFixed(float x);
inline constexpr uint32_t DXVA2_Fixed32OpaqueAlpha = 0x00010000u;

// Process-wide hook of the scaler unit; CheckPAL_Default always answers 2.
using TVqCheckPAL = uint8_t (*)();
uint8_t CheckPAL_Default();
extern TVqCheckPAL CheckPAL;

class TVqDXVAVideoProcessor {
 public:
  TVqDXVAVideoProcessor(IVqRenderDevice* device, TD3DFormat back_buffer_format, TD3DFormat surface_format);
  ~TVqDXVAVideoProcessor();
  TVqDXVAVideoProcessor(const TVqDXVAVideoProcessor&) = delete;
  TVqDXVAVideoProcessor& operator=(const TVqDXVAVideoProcessor&) = delete;

  bool IsSupported() const { return FSupported; }
  // Converts the source rectangle (whole surface for nullptr) of a YUV surface into the
  // destination rectangle of an RGB surface, scaling as needed. Colour-space data, when given,
  // stays in effect for later calls without it. S_FALSE when a surface cannot be read.
  HRESULT ProcessBlt(const TVqRenderSurfacePtr& source, const TRect* source_rect, const TVqRenderSurfacePtr& dest,
                     const TRect* dest_rect, const TVqDXVAColorSpaceData* color_space);

  // The colour space the next conversion uses (input range and matrix, output range and matrix).
  TVqDXVAColorSpaceData CurrentColorSpace() const { return FColorSpace; }

 private:
  void InitDXVA2();
  void DebugLog(int indent, const char* text);

  IVqRenderDevice* FDevice;
  TD3DFormat FSurfaceFormat;
  TD3DFormat FBackBufferFormat;
  bool FSupported = false;
  // The blit's sample reads BT.709 of unknown range; its target is 0-255 until colour-space
  // data says otherwise.
  TVqDXVAColorSpaceData FColorSpace{0, 1, 1, 0};
  SwsContext* FScaler = nullptr;
};

// The swscale pixel format of a YUV surface format (-1 for others).
int32_t SurfaceFormatToSwsFormat(TD3DFormat format);

}  // namespace vq
