// Test media made in-process with FFmpeg's own encoders: synthetic pictures whose content a
// test can check after decoding (a brightness per frame, a bright quadrant, stacked fields),
// encoded without reordering so every packet carries its own picture.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "support/ffmpeg_packets.h"

namespace vq::testing {

using Packet = std::vector<uint8_t>;

// Fills frame i (YUV 4:2:0, or full-range for MJPEG): luma from the painter, chroma neutral
// unless a chroma painter is given (U at chroma sample (x, y), V at (y, x)).
using Painter = std::function<uint8_t(int frame_index, int x, int y)>;

inline uint8_t FlatLuma(int frame_index, int, int) { return static_cast<uint8_t>(40 + 16 * (frame_index % 10)); }

// Top-left quadrant bright, the rest dark.
inline uint8_t QuadrantLuma(int, int x, int y, int w, int h) { return (x < w / 2 && y < h / 2) ? 220 : 30; }

struct EncodeOptions {
  AVCodecID codec = AV_CODEC_ID_H264;
  const char* encoder = nullptr;  // by name when set (e.g. "h263p")
  int width = 320;
  int height = 240;
  int frames = 5;
  int gop = 30;
  bool interlaced = false;
  Painter chroma;  // empty: neutral chroma
  AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;  // none: 4:2:0 (full range for MJPEG)
};

// Planar YUV bytes of frame i (4:2:0 unless the frame's format subsamples otherwise). The luma
// painter is a template parameter rather than a Painter: the test files are compiled
// unoptimized, where a std::function call per pixel took most of a 1080p decoding test's time.
template <class LumaPainter>
void PaintFrame(AVFrame* f, int i, const LumaPainter& paint, const Painter& chroma = {}) {
  for (int y = 0; y < f->height; ++y) {
    for (int x = 0; x < f->width; ++x) f->data[0][y * f->linesize[0] + x] = paint(i, x, y);
  }
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const int rows = desc ? AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h) : f->height / 2;
  const int cols = desc ? AV_CEIL_RSHIFT(f->width, desc->log2_chroma_w) : f->width / 2;
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < rows; ++y) {
      uint8_t* row = f->data[p] + y * f->linesize[p];
      if (!chroma) {
        std::memset(row, 128, cols);
        continue;
      }
      for (int x = 0; x < cols; ++x) row[x] = p == 1 ? chroma(i, x, y) : chroma(i, y, x);
    }
  }
}

// H.265 through the ffmpeg command line: libx265 keeps allocations past its encoder's close,
// which would show as leaks of the test process. The painted frames go in as raw video, the
// stream comes back split into packets by FFmpeg's demuxer.
template <class LumaPainter>
std::vector<Packet> EncodeHEVCWithCommandLine(const EncodeOptions& o, const LumaPainter& paint) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vq_test_media_" + std::to_string(getpid()) + "_" + std::to_string(o.width) + "x" +
                    std::to_string(o.height));
  std::filesystem::create_directories(dir);
  const std::string raw = (dir / "in.yuv").string(), out = (dir / "out.hevc").string();
  {
    std::ofstream file(raw, std::ios::binary);
    AVFrame* f = av_frame_alloc();
    f->width = o.width;
    f->height = o.height;
    f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f, 1);
    for (int i = 0; i < o.frames; ++i) {
      PaintFrame(f, i, paint, o.chroma);
      for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? o.height : o.height / 2, cols = p == 0 ? o.width : o.width / 2;
        for (int y = 0; y < rows; ++y) file.write(reinterpret_cast<const char*>(f->data[p] + y * f->linesize[p]), cols);
      }
    }
    av_frame_free(&f);
  }
  const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + std::to_string(o.width) + "x" +
                              std::to_string(o.height) + " -r 25 -i '" + raw +
                              "' -c:v libx265 -preset ultrafast -tune zerolatency -x265-params "
                              "log-level=error:bframes=0:keyint=" + std::to_string(o.gop) +
                              " -f hevc '" + out + "' </dev/null";
  std::vector<Packet> packets;
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "ffmpeg failed: " << command;
  } else {
    packets = ReadPackets(out);
  }
  std::filesystem::remove_all(dir);
  return packets;
}

// Encodes the painted frames (luma from `paint`, called as a Painter); one packet per frame in
// decode order.
template <class LumaPainter>
std::vector<Packet> EncodeFrames(const EncodeOptions& o, const LumaPainter& paint) {
  av_log_set_level(AV_LOG_ERROR);
  if (o.codec == AV_CODEC_ID_HEVC) return EncodeHEVCWithCommandLine(o, paint);
  const AVCodec* codec = o.encoder != nullptr ? avcodec_find_encoder_by_name(o.encoder) : avcodec_find_encoder(o.codec);
  if (codec == nullptr) {
    ADD_FAILURE() << "no encoder for " << avcodec_get_name(o.codec);
    return {};
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  const bool mjpeg = o.codec == AV_CODEC_ID_MJPEG;
  ctx->width = o.width;
  ctx->height = o.height;
  ctx->pix_fmt = o.pix_fmt != AV_PIX_FMT_NONE ? o.pix_fmt : mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, 25};
  ctx->framerate = AVRational{25, 1};
  ctx->gop_size = o.gop;
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  ctx->bit_rate = 4000000;
  if (mjpeg) ctx->color_range = AVCOL_RANGE_JPEG;
  if (o.interlaced) ctx->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  AVDictionary* opts = nullptr;
  if (o.codec == AV_CODEC_ID_H264) {
    av_dict_set(&opts, "preset", "ultrafast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
  }
  if (avcodec_open2(ctx, codec, &opts) < 0) {
    ADD_FAILURE() << "cannot open encoder " << codec->name;
    av_dict_free(&opts);
    avcodec_free_context(&ctx);
    return {};
  }
  av_dict_free(&opts);

  std::vector<Packet> packets;
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) >= 0) {
      packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < o.frames; ++i) {
    AVFrame* f = av_frame_alloc();
    f->width = o.width;
    f->height = o.height;
    f->format = ctx->pix_fmt;
    av_frame_get_buffer(f, 0);
    PaintFrame(f, i, paint, o.chroma);
    f->pts = i;
    if (o.interlaced) {
      f->interlaced_frame = 1;
      f->top_field_first = 1;
    }
    avcodec_send_frame(ctx, f);
    av_frame_free(&f);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return packets;
}

// Average luma of a rectangle of a decoded YUV/GRAY plane 0 (one byte per pixel).
inline double MeanLuma(const uint8_t* plane, int stride, int x0, int y0, int w, int h) {
  double sum = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) sum += plane[y * stride + x];
  }
  return sum / (static_cast<double>(w) * h);
}

}  // namespace vq::testing
