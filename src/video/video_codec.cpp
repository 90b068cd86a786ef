/*
 * Turns format codes into text for logs and errors, tells custom codes from native ones, and gives
 * decoders one place to throw their shared exceptions.
 */
#include "video/video_codec.h"

#include <cstdio>

#include "platform/debug_output.h"

namespace vq {

std::string GetVideoFormatName(TVqVideoFormat format) {
  // Indexed directly by the code, so the order must follow the constants 0 to 7.
  static const char* const kNative[] = {"vfOLDMJPEG",           "vfRAWIMAGE", "vfOLDMJPEG1DIFF", "vfSTDMJPEG",
                                        "vfOLDSIMPLEMJPEG1DIFF", "vfMPEG4_",   "vfH264_",         "vfSTDMJPEGDIFF"};
  static const char* const kCustom[] = {"vfBoschH263",        "vfCustomVideoMPEG4",
                                        "vfCustomVideoH264",  "vfZurezoH264",
                                        "vfH263Interlace",    "vfHikvision",
                                        "vfCustomVideoMPEG2", "vfH264InterlacedFullFrame",
                                        "vfCustomVideoH265",  "vfH265InterlacedFullFrame"};
  if (format == vfNone) return "vfNone";
  if (format >= vfOLDMJPEG && format <= vfSTDMJPEGDIFF) return kNative[format];
  // Offset from 0x8000: 0x8008 gives index 8, "vfCustomVideoH265". A new format needs its table
  // entry and this upper bound changed together.
  if (format >= vfBoschH263 && format <= vfH265InterlacedFullFrame) return kCustom[format - vfBoschH263];
  return "Unknown video format";
}

// Tests the range alone: 0x800A counts as custom though it has no name above.
bool IsCustomVideoFormat(TVqVideoFormat format) { return format > 0x7FFF; }

void TVqAcquirePerformance::Log() const {
  char line[160];
  // snprintf cuts an overlong line to fit the buffer and still terminates it.
  std::snprintf(line, sizeof line, "Format: %d; Resolution: %dx%d; FPS: %0.2f; BW: %0.2fMbps", VideoFormat,
                Resolution.cx, Resolution.cy, FPS, BandWidthMbps);
  platform::WriteDebuggerOutput(line);
}

void RaiseNoImageDecoded() { throw EVqVideoDecoder("DecodeImage: No image decoded"); }

void RaiseInvalidFrame() { throw EVqVideoDecoder("DecodeImage: Invalid frame"); }

void RaiseDecoderInvalidVideoFormat(TVqVideoFormat format) {
  // The code appears in decimal, so 0x8008 reads 32776.
  throw EVqInvalidVideoFormat("Invalid video format: " + std::to_string(format));
}

}  // namespace vq
