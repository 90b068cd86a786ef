// Audio packets made by FFmpeg's own encoders from a test tone, and FFmpeg's own decode of such
// packets: the reference the audio decoder, transcoder and player tests and the audio benchmark
// hold our code to. Header-only and free of GoogleTest, so benchmarks use it too.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace vq::testing {

struct EncodedAudio {
  std::vector<std::string> packets;
  std::string extradata;
  int frame_size = 0;  // samples per packet
};

// A mono 440 Hz tone at about a third of full scale, `samples` long.
inline std::vector<int16_t> TestTone(int sample_rate, int samples, double hz = 440.0, double amplitude = 10000.0) {
  std::vector<int16_t> s(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    s[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / sample_rate)));
  }
  return s;
}

// Encodes the tone with FFmpeg's encoder for `codec` (mono; bit_rate 0: the encoder's default)
// in packets of `frame_size` samples, or the encoder's own frame size when it has one.
inline EncodedAudio EncodeTone(AVCodecID codec, int sample_rate, int bit_rate, int samples, int frame_size = 160) {
  const AVCodec* enc = avcodec_find_encoder(codec);
  if (enc == nullptr) throw std::runtime_error("no encoder");
  AVCodecContext* ctx = avcodec_alloc_context3(enc);
  ctx->sample_rate = sample_rate;
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->sample_fmt = enc->sample_fmts != nullptr ? enc->sample_fmts[0] : AV_SAMPLE_FMT_S16;
  ctx->time_base = AVRational{1, sample_rate};
  if (bit_rate > 0) ctx->bit_rate = bit_rate;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(ctx, enc, nullptr) < 0) throw std::runtime_error("encoder open failed");
  EncodedAudio out;
  out.frame_size = ctx->frame_size > 0 ? ctx->frame_size : frame_size;
  if (ctx->extradata_size > 0) out.extradata.assign(reinterpret_cast<char*>(ctx->extradata), static_cast<size_t>(ctx->extradata_size));
  const std::vector<int16_t> tone = TestTone(sample_rate, samples);
  AVPacket* pkt = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.packets.emplace_back(reinterpret_cast<char*>(pkt->data), static_cast<size_t>(pkt->size));
      av_packet_unref(pkt);
    }
  };
  for (int at = 0; at + out.frame_size <= samples; at += out.frame_size) {
    AVFrame* f = av_frame_alloc();
    f->nb_samples = out.frame_size;
    f->format = ctx->sample_fmt;
    av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
    f->sample_rate = sample_rate;
    f->pts = at;
    av_frame_get_buffer(f, 0);
    for (int i = 0; i < out.frame_size; ++i) {
      const int16_t v = tone[static_cast<size_t>(at + i)];
      if (ctx->sample_fmt == AV_SAMPLE_FMT_FLTP) {
        reinterpret_cast<float*>(f->data[0])[i] = static_cast<float>(v) / 32768.0f;
      } else {
        reinterpret_cast<int16_t*>(f->data[0])[i] = v;
      }
    }
    avcodec_send_frame(ctx, f);
    av_frame_free(&f);
    drain();
  }
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

// FFmpeg's own decode of the packets: a plain decoder context (mono, the rate, the G.726 code
// size, the extra data), one frame's samples (plane 0 bytes) per packet that gave one.
inline std::vector<std::string> ReferenceDecode(AVCodecID codec, int sample_rate, int bits_per_coded_sample,
                                                const std::string& extradata, const std::vector<std::string>& packets) {
  const AVCodec* dec = avcodec_find_decoder(codec);
  AVCodecContext* ctx = avcodec_alloc_context3(dec);
  ctx->sample_rate = sample_rate;
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->bits_per_coded_sample = bits_per_coded_sample;
  if (!extradata.empty()) {
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(ctx->extradata, extradata.data(), extradata.size());
    ctx->extradata_size = static_cast<int>(extradata.size());
  }
  if (avcodec_open2(ctx, dec, nullptr) < 0) throw std::runtime_error("reference decoder open failed");
  std::vector<std::string> out;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  for (const auto& p : packets) {
    std::string padded = p;
    padded.resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, '\0');
    pkt->data = reinterpret_cast<uint8_t*>(padded.data());
    pkt->size = static_cast<int>(p.size());
    avcodec_send_packet(ctx, pkt);
    while (avcodec_receive_frame(ctx, f) == 0) {
      const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f->format)) * f->nb_samples;
      out.emplace_back(reinterpret_cast<char*>(f->data[0]), static_cast<size_t>(bytes));
      av_frame_unref(f);
    }
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace vq::testing
