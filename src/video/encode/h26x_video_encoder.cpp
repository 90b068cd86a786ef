/*
 * Turns one picture into one coded frame per call. The source is brought to the output size in
 * planar 4:2:0, sent to the codec, and its packet is taken back at once, typed and packed. New
 * settings wait in FToSet until the last picture of a GOP, then a new codec context replaces the
 * running one; the Annex B filter, once asked for, is rebuilt with it. The factory functions at
 * the end check and clamp the numbers before the class sees them.
 */
#include "video/encode/h26x_video_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "core/debug_log.h"
#include "platform/debug_output.h"
#include "video/av_codec.h"
#include "video/custom_frame.h"

namespace vq {

namespace {

struct TEncoderSettings {
  uint32_t BitRate = 0;
  uint32_t FPS = 0;
  uint32_t GOPSize = 0;
};

// Falls back to whatever encoder FFmpeg has for the codec id when the named one is not built in;
// null when there is none.
const AVCodec* FindEncoder(AVCodecID id, const char* preferred) {
  const AVCodec* codec = avcodec_find_encoder_by_name(preferred);
  return codec != nullptr ? codec : avcodec_find_encoder(id);
}

// Looked up once: the encoders this build serves.
const AVCodec* H264Codec() {
  static const AVCodec* codec = FindEncoder(AV_CODEC_ID_H264, "libx264");
  return codec;
}
const AVCodec* H265Codec() {
  static const AVCodec* codec = FindEncoder(AV_CODEC_ID_HEVC, "libx265");
  return codec;
}

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Closes through AVCodecClose, which takes the codec lock, before the memory goes. The reference
// lets avcodec_free_context clear the caller's pointer, so a second call does nothing.
void FreeContext(AVCodecContext*& ctx) {
  if (ctx == nullptr) return;
  AVCodecClose(ctx);
  avcodec_free_context(&ctx);
}

class TVqH26xVideoEncoder final : public IVqH26xVideoEncoder {
 public:
  TVqH26xVideoEncoder(int32_t width, int32_t height, TVqVideoFormat video_format, const AVCodec* codec,
                      TEncoderSettings settings, bool high_encode_quality)
      : FWidth(width),
        FHeight(height),
        FHighEncodeQuality(high_encode_quality),
        FCodec(codec),
        FVideoFormat(video_format) {
    InitAVCodec();
    // The null test is needed on its own: a failed lookup makes H264Codec() or H265Codec() null
    // too, and a null codec would then pass the comparison.
    if (codec == nullptr || (codec != H264Codec() && codec != H265Codec())) {
      throw EAVCodecException("AVCodec encoder: Invaild codec");
    }
    // Follows the codec, not video_format, and must be set before OpenContext, which reads it.
    FFormat = codec == H264Codec() ? vfCustomVideoH264 : vfCustomVideoH265;
    // 4:2:0 needs even sides; the codec libraries would refuse them only after allocating.
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) throw EAVCodecInvalidArgument();
    FDestFrame.reset(CreateAndAllocFrame(width, height, AV_PIX_FMT_YUV420P));
    if (FDestFrame.get() == nullptr) throw EAVCodecException("AVCodec encoder: avpicture creation failed");
    FDestPacket.reset(av_packet_alloc());
    if (FDestPacket == nullptr) throw EAVCodecException("AVCodec encoder: avframe creation failed");
    // The last step that can throw. The destructor does not run for a half-built object, but the
    // frame and packet made so far are freed by their holders.
    FCodecCtx = OpenContext(settings);
    FCurrent = settings;
  }

  ~TVqH26xVideoEncoder() override {
    av_bsf_free(&FAnnexBFilter);
    FreeContext(FCodecCtx);
    sws_freeContext(FScaleCtx);
  }

  TVqH26xVideoEncoder(const TVqH26xVideoEncoder&) = delete;
  TVqH26xVideoEncoder& operator=(const TVqH26xVideoEncoder&) = delete;

  TVqVideoFormat GetVideoFormat() override { return FVideoFormat; }
  int32_t GetWidth() override { return FWidth; }
  int32_t GetHeight() override { return FHeight; }

