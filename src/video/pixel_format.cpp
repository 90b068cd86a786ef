/*
 * Translates picture formats between this program's codes, FFmpeg and Direct3D. Lookups that start
 * from a code search the kFormats table, while those that start from an FFmpeg or Direct3D format
 * use a switch of their own, so a new format has to be added in each place. The two FFmpeg
 * conversions raise only on request; the sample group and surface conversions raise whenever
 * nothing matches.
 */
#include "video/pixel_format.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace vq {

namespace {

struct FormatRow {
  TVqPixelFormat code;
  AVPixelFormat to_av;
  TVqSampleGroup sample;
  TD3DFormat d3d;
};

// pfRGB24 keeps FFmpeg's RGB24 (3 bytes a pixel) both ways, so frames agree with its sample
// group of 3 bytes.
constexpr FormatRow kFormats[] = {
    {pf8Bit, AV_PIX_FMT_GRAY8, {1, 1}, D3DFMT_UNKNOWN},
    {pfGray8, AV_PIX_FMT_GRAY8, {1, 1}, D3DFMT_L8},
    {pfRGB32, AV_PIX_FMT_BGRA, {4, 1}, D3DFMT_X8R8G8B8},
    {pfRGB24, AV_PIX_FMT_RGB24, {3, 1}, D3DFMT_UNKNOWN},
    {pfYUYV422, AV_PIX_FMT_YUYV422, {4, 2}, D3DFMT_YUY2},
    {pfUYVY422, AV_PIX_FMT_UYVY422, {4, 2}, D3DFMT_UNKNOWN},
    {pfYUV420P, AV_PIX_FMT_YUV420P, {1, 1}, D3DFMT_YV12},
    {pfNV12, AV_PIX_FMT_NV12, {1, 1}, D3DFMT_NV12},
    {pfRGB565, AV_PIX_FMT_RGB565LE, {2, 1}, D3DFMT_R5G6B5},
};

// A linear search; null means the code has no row, as for pfNone and codes 6, 7 and 11.
const FormatRow* FindRow(TVqPixelFormat code) {
  for (const auto& row : kFormats) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

[[noreturn]] void RaiseUnsupported() { throw Exception("AVPixelFormatToVqPixelFormat: Unsupported pixel format."); }
[[noreturn]] void RaiseNoSurfaceMatch() { throw Exception("IVqImage. Cannot match pixelformat."); }

}  // namespace

int32_t VqPixelFormatToAVPixelFormat(TVqPixelFormat format, bool raise) {
  // pfNone is answered before the lookup, so it gives AV_PIX_FMT_NONE even with raise true.
  if (format == pfNone) return AV_PIX_FMT_NONE;
  if (const FormatRow* row = FindRow(format)) return row->to_av;
  if (raise) RaiseUnsupported();
  return AV_PIX_FMT_NONE;
}

TVqPixelFormat AVPixelFormatToVqPixelFormat(int32_t av_format, bool raise) {
  switch (av_format) {
    case AV_PIX_FMT_NONE: return pfNone;
    // Both pf8Bit and pfGray8 map to GRAY8, and the way back picks pf8Bit: a pfGray8 picture taken
    // through both conversions returns as a code with no surface format.
    case AV_PIX_FMT_GRAY8: return pf8Bit;
    case AV_PIX_FMT_BGRA: return pfRGB32;
    case AV_PIX_FMT_RGB24: return pfRGB24;
    case AV_PIX_FMT_YUYV422: return pfYUYV422;
    case AV_PIX_FMT_UYVY422: return pfUYVY422;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return pfYUV420P;
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_DXVA2_VLD: return pfNV12;
    case AV_PIX_FMT_RGB565LE: return pfRGB565;
    default: break;
  }
  if (raise) RaiseUnsupported();
  return pfNone;
}

TVqSampleGroup GetPixelFormatData(TVqPixelFormat format) {
  if (const FormatRow* row = FindRow(format)) return row->sample;
  throw Exception("GetPixelFormatData: Unsupported pixel format.");
}

bool IsHWAVPixelFormat(int32_t av_format) { return av_format == AV_PIX_FMT_DXVA2_VLD; }

bool IsHWPixelFormat(TVqPixelFormat format) { return format == pfNV12; }

TD3DFormat VqPixelFormatToSurfaceFormat(TVqPixelFormat format) {
  const FormatRow* row = FindRow(format);
  // A row alone is not enough: pfRGB24 has one, yet raises here because its surface entry is
  // D3DFMT_UNKNOWN.
  if (row == nullptr || row->d3d == D3DFMT_UNKNOWN) RaiseNoSurfaceMatch();
  return row->d3d;
}

int32_t SurfaceFormatToAVFormat(TD3DFormat format) {
  switch (format) {
    case D3DFMT_X8R8G8B8: return AV_PIX_FMT_BGRA;
    case D3DFMT_R5G6B5: return AV_PIX_FMT_RGB565LE;
    case D3DFMT_L8: return AV_PIX_FMT_GRAY8;
    case D3DFMT_NV12: return AV_PIX_FMT_NV12;
    case D3DFMT_YV12: return AV_PIX_FMT_YUV420P;
    case D3DFMT_YUY2: return AV_PIX_FMT_YUYV422;
    default: RaiseNoSurfaceMatch();
  }
}

}  // namespace vq
