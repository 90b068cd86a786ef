#include "video/recompress/recompress_output.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>

#include "core/debug_log.h"
#include "video/encode/h26x_video_encoder.h"
#include "video/imaging/imaging_codecs.h"
#include "video/recompress/privacy_masks.h"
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
  FImage = CreateVqImageBySizeInPixels(pfUYVY422, FEncodeSize.cx, FEncodeSize.cy);
  FillUYVYBlack(FImage);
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

TVqRecompressedPicture TVqRecompressOutput::Build(const IVqImagePtr& picture, TUTCTime image_time, bool build_key) {
  IVqImagePtr encoded = picture;
  if (FNeedResample) {
    const int32_t w = picture->GetWidth(), h = picture->GetHeight();
    const int32_t rw = FImageRect.Right - FImageRect.Left, rh = FImageRect.Bottom - FImageRect.Top;
    FScaler = sws_getCachedContext(FScaler, w, h, AV_PIX_FMT_UYVY422, rw, rh, AV_PIX_FMT_UYVY422, SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr);
    if (FScaler == nullptr) throw EVqVideoEncoder("Cannot scale the picture to " + std::to_string(rw) + "x" +
                                                  std::to_string(rh));
    const AVFrame* src = picture->GetAVFrame();
    uint8_t* dst[4] = {FImage->GetPtrOfPixelRow(0) + size_t(FImageRect.Left) * 2, nullptr, nullptr, nullptr};
    const int dst_stride[4] = {FImage->GetStride(), 0, 0, 0};
    if (sws_scale(FScaler, src->data, src->linesize, 0, h, dst, dst_stride) <= 0) {
      throw EVqVideoEncoder("Scaling the picture has failed");
    }
    encoded = FImage;
  }
  const TVqVideoEncodeFrameResult result =
      FEncoder->EncodeFrame(encoded, image_time, build_key ? frReferencedFrame : frUnreferencedFrame);
  return {result.CompressedFrame, FEncodeSize, result.FrameType == 0};
}

}  // namespace vq
