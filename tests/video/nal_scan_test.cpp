/*
 * Checks the scanner that finds NAL units behind 00 00 01 start codes, first on hand-written bytes
 * and then on encoded streams. The fixed vectors pin down exact types, positions and lengths, and
 * the short ones what counts as no unit. For the streams, FFmpeg's filter cuts each packet down to
 * one type, and the scanner must find as many units in the result as it found of that type in the
 * whole packet.
 */
#include "video/nal_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/bsf.h>
}

#include "test_media.h"

namespace vq {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> list) { return std::vector<uint8_t>(list.begin(), list.end()); }

TEST(NALScan, FindsTheUnitsOfThePartsVectors) {
  // The H.264 type is the low five bits of the byte after the code: 0x67 & 31 = 7, 0x68 gives 8
  // and 0x65 gives 5.
  const auto h264 = Bytes({0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 5, 0, 0, 1, 0x65, 6, 7, 8});
  TVqNALUnits units = DetectNALTypesPresentInFrame(h264.data(), h264.size(), vfCustomVideoH264);
  EXPECT_EQ(units.Types, Bytes({7, 8, 5}));
  ASSERT_EQ(units.Positions.size(), 3u);
  // A position points at 00 00 01, so the extra zero of a four-byte code is skipped: the first
  // unit starts at 1, not 0. The lengths follow as 9 - 1 = 8, 15 - 9 = 6 and 22 - 15 = 7.
  EXPECT_EQ(units.Positions[0], h264.data() + 1);
  EXPECT_EQ(units.Positions[1], h264.data() + 9);
  EXPECT_EQ(units.Positions[2], h264.data() + 15);
  // The first unit runs to the next 00 00 01, so it holds the next code's leading zero.
  EXPECT_EQ(units.Lengths, (std::vector<int32_t>{8, 6, 7}));

  // H.265 keeps its type in the six bits above the lowest one, so 0x40 >> 1 = 32 and 0x26 >> 1 =
  // 19.
  const auto h265 = Bytes({0, 0, 0, 1, 0x40, 1, 9, 0, 0, 0, 1, 0x42, 1, 9, 0, 0, 1, 0x44, 1, 9, 0, 0, 1, 0x26, 1, 9, 9});
  EXPECT_EQ(DetectNALTypesPresentInFrame(h265.data(), h265.size(), vfCustomVideoH265).Types, Bytes({32, 33, 34, 19}));
}

TEST(NALScan, ShortOrCodeFreeBuffersGiveNothing) {
  const std::vector<std::vector<uint8_t>> cases = {
      {}, Bytes({0, 0, 1, 0x65}), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}), Bytes({0, 0, 0, 0, 0, 0, 0}),
      Bytes({9, 0, 0, 1, 0x65})};  // a header byte that is the buffer's last byte is not found
  for (const auto& c : cases) {
    TVqNALUnits units = DetectNALTypesPresentInFrame(c.data(), c.size(), vfCustomVideoH264);
    EXPECT_TRUE(units.Types.empty() && units.Positions.empty() && units.Lengths.empty()) << c.size();
  }
  // The null pointer has to be noticed despite the length of 100, or the scan would read from it.
  EXPECT_TRUE(DetectNALTypesPresentInFrame(nullptr, 100, vfCustomVideoH264).Types.empty());
}

// FFmpeg's own parser (the filter_units bitstream filter keeps units of one type) sees the
// same units of each type as the scanner, on generated streams.
std::vector<uint8_t> KeepType(AVCodecID codec, const std::vector<uint8_t>& packet, int type) {
  const AVBitStreamFilter* filter = av_bsf_get_by_name("filter_units");
  AVBSFContext* bsf = nullptr;
  EXPECT_GE(av_bsf_alloc(filter, &bsf), 0);
  // The codec id and the type option must be set before av_bsf_init, which reads them.
  bsf->par_in->codec_id = codec;
  av_opt_set(bsf->priv_data, "pass_types", std::to_string(type).c_str(), 0);
  EXPECT_GE(av_bsf_init(bsf), 0);
  AVPacket* pkt = av_packet_alloc();
  av_new_packet(pkt, static_cast<int>(packet.size()));
  std::memcpy(pkt->data, packet.data(), packet.size());
  std::vector<uint8_t> out;
  // A successful send takes over the packet's data and leaves the packet blank, so it can receive
  // the output. If either call fails, the result stays empty.
  if (av_bsf_send_packet(bsf, pkt) >= 0 && av_bsf_receive_packet(bsf, pkt) >= 0) out.assign(pkt->data, pkt->data + pkt->size);
  av_packet_free(&pkt);
  av_bsf_free(&bsf);
  return out;
}

TEST(NALScan, AgreesWithFFmpegsParserOnGeneratedStreams) {
  for (auto [codec, format] : {std::pair{AV_CODEC_ID_H264, vfCustomVideoH264}, std::pair{AV_CODEC_ID_HEVC, vfCustomVideoH265}}) {
    testing::EncodeOptions o;
    o.codec = codec;
    o.frames = 4;
    o.gop = 2;
    auto packets = testing::EncodeFrames(o, testing::FlatLuma);
    ASSERT_EQ(packets.size(), 4u);
    for (const auto& packet : packets) {
      TVqNALUnits units = DetectNALTypesPresentInFrame(packet.data(), packet.size(), format);
      ASSERT_FALSE(units.Types.empty());
      int64_t total = 0;
      for (auto l : units.Lengths) total += l;
      // Units must lie back to back up to the packet's end. The sum starts at the first position,
      // because a leading zero may come before it.
      EXPECT_EQ(units.Positions.front() + total, packet.data() + packet.size());
      std::vector<int> distinct;
      for (auto t : units.Types) {
        if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
      }
      // The filter runs once for each distinct type. Counts and types are compared, not bytes,
      // because the filter writes the units out anew.
      for (int type : distinct) {
        auto kept = KeepType(codec, packet, type);
        TVqNALUnits only = DetectNALTypesPresentInFrame(kept.data(), kept.size(), format);
        const auto ours = std::count(units.Types.begin(), units.Types.end(), type);
        EXPECT_EQ(static_cast<long>(only.Types.size()), ours) << "type " << type;
        for (auto t : only.Types) EXPECT_EQ(t, type);
      }
    }
  }
}

}  // namespace
}  // namespace vq
