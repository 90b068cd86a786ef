// The pixel-format codes of decoded pictures with their FFmpeg and Direct3D equivalents, and
// the rotation a picture carries.
#pragma once

#include <cstdint>

#include "core/exception.h"

namespace vq {

// A 32-bit code; -1 is no format. Codes 6, 7 and 11 have no mapping; there are twelve codes.
using TVqPixelFormat = int32_t;
inline constexpr TVqPixelFormat pfNone = -1;
inline constexpr TVqPixelFormat pf8Bit = 0;
inline constexpr TVqPixelFormat pfGray8 = 1;
inline constexpr TVqPixelFormat pfRGB32 = 2;
inline constexpr TVqPixelFormat pfRGB24 = 3;
inline constexpr TVqPixelFormat pfYUYV422 = 4;
inline constexpr TVqPixelFormat pfUYVY422 = 5;
inline constexpr TVqPixelFormat pfYUV420P = 8;
inline constexpr TVqPixelFormat pfNV12 = 9;
inline constexpr TVqPixelFormat pfRGB565 = 10;
inline constexpr int kVqPixelFormatCount = 12;

// The rotation a picture's content carries; rt90 is a quarter turn clockwise.
enum class TVqRotationType : uint8_t { rt0, rt90, rt180, rt270 };
using enum TVqRotationType;

// Direct3D surface formats (their Direct3D codes), for the pictures a renderer would show.
using TD3DFormat = uint32_t;
inline constexpr TD3DFormat D3DFMT_UNKNOWN = 0;
inline constexpr TD3DFormat D3DFMT_X8R8G8B8 = 22;
inline constexpr TD3DFormat D3DFMT_R5G6B5 = 23;
inline constexpr TD3DFormat D3DFMT_L8 = 50;
inline constexpr TD3DFormat MakeFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
inline constexpr TD3DFormat D3DFMT_YUY2 = MakeFourCC('Y', 'U', 'Y', '2');
inline constexpr TD3DFormat D3DFMT_YV12 = MakeFourCC('Y', 'V', '1', '2');
inline constexpr TD3DFormat D3DFMT_NV12 = MakeFourCC('N', 'V', '1', '2');

// The FFmpeg pixel format of a code (-1 for -1). An unmapped code gives -1, or with raise
// true the base exception "AVPixelFormatToVqPixelFormat: Unsupported pixel format.".
int32_t VqPixelFormatToAVPixelFormat(TVqPixelFormat format, bool raise);
// The code an FFmpeg pixel format is read as (YUVJ420P as pfYUV420P, DXVA2_VLD as pfNV12).
TVqPixelFormat AVPixelFormatToVqPixelFormat(int32_t av_format, bool raise);

struct TVqSampleGroup {
  int32_t SampleSize;   // bytes per group
  int32_t SampleWidth;  // pixels per group
};
// Raises "GetPixelFormatData: Unsupported pixel format." for unmapped codes.
TVqSampleGroup GetPixelFormatData(TVqPixelFormat format);

// True for FFmpeg's DXVA2_VLD.
bool IsHWAVPixelFormat(int32_t av_format);
// True for pfNV12, the hardware output format.
bool IsHWPixelFormat(TVqPixelFormat format);

// Direct3D formats: none raises "IVqImage. Cannot match pixelformat.".
TD3DFormat VqPixelFormatToSurfaceFormat(TVqPixelFormat format);
int32_t SurfaceFormatToAVFormat(TD3DFormat format);

}  // namespace vq