  void DoAnnexBOutput() override {
    av_bsf_free(&FAnnexBFilter);
    FAnnexBFilter = MakeAnnexBFilter(FCodecCtx);
  }

  void DoNotPackOutputFrame() override { FPackFrame = false; }

  // Compares with the running context's values, not with an earlier request, so small steps add
  // up: at 20 fps, 22 and then 24 change nothing, while 25 is 5 away, reaches 20 * 0.25 and asks
  // for a new codec. One value over its limit is enough, and all three are then replaced together.
  void UpDate(int32_t target_bit_rate, int32_t target_fps, int32_t gop_size) override {
    TEncoderSettings wanted{static_cast<uint32_t>(ClampEncoderBitRate(target_bit_rate)),
                            static_cast<uint32_t>(std::max(target_fps, 0)),
                            static_cast<uint32_t>(std::max(gop_size, 0))};
    auto differs = [](uint32_t current, uint32_t value, double factor) {
      return std::fabs(static_cast<double>(current) - static_cast<double>(value)) >= current * factor;
    };
    FNeedToRecreate = differs(FCurrent.BitRate, wanted.BitRate, 0.1) || differs(FCurrent.FPS, wanted.FPS, 0.25) ||
                      differs(FCurrent.GOPSize, wanted.GOPSize, 0.2);
    if (!FNeedToRecreate) return;
    FToSet = wanted;
    FRecreateFailureLogged = false;
    char line[96];
    std::snprintf(line, sizeof line, "BitRate: %u; FPS: %u; GOP: %u", wanted.BitRate, wanted.FPS, wanted.GOPSize);
    platform::WriteDebuggerOutput(line);
  }

  TVqVideoEncodeFrameResult EncodeFrame(const IVqImagePtr& image, TUTCTime image_time,
                                        TVqFrameReference requested_reference) override {
    const AVFrame* source = image != nullptr ? image->GetAVFrame() : nullptr;
    if (source == nullptr || source->data[0] == nullptr) throw EVqH264VideoEncoder("Video encoding invalid source");
    const bool planar = source->format == AV_PIX_FMT_YUV420P || source->format == AV_PIX_FMT_YUVJ420P;
    if (planar && source->width == FWidth && source->height == FHeight) {
      // Encoded as it is; a reference keeps the picture's own frame untouched.
      AVFrameHolder ref(av_frame_alloc());
      if (ref.get() == nullptr || av_frame_ref(ref.get(), source) < 0) {
        throw EVqH264VideoEncoder("Video encoding has failed.");
      }
      return Encode(ref.get(), requested_reference);
    }
    // A planar source keeps its own format as the target, so a full-range YUVJ420P picture is only
    // resized and its sample values are not squeezed into the limited range.
    ConvertIntoDestFrame(source, source->format, planar ? source->format : AV_PIX_FMT_YUV420P);
    return Encode(FDestFrame.get(), requested_reference);
  }

  TVqVideoEncodeFrameResult EncodeFrameY420P(IAVFrame* frame, TUTCTime image_time,
                                             TVqFrameReference requested_reference) override {
    const AVFrame* source = frame != nullptr ? frame->GetAVFrame() : nullptr;
    if (source == nullptr || source->data[0] == nullptr) throw EVqH264VideoEncoder("Video encoding invalid source");
    // The frame's format field is not consulted, so the caller must pass planes laid out as
    // YUV420P; a packed frame would be misread.
    ConvertIntoDestFrame(source, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P);
    return Encode(FDestFrame.get(), requested_reference);
  }

