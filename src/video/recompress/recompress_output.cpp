/*
 * Turns input pictures into encoded frames while keeping the encoder, scaler and output picture
 * alive between them. Prepare must come before Build: it settles the encoded size, feeds the
 * frame-rate meter and rebuilds the encoder and output picture when a size or the first measured
 * rate calls for it. Build then either scales into FImage or passes the picture straight on, and
 * runs the encoder. The scaler reads UYVY rows, the decoder's planes as they are, or those planes
 * with their chroma rows doubled.
 */
#include "video/recompress/recompress_output.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/debug_log.h"
#include "video/encode/h26x_video_encoder.h"
#include "video/imaging/imaging_codecs.h"
#include "video/recompress/recompress_sizes.h"

namespace vq {

TVqSize RecompressEncodeSize(TVqSize source, TVqSize target, TVqRotationType rotation,
                             const TVqRecompressSettings& settings) {
  if (settings.FullSize) {
    // Clearing the lowest bit turns 1921x1081 into 1920x1080. The size then differs from the
    // source, so such a picture goes through the scaler even at full size.
    return {std::max(source.cx & ~1, kMinRecompressDimension), std::max(source.cy & ~1, kMinRecompressDimension)};
  }
  return settings.ClientSupportsRotation ? CalcEncodeSizeWithRotationSupport(source, target, rotation)
                                         : CalcEncodeSize(source, target);
}

int32_t RecompressEncoderBitRate(const TVqRecompressSettings& settings, TVqSize encode_size) {
  return settings.BitRate > 0 ? ClampEncoderBitRate(settings.BitRate) : RecompressBitRate(settings.Quality, encode_size);
}

TVqRecompressOutput::~TVqRecompressOutput() { Reset(); }

void TVqRecompressOutput::Reset() {
  // The scaler is a raw libswscale context and has to be freed by hand. FFrameRate is deliberately
  // absent from this list: an encoder built after a reset starts at the rate already measured.
  if (FScaler != nullptr) sws_freeContext(FScaler);
  FScaler = nullptr;
  FImage = nullptr;
  FEncoder = nullptr;
  FH26xEncoder = nullptr;
  FImageRect = {};
  FEncodeSize = {};
  FNeedResample = false;
  FLastInputSize = {};
}

bool TVqRecompressOutput::Prepare(const IVqImagePtr& picture, TVqRotationType rotation, TVqSize target,
                                  const TVqRecompressSettings& settings, TUTCTime image_time) {
  if (picture == nullptr || picture->GetPtr() == nullptr) return false;
  const TVqSize source{picture->GetWidth(), picture->GetHeight()};
  const TVqSize encode_size = RecompressEncodeSize(source, target, rotation, settings);
  // Asked before the size checks, so the meter gets the time of each picture that reaches this
  // point, including one that causes a rebuild anyway.
  const bool anew = settings.CameraFrameRate && FollowFrameRate(settings, image_time);
  // The codec is not compared, so a new codec alone leaves the running encoder in place until a
  // reset.
  if (anew || FImage == nullptr || FEncoder == nullptr || encode_size != FEncodeSize || source != FLastInputSize) {
    // Reset clears FEncodeSize, so the new size is stored after it and before the steps that read
    // it. If creating the picture or encoder throws, FEncoder stays null and the next Prepare
    // tries again.
    Reset();
    FEncodeSize = encode_size;
    CreateOutputImage();
    CreateEncoder(settings);
    PrepareScaler(source);
  }
  FLastInputSize = source;
  FFullSize = settings.FullSize;
  return true;
}

bool TVqRecompressOutput::FollowFrameRate(const TVqRecompressSettings& settings, TUTCTime image_time) {
  const TVqFrameRateMeter::TChange change = FFrameRate.Add(image_time);
  // The time has been added by now even when there is no encoder. A first measure then needs no
  // rebuild request, because Prepare creates the encoder in the same call and asks the meter for
  // its rate.
  if (change == TVqFrameRateMeter::TChange::None || FEncoder == nullptr) return false;
  if (change == TVqFrameRateMeter::TChange::First) {
    // The encoder began at the assumed rate; one picture later it is made anew at the camera's.
    DebugPrintFmt("Frame rate measured: %d fps, encoder made anew.", FFrameRate.GetFps());
    return true;
  }
  // A running encoder takes a steadier measure at its next key frame when it differs enough.
  if (FH26xEncoder != nullptr) {
    FH26xEncoder->UpDate(RecompressEncoderBitRate(settings, FEncodeSize), FFrameRate.GetFps(), kRecompressGOPSize);
  }
  return false;
}

// Painted once per rebuild, not per frame: the scaler writes inside FImageRect, which stays fixed
// until the next rebuild, so the bars are not drawn over.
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
  const int32_t bit_rate = RecompressEncoderBitRate(settings, FEncodeSize);
  const int32_t fps = settings.CameraFrameRate ? FFrameRate.GetFps() : TVqFrameRateMeter::kAssumedFps;
  // The JPEG encoders get at least 1. For H.26x a quality of 0 keeps its own meaning, a bit rate
  // derived from the encoded size, which is why settings.Quality itself is left unclamped.
  const int32_t jpeg_quality = std::clamp(settings.Quality, 1, 100);
  if (settings.Codec == "h264") {
    FEncoder = FH26xEncoder =
        CreateH264VideoEncoder(w, h, bit_rate, fps, kRecompressGOPSize, settings.HighEncodeQuality);
  } else if (settings.Codec == "h265") {
    FEncoder = FH26xEncoder = CreateH265VideoEncoder(w, h, bit_rate, fps, kRecompressGOPSize);
  } else if (settings.Codec == "mjpeg") {
    FEncoder = CreateVqVideoEncoder_STDMJPEG(w, h, jpeg_quality);
  } else {
    // Any other codec name, an empty one included, lands here, so the exception below means that a
    // creation function returned null.
    FEncoder = CreateVqVideoEncoder_STDMJPEGDIFF_MOBILE(w, h, jpeg_quality);
  }
  if (FEncoder == nullptr) throw EVqVideoEncoder("No encoder for codec \"" + settings.Codec + "\"");
}

