/*
 * Checks the decoders for pictures that carry two fields stacked one above the other, and the
 * routine that weaves two separate field frames into one. StackedFields encodes an H.263 picture
 * with a dark top and a bright bottom half, so the brightness of single rows shows whether the
 * fields were interleaved, left stacked or reduced to the first one. The weaving tests skip the
 * codec and use raw frames in which each row holds a value of its own, so that a row in the wrong
 * place is seen at once.
 */
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "test_media.h"
#include "video/av_codec.h"
#include "video/bosch_video_decoder.h"
#include "video/field_weave.h"

namespace vq {
namespace {

using testing::EncodeFrames;
using testing::EncodeOptions;
using testing::MeanLuma;

IVqMemPtr FieldDecodersMem(const testing::Packet& p) { return CreateVqMemFrom(p.data(), p.size()); }

// An H.263 picture whose top half (the first field) is dark and bottom half bright.
IVqMemPtr StackedFields(int w, int h, const char* encoder = nullptr) {
  EncodeOptions o;
  o.codec = AV_CODEC_ID_H263;
  o.encoder = encoder;
  o.width = w;
  o.height = h;
  o.frames = 1;
  // Static so that the lambda can read it without a capture. It is set again on each call before
  // encoding starts, so calls must not overlap.
  static int half;
  half = h / 2;
  auto packets = EncodeFrames(o, [](int, int, int y) { return static_cast<uint8_t>(y < half ? 40 : 200); });
  EXPECT_EQ(packets.size(), 1u);
  // The check above does not stop the function, so an empty result is handled here instead of
  // reading packets[0].
  return packets.empty() ? CreateVqMem() : FieldDecodersMem(packets[0]);
}

double RowMean(const IVqImagePtr& image, int y) { return MeanLuma(image->GetPtr(), image->GetStride(), 0, y, image->GetWidth(), 1); }

TEST(BoschVideoDecoder, WeavesStackedFieldsAtFullSizeAndScalesTheFirstField) {
  IVqMemPtr frame = StackedFields(704, 576);
  // The decoder is a temporary that is gone after this statement; the picture has to outlive it.
  IVqImagePtr woven = CreateBoschVideoDecoder(pfYUV420P, 1)->DecodeFrame(frame, rt0, nullptr);
  ASSERT_NE(woven, nullptr);
  EXPECT_EQ(woven->GetWidth(), 704);
  EXPECT_EQ(woven->GetHeight(), 576);
  // Line 0 is line 0 of the top half, line 1 line 0 of the bottom half.
  EXPECT_NEAR(RowMean(woven, 100), 40, 8);
  EXPECT_NEAR(RowMean(woven, 101), 200, 8);

  struct Case {
    int scale, w, h;
  };
  // The sizes follow from the 704x288 first field: scale 2 gives 704 / 2 by 288, and scale 4 gives
  // 704 / 4 by 288 / 2.
  for (const Case& c : {Case{2, 352, 288}, Case{4, 176, 144}}) {
    auto decoder = CreateBoschVideoDecoder(pfYUV420P, c.scale);
    EXPECT_EQ(decoder->GetScaleDown(), c.scale);
    IVqImagePtr image = decoder->DecodeFrame(frame, rt0, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetWidth(), c.w);
    EXPECT_EQ(image->GetHeight(), c.h);
    EXPECT_NEAR(MeanLuma(image->GetPtr(), image->GetStride(), 0, 0, c.w, c.h), 40, 8);  // the first field alone
  }
}

TEST(BoschVideoDecoder, SmallPicturesAreDeliveredAsDecodedAndUnrotated) {
  IVqMemPtr frame = StackedFields(352, 288);
  // The rotation asked for has no effect at this size: the result stays 352x288 where a quarter
  // turn would give 288x352.
  IVqImagePtr image = CreateBoschVideoDecoder(pfYUV420P, 1)->DecodeFrame(frame, rt90, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetWidth(), 352);
  EXPECT_EQ(image->GetHeight(), 288);
  EXPECT_NEAR(RowMean(image, 20), 40, 8);
  // Rows 20 and 260 lie on either side of the middle at 144; dark above and bright below means the
  // halves were not woven.
  EXPECT_NEAR(RowMean(image, 260), 200, 8);
  IVqImagePtr rgb = CreateBoschVideoDecoder(pfRGB32, 1)->DecodeFrame(frame, rt0, nullptr);
  EXPECT_EQ(rgb->GetPixelFormat(), pfRGB32);
}

TEST(H263InterlacedVideoDecoder, RotatesFrom480LinesUp) {
  // FFmpeg's plain H.263 encoder accepts only a few fixed sizes, and neither 704x480 nor 352x240
  // is among them, hence the "h263p" encoder. The larger picture turns to 480x704, the smaller one
  // ignores rt90.
  IVqImagePtr big = CreateH263InterlacedVideoDecoder(pfYUV420P, 1)->DecodeFrame(StackedFields(704, 480, "h263p"), rt90, nullptr);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->GetWidth(), 480);
  EXPECT_EQ(big->GetHeight(), 704);
  IVqImagePtr small = CreateH263InterlacedVideoDecoder(pfYUV420P, 1)->DecodeFrame(StackedFields(352, 240, "h263p"), rt90, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->GetWidth(), 352);
  EXPECT_EQ(small->GetHeight(), 240);
}

TEST(BoschVideoDecoder, RefusesUnknownPixelFormatsAndBrokenFrames) {
  try {
    // The frame is valid, so the refusal is due to the format alone.
    CreateBoschVideoDecoder(pfNV12, 1)->DecodeFrame(StackedFields(352, 288), rt0, nullptr);
    FAIL() << "NV12 accepted";
  } catch (const EVqBoschVideoDecoder& e) {
    EXPECT_STREQ(e.what(), "TVqBoschVideoDecoder.DecodeFrame: Invalid PixelFormat");
  }
  auto decoder = CreateBoschVideoDecoder(pfYUV420P, 1);
  testing::Packet garbage(300, 0x33);
  try {
    decoder->DecodeFrame(FieldDecodersMem(garbage), rt0, nullptr);
    FAIL() << "garbage decoded";
  } catch (const EVqBoschVideoDecoder& e) {
    EXPECT_STREQ(e.what(), "Unable to decode video frame");
  }
  // The decoder that has just failed on garbage must still decode a good frame.
  EXPECT_NE(decoder->DecodeFrame(StackedFields(352, 288), rt0, nullptr), nullptr);
  EXPECT_EQ(CreateHikvisionVideoDecoder(pfYUV420P, 1), nullptr);
  EXPECT_EQ(CreateHikvisionVideoDecoder(pfRGB32, 4), nullptr);
}

// ---- Weaving ----

AVFrame* Filled(int w, int h, AVPixelFormat format, uint8_t base) {
  AVFrame* f = CreateAndAllocFrame(w, h, format);
  // The value of a row is base + 10 * plane + row: with base 100, row 1 of plane 2 holds 121. The
  // whole line is filled, padding included. The caller owns the returned frame.
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? h : h / 2;
    for (int y = 0; y < rows; ++y) std::memset(f->data[p] + y * f->linesize[p], base + p * 10 + y, static_cast<size_t>(f->linesize[p]));
  }
  return f;
}