 private:
  // Returns an open context that the caller owns. It changes no member, so Recreate can call it
  // while the old context is still in use.
  AVCodecContext* OpenContext(const TEncoderSettings& settings) const {
    AVCodecContext* ctx = avcodec_alloc_context3(FCodec);
    CheckAVAllocated(ctx);
    const bool h264 = FFormat == vfCustomVideoH264;
    ctx->codec_id = h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    ctx->profile = h264 ? FF_PROFILE_H264_MAIN : FF_PROFILE_HEVC_MAIN;
    ctx->width = FWidth;
    ctx->height = FHeight;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Key frames exactly every G frames; a GOP of 0 means every frame is one.
    const int gop = settings.GOPSize == 0 ? 1 : static_cast<int>(settings.GOPSize);
    ctx->gop_size = gop;
    ctx->keyint_min = gop;
    ctx->bit_rate = settings.BitRate;
    ctx->bit_rate_tolerance = 0;
    // Without B-frames and extra threads a picture can come out in the call that sent it, which
    // Encode relies on.
    ctx->max_b_frames = 0;
    // Time stamps count pictures, so one tick is one picture: at 25 fps the time base is 1/25 and
    // pts 50 falls at second 2.
    ctx->time_base = AVRational{1, static_cast<int>(settings.FPS)};
    ctx->framerate = AVRational{static_cast<int>(settings.FPS), 1};
    ctx->thread_count = 1;
    if (h264) {
      const int32_t level = H264LevelForWidth(FWidth);
      if (level != 0) ctx->level = level;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", FHighEncodeQuality ? "medium" : "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "profile", "main", 0);
    if (h264) {
      // "ultrafast" turns CABAC off, which would make the stream Constrained Baseline.
      av_dict_set(&options, "coder", "cabac", 0);
    } else {
      av_dict_set(&options, "x265-params", "log-level=error:frame-threads=1:pools=1", 0);
    }
    const int32_t result = AVCodecOpen2(ctx, FCodec, &options);
    av_dict_free(&options);
    if (result < 0) {
      avcodec_free_context(&ctx);
      CheckAVError(result);
    }
    return ctx;
  }

  // The filter takes its parameters, extradata included, from an opened context, and they must be
  // in place before av_bsf_init.
  static AVBSFContext* MakeAnnexBFilter(const AVCodecContext* ctx) {
    const bool h264 = ctx->codec_id == AV_CODEC_ID_H264;
    const AVBitStreamFilter* filter = av_bsf_get_by_name(h264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
    AVBSFContext* bsf = nullptr;
    if (filter == nullptr || av_bsf_alloc(filter, &bsf) < 0) throw EVqH264VideoEncoder("AnnexB convert failed.");
    if (avcodec_parameters_from_context(bsf->par_in, ctx) < 0 || av_bsf_init(bsf) < 0) {
      av_bsf_free(&bsf);
      throw EVqH264VideoEncoder("AnnexB convert failed.");
    }
    return bsf;
  }

  // The source is read as source_format whatever its frame says.
  void ConvertIntoDestFrame(const AVFrame* source, int source_format, int target_format) {
    // Reuses the context while sizes and formats stay the same and replaces it when they change. A
    // null result is stored too, so the next call starts afresh.
    FScaleCtx = sws_getCachedContext(FScaleCtx, source->width, source->height,
                                     static_cast<AVPixelFormat>(source_format), FWidth, FHeight,
                                     static_cast<AVPixelFormat>(target_format), SWS_POINT, nullptr, nullptr, nullptr);
    AVFrame* dest = FDestFrame.get();
    // The codec may still hold a reference to the last picture's buffers; av_frame_make_writable
    // then gives the frame new ones, so this write cannot alter a picture in use.
    if (FScaleCtx == nullptr || av_frame_make_writable(dest) < 0 ||
        sws_scale(FScaleCtx, source->data, source->linesize, 0, source->height, dest->data, dest->linesize) <= 0) {
      throw EVqH264VideoEncoder("Cannot scale&convert source image to YUV420P");
    }
    dest->width = FWidth;
    dest->height = FHeight;
  }

  // Expects the packet in the same call; a codec that wants more input first is an error here.
  // Overwrites the frame's format, type and time stamp.
  TVqVideoEncodeFrameResult Encode(AVFrame* frame, TVqFrameReference requested_reference) {
    // The codec context is YUV420P; full-range 4:2:0 has the same planes.
    frame->format = AV_PIX_FMT_YUV420P;
    frame->pict_type = requested_reference == frReferencedFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // Steady time stamps for the rate control: picture times may repeat or step back.
    frame->pts = FNextPts++;
    av_packet_unref(FDestPacket.get());
    if (avcodec_send_frame(FCodecCtx, frame) < 0) throw EVqH264VideoEncoder("Video encoding has failed.");
    const int received = avcodec_receive_packet(FCodecCtx, FDestPacket.get());
    if (received == AVERROR(EAGAIN)) throw EVqH264VideoEncoder("Video encoding has no output.");
    // The sign is tested before the cast, since a negative size would become a huge size_t.
    if (received < 0 || FDestPacket.get()->size <= 0 ||
        static_cast<size_t>(FDestPacket.get()->size) > kMaxEncodedFrameSize) {
      av_packet_unref(FDestPacket.get());
      throw EVqH264VideoEncoder("Video encoding has failed.");
    }
    ++FFramesInContext;
    const int32_t picture_type = CodedPictureType(FDestPacket.get());
    FLastIsKey = picture_type == AV_PICTURE_TYPE_I;

    TVqVideoEncodeFrameResult result;
    result.CompressedFrame = PackOutput();
    result.FrameReference = frReferencedFrame;
    result.ToStore = false;
    if (picture_type == AV_PICTURE_TYPE_I) {
      result.FrameType = 0;
    } else if (picture_type == AV_PICTURE_TYPE_P) {
      result.FrameType = 1;
      // Swaps after the last P picture of a GOP: with a GOP of 25 the 25th packet passes the test,
      // the new context is opened, and the 26th picture is its first and so a key frame. Swapping
      // earlier would cut the GOP short with an extra key frame.
      if (FNeedToRecreate && FFramesInContext % GOPOf(FCurrent) == 0) Recreate();
    } else {
      throw EVqH264VideoEncoder("Invalid frame type result " + std::to_string(picture_type));
    }
    return result;
  }

  // The coded picture type the encoder reports with the packet; the key flag without it.
  static int32_t CodedPictureType(const AVPacket* packet) {
    size_t size = 0;
    const uint8_t* stats = av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &size);
    // The side data holds four bytes of quality and then the type at index 4, hence the minimum of
    // 5. A B picture reported here is refused by Encode.
    if (stats != nullptr && size >= 5 && stats[4] != AV_PICTURE_TYPE_NONE) return stats[4];
    return (packet->flags & AV_PKT_FLAG_KEY) != 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P;
  }

