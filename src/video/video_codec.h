// What every codec of the system agrees on: the video-format code that travels with every
// compressed frame, the codec interfaces that every decoder and encoder implements, their
// result and performance records, and the codec exception classes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/exception.h"
#include "core/mem.h"
#include "core/clock.h"
#include "video/image.h"

struct AVFrame;

namespace vq {

// A signed 32-bit code; formats from 0x8000 up travel in the custom frame (custom_frame.h).
using TVqVideoFormat = int32_t;
inline constexpr TVqVideoFormat vfNone = -1;
inline constexpr TVqVideoFormat vfOLDMJPEG = 0;
inline constexpr TVqVideoFormat vfRAWIMAGE = 1;
inline constexpr TVqVideoFormat vfOLDMJPEG1DIFF = 2;
inline constexpr TVqVideoFormat vfSTDMJPEG = 3;
inline constexpr TVqVideoFormat vfOLDSIMPLEMJPEG1DIFF = 4;
inline constexpr TVqVideoFormat vfMPEG4_ = 5;
inline constexpr TVqVideoFormat vfH264_ = 6;
inline constexpr TVqVideoFormat vfSTDMJPEGDIFF = 7;
inline constexpr TVqVideoFormat vfBoschH263 = 0x8000;
inline constexpr TVqVideoFormat vfCustomVideoMPEG4 = 0x8001;
inline constexpr TVqVideoFormat vfCustomVideoH264 = 0x8002;
inline constexpr TVqVideoFormat vfZurezoH264 = 0x8003;
inline constexpr TVqVideoFormat vfH263Interlace = 0x8004;
inline constexpr TVqVideoFormat vfHikvision = 0x8005;
inline constexpr TVqVideoFormat vfCustomVideoMPEG2 = 0x8006;
inline constexpr TVqVideoFormat vfH264InterlacedFullFrame = 0x8007;
inline constexpr TVqVideoFormat vfCustomVideoH265 = 0x8008;
inline constexpr TVqVideoFormat vfH265InterlacedFullFrame = 0x8009;

// "vfNone", "vfOLDMJPEG", ... ; any code outside the table: "Unknown video format".
std::string GetVideoFormatName(TVqVideoFormat format);
// format > 0x7FFF (signed), so -1 is not custom.
bool IsCustomVideoFormat(TVqVideoFormat format);

enum class TVqFrameReference : uint8_t { frUnreferencedFrame = 0, frReferencedFrame = 1 };
using enum TVqFrameReference;

// What an encoder returns for one picture.
struct TVqVideoEncodeFrameResult {
  IVqMemPtr CompressedFrame;
  TVqFrameReference FrameReference = frUnreferencedFrame;
  int32_t FrameType = 0;  // 0 key (intra) frame, 1 predicted frame
  bool ToStore = false;
};

struct TVqSize {
  int32_t cx = 0;
  int32_t cy = 0;
  bool operator==(const TVqSize&) const = default;
};

// The decode statistics the frame object fills for every decode; the decoders read KeyFrame.
struct TVqAcquirePerformance {
  double FPS = 0;
  bool KeyFrame = false;
  TVqSize Resolution;
  TVqVideoFormat VideoFormat = vfNone;
  double BandWidthMbps = 0;

  static TVqAcquirePerformance Unknown() { return {}; }
  static TVqAcquirePerformance New(TVqVideoFormat format, TVqSize resolution, double fps, double bandwidth_mbps,
                                   bool key_frame) {
    return {fps, key_frame, resolution, format, bandwidth_mbps};
  }
  // "Format: %d; Resolution: %dx%d; FPS: %0.2f; BW: %0.2fMbps" to the debugger output.
  void Log() const;
};
using PVqAcquirePerformance = TVqAcquirePerformance*;

// A decoder of one stream at one scale-down and one output pixel format. DecodeFrame may be
// called from any thread; a decoder serialises its calls.
class IVqVideoDecoder {
 public:
  virtual ~IVqVideoDecoder() = default;
  virtual TVqVideoFormat GetVideoFormat() = 0;
  virtual int32_t GetScaleDown() = 0;
  // The Direct3D adapter for hardware decoding (-1 none).
  virtual void SetTargetDirectXAdapter(int32_t adapter) = 0;
  // Decodes one compressed frame; perf (may be nullptr) says whether it is a key frame.
  // Raises EVqVideoDecoder (or a descendant) when the frame cannot be decoded; may answer
  // nullptr when the decoder delivers nothing for its pixel format.
  virtual IVqImagePtr DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation, PVqAcquirePerformance perf) = 0;
};
using IVqVideoDecoderPtr = std::shared_ptr<IVqVideoDecoder>;

class IVqZKVVideoDecoder : public IVqVideoDecoder {
 public:
  virtual void SetBaseImage(const IVqImagePtr& base_image) = 0;
};

class IVqVideoEncoder {
 public:
  virtual ~IVqVideoEncoder() = default;
  virtual TVqVideoFormat GetVideoFormat() = 0;
  virtual TVqVideoEncodeFrameResult EncodeFrame(const IVqImagePtr& image, TUTCTime image_time,
                                                TVqFrameReference requested_reference) = 0;
};
using IVqVideoEncoderPtr = std::shared_ptr<IVqVideoEncoder>;

class IAVFrame {
 public:
  virtual ~IAVFrame() = default;
  virtual AVFrame* GetAVFrame() = 0;
};

VQ_DECLARE_EXCEPTION(EVqVideoEncoder, Exception);
VQ_DECLARE_EXCEPTION(EVqVideoDecoder, Exception);
VQ_DECLARE_EXCEPTION(EVqCustomVideoFrame, Exception);
// A frame of a format no decoder here takes (or whose bytes are of another format than the
// frame says): no frame of it gives a picture, so a stream of it can stop rather than try each
// frame. Logs and error documents show it as the decoder failure it always was
// (EVqVideoDecoder).
class EVqInvalidVideoFormat : public EVqVideoDecoder {
 public:
  using EVqVideoDecoder::EVqVideoDecoder;
};

// "DecodeImage: No image decoded", "DecodeImage: Invalid frame", "Invalid video format: %d"
// (EVqInvalidVideoFormat).
[[noreturn]] void RaiseNoImageDecoded();
[[noreturn]] void RaiseInvalidFrame();
[[noreturn]] void RaiseDecoderInvalidVideoFormat(TVqVideoFormat format);

}  // namespace vq
