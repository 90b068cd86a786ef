#include "video/parameter_set_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "test_media.h"
#include "video/ffmpeg_video_decoder.h"
#include "video/nal_scan.h"

namespace vq {
namespace parameter_set_filter_test {

using NalBytes = std::vector<uint8_t>;

// An Annex B frame of the given units (header byte first), each behind a four-byte start code.
NalBytes Frame(std::initializer_list<NalBytes> units) {
  NalBytes out;
  for (const NalBytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// H.264 units: delimiter, SPS, PPS, SEI, IDR and non-IDR slices.
const NalBytes kAud = {0x09, 0xF0};
const NalBytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0};
const NalBytes kSpsOther = {0x67, 0x42, 0xC0, 0x1F, 0xD9, 0x00, 0xA0};
const NalBytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const NalBytes kPpsOther = {0x68, 0xCE, 0x38, 0x80};
const NalBytes kSei = {0x06, 0x05, 0x01, 0x80};
const NalBytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21, 0xFF};
const NalBytes kSlice = {0x41, 0x9A, 0x02, 0x11};
// H.265 units: VPS, SPS, PPS and an IDR slice.
const NalBytes kVps = {0x40, 0x01, 0x0C, 0x01};
const NalBytes kHSps = {0x42, 0x01, 0x01, 0x01};
const NalBytes kHPps = {0x44, 0x01, 0xC1, 0x72};
const NalBytes kHIdr = {0x26, 0x01, 0xAF, 0x09};

NalBytes Filtered(TVqParameterSetFilter& filter, const NalBytes& frame) {
  NalBytes scratch;
  const auto out = filter.Filter(frame.data(), frame.size(), scratch);
  return NalBytes(out.begin(), out.end());
}

// Each row is a stream of frames through one filter, and what the codec must get of each.
struct StreamCase {
  const char* name;
  TVqNalSyntax syntax;
  std::vector<NalBytes> frames;
  std::vector<NalBytes> expected;
};

TEST(ParameterSetFilter, LeavesOutOnlyAnExactRepeatOfTheLastSetsTheDecoderGot) {
  const NalBytes key = Frame({kAud, kSps, kPps, kSei, kIdr});
  const NalBytes key_bare = Frame({kAud, kSei, kIdr});
  const NalBytes p = Frame({kAud, kSlice});
  const StreamCase cases[] = {
      {"repeated at every key frame", TVqNalSyntax::H264, {key, p, key, p, key}, {key, p, key_bare, p, key_bare}},
      {"a changed PPS goes on, and is then the one remembered", TVqNalSyntax::H264,
       {key, Frame({kSps, kPpsOther, kIdr}), Frame({kSps, kPpsOther, kIdr})},
       {key, Frame({kSps, kPpsOther, kIdr}), Frame({kIdr})}},
      // FFmpeg drops the PPS of an SPS that changed: the PPS after it must go on.
      {"an unchanged PPS behind a changed SPS", TVqNalSyntax::H264,
       {Frame({kSps, kPps, kIdr}), Frame({kSpsOther, kPps, kIdr})},
       {Frame({kSps, kPps, kIdr}), Frame({kSpsOther, kPps, kIdr})}},
      {"the same sets in another order", TVqNalSyntax::H264,
       {Frame({kSps, kPps, kIdr}), Frame({kPps, kSps, kIdr})},
       {Frame({kSps, kPps, kIdr}), Frame({kPps, kSps, kIdr})}},
      {"one set of the two", TVqNalSyntax::H264,
       {Frame({kSps, kPps, kIdr}), Frame({kSps, kIdr})}, {Frame({kSps, kPps, kIdr}), Frame({kSps, kIdr})}},
      {"a frame of nothing but repeated sets stays whole", TVqNalSyntax::H264,
       {Frame({kSps, kPps}), Frame({kSps, kPps})}, {Frame({kSps, kPps}), Frame({kSps, kPps})}},
      {"units behind the first slice are not looked at", TVqNalSyntax::H264,
       {Frame({kSps, kPps, kIdr}), Frame({kIdr, kSps, kPps})}, {Frame({kSps, kPps, kIdr}), Frame({kIdr, kSps, kPps})}},
      {"H.265 video, sequence and picture sets", TVqNalSyntax::H265,
       {Frame({kVps, kHSps, kHPps, kHIdr}), Frame({kVps, kHSps, kHPps, kHIdr})},
       {Frame({kVps, kHSps, kHPps, kHIdr}), Frame({kHIdr})}},
      {"bytes that are not Annex B", TVqNalSyntax::H264,
       {NalBytes{1, 2, 3, 4, 5}, NalBytes{1, 2, 3, 4, 5}}, {NalBytes{1, 2, 3, 4, 5}, NalBytes{1, 2, 3, 4, 5}}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    TVqParameterSetFilter filter(c.syntax);
    ASSERT_EQ(c.frames.size(), c.expected.size());
    for (size_t i = 0; i < c.frames.size(); ++i) EXPECT_EQ(Filtered(filter, c.frames[i]), c.expected[i]) << "frame " << i;
  }
}

TEST(ParameterSetFilter, ThreeByteStartCodesAndPaddingZerosKeepEveryOtherByte) {
  // 00 00 01 codes, and trailing zeros behind the PPS (padding that does not make it another PPS).
  const NalBytes first = {0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  const NalBytes again = {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,
                       0, 0, 0, 1, 0x65, 0x88, 0x84};
  TVqParameterSetFilter filter(TVqNalSyntax::H264);
  EXPECT_EQ(Filtered(filter, first), first);
  EXPECT_EQ(Filtered(filter, again), (NalBytes{0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0x84}));
}

TEST(ParameterSetFilter, AfterForgetTheSetsGoOnAgainAndAFrameWithoutSetsIsNotCopied) {
  const NalBytes key = Frame({kSps, kPps, kIdr});
  TVqParameterSetFilter filter(TVqNalSyntax::H264);
  EXPECT_EQ(Filtered(filter, key), key);
  EXPECT_EQ(Filtered(filter, key), Frame({kIdr}));
  filter.Forget();
  EXPECT_FALSE(filter.RemembersForTesting());
  EXPECT_EQ(Filtered(filter, key), key);
  // A frame with no set to leave out is handed back as it is, not copied.
  const NalBytes p = Frame({kSlice});
  NalBytes scratch;
  EXPECT_EQ(filter.Filter(p.data(), p.size(), scratch).data(), p.data());
  EXPECT_TRUE(scratch.empty());
}

// A decoder whose last packet to the codec a test can read: the NAL types in front of its first
// picture slice.
class PacketProbe : public TVqAVCodecVideoDecoder {
 public:
  PacketProbe(AVCodecID codec, TVqVideoFormat format)
      : TVqAVCodecVideoDecoder(format, avcodec_find_decoder(codec), pfYUV420P, 1, dmDisable) {}
  std::vector<uint8_t> LeadingTypes(TVqVideoFormat format) const {
    const TVqNALUnits units = DetectNALTypesPresentInFrame(FPacketBuffer.GetMemory(), FPacketBuffer.GetCapacity(), format);
    std::vector<uint8_t> leading;
    for (uint8_t type : units.Types) {
      if (format == vfCustomVideoH265 ? type < 32 : (type >= 1 && type <= 5)) break;
      leading.push_back(type);
    }
    return leading;
  }
};

TEST(ParameterSetFilter, ADecoderGivesTheCodecAStreamsRepeatedSetsOnceAndDecodesEveryPicture) {
  struct Case {
    const char* name;
    AVCodecID codec;
    TVqVideoFormat format;
    uint8_t sps;
  };
  for (const Case& c : {Case{"H264", AV_CODEC_ID_H264, vfCustomVideoH264, 7}, Case{"H265", AV_CODEC_ID_HEVC, vfCustomVideoH265, 33}}) {
    SCOPED_TRACE(c.name);
    testing::EncodeOptions o;
    o.codec = c.codec;
    o.frames = 12;
    o.gop = 4;
    const auto packets = testing::EncodeFrames(o, testing::FlatLuma);
    ASSERT_EQ(packets.size(), 12u);
    PacketProbe decoder(c.codec, c.format);
    for (int i = 0; i < 12; ++i) {
      TVqAcquirePerformance perf;
      perf.KeyFrame = i % 4 == 0;
      IVqImagePtr image = decoder.DecodeFrame(CreateVqMemFrom(packets[i].data(), packets[i].size()), rt0, &perf);
      ASSERT_NE(image, nullptr) << "packet " << i;
      EXPECT_NEAR(testing::MeanLuma(image->GetPtr(), image->GetStride(), 0, 0, 320, 240), testing::FlatLuma(i, 0, 0), 6)
          << "packet " << i;
      if (i % 4 != 0) continue;
      const std::vector<uint8_t> leading = decoder.LeadingTypes(c.format);
      const bool has_sps = std::find(leading.begin(), leading.end(), c.sps) != leading.end();
      // The encoder repeats its sets at every key frame; the codec gets them with the first only.
      EXPECT_EQ(has_sps, i == 0) << "key frame " << i;
    }
  }
}

TEST(ParameterSetFilter, AStreamWhoseSetsChangeDecodesAtItsNewSize) {
  testing::EncodeOptions small;
  small.frames = 4;
  small.gop = 2;
  testing::EncodeOptions large = small;
  large.width = 352;
  large.height = 288;
  const auto a = testing::EncodeFrames(small, testing::FlatLuma);
  const auto b = testing::EncodeFrames(large, testing::FlatLuma);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  // Two key frames of each: the second of each has its sets left out, the switch has them.
  std::vector<std::pair<const testing::Packet*, int>> stream;
  for (int i = 0; i < 4; ++i) stream.emplace_back(&a[i], 320);
  for (int i = 0; i < 4; ++i) stream.emplace_back(&b[i], 352);
  for (int i = 0; i < 4; ++i) stream.emplace_back(&a[i], 320);
  auto decoder = CreateH264VideoDecoder(pfYUV420P, 1);
  for (size_t n = 0; n < stream.size(); ++n) {
    TVqAcquirePerformance perf;
    perf.KeyFrame = n % 2 == 0;
    const testing::Packet& p = *stream[n].first;
    IVqImagePtr image = decoder->DecodeFrame(CreateVqMemFrom(p.data(), p.size()), rt0, &perf);
    ASSERT_NE(image, nullptr) << "frame " << n;
    EXPECT_EQ(image->GetWidth(), stream[n].second) << "frame " << n;
    EXPECT_NEAR(testing::MeanLuma(image->GetPtr(), image->GetStride(), 0, 0, 176, 144), testing::FlatLuma(int(n % 4), 0, 0), 6)
        << "frame " << n;
  }
}

}  // namespace parameter_set_filter_test
}  // namespace vq