  IVqMemPtr PackOutput() {
    AVPacket* out = FDestPacket.get();
    AVPacket* filtered = nullptr;
    if (FAnnexBFilter != nullptr) {
      // The type may come from the side data while the packet's own flag is unset, so the flag is
      // brought into line before the filter sees it.
      if (FLastIsKey) FDestPacket.get()->flags |= AV_PKT_FLAG_KEY;
      filtered = av_packet_alloc();
      if (filtered == nullptr || av_bsf_send_packet(FAnnexBFilter, FDestPacket.get()) < 0 ||
          av_bsf_receive_packet(FAnnexBFilter, filtered) < 0 || filtered->size <= 0) {
        av_packet_free(&filtered);
        // Drops whatever the filter still holds, so a failed packet cannot block or mix into the
        // next one.
        av_bsf_flush(FAnnexBFilter);
        throw EVqH264VideoEncoder("AnnexB convert failed.");
      }
      out = filtered;
    }
    IVqMemPtr mem = FPackFrame
                        ? CreateCustomVideoFrame(FFormat, FWidth, FHeight, out->data, static_cast<size_t>(out->size))
                        : CreateVqMemFrom(out->data, static_cast<size_t>(out->size));
    av_packet_free(&filtered);
    av_packet_unref(FDestPacket.get());
    return mem;
  }

  static uint32_t GOPOf(const TEncoderSettings& settings) { return settings.GOPSize == 0 ? 1 : settings.GOPSize; }

  // The new codec is built before the running one is let go: when it cannot be opened the
  // stream goes on with the old settings, and the next GOP start tries again.
  void Recreate() {
    platform::WriteDebuggerOutput("Recreate codec");
    AVCodecContext* fresh = nullptr;
    AVBSFContext* fresh_filter = nullptr;
    // Both pieces must exist before a member changes. If the filter fails after the context
    // opened, the catch block frees fresh; if OpenContext fails, fresh is still null.
    try {
      fresh = OpenContext(FToSet);
      if (FAnnexBFilter != nullptr) fresh_filter = MakeAnnexBFilter(fresh);
    } catch (const std::exception& e) {
      FreeContext(fresh);
      if (!FRecreateFailureLogged) {
        DebugPrintExceptionFmt(e,
                               "H26x encoder %dx%d: new settings (BitRate %u, FPS %u, GOP %u) not applied, "
                               "retrying at the next key frame: ",
                               FWidth, FHeight, FToSet.BitRate, FToSet.FPS, FToSet.GOPSize);
        FRecreateFailureLogged = true;
      }
      return;
    }
    FreeContext(FCodecCtx);
    FCodecCtx = fresh;
    if (FAnnexBFilter != nullptr) {
      av_bsf_free(&FAnnexBFilter);
      FAnnexBFilter = fresh_filter;
    }
    FCurrent = FToSet;
    FNeedToRecreate = false;
    FFramesInContext = 0;
  }

