// The H.264 / H.265 encoder: re-encodes decoded pictures with FFmpeg's libx264 / libx265 for
// clients that cannot take a camera's own stream (the per-client transcoder and the RTSP
// camera streams). Settings favour low delay: no B-frames, a fixed GOP, "zerolatency", one
// encoding thread, Main profile. Output is a custom frame (0x8002 H.264, 0x8008 H.265), or
// the bare elementary data, optionally in Annex B form.
//
// Threading: an encoder has no lock; one thread uses it at a time. Opening and closing the
// codec take the process-wide codec lock (video/av_codec.h).
//
// Failures raise: EAVCodecException while the encoder is made, EVqH264VideoEncoder while a
// picture is encoded; the encoder stays usable for the next picture. New settings (UpDate)
// are applied by building a new codec at the next GOP start; when that build fails it is
// logged once, the running codec goes on with the old settings, and the build is tried again
// at the following GOP start.
#pragma once

#include <cstdint>
#include <memory>

#include "video/video_codec.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqH264VideoEncoder, EVqVideoEncoder);

// Bit rates given to an encoder are held to this range (bit/s): a client's quality turned
// into a bit rate can be negative or beyond what the codec takes.
inline constexpr int64_t kMinEncoderBitRate = 16 * 1024;
inline constexpr int64_t kMaxEncoderBitRate = 100 * 1024 * 1024;
int32_t ClampEncoderBitRate(int64_t bit_rate);
// A client's quality in units of 1024 bit/s as a bit rate, computed in 64 bits and clamped.
int32_t BitRateFromQuality(int32_t quality);

// The largest output frame; a larger packet fails the encoding.
inline constexpr size_t kMaxEncodedFrameSize = 4194304;

class IVqH26xVideoEncoder : public IVqVideoEncoder {
 public:
  virtual int32_t GetWidth() = 0;
  virtual int32_t GetHeight() = 0;
  // From now on the output is converted to Annex B; calling it again replaces the filter.
  virtual void DoAnnexBOutput() = 0;
  // From now on the output is the bare elementary data, not a custom frame.
  virtual void DoNotPackOutputFrame() = 0;
  // Asks for new settings, applied at the next GOP start when they differ enough from the
  // current ones (bit rate by 10 %, frame rate by 25 %, GOP by 20 %); a call with close values
  // cancels a pending change.
  virtual void UpDate(int32_t target_bit_rate, int32_t target_fps, int32_t gop_size) = 0;
  // Encodes an FFmpeg frame in YUV 4:2:0 (always converted to the output size). A null
  // frame raises "Video encoding invalid source".
  virtual TVqVideoEncodeFrameResult EncodeFrameY420P(IAVFrame* frame, TUTCTime image_time,
                                                     TVqFrameReference requested_reference) = 0;
};
using IVqH26xVideoEncoderPtr = std::shared_ptr<IVqH26xVideoEncoder>;

// A GOP of 0 or less means every frame is a key frame. The bit rate is clamped (above).
IVqH26xVideoEncoderPtr CreateH264VideoEncoder(int32_t width, int32_t height, int32_t bit_rate, int32_t fps,
                                              int32_t gop_size, bool high_encode_quality);
IVqH26xVideoEncoderPtr CreateH265VideoEncoder(int32_t width, int32_t height, int32_t bit_rate, int32_t fps,
                                              int32_t gop_size);

// The H.264 level the encoder sets for a width: 42 for 1920 < w < 2048, 50 for
// 2048 <= w <= 8192, else 0 (FFmpeg's default).
int32_t H264LevelForWidth(int32_t width);

}  // namespace vq