bool ReadsAsPackedCopy(const AVFrame& picture) {
  // With even sides each chroma sample serves exactly two columns and two rows, so halving the
  // width and doubling the rows in PackedChromaView leaves no sample over.
  return (picture.format == AV_PIX_FMT_YUV420P || picture.format == AV_PIX_FMT_YUVJ420P) && picture.width > 0 &&
         picture.height > 0 && picture.width % 2 == 0 && picture.height % 2 == 0 && picture.data[1] != nullptr &&
         picture.data[2] != nullptr;
}

// Builds a planar 4:2:2 view by repeating chroma rows: for 1280x720 it makes 720 rows of 640
// samples per plane, rows 0 and 1 both from chroma row 0 and row 719 from row 359. Luma is not
// copied, so the returned planes are usable only while the picture lives.
void TVqRecompressOutput::PackedChromaView(const AVFrame& picture, const uint8_t* planes[4], int strides[4]) {
  const int32_t width = picture.width / 2, height = picture.height;
  TPackedChroma& c = FPackedChroma;
  if (c.Data == nullptr || c.Width != width || c.Height != height) {
    // Rows start at 64 bytes, as the scaler's vector loads like them.
    const int32_t stride = (width + 63) & ~63;
    // One block holds all U rows followed by all V rows. A chroma width of 360 gets a stride of
    // 384. Memory from av_malloc must go back through av_free, hence the deleter.
    c.Data = {static_cast<uint8_t*>(av_malloc(size_t(2) * size_t(stride) * size_t(height))), av_free};
    if (c.Data == nullptr) throw EVqVideoEncoder("Cannot allocate the picture's chroma rows");
    c.Width = width;
    c.Height = height;
    c.Stride = stride;
  }
  uint8_t* u = c.Data.get();
  uint8_t* v = u + ptrdiff_t(c.Stride) * height;
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(u + ptrdiff_t(y) * c.Stride, picture.data[1] + ptrdiff_t(y / 2) * picture.linesize[1], size_t(width));
    std::memcpy(v + ptrdiff_t(y) * c.Stride, picture.data[2] + ptrdiff_t(y / 2) * picture.linesize[2], size_t(width));
  }
  planes[0] = picture.data[0];
  planes[1] = u;
  planes[2] = v;
  planes[3] = nullptr;
  strides[0] = picture.linesize[0];
  strides[1] = strides[2] = c.Stride;
  strides[3] = 0;
}

