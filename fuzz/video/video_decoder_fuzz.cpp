// The decoders' entry: frames from cameras and servers reach the decoders as they arrive. A
// custom frame goes to its format's decoder; any other input picks a decoder by its first
// byte. Whatever the bytes, decoding ends in a picture or in the decoders' own exceptions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

#include "video/av_codec.h"
#include "video/bosch_video_decoder.h"
#include "video/custom_frame.h"
#include "video/ffmpeg_video_decoder.h"

namespace {

vq::IVqVideoDecoderPtr Pick(uint8_t selector, vq::TVqPixelFormat format, int32_t scale) {
  switch (selector % 11) {
    case 10: return vq::CreateMJPEGVideoDecoder(format, scale);
    default: return vq::CreateCustomVideoDecoder(nullptr, vq::vfBoschH263 + selector % 11, format, scale);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
  (void)quiet;
  if (size < 2) return 0;
  const vq::TVqPixelFormat formats[] = {vq::pfYUV420P, vq::pfRGB32, vq::pfYUYV422, vq::pfGray8};
  const vq::TVqPixelFormat format = formats[data[0] & 3];
  const int32_t scale = (data[0] >> 2) & 7;
  const auto rotation = static_cast<vq::TVqRotationType>((data[0] >> 5) & 3);
  vq::IVqMemPtr frame = vq::CreateVqMemFrom(data + 1, size - 1);
  try {
    vq::TVqCustomFrameHeader header;
    vq::IVqMemPtr payload;
    vq::IVqVideoDecoderPtr decoder;
    if (vq::UnpackCustomFrame(frame, header, payload)) {
      decoder = vq::CreateCustomVideoDecoder(frame, header.Format, format, scale);
    } else {
      decoder = Pick(data[1], format, scale);
      payload = frame;
    }
    vq::TVqAcquirePerformance perf;
    perf.KeyFrame = (data[0] & 0x80) != 0;
    // Twice: the second call runs on the state the first left behind.
    for (int i = 0; i < 2; ++i) {
      vq::IVqImagePtr image = decoder->DecodeFrame(payload, rotation, &perf);
      if (image != nullptr && image->GetAVFrame() != nullptr && image->GetPtr() != nullptr) {
        const int64_t bytes = image->GetImageSize();
        if (bytes <= 0 || image->GetWidth() <= 0 || image->GetHeight() <= 0) std::abort();
      }
    }
  } catch (const vq::Exception&) {
    // A frame the decoders refuse: their own errors (EVqVideoDecoder and descendants,
    // EVqBoschVideoDecoder, EAVCodec*) are the expected answer.
  }
  return 0;
}
