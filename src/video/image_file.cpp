/*
 * Converts one picture to and from a still image file. Saving takes the frame through a swscale
 * conversion to RGB24 or full-range 4:2:0, an encoder and a single packet to the file; loading
 * takes the demuxer's first packet through a decoder to a scaled copy. The two directions share no
 * state. Each step needs the one before it, so both functions leave at the first failure, and the
 * smart pointer types at the top release the FFmpeg objects on those early returns.
 */
#include "video/image_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "video/av_codec.h"

namespace vq {

namespace {

// The deleter works on its own copy of the pointer, so avcodec_free_context clears that copy and
// not the owner's. unique_ptr does not call a deleter for null.
struct CodecCtxDeleter {
  void operator()(AVCodecContext* ctx) const {
    AVCodecClose(ctx);
    avcodec_free_context(&ctx);
  }
};
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxDeleter>;

struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

struct InputDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputDeleter>;

// Only the last extension counts, and its case does not: "a.PNG" gives true, "a.png.bak" gives
// false. The unsigned char parameter matters because std::tolower is undefined for negative
// values.
bool IsPngName(const std::string& file_name) {
  std::string ext = std::filesystem::path(file_name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".png";
}

// Picks the swscale table for the source side from the frame's matrix tag. Untagged frames and
// tags not listed get ITU-601, the same as SMPTE170M.
int SourceCoefficients(int colorspace) {
  switch (colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_ITU601;
  }
}

// create_directories is given an error_code so that it reports instead of throwing; if the folder
// is still missing, the stream does not open and the write is skipped. Old content is truncated
// here, which SavePictureFile reaches only once a packet has been encoded.
void WriteFile(const std::string& file_name, const uint8_t* data, size_t size) {
  std::error_code ec;
  auto parent = std::filesystem::path(file_name).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

void SavePictureFile(const AVFrame* frame, const std::string& file_name) {
  try {
    const bool png = IsPngName(file_name);
    const AVPixelFormat out_format = png ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUVJ420P;
    AVFrameHolder out(CreateAndAllocFrame(frame->width, frame->height, out_format));
    if (out.get() == nullptr) return;
    out.get()->pts = 1;
    out.get()->quality = 1;
    out.get()->color_range = AVCOL_RANGE_JPEG;

    const AVCodec* codec = avcodec_find_encoder(png ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return;
    CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return;
    // Size, pixel format and time base have to be in place before AVCodecOpen, because the encoder
    // checks them when it opens.
    ctx->width = frame->width;
    ctx->height = frame->height;
    ctx->pix_fmt = out_format;
    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->time_base = AVRational{1, 1};
    ctx->color_range = AVCOL_RANGE_JPEG;
    if (png) {
      // PNG is lossless, so the level trades encoding time for file size and does not touch the
      // pixels.
      ctx->compression_level = 9;
    } else {
      // A fixed quantiser of 5.
      ctx->qmin = ctx->qmax = 5;
      // These limits are in lambda units, 118 per quantiser step, so 5 becomes 590. With
      // AV_CODEC_FLAG_QSCALE the encoder takes the quantiser from the frame, which is why the
      // frame's quality, set to 1 earlier, is overwritten with the same value below.
      ctx->mb_lmin = ctx->mb_lmax = 5 * FF_QP2LAMBDA;
      ctx->flags |= AV_CODEC_FLAG_QSCALE;
      ctx->global_quality = 5 * FF_QP2LAMBDA;
      out.get()->quality = ctx->global_quality;
    }
    if (AVCodecOpen(ctx.get(), codec) < 0) return;

    // Both sides have the same size, so this context changes format and colour but does not scale.
    SwsPtr sws(sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                              frame->height, out_format, SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws) return;
    // The 1 after each table marks that side as full range. Brightness 0 with contrast and
    // saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leaves the tones unadjusted.
    sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SourceCoefficients(frame->colorspace)), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16, 1 << 16);
    if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, out.get()->data,
                  out.get()->linesize) <= 0) {
      return;
    }
    // One frame goes in and its packet is expected back at once; an encoder that asks for more
    // input ends the save without a file.
    if (avcodec_send_frame(ctx.get(), out.get()) < 0) return;
    PacketPtr packet(av_packet_alloc());
    if (!packet || avcodec_receive_packet(ctx.get(), packet.get()) < 0) return;
    WriteFile(file_name, packet->data, static_cast<size_t>(packet->size));
  } catch (const std::exception&) {
    // Saving a picture is best effort: a failure writes nothing.
  }
}

// The frame returned belongs to the caller, who must free it. A scale_down below 1 is treated as
// 1, which also keeps the divisions below from dividing by zero.
AVFrame* LoadPictureFile(const std::string& file_name, TVqPixelFormat format, int32_t scale_down) {
  if (scale_down < 1) scale_down = 1;
  int32_t av_format = VqPixelFormatToAVPixelFormat(format, true);
  AVFormatContext* raw_input = nullptr;
  // avformat_open_input frees the context itself when it fails, so the owning pointer takes it
  // only after success.
  if (avformat_open_input(&raw_input, file_name.c_str(), nullptr, nullptr) < 0) return nullptr;
  InputPtr input(raw_input);
  if (input->nb_streams == 0) return nullptr;
  const AVCodecParameters* par = input->streams[0]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) return nullptr;
  CodecCtxPtr ctx(avcodec_alloc_context(codec));
  if (!ctx || avcodec_parameters_to_context(ctx.get(), par) < 0) return nullptr;
  // Frame threading can hold pictures back until more packets arrive, and only one packet is fed
  // here, so the decoder runs on one thread.
  ctx->thread_count = 1;
  if (AVCodecOpen(ctx.get(), codec) < 0) return nullptr;
  PacketPtr packet(av_packet_alloc());
  if (!packet || av_read_frame(input.get(), packet.get()) < 0) return nullptr;
  AVFrameHolder decoded(av_frame_alloc());
  if (decoded.get() == nullptr) return nullptr;
  int32_t got = 0;
  if (avcodec_decode_video(ctx.get(), decoded.get(), got, packet->data, packet->size) < 0 || got < 1) {
    return nullptr;
  }
  AVFrame* src = decoded.get();
  if (src->format == AV_PIX_FMT_NONE || src->width <= 0 || src->height <= 0) return nullptr;
  AVPixelFormat src_format = static_cast<AVPixelFormat>(src->format);
  // swscale takes the YUVJ name as full range. Under the plain name it infers no range from the
  // format, and the range tag travels separately, copied to the output below.
  if (src_format == AV_PIX_FMT_YUVJ420P) src_format = AV_PIX_FMT_YUV420P;
  // The division rounds down and is held at 1: a 101x7 picture at scale_down 8 becomes 12x1, not
  // 12x0.
  AVFrameHolder out(CreateAndAllocFrame(std::max(1, src->width / scale_down), std::max(1, src->height / scale_down),
                                        av_format));
  if (out.get() == nullptr) return nullptr;
  // sws_scale handles pixel data only, so the colour tags have to be carried over by hand.
  out.get()->color_trc = src->color_trc;
  out.get()->colorspace = src->colorspace;
  out.get()->color_range = src->color_range;
  out.get()->color_primaries = src->color_primaries;
  out.get()->chroma_location = src->chroma_location;
  SwsPtr sws(sws_getContext(src->width, src->height, src_format, out.get()->width, out.get()->height,
                            static_cast<AVPixelFormat>(av_format), SWS_POINT, nullptr, nullptr, nullptr));
  if (!sws || sws_scale(sws.get(), src->data, src->linesize, 0, src->height, out.get()->data, out.get()->linesize) <= 0) {
    return nullptr;
  }
  return out.release();
}

}  // namespace vq