void TVqRecompressOutput::PrepareScaler(TVqSize source) {
  // No scaler is made here; Build creates it when first needed, once the source's pixel format is
  // known.
  FNeedResample = source != FEncodeSize;
  FImageRect = RecompressImageRect(source, FEncodeSize);
}

TVqRecompressedPicture TVqRecompressOutput::Build(const IVqImagePtr& picture, TUTCTime image_time, bool build_key,
                                                  std::span<const TVqPictureSlice> slices) {
  IVqImagePtr encoded = picture;
  if (FNeedResample) {
    const int32_t w = picture->GetWidth(), h = picture->GetHeight();
    const int32_t rw = FImageRect.Right - FImageRect.Left, rh = FImageRect.Bottom - FImageRect.Top;
    // A full-size output's planar picture that still needs scaling (odd sides) is read as the
    // decoder made it; a display's as its packed copy would be (planar 4:2:2, the scaler's own
    // reading of the packed picture: the same output, without unpacking it first).
    const AVFrame* planar = picture->GetPixelFormat() != pfUYVY422 ? picture->GetAVFrame() : nullptr;
    const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    auto source_format = planar != nullptr ? static_cast<AVPixelFormat>(planar->format) : AV_PIX_FMT_UYVY422;
    if (planar != nullptr && !FFullSize && ReadsAsPackedCopy(*planar)) {
      PackedChromaView(*planar, planes, strides);
      source_format = AV_PIX_FMT_YUV422P;
    } else if (planar != nullptr) {
      for (int i = 0; i < 4; ++i) {
        planes[i] = planar->data[i];
        strides[i] = planar->linesize[i];
      }
    }
    // Scaled and converted to the encoder's format in one pass.
    FScaler = sws_getCachedContext(FScaler, w, h, source_format, rw, rh, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr);
    // sws_getCachedContext frees a context whose parameters no longer match, so its result has to
    // replace FScaler even when null; keeping the old pointer would make Reset free it twice.
    if (FScaler == nullptr) throw EVqVideoEncoder("Cannot scale the picture to " + std::to_string(rw) + "x" +
                                                  std::to_string(rh));
    const AVFrame* out = FImage->GetAVFrame();
    const ptrdiff_t left = FImageRect.Left;  // even: the chroma column is left / 2
    // Only the column is offset, as RecompressImageRect places the picture at row 0. With left
    // 200, luma starts at column 200 and chroma at column 100.
    uint8_t* dst[4] = {out->data[0] + left, out->data[1] + left / 2, out->data[2] + left / 2, nullptr};
    const int dst_stride[4] = {out->linesize[0], out->linesize[1], out->linesize[2], 0};
    // Slices go in order from the top; one may complete no output row, the lot must.
    int32_t rows = 0;
    if (planar != nullptr) {
      rows = sws_scale(FScaler, planes, strides, 0, h, dst, dst_stride);
    } else {
      const TVqPictureSlice whole{0, h, picture->GetPtr(), picture->GetStride()};
      // The span points at a local, which is declared outside this branch so that it outlives the
      // loop. A picture without slices thus takes the same path as one slice of full height.
      if (slices.empty()) slices = {&whole, 1};
      for (const TVqPictureSlice& slice : slices) {
        const uint8_t* src[4] = {slice.Data, nullptr, nullptr, nullptr};
        const int src_stride[4] = {slice.Stride, 0, 0, 0};
        const int done = sws_scale(FScaler, src, src_stride, slice.Top, slice.Height, dst, dst_stride);
        // Checked per slice, because a negative result added to the sum could be hidden by the
        // rows of other slices.
        if (done < 0) throw EVqVideoEncoder("Scaling the picture has failed");
        rows += done;
      }
    }
    if (rows <= 0) throw EVqVideoEncoder("Scaling the picture has failed");
    encoded = FImage;
  }
  const TVqVideoEncodeFrameResult result =
      FEncoder->EncodeFrame(encoded, image_time, build_key ? frReferencedFrame : frUnreferencedFrame);
  // The source size comes from picture, not from encoded, which may be the scaled FImage by now.
  return {result.CompressedFrame, FEncodeSize, result.FrameType == 0, {picture->GetWidth(), picture->GetHeight()}};
}

}  // namespace vq