  const int32_t FWidth;
  const int32_t FHeight;
  const bool FHighEncodeQuality;
  const AVCodec* FCodec;
  const TVqVideoFormat FVideoFormat;
  TVqVideoFormat FFormat = vfCustomVideoH264;
  AVFrameHolder FDestFrame;
  std::unique_ptr<AVPacket, PacketFree> FDestPacket;
  SwsContext* FScaleCtx = nullptr;
  AVCodecContext* FCodecCtx = nullptr;
  AVBSFContext* FAnnexBFilter = nullptr;
  TEncoderSettings FCurrent;
  TEncoderSettings FToSet;
  bool FNeedToRecreate = false;
  bool FRecreateFailureLogged = false;
  bool FPackFrame = true;
  bool FLastIsKey = false;
  // Grows by one for each picture handed to Encode, failed ones included, and runs on across
  // Recreate.
  int64_t FNextPts = 0;
  uint32_t FFramesInContext = 0;
};

// The frame rate becomes the denominator of the time base, so 0 is refused here; a negative GOP
// becomes 0.
TEncoderSettings MakeSettings(int32_t bit_rate, int32_t fps, int32_t gop_size) {
  if (fps <= 0) throw EAVCodecInvalidArgument();
  return {static_cast<uint32_t>(ClampEncoderBitRate(bit_rate)), static_cast<uint32_t>(fps),
          static_cast<uint32_t>(std::max(gop_size, 0))};
}

}  // namespace

// The 64-bit parameter lets callers multiply first. Both limits fit an int32_t, so the cast loses
// nothing.
int32_t ClampEncoderBitRate(int64_t bit_rate) {
  return static_cast<int32_t>(std::clamp(bit_rate, kMinEncoderBitRate, kMaxEncoderBitRate));
}

// A quality of 4000 gives 4,096,000 bit/s; 8 gives 8,192 and is raised to 16,384; 200,000 gives
// 204,800,000 and is cut to 104,857,600.
int32_t BitRateFromQuality(int32_t quality) { return ClampEncoderBitRate(static_cast<int64_t>(quality) * 1024); }

// Both outer edges fall back to the default: 1920 gives 0, 1922 gives 42, 2048 gives 50, and a
// width above 8192 gives 0 again.
int32_t H264LevelForWidth(int32_t width) {
  if (width > 1920 && width < 2048) return 42;
  if (width >= 2048 && width <= 8192) return 50;
  return 0;
}

IVqH26xVideoEncoderPtr CreateH264VideoEncoder(int32_t width, int32_t height, int32_t bit_rate, int32_t fps,
                                              int32_t gop_size, bool high_encode_quality) {
  // Runs first because H264Codec() is evaluated as a constructor argument, ahead of the
  // InitAVCodec call in the constructor body.
  InitAVCodec();
  return std::make_shared<TVqH26xVideoEncoder>(width, height, vfCustomVideoH264, H264Codec(),
                                               MakeSettings(bit_rate, fps, gop_size), high_encode_quality);
}

// The last argument is false, so H.265 is encoded with the "ultrafast" preset.
IVqH26xVideoEncoderPtr CreateH265VideoEncoder(int32_t width, int32_t height, int32_t bit_rate, int32_t fps,
                                              int32_t gop_size) {
  InitAVCodec();
  return std::make_shared<TVqH26xVideoEncoder>(width, height, vfCustomVideoH265, H265Codec(),
                                               MakeSettings(bit_rate, fps, gop_size), false);
}

}  // namespace vq
