#include "video/recompress/recompress_output.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

#include "core/debug_log.h"
#include "video/encode/h26x_video_encoder.h"
#include "video/imaging/imaging_codecs.h"
#include "video/recompress/recompress_sizes.h"

namespace vq {

TVqRecompressOutput::~TVqRecompressOutput() { Reset(); }

void TVqRecompressOutput::Reset() {
  if (FScaler != nullptr) sws_freeContext(FScaler);
  FScaler = nullptr;
  FImage = nullptr;
  FEncoder = nullptr;
  FImageRect = {};
  FEncodeSize = {};
  FNeedResample = false;
  FLastInputSize = {};
}

bool TVqRecompressOutput::Prepare(const IVqImagePtr& picture, TVqRotationType rotation, TVqSize target,
                                  const TVqRecompressSettings& settings) {
  if (picture == nullptr || picture->GetPtr() == nullptr) return false;
  const TVqSize source{picture->GetWidth(), picture->GetHeight()};
  const TVqSize encode_size = settings.ClientSupportsRotation
                                  ? CalcEncodeSizeWithRotationSupport(source, target, rotation)
                                  : CalcEncodeSize(source, target);
  if (FImage == nullptr || FEncoder == nullptr || encode_size != FEncodeSize || source != FLastInputSize) {
    Reset();
    FEncodeSize = encode_size;
    CreateOutputImage();
    CreateEncoder(settings);
    PrepareScaler(source);
  }
  FLastInputSize = source;
  return true;
}

void TVqRecompressOutput::CreateOutputImage() {
  FImage = CreateVqImageBySizeInPixels(pfYUV420P, FEncodeSize.cx, FEncodeSize.cy);
  const AVFrame* f = FImage->GetAVFrame();
  if (f == nullptr || f->data[0] == nullptr) throw EVqVideoEncoder("Cannot allocate the output picture");
  // Picture black (Y 0, U and V 128): the bars beside a portrait picture stay so.
  for (int32_t y = 0; y < FEncodeSize.cy; ++y) std::memset(f->data[0] + ptrdiff_t(y) * f->linesize[0], 0, size_t(FEncodeSize.cx));
  for (int32_t plane = 1; plane < 3; ++plane) {
    for (int32_t y = 0; y < (FEncodeSize.cy + 1) / 2; ++y) {
      std::memset(f->data[plane] + ptrdiff_t(y) * f->linesize[plane], 128, size_t((FEncodeSize.cx + 1) / 2));
    }
  }
}

void TVqRecompressOutput::CreateEncoder(const TVqRecompressSettings& settings) {
  DebugPrintFmt("Encode to %dx%d", FEncodeSize.cx, FEncodeSize.cy);
  const int32_t w = FEncodeSize.cx, h = FEncodeSize.cy;
  const int32_t bit_rate = RecompressBitRate(settings.Quality, FEncodeSize);
  const int32_t jpeg_quality = std::clamp(settings.Quality, 1, 100);
  if (settings.Codec == "h264") {
    FEncoder = CreateH264VideoEncoder(w, h, bit_rate, 30, 30, settings.HighEncodeQuality);
  } else if (settings.Codec == "h265") {
    FEncoder = CreateH265VideoEncoder(w, h, bit_rate, 30, 30);
  } else if (settings.Codec == "mjpeg") {
    FEncoder = CreateVqVideoEncoder_STDMJPEG(w, h, jpeg_quality);
  } else {
    FEncoder = CreateVqVideoEncoder_STDMJPEGDIFF_MOBILE(w, h, jpeg_quality);
  }
  if (FEncoder == nullptr) throw EVqVideoEncoder("No encoder for codec \"" + settings.Codec + "\"");
}

void TVqRecompressOutput::PrepareScaler(TVqSize source) {
  FNeedResample = source != FEncodeSize;
  FImageRect = RecompressImageRect(source, FEncodeSize);
}

TVqRecompressedPicture TVqRecompressOutput::Build(const IVqImagePtr& picture, TUTCTime image_time, bool build_key,
                                                  std::span<const TVqPictureSlice> slices) {
  IVqImagePtr encoded = picture;
  if (FNeedResample) {
    const int32_t w = picture->GetWidth(), h = picture->GetHeight();
    const int32_t rw = FImageRect.Right - FImageRect.Left, rh = FImageRect.Bottom - FImageRect.Top;
    // Scaled and converted to the encoder's format in one pass.
    FScaler = sws_getCachedContext(FScaler, w, h, AV_PIX_FMT_UYVY422, rw, rh, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr);
    if (FScaler == nullptr) throw EVqVideoEncoder("Cannot scale the picture to " + std::to_string(rw) + "x" +
                                                  std::to_string(rh));
    const AVFrame* out = FImage->GetAVFrame();
    const ptrdiff_t left = FImageRect.Left;  // even: the chroma column is left / 2
    uint8_t* dst[4] = {out->data[0] + left, out->data[1] + left / 2, out->data[2] + left / 2, nullptr};
    const int dst_stride[4] = {out->linesize[0], out->linesize[1], out->linesize[2], 0};
    const TVqPictureSlice whole{0, h, picture->GetPtr(), picture->GetStride()};
    if (slices.empty()) slices = {&whole, 1};
    // Slices go in order from the top; one may complete no output row, the lot must.
    int32_t rows = 0;
    for (const TVqPictureSlice& slice : slices) {
      const uint8_t* src[4] = {slice.Data, nullptr, nullptr, nullptr};
      const int src_stride[4] = {slice.Stride, 0, 0, 0};
      const int done = sws_scale(FScaler, src, src_stride, slice.Top, slice.Height, dst, dst_stride);
      if (done < 0) throw EVqVideoEncoder("Scaling the picture has failed");
      rows += done;
    }
    if (rows <= 0) throw EVqVideoEncoder("Scaling the picture has failed");
    encoded = FImage;
  }
  const TVqVideoEncodeFrameResult result =
      FEncoder->EncodeFrame(encoded, image_time, build_key ? frReferencedFrame : frUnreferencedFrame);
  return {result.CompressedFrame, FEncodeSize, result.FrameType == 0};
}

}  // namespace vq
