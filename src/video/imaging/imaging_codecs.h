// The codec objects over the imaging library: the decoder of the native formats (with the
// packed 4:2:2 quarter turn), the MPEG-4 / H.264 decoder of native-framed elementary frames
// (FFmpeg inside), the MJPEG and mobile MJPEG-DIFF encoders, and one-call picture encode and
// decode. A codec object is used by one thread at a time and holds its library handle for
// its whole life.
#pragma once

#include <cstdint>

#include "data/vq_data_fwd.h"
#include "video/video_codec.h"

namespace vq {

// An encoder of the library for format, configured with params (raises what the library
// raises for a format it cannot encode or parameters it refuses).
IVqVideoEncoderPtr CreateVqVideoEncoder(TVqVideoFormat format, const IVqDataPtr& params);
// vfSTDMJPEG: "Width", "Height", "Quality " (with its trailing blank).
IVqVideoEncoderPtr CreateVqVideoEncoder_STDMJPEG(int32_t width, int32_t height, int32_t quality);
// vfSTDMJPEGDIFF: "Width", "Height", "JPEGQuality", "Bits" 16, "IFrameInterval" 25,
// "RPFrameInterval" 1000.
IVqVideoEncoderPtr CreateVqVideoEncoder_STDMJPEGDIFF_MOBILE(int32_t width, int32_t height, int32_t jpeg_quality);

// The decoder of a native frame's format: vfMPEG4_ and vfH264_ through FFmpeg, every other
// native format through the library. An empty frame raises "DecodeImage: Invalid frame".
// pfYUV420P and pfNV12 are delivered as pfYUYV422 by the library decoder.
IVqVideoDecoderPtr CreateVqVideoDecoder(const IVqMemPtr& frame, TVqPixelFormat pixel_format, int32_t scale_down);

// One vfSTDMJPEG frame of the picture.
IVqMemPtr CorvaneEncodeImage(const IVqImagePtr& image, int32_t quality);
// One native frame decoded (nullptr when the library could not decode it).
IVqImagePtr CorvaneDecodeImage(const IVqMemPtr& frame, TVqRotationType rotation, TVqPixelFormat pixel_format,
                               int32_t scale_down);

}  // namespace vq
