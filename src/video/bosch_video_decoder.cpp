/*
 * Decodes H.263 camera frames with FFmpeg and delivers them as images in the pixel format chosen
 * at creation. Each decoded frame is checked against the size the codec context announces. At full
 * size, a tall enough picture is woven from its fields if it is split and run through the filter
 * graph, then handed on without scaling if its format already fits; a scaled-down picture goes
 * straight to the scaler. Codec context, scaler and filter graph live from frame to frame, so one
 * lock covers the whole decode.
 */
#include "video/bosch_video_decoder.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "video/av_codec.h"
#include "video/field_weave.h"
#include "video/filter_graph.h"

namespace vq {

namespace {

[[noreturn]] void RaiseUnableToDecode() { throw EVqBoschVideoDecoder("Unable to decode video frame"); }

int32_t TargetFormat(TVqPixelFormat format) {
  switch (format) {
    case pfGray8: return AV_PIX_FMT_GRAY8;
    case pfRGB32: return AV_PIX_FMT_BGRA;
    case pfYUYV422: return AV_PIX_FMT_YUYV422;
    case pfUYVY422: return AV_PIX_FMT_UYVY422;
    case pfYUV420P: return AV_PIX_FMT_YUV420P;
    default: throw EVqBoschVideoDecoder("TVqBoschVideoDecoder.DecodeFrame: Invalid PixelFormat");
  }
}

// A frame header over rows of another frame's planes (no buffers of its own).
struct FieldView {
  AVFrame frame{};
  // With a luma offset of 240 rows the chroma planes start at row 120, because 4:2:0 chroma has
  // half the rows. The pointers are borrowed, so the view is valid only while the source frame
  // lives.
  FieldView(const AVFrame* source, int luma_offset_rows, int rows) {
    frame.format = source->format;
    frame.width = source->width;
    frame.height = rows;
    for (int p = 0; p < 3; ++p) {
      const int offset = p == 0 ? luma_offset_rows : luma_offset_rows / 2;
      frame.data[p] = source->data[p] + static_cast<ptrdiff_t>(offset) * source->linesize[p];
      frame.linesize[p] = source->linesize[p];
    }
  }
};

class TVqBoschVideoDecoder final : public IVqVideoDecoder {
 public:
  // The scale is clamped to 1 to 8: 0 gives 1 and 20 gives 8.
  TVqBoschVideoDecoder(TVqVideoFormat video_format, TVqPixelFormat pixel_format, int32_t scale_down)
      : FScaleDown(scale_down <= 0 ? 1 : (scale_down > 8 ? 8 : scale_down)),
        FVideoFormat(video_format),
        FPixelFormat(pixel_format),
        FSplittedFrame(video_format == vfBoschH263) {
    InitAVCodec();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H263);
    if (codec == nullptr) throw EAVCodecInvalidArgument();
    FCodecCtx = avcodec_alloc_context(codec);
    CheckAVAllocated(FCodecCtx);
    // Frame threads would hold pictures back, and DecodeFrame takes a call without a picture for a
    // failure.
    FCodecCtx->thread_count = 1;
    try {
      CheckAVError(AVCodecOpen(FCodecCtx, codec));
    } catch (...) {
      // The destructor does not run when a constructor throws, so the context is freed here.
      avcodec_free_context(&FCodecCtx);
      throw;
    }
  }
  ~TVqBoschVideoDecoder() override {
    if (FScaleCtx != nullptr) sws_freeContext(FScaleCtx);
    if (FCodecCtx != nullptr) {
      AVCodecClose(FCodecCtx);
      avcodec_free_context(&FCodecCtx);
    }
  }
  TVqBoschVideoDecoder(const TVqBoschVideoDecoder&) = delete;
  TVqBoschVideoDecoder& operator=(const TVqBoschVideoDecoder&) = delete;

  TVqVideoFormat GetVideoFormat() override { return FVideoFormat; }
  int32_t GetScaleDown() override { return FScaleDown; }
  void SetTargetDirectXAdapter(int32_t) override {}

