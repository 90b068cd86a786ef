#include "video/point_convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "test_media.h"
#include "video/ffmpeg_video_decoder.h"
#include "video/image.h"

namespace vq {
namespace {

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using PointConvertFrame = std::unique_ptr<AVFrame, FrameFree>;

// align 0 lets FFmpeg pad the lines as it likes, so line sizes differ from the widths.
PointConvertFrame NewFrame(int width, int height, AVPixelFormat format, int align = 0) {
  PointConvertFrame f(av_frame_alloc());
  f->width = width;
  f->height = height;
  f->format = format;
  if (av_frame_get_buffer(f.get(), align) < 0) ADD_FAILURE() << "no buffer for " << width << "x" << height;
  return f;
}

// Noise from a xorshift generator, a word at a time: the test files are compiled unoptimized,
// where std::mt19937 per byte made the noise of the 4K picture cost more than all of its
// conversions. NewFrame's lines are aligned and padded to the CPU's vector size, so the last
// word of a row stays within its line.
PointConvertFrame NoiseFrame(int width, int height, uint32_t seed) {
  PointConvertFrame f = NewFrame(width, height, AV_PIX_FMT_YUV420P);
  uint32_t state = seed * 2654435761u + 1;
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? height : (height + 1) / 2, cols = p == 0 ? width : (width + 1) / 2;
    for (int y = 0; y < rows; ++y) {
      uint32_t* words = reinterpret_cast<uint32_t*>(f->data[p] + y * f->linesize[p]);
      for (int w = 0; w < (cols + 3) / 4; ++w) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        words[w] = state;
      }
    }
  }
  return f;
}

// What FFmpeg's nearest-neighbour scaler makes of src at the destination's size and format.
PointConvertFrame SwscalePoint(const AVFrame& src, AVPixelFormat src_format, int width, int height, AVPixelFormat format) {
  PointConvertFrame out = NewFrame(width, height, format);
  SwsContext* ctx =
      sws_getContext(src.width, src.height, src_format, width, height, format, SWS_POINT, nullptr, nullptr, nullptr);
  EXPECT_NE(ctx, nullptr);
  if (ctx == nullptr) return out;
  EXPECT_GT(sws_scale(ctx, src.data, src.linesize, 0, src.height, out->data, out->linesize), 0);
  sws_freeContext(ctx);
  return out;
}

// The first differing packed pixel pair, or "" when the visible bytes are equal.
std::string FirstDifference(const AVFrame& a, const AVFrame& b) {
  if (a.width != b.width || a.height != b.height) return "sizes differ";
  for (int y = 0; y < a.height; ++y) {
    const uint8_t* ra = a.data[0] + y * a.linesize[0];
    const uint8_t* rb = b.data[0] + y * b.linesize[0];
    // Rows compared whole first: byte by byte, under the sanitizers, the comparison of the
    // larger pictures cost about as much as the conversion it checks.
    if (std::memcmp(ra, rb, size_t(a.width) * 2) == 0) continue;
    for (int x = 0; x < a.width * 2; ++x) {
      if (ra[x] != rb[x]) return "row " + std::to_string(y) + " byte " + std::to_string(x);
    }
  }
  return "";
}

// The picture size a decoder asks for at a scale-down: each side divided, odd results one up.
int Scaled(int side, int scale_down) { return (side / scale_down) + (side / scale_down) % 2; }

TEST(PointConverter, TakesTheSamplesOfFFmpegsPointScalerForEverySizeAndFormat) {
  struct Size {
    int width, height;
  };
  // Common camera sizes, sides that do not divide evenly, odd sides and the smallest pictures.
  const Size sources[] = {{1920, 1080}, {1918, 1078}, {1280, 720}, {704, 576}, {1919, 1079}, {642, 362},
                          {3840, 2160}, {17, 9},      {2, 2},      {1, 1}};
  uint32_t seed = 1;
  for (const Size s : sources) {
    const PointConvertFrame src = NoiseFrame(s.width, s.height, seed++);
    std::vector<Size> targets;
    for (int scale_down : {1, 2, 4, 8}) targets.push_back({Scaled(s.width, scale_down), Scaled(s.height, scale_down)});
    // Sizes no scale-down gives: the sampling tables rather than the regular strides.
    targets.push_back({800, 448});
    targets.push_back({2 * s.width, s.height + 3});
    for (const Size t : targets) {
      if (t.width <= 0 || t.height <= 0) continue;
      for (AVPixelFormat format : {AV_PIX_FMT_UYVY422, AV_PIX_FMT_YUYV422}) {
        const PointConvertFrame expected = SwscalePoint(*src, AV_PIX_FMT_YUV420P, t.width, t.height, format);
        PointConvertFrame ours = NewFrame(t.width, t.height, format);
        PointConverter converter;
        ASSERT_TRUE(converter.Convert(*src, AV_PIX_FMT_YUV420P, *ours));
        EXPECT_EQ(FirstDifference(*ours, *expected), "")
            << s.width << "x" << s.height << " to " << t.width << "x" << t.height << " " << av_get_pix_fmt_name(format);
      }
    }
  }
}

