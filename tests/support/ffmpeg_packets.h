// The packets of a media file as FFmpeg's demuxer splits them, for the tests and benchmarks
// that make their media with the ffmpeg command line. Header-only and without GoogleTest, so
// the benchmarks use it too.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <vector>

namespace vq::testing {

// Empty when the file cannot be opened.
inline std::vector<std::vector<uint8_t>> ReadPackets(const std::string& path) {
  std::vector<std::vector<uint8_t>> packets;
  AVFormatContext* input = nullptr;
  if (path.empty() || avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return packets;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(input, pkt) >= 0) {
    packets.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&input);
  return packets;
}

struct StreamPacket {
  int stream = 0;
  int64_t pts = 0;  // in the stream's time base
  std::vector<uint8_t> bytes;
  bool key = false;  // as the container marks it (an AVI's index, an MP4's sync samples)
};

// Every packet of every stream in file order, with its stream and time; empty when the file
// cannot be opened.
inline std::vector<StreamPacket> ReadStreamPackets(const std::string& path) {
  std::vector<StreamPacket> packets;
  AVFormatContext* input = nullptr;
  if (path.empty() || avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return packets;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(input, pkt) >= 0) {
    packets.push_back(StreamPacket{pkt->stream_index, pkt->pts, std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                                   (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&input);
  return packets;
}

}  // namespace vq::testing