  IVqImagePtr DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation, PVqAcquirePerformance) override {
    // Comes first so that a bad pixel format raises before the frame changes the decoder's state.
    const int32_t target = TargetFormat(FPixelFormat);
    std::lock_guard<std::mutex> guard(FLock);
    AVFrameHolder frame(av_frame_alloc());
    CheckAVAllocated(frame.get());
    if (mem == nullptr || mem->GetSize() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      RaiseUnableToDecode();
    }
    int32_t got = 0;
    int32_t result =
        avcodec_decode_video(FCodecCtx, frame.get(), got, mem->GetMemory(), static_cast<int32_t>(mem->GetSize()));
    if (result < 0 || got < 1 || frame.get()->format == AV_PIX_FMT_NONE) RaiseUnableToDecode();

    const int32_t cw = FCodecCtx->width;
    const int32_t ch = FCodecCtx->height;
    // The picture must hold the rows the context announces before any row is addressed.
    if (frame.get()->width < cw || frame.get()->height < ch || cw <= 0 || ch <= 0) RaiseUnableToDecode();
    // For a split picture of 704 x 576 at scale 2, w is 352, h is 288 and field_h is 288: the
    // scaler then reads only the upper 288 rows, one whole field.
    const int32_t w = cw / FScaleDown;
    const int32_t h = ch / FScaleDown;
    const int32_t field_h = FSplittedFrame ? ch / 2 : ch;

    if (FScaleDown == 1) {
      if (h >= 480) {
        if (FSplittedFrame) {
          // The views and the weave address three planes with half-height chroma, so no other
          // layout may pass.
          if (frame.get()->format != AV_PIX_FMT_YUV420P) RaiseUnableToDecode();
          AVFrameHolder out(CreateAndAllocFrame(w, h, FCodecCtx->pix_fmt));
          if (out.get() == nullptr) RaiseUnableToDecode();
          FieldView top(frame.get(), 0, field_h);
          FieldView bottom(frame.get(), field_h, field_h);
          Interleave420PFrames(out.get(), &bottom.frame, &top.frame, field_h);
          // Drops the decoded picture; top and bottom point into it and must not be used after
          // this.
          frame.reset(out.release());
        }
        FFilterGraph.SetRotationFilter(rotation);
        FFilterGraph.ProcessInPlace(FCodecCtx, frame.ref());
      }
      if (frame.get()->format == target) return CreateVqImageFromAVFrame(frame.release(), -1);
      // The size is read from the frame again because a quarter turn swaps width and height.
      return Scale(frame.get(), frame.get()->width, frame.get()->height, frame.get()->height);
    }
    return Scale(frame.get(), w, h, field_h);
  }

 private:
  IVqImagePtr Scale(const AVFrame* src, int32_t width, int32_t height, int32_t src_rows) {
    IVqImagePtr image = CreateVqImageBySizeInPixels(FPixelFormat, width, height);
    AVFrame* dst = image->GetAVFrame();
    if (dst == nullptr || dst->data[0] == nullptr) RaiseUnableToDecode();
    // The context is reused while sizes and formats stay the same; otherwise FFmpeg frees it and
    // returns another, so the result must be stored back even when it is null.
    FScaleCtx = sws_getCachedContext(FScaleCtx, src->width, src_rows, static_cast<AVPixelFormat>(src->format),
                                     dst->width, dst->height, static_cast<AVPixelFormat>(dst->format), SWS_POINT,
                                     nullptr, nullptr, nullptr);
    if (FScaleCtx == nullptr) RaiseUnableToDecode();
    if (sws_scale(FScaleCtx, src->data, src->linesize, 0, src_rows, dst->data, dst->linesize) <= 0) {
      RaiseUnableToDecode();
    }
    return image;
  }

  std::mutex FLock;
  AVCodecContext* FCodecCtx = nullptr;
  SwsContext* FScaleCtx = nullptr;
  int32_t FScaleDown;
  TVqVideoFormat FVideoFormat;
  TVqPixelFormat FPixelFormat;
  TVqAVFilterGraph FFilterGraph;
  bool FSplittedFrame;
};

}  // namespace

IVqVideoDecoderPtr CreateBoschVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return std::make_shared<TVqBoschVideoDecoder>(vfBoschH263, pixel_format, scale_down);
}

IVqVideoDecoderPtr CreateH263InterlacedVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return std::make_shared<TVqBoschVideoDecoder>(vfH263Interlace, pixel_format, scale_down);
}

// CreateCustomVideoDecoder turns this nullptr into an invalid-format exception.
IVqVideoDecoderPtr CreateHikvisionVideoDecoder(TVqPixelFormat, int32_t) { return nullptr; }

}  // namespace vq