TEST(PointConverter, OneConverterFollowsChangingSizesAndPlanes) {
  PointConverter converter;
  const PointConvertFrame big = NoiseFrame(1920, 1080, 7);
  const PointConvertFrame small = NoiseFrame(640, 360, 8);
  for (const AVFrame* src : {big.get(), small.get(), big.get()}) {
    for (int scale_down : {2, 4}) {
      const int w = Scaled(src->width, scale_down), h = Scaled(src->height, scale_down);
      PointConvertFrame ours = NewFrame(w, h, AV_PIX_FMT_UYVY422);
      ASSERT_TRUE(converter.Convert(*src, AV_PIX_FMT_YUV420P, *ours));
      EXPECT_EQ(FirstDifference(*ours, *SwscalePoint(*src, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_UYVY422)), "")
          << src->width << " by " << scale_down;
    }
  }
}

TEST(PointConverter, LeavesWhatItCannotDoUntouched) {
  const PointConvertFrame src = NoiseFrame(64, 32, 3);
  struct Case {
    const char* what;
    AVPixelFormat src_format;
    int width;
    AVPixelFormat dst_format;
  };
  const Case cases[] = {{"odd destination width", AV_PIX_FMT_YUV420P, 31, AV_PIX_FMT_UYVY422},
                        {"planar destination", AV_PIX_FMT_YUV420P, 32, AV_PIX_FMT_YUV420P},
                        {"packed source", AV_PIX_FMT_NV12, 32, AV_PIX_FMT_UYVY422},
                        {"RGB destination", AV_PIX_FMT_YUV420P, 32, AV_PIX_FMT_BGRA}};
  for (const Case& c : cases) {
    PointConvertFrame dst = NewFrame(c.width, 16, c.dst_format, 1);
    std::memset(dst->data[0], 0x5a, size_t(dst->linesize[0]) * 16);
    PointConverter converter;
    EXPECT_FALSE(converter.Convert(*src, c.src_format, *dst)) << c.what;
    EXPECT_EQ(dst->data[0][0], 0x5a) << c.what;
    EXPECT_EQ(dst->data[0][dst->linesize[0] * 16 - 1], 0x5a) << c.what;
  }
  AVFrame no_planes = *src;
  no_planes.data[2] = nullptr;
  PointConvertFrame dst = NewFrame(32, 16, AV_PIX_FMT_UYVY422);
  EXPECT_FALSE(PointConverter().Convert(no_planes, AV_PIX_FMT_YUV420P, *dst));
}

// Pictures converted through the picture object take the same road, and give the same pixels.
TEST(PointConverter, ConvertedPicturesMatchFFmpegsScaler) {
  const IVqImagePtr planar = CreateVqImageBySizeInPixels(pfYUV420P, 642, 362);
  const PointConvertFrame noise = NoiseFrame(642, 362, 11);
  ASSERT_EQ(av_frame_copy(planar->GetAVFrame(), noise.get()), 0);
  for (const auto& [format, av_format] : {std::pair{pfUYVY422, AV_PIX_FMT_UYVY422}, std::pair{pfYUYV422, AV_PIX_FMT_YUYV422}}) {
    for (const auto& [w, h] : {std::pair{642, 362}, std::pair{320, 180}, std::pair{160, 90}}) {
      const IVqImagePtr converted = CreateConvertedVqImage(planar, format, w, h);
      ASSERT_NE(converted->GetAVFrame(), nullptr);
      EXPECT_EQ(FirstDifference(*converted->GetAVFrame(), *SwscalePoint(*noise, AV_PIX_FMT_YUV420P, w, h, av_format)), "")
          << w << "x" << h;
    }
  }
}

// Real decoded pictures through the decoder at every scale-down, against FFmpeg's scaler
// applied to the same picture decoded at full size: the decoder's fast road changes nothing.
TEST(PointConverter, DecodedPicturesAtEveryScaleDownMatchFFmpegsScaler) {
  for (const auto& [width, height] : {std::pair{1918, 1078}, std::pair{1280, 720}}) {
    testing::EncodeOptions o;
    o.width = width;
    o.height = height;
    o.frames = 2;
    o.chroma = [](int i, int x, int y) { return static_cast<uint8_t>(60 + ((x * 7 + y * 3 + i * 11) % 140)); };
    const auto packets = testing::EncodeFrames(
        o, [](int i, int x, int y) { return static_cast<uint8_t>(16 + ((x * 5 + y * 9 + i) % 220)); });
    ASSERT_EQ(packets.size(), 2u);
    auto full = CreateH264VideoDecoder(pfYUV420P, 1);
    std::vector<IVqVideoDecoderPtr> scaled;
    for (int scale_down : {1, 2, 4, 8}) scaled.push_back(CreateH264VideoDecoder(pfUYVY422, scale_down));
    for (const testing::Packet& packet : packets) {
      const IVqMemPtr mem = CreateVqMemFrom(packet.data(), packet.size());
      const IVqImagePtr reference = full->DecodeFrame(mem, rt0, nullptr);
      ASSERT_NE(reference, nullptr);
      const AVFrame& planar = *reference->GetAVFrame();
      for (const IVqVideoDecoderPtr& decoder : scaled) {
        const IVqImagePtr picture = decoder->DecodeFrame(mem, rt0, nullptr);
        ASSERT_NE(picture, nullptr);
        const AVFrame& ours = *picture->GetAVFrame();
        const int s = decoder->GetScaleDown();
        ASSERT_EQ(ours.width, Scaled(width, s));
        ASSERT_EQ(ours.height, Scaled(height, s));
        EXPECT_EQ(FirstDifference(ours, *SwscalePoint(planar, AV_PIX_FMT_YUV420P, ours.width, ours.height,
                                                      AV_PIX_FMT_UYVY422)),
                  "")
            << width << "x" << height << " by " << s;
      }
    }
  }
}

}  // namespace
}  // namespace vq