TEST(Interleave420PFrames, SecondFrameOnEvenLinesFirstOnOdd) {
  AVFrameHolder f1(Filled(8, 4, AV_PIX_FMT_YUV420P, 100));
  AVFrameHolder f2(Filled(8, 4, AV_PIX_FMT_YUV420P, 0));
  AVFrameHolder dst(CreateAndAllocFrame(8, 8, AV_PIX_FMT_YUV420P));
  // The last argument counts the luma rows taken from each source, so 4 fills 8 rows. Row 5 is odd
  // and has to be row 2 of the first frame, 100 + 2 = 102.
  Interleave420PFrames(dst.get(), f1.get(), f2.get(), 4);
  for (int y = 0; y < 8; ++y) {
    const int expected = (y % 2 == 0 ? 0 : 100) + y / 2;
    EXPECT_EQ(dst.get()->data[0][y * dst.get()->linesize[0] + 3], expected) << "luma row " << y;
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < 4; ++y) {
      const int expected = (y % 2 == 0 ? 0 : 100) + p * 10 + y / 2;
      EXPECT_EQ(dst.get()->data[p][y * dst.get()->linesize[p]], expected) << "plane " << p << " row " << y;
    }
  }

  // Any frame in another format leaves the destination untouched.
  AVFrameHolder full_range(Filled(8, 4, AV_PIX_FMT_YUVJ420P, 50));
  AVFrameHolder untouched(Filled(8, 8, AV_PIX_FMT_YUV420P, 7));
  Interleave420PFrames(untouched.get(), full_range.get(), f2.get(), 4);
  // Row 1 still holds 7 + 1 = 8. Weaving would have put row 0 of the first frame there, which is
  // 50.
  EXPECT_EQ(untouched.get()->data[0][1 * untouched.get()->linesize[0]], 8);
  // So does a destination too small for the rows asked for.
  AVFrameHolder small(Filled(8, 6, AV_PIX_FMT_YUV420P, 7));
  // Four rows from each source need 8 rows and the destination has 6. Row 0 keeps its 7, where
  // weaving would have written 0.
  Interleave420PFrames(small.get(), f1.get(), f2.get(), 4);
  EXPECT_EQ(small.get()->data[0][0], 7);
}

}  // namespace
}  // namespace vq
