/*
 * Converts YUV rectangles to RGB through swscale and derives colour settings from decoded frames.
 * The constructor decides support once, from the device pointer and the two formats, and records
 * it in FSupported. ProcessBlt works from the surfaces it is handed and keeps two things between
 * calls: the cached scaler context and the last colour-space data given. Both the set-up and the
 * conversion refuse a source format that SurfaceFormatToSwsFormat answers with -1.
 */
#include "client_library/render/video_processor.h"

#include <cmath>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "core/debug_log.h"

namespace vq {

TVqCheckPAL CheckPAL = CheckPAL_Default;

uint8_t CheckPAL_Default() { return 2; }

// Goes through int32_t so that a negative value keeps its two's-complement pattern: 1.5 gives
// 0x00018000, -0.5 gives 0xFFFF8000. x must be at least -32768 and below 32768, or the product
// does not fit the cast.
uint32_t DXVA2FloatToFixed(float x) {
  return static_cast<uint32_t>(static_cast<int32_t>(std::trunc(static_cast<double>(x) * 65536.0)));
}

void TVqDXVAColorSpaceData::FillFromImage(const IVqImagePtr& image) {
  if (!image) return;
  const AVFrame* frame = image->GetAVFrame();
  if (!frame) return;
  // A frame that does not state its range counts as 16-235; likewise an unspecified matrix falls
  // to BT.601 below.
  InputRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 2;
  switch (frame->colorspace) {
    case AVCOL_SPC_BT709: InputTransferMatrix = 1; break;
    case AVCOL_SPC_SMPTE240M: InputTransferMatrix = 3; break;
    default: InputTransferMatrix = 2; break;
  }
  OutputRange = 2;
  OutputTransferMatrix = InputTransferMatrix;
}

int32_t SurfaceFormatToSwsFormat(TD3DFormat format) {
  if (format == D3DFMT_YUY2) return AV_PIX_FMT_YUYV422;
  if (format == D3DFMT_YV12) return AV_PIX_FMT_YUV420P;
  if (format == D3DFMT_NV12) return AV_PIX_FMT_NV12;
  return -1;
}

namespace {

int SwsMatrix(uint32_t dxva_matrix) {
  switch (dxva_matrix) {
    case 1: return SWS_CS_ITU709;
    case 3: return SWS_CS_SMPTE240M;
    default: return SWS_CS_ITU601;
  }
}

}  // namespace

TVqDXVAVideoProcessor::TVqDXVAVideoProcessor(IVqRenderDevice* device, TD3DFormat back_buffer_format,
                                             TD3DFormat surface_format)
    : FDevice(device), FSurfaceFormat(surface_format), FBackBufferFormat(back_buffer_format) {
  InitDXVA2();
}

TVqDXVAVideoProcessor::~TVqDXVAVideoProcessor() { sws_freeContext(FScaler); }

void TVqDXVAVideoProcessor::DebugLog(int indent, const char* text) {
  DebugPrintFmt("%s%s", std::string(static_cast<size_t>(indent), ' ').c_str(), text);
}

void TVqDXVAVideoProcessor::InitDXVA2() {
  DebugLog(0, "Creating DXVA Video Processor...");
  if (!FDevice) {
    DebugLog(2, "DXVA2CreateVideoService() failed.");
    DebugLog(0, "Creating DXVA Video Processor FAILED.");
    return;
  }
  // One candidate: the software converter, for the YUV formats it reads.
  DebugLog(2, "Finding valid video processor... Candidates: 1");
  DebugLog(4, "Candidate[0]: swscale");
  const bool input_ok = SurfaceFormatToSwsFormat(FSurfaceFormat) >= 0;
  const bool output_ok = FBackBufferFormat == 0 || FBackBufferFormat == D3DFMT_X8R8G8B8 ||
                         FBackBufferFormat == D3DFMT_A8R8G8B8;
  if (!input_ok || !output_ok) {
    DebugLog(6, "Backbuffer type is not supported.");
    DebugLog(2, "No suitable video processor found.");
    DebugLog(0, "Creating DXVA Video Processor FAILED.");
    return;
  }
  DebugLog(6, "Successful validation. Try to create video processor...");
  DebugLog(6, "Create success.");
  FSupported = true;
  DebugLog(0, "Creating DXVA Video Processor SUCCESS.");
}

HRESULT TVqDXVAVideoProcessor::ProcessBlt(const TVqRenderSurfacePtr& source, const TRect* source_rect,
                                          const TVqRenderSurfacePtr& dest, const TRect* dest_rect,
                                          const TVqDXVAColorSpaceData* color_space) {
  // S_FALSE is a success code among HRESULTs, so a caller must compare with S_OK to know that
  // pixels were written.
  if (!source || !dest) return S_FALSE;
  const auto& sd = source->GetDesc();
  const auto& dd = dest->GetDesc();
  const int32_t in_format = SurfaceFormatToSwsFormat(sd.Format);
  if (in_format < 0 || !dest->IsRGB() || dd.Format == D3DFMT_A4R4G4B4) return S_FALSE;
  const TRect d = dest_rect ? *dest_rect : TRect{0, 0, dd.Width, dd.Height};
  TRect s = source_rect ? *source_rect : TRect{0, 0, sd.Width, sd.Height};
  if (color_space) {
    FColorSpace.OutputRange = color_space->OutputRange;
    FColorSpace.OutputTransferMatrix = color_space->OutputTransferMatrix;
    FColorSpace.InputRange = color_space->InputRange;
    FColorSpace.InputTransferMatrix = color_space->InputTransferMatrix;
  }
  // Chroma is shared by pixel pairs: the source rectangle starts on even coordinates.
  s.Left &= ~1;
  s.Top &= ~1;
  // Checked after the rounding, which can widen the source: Left 5 with Right 100 becomes 4 to
  // 100, 96 pixels. The plane offsets below rely on these bounds.
  if (s.Left < 0 || s.Top < 0 || s.Right > sd.Width || s.Bottom > sd.Height || RectWidth(s) <= 0 || RectHeight(s) <= 0 ||
      d.Left < 0 || d.Top < 0 || d.Right > dd.Width || d.Bottom > dd.Height || RectWidth(d) <= 0 || RectHeight(d) <= 0) {
    return D3DERR_INVALIDCALL;
  }
  // Reuses the context while sizes and formats stay the same; otherwise the old one is freed, so
  // the result must replace FScaler.
  FScaler = sws_getCachedContext(FScaler, RectWidth(s), RectHeight(s), static_cast<AVPixelFormat>(in_format), RectWidth(d),
                                 RectHeight(d), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!FScaler) return E_FAIL;
  // Unknown (0) is read differently on each side: as limited range for the input, as full range
  // for the output.
  const int in_full = FColorSpace.InputRange == 1 ? 1 : 0;
  const int out_full = FColorSpace.OutputRange == 2 ? 0 : 1;
  // Set on each call because a reused context still holds the previous picture's colours.
  // Brightness 0 and 1 << 16 (1.0 in 16.16) for contrast and saturation leave the picture
  // unadjusted.
  sws_setColorspaceDetails(FScaler, sws_getCoefficients(SwsMatrix(FColorSpace.InputTransferMatrix)), in_full,
                           sws_getCoefficients(SWS_CS_DEFAULT), out_full, 0, 1 << 16, 1 << 16);
  uint8_t* base = source->YUVBytes();
  const int32_t pitch = source->YUVPitch();
  const uint8_t* planes[4] = {};
  int strides[4] = {};
  if (sd.Format == D3DFMT_YUY2) {
    planes[0] = base + static_cast<size_t>(s.Top) * pitch + s.Left * 2;
    strides[0] = pitch;
  } else {
    const size_t luma = static_cast<size_t>(pitch) * sd.Height;
    planes[0] = base + static_cast<size_t>(s.Top) * pitch + s.Left;
    strides[0] = pitch;
    if (sd.Format == D3DFMT_NV12) {
      // U and V alternate bytewise at half resolution, so the byte column equals Left: Left 6
      // skips 3 pairs of 2 bytes.
      planes[1] = base + luma + static_cast<size_t>(s.Top / 2) * pitch + s.Left;
      strides[1] = pitch;
    } else {
      // YV12 holds V before U; swscale's planar 4:2:0 wants U first.
      const int32_t cp = pitch / 2;
      // An odd height rounds up to a whole chroma row: with pitch 64 and height 5, V starts at
      // 320, its 3 rows of 32 take 96 bytes, and U starts at 416.
      const size_t chroma = static_cast<size_t>(cp) * ((sd.Height + 1) / 2);
      const uint8_t* v = base + luma;
      const uint8_t* u = base + luma + chroma;
      planes[1] = u + static_cast<size_t>(s.Top / 2) * cp + s.Left / 2;
      planes[2] = v + static_cast<size_t>(s.Top / 2) * cp + s.Left / 2;
      strides[1] = strides[2] = cp;
    }
  }
  TVqLockedRect locked;
  // Locked last, so no earlier return leaves the surface locked. The scaler and the alpha loop
  // both treat Bits as the top-left pixel of d.
  if (Failed(dest->LockRect(locked, &d, 0))) return S_FALSE;
  uint8_t* out[4] = {locked.Bits};
  int out_strides[4] = {locked.Pitch};
  sws_scale(FScaler, planes, strides, 0, RectHeight(s), out, out_strides);
  // Byte 3 of a BGRA pixel is alpha; it is forced to opaque inside the destination rectangle only.
  if (dd.Format == D3DFMT_X8R8G8B8 || dd.Format == D3DFMT_A8R8G8B8) {
    for (int32_t y = 0; y < RectHeight(d); ++y) {
      uint8_t* row = locked.Bits + static_cast<size_t>(y) * locked.Pitch;
      for (int32_t x = 0; x < RectWidth(d); ++x) row[x * 4 + 3] = 0xFF;
    }
  }
  dest->UnlockRect();
  return S_OK;
}

}  // namespace vq
