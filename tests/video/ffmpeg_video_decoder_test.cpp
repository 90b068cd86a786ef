/*
 * Runs the FFmpeg-based decoders on streams encoded on the spot and judges the result by picture
 * size, pixel format and mean brightness. A test fills EncodeOptions, has EncodeFrames paint and
 * encode the packets, wraps a packet the way the decoder expects it (bare, behind the JPEG header,
 * or as two fields behind a length word) and passes it to DecodeFrame. Since the painted
 * brightness is known, MeanLuma tells which frame, field or corner came out. Decoder state beyond
 * the picture, such as the filter graph's configuration and the picture pool, is reached by
 * casting to TVqAVCodecVideoDecoder.
 */
#include "video/ffmpeg_video_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>
#include <map>
#include <tuple>

#include "test_media.h"
#include "video/custom_frame.h"

namespace vq {
namespace {

using testing::EncodeFrames;
using testing::EncodeOptions;
using testing::MeanLuma;
using testing::Packet;

// The 112-byte header in front of a standard JPEG picture.
IVqMemPtr WithSTDJPEGHeader(const Packet& jpeg) {
  IVqMemPtr mem = CreateVqMem(kSTDJPEGHeaderSize + jpeg.size());
  // Clearing the header leaves its first word 0, and lets the two single-byte writes below stand
  // for whole little-endian words: 112 at offset 8 and 3 at offset 24. These are the values
  // IsSTDJPEG is tested against in STDJPEGHeaderTest.
  std::memset(mem->GetMemory(), 0, kSTDJPEGHeaderSize);
  mem->GetMemory()[8] = 112;
  mem->GetMemory()[24] = 3;
  std::memcpy(mem->GetMemory() + kSTDJPEGHeaderSize, jpeg.data(), jpeg.size());
  return mem;
}

IVqMemPtr Mem(const Packet& p) { return CreateVqMemFrom(p.data(), p.size()); }

// One row per codec under test. The encoder side uses codec, the decoder side uses factory (pixel
// format, then scale-down), and std_jpeg says that packets need the 112-byte header before the
// decoder takes them.
struct CodecCase {
  const char* name;
  AVCodecID codec;
  IVqVideoDecoderPtr (*factory)(TVqPixelFormat, int32_t);
  bool std_jpeg;
};

const CodecCase kCodecs[] = {
    {"H264", AV_CODEC_ID_H264, CreateH264VideoDecoder, false},
    {"H265", AV_CODEC_ID_HEVC, CreateH265VideoDecoder, false},
    {"MPEG4", AV_CODEC_ID_MPEG4, CreateMPEG4VideoDecoder, false},
    {"MPEG2", AV_CODEC_ID_MPEG2VIDEO, CreateMPEG2VideoDecoder, false},
    {"MJPEG", AV_CODEC_ID_MJPEG, CreateMJPEGVideoDecoder, true},
};

IVqMemPtr Input(const CodecCase& c, const Packet& p) { return c.std_jpeg ? WithSTDJPEGHeader(p) : Mem(p); }

// 1920x1080 with a bright top-left quadrant, encoded once per codec for the whole suite.
const std::vector<Packet>& FullHD(const CodecCase& c) {
  // Encoding Full HD is slow, so the packets are kept for later calls. A std::map does not move
  // its elements when others are added, so a reference returned for one codec stays valid while
  // the next codec is encoded. The lookup takes no lock; call it from one thread.
  static std::map<AVCodecID, std::vector<Packet>> cache;
  auto it = cache.find(c.codec);
  if (it == cache.end()) {
    EncodeOptions o;
    o.codec = c.codec;
    o.width = 1920;
    o.height = 1080;
    o.frames = 2;
    // The frame number is ignored, so both frames show the same picture and any packet can be
    // checked against the same bright quadrant.
    auto paint = [](int, int x, int y) { return testing::QuadrantLuma(0, x, y, 1920, 1080); };
    it = cache.emplace(c.codec, EncodeFrames(o, paint)).first;
  }
  return it->second;
}

TEST(FFmpegVideoDecoder, ScaleDownsGiveThePartsSizesForEveryCodec) {
  struct Expect {
    int scale;
    int w;
    int h;
  };
  // The sizes are not plain quotients throughout: 1080 / 8 is 135, while the height expected at
  // scale 8 is 136.
  const Expect expects[] = {{1, 1920, 1080}, {2, 960, 540}, {3, 640, 360}, {8, 240, 136}};
  for (const auto& c : kCodecs) {
    const auto& packets = FullHD(c);
    ASSERT_FALSE(packets.empty()) << c.name;
    for (const auto& e : expects) {
      SCOPED_TRACE(std::string(c.name) + " /" + std::to_string(e.scale));
      // A new decoder for each scale, so that no reference picture or filter set-up from the
      // previous scale can influence the result.
      auto decoder = c.factory(pfYUV420P, e.scale);
      TVqAcquirePerformance perf;
      perf.KeyFrame = true;
      IVqImagePtr image = decoder->DecodeFrame(Input(c, packets[0]), rt0, &perf);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->GetWidth(), e.w);
      EXPECT_EQ(image->GetHeight(), e.h);
      EXPECT_EQ(image->GetPixelFormat(), pfYUV420P);
      // The bright quadrant stays top-left: the content is the picture, not a buffer's leftovers.
      const int qw = e.w / 4, qh = e.h / 4;
      // Both windows are a quarter of the picture wide and high and sit in the middle of their
      // quadrant, away from edges blurred by scaling and compression. At 240x136, qw is 60 and qh
      // 34: the bright window covers x 30 to 89 and y 17 to 50 inside the 120x68 quadrant, and the
      // dark one starts at (150, 85).
      EXPECT_GT(MeanLuma(image->GetPtr(), image->GetStride(), qw / 2, qh / 2, qw, qh), 180);
      EXPECT_LT(MeanLuma(image->GetPtr(), image->GetStride(), e.w / 2 + qw / 2, e.h / 2 + qh / 2, qw, qh), 70);
    }
  }
}

TEST(FFmpegVideoDecoder, EveryPacketOfAZeroLatencyStreamGivesItsOwnPicture) {
  for (const auto& c : kCodecs) {
    SCOPED_TRACE(c.name);
    EncodeOptions o;
    o.codec = c.codec;
    o.frames = 12;
    o.gop = 6;
    auto packets = EncodeFrames(o, testing::FlatLuma);
    // Stops here if the encoder dropped or held back a frame, because the loop indexes packets 0
    // to 11 and pairs packet i with the brightness of frame i.
    ASSERT_EQ(packets.size(), 12u);
    // One decoder takes the whole stream in order: the pictures between key frames are predicted
    // from earlier ones, so it has to keep its state from packet to packet.
    auto decoder = c.factory(pfYUV420P, 1);
    for (int i = 0; i < 12; ++i) {
      TVqAcquirePerformance perf;
      // This matches the gop of 6 set above: packets 0 and 6 are announced as key frames, the
      // other ten are not.
      perf.KeyFrame = i % 6 == 0;
      IVqImagePtr image = decoder->DecodeFrame(Input(c, packets[i]), rt0, &perf);
      ASSERT_NE(image, nullptr) << "packet " << i;
      // The picture of this packet, not one held back from an earlier packet.
      EXPECT_NEAR(MeanLuma(image->GetPtr(), image->GetStride(), 0, 0, 320, 240), testing::FlatLuma(i, 0, 0), 6)
          << "packet " << i;
    }
  }
}

TEST(FFmpegVideoDecoder, ConvertsToTheAskedPixelFormatAndDeliversFullRangeJPEGUnconverted) {
  EncodeOptions o;
  o.codec = AV_CODEC_ID_MJPEG;
  auto packets = EncodeFrames(o, testing::FlatLuma);
  auto decoder = CreateMJPEGVideoDecoder(pfYUV420P, 1);
  // The performance record is optional; null is passed here and in several tests below.
  IVqImagePtr image = decoder->DecodeFrame(WithSTDJPEGHeader(packets[0]), rt0, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetPixelFormat(), pfYUV420P);
  // The FFmpeg format has to be the plain AV_PIX_FMT_YUV420P and not AV_PIX_FMT_YUVJ420P, FFmpeg's
  // separate full-range name for the same layout.
  EXPECT_EQ(image->GetAVPixelFormat(), AV_PIX_FMT_YUV420P);

  o.codec = AV_CODEC_ID_H264;
  auto h264 = EncodeFrames(o, testing::FlatLuma);
  for (TVqPixelFormat format : {pfRGB32, pfYUYV422, pfUYVY422, pfRGB565, pfGray8}) {
    // Scale 2 makes one decode do both jobs, scaling 320x240 to 160x120 and converting the format,
    // so a conversion that forgets the new size shows up.
    auto d = CreateH264VideoDecoder(format, 2);
    IVqImagePtr out = d->DecodeFrame(Mem(h264[0]), rt0, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetPixelFormat(), format);
    EXPECT_EQ(out->GetWidth(), 160);
    EXPECT_EQ(out->GetHeight(), 120);
  }
}

// H.264 in 4:2:0, and JPEG in 4:2:2 as cameras send it (a quarter turn cannot keep 4:2:2 as it
// is), come out turned.
TEST(FFmpegVideoDecoder, RotationTurnsThePictureAndTheImageSaysSo) {
  auto paint = [](int, int x, int y) { return testing::QuadrantLuma(0, x, y, 320, 240); };
  struct Source {
    const char* name;
    AVCodecID codec;
    AVPixelFormat pix_fmt;
    IVqVideoDecoderPtr (*create)(TVqPixelFormat, int32_t);
    bool std_jpeg;
  };
  // The expected points follow a clockwise turn of the source point (40, 40) in 320x240. For rt90
  // it moves to x = 240 - 40 = 200, y = 40; for rt180 to (320 - 40, 240 - 40) = (280, 200); for
  // rt270 to x = 40, y = 320 - 40 = 280. A turn the wrong way would put a dark quadrant there.
  struct Case {
    TVqRotationType rotation;
    int w, h;
    int bright_x, bright_y;  // a point inside the bright quadrant after the turn
  };
  const Case cases[] = {{rt0, 320, 240, 40, 40}, {rt90, 240, 320, 200, 40}, {rt180, 320, 240, 280, 200},
                        {rt270, 240, 320, 40, 280}};
  for (const Source& source : {Source{"H.264", AV_CODEC_ID_H264, AV_PIX_FMT_NONE, CreateH264VideoDecoder, false},
                               Source{"JPEG 4:2:2", AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ422P, CreateMJPEGVideoDecoder,
                                      true}}) {
    EncodeOptions o;
    o.codec = source.codec;
    o.pix_fmt = source.pix_fmt;
    auto packets = EncodeFrames(o, paint);
    ASSERT_FALSE(packets.empty()) << source.name;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source.name) + " " + std::to_string(static_cast<int>(c.rotation)));
      // The packets are encoded once per source, but each rotation starts with its own decoder and
      // the first packet, so no case depends on the order of the table.
      auto decoder = source.create(pfYUV420P, 1);
      IVqImagePtr image =
          decoder->DecodeFrame(source.std_jpeg ? WithSTDJPEGHeader(packets[0]) : Mem(packets[0]), c.rotation, nullptr);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->GetWidth(), c.w);
      EXPECT_EQ(image->GetHeight(), c.h);
      EXPECT_EQ(image->GetRotateType(), c.rotation);
      // The window is 20x20 around the point. For rt90 it spans x 190 to 209 and y 30 to 49, well
      // inside the turned quadrant, which covers x 120 to 239 and y 0 to 159.
      EXPECT_GT(MeanLuma(image->GetPtr(), image->GetStride(), c.bright_x - 10, c.bright_y - 10, 20, 20), 180);
    }
  }
}

TEST(FFmpegVideoDecoder, DeinterlacesExactlyThePicturesTheModeSays) {
  EncodeOptions o;
  o.codec = AV_CODEC_ID_MPEG2VIDEO;
  o.frames = 6;
  o.interlaced = true;
  auto interlaced = EncodeFrames(o, testing::FlatLuma);
  o.interlaced = false;
  auto progressive = EncodeFrames(o, testing::FlatLuma);

  // The factory returns the general decoder interface; the cast gives access to FilterGraph, where
  // the test reads whether deinterlacing was built in.
  auto decoder = std::dynamic_pointer_cast<TVqAVCodecVideoDecoder>(CreateMPEG2VideoDecoder(pfYUV420P, 1));
  ASSERT_NE(decoder, nullptr);
  for (size_t i = 0; i < interlaced.size(); ++i) {
    ASSERT_NE(decoder->DecodeFrame(Mem(interlaced[i]), rt0, nullptr), nullptr) << i;
    // Read after each decode, because the flag describes the graph as it stands after that
    // picture. Checking it per packet also catches a decoder that changes its mind in mid-stream.
    EXPECT_TRUE(decoder->FilterGraph().BuildConfig().Deinterlace) << i;
  }
  // The progressive stream gets its own decoder, so a graph left over from the interlaced stream
  // cannot decide the answer.
  auto fresh = std::dynamic_pointer_cast<TVqAVCodecVideoDecoder>(CreateMPEG2VideoDecoder(pfYUV420P, 1));
  for (size_t i = 0; i < progressive.size(); ++i) {
    ASSERT_NE(fresh->DecodeFrame(Mem(progressive[i]), rt0, nullptr), nullptr) << i;
    EXPECT_FALSE(fresh->FilterGraph().BuildConfig().Deinterlace) << i;
  }

  // Interlaced-full-frame decoders always deinterlace, the others never; one picture per packet.
  o.codec = AV_CODEC_ID_H264;
  // The interlaced option is still false from above. The first decoder below therefore has to
  // deinterlace a stream that was not encoded as interlaced, which shows that its mode decides and
  // not the stream.
  auto h264 = EncodeFrames(o, testing::FlatLuma);
  auto always = std::dynamic_pointer_cast<TVqAVCodecVideoDecoder>(CreateH264InterlacedFullFrameVideoDecoder(pfYUV420P, 1));
  auto never = std::dynamic_pointer_cast<TVqAVCodecVideoDecoder>(CreateH264VideoDecoder(pfYUV420P, 1));
  for (size_t i = 0; i < h264.size(); ++i) {
    IVqImagePtr a = always->DecodeFrame(Mem(h264[i]), rt0, nullptr);
    ASSERT_NE(a, nullptr) << i;
    // Deinterlacing must not delay the output: the brightness has to be that of frame i, not of
    // the frame before it.
    EXPECT_NEAR(MeanLuma(a->GetPtr(), a->GetStride(), 0, 0, 320, 240), testing::FlatLuma(static_cast<int>(i), 0, 0), 6);
    ASSERT_NE(never->DecodeFrame(Mem(h264[i]), rt0, nullptr), nullptr) << i;
  }
  EXPECT_TRUE(always->FilterGraph().BuildConfig().Deinterlace);
  EXPECT_FALSE(never->FilterGraph().BuildConfig().Deinterlace);
}

TEST(FFmpegVideoDecoder, BrokenInputRaisesAndTheNextKeyFrameDecodes) {
  EncodeOptions o;
  auto packets = EncodeFrames(o, testing::FlatLuma);
  auto decoder = CreateH264VideoDecoder(pfYUV420P, 1);
  // A run of 0x5A bytes holds no 00 00 01 start code, so there is no H.264 unit in it to decode.
  Packet garbage(500, 0x5A);
  EXPECT_THROW(decoder->DecodeFrame(Mem(garbage), rt0, nullptr), EVqVideoDecoderUnableToDecodeFrame);
  EXPECT_THROW(decoder->DecodeFrame(CreateVqMem(), rt0, nullptr), EVqVideoDecoderUnableToDecodeFrame);
  // The same decoder is used again on purpose: a failed decode must raise and still leave it able
  // to start over at a key frame.
  TVqAcquirePerformance perf;
  perf.KeyFrame = true;
  EXPECT_NE(decoder->DecodeFrame(Mem(packets[0]), rt0, &perf), nullptr);
}

// Scaled pictures come from the decoder's pool: one the caller still holds is never written by a
// later decode, and one let go gives its block to the next picture.
TEST(FFmpegVideoDecoder, AHeldPictureSurvivesLaterDecodesAndALetGoOneIsReused) {
  EncodeOptions o;
  o.frames = 6;
  auto packets = EncodeFrames(o, testing::FlatLuma);
  ASSERT_EQ(packets.size(), 6u);
  // Scale 2 is what brings the pool into play, since the pictures are then scaled ones.
  auto decoder = std::dynamic_pointer_cast<TVqAVCodecVideoDecoder>(CreateH264VideoDecoder(pfYUV420P, 2));
  ASSERT_NE(decoder, nullptr);
  auto luma = [](const IVqImagePtr& image) {
    return MeanLuma(image->GetPtr(), image->GetStride(), 0, 0, image->GetWidth(), image->GetHeight());
  };
  IVqImagePtr held = decoder->DecodeFrame(Mem(packets[0]), rt0, nullptr);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->GetWidth(), 160);
  // Only an address to compare with. The picture behind it has been released by the time it is
  // used, so it must not be read through.
  uint8_t* let_go = nullptr;
  for (int i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    IVqImagePtr image = decoder->DecodeFrame(Mem(packets[i]), rt0, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(image->GetPtr(), held->GetPtr());
    // In the first pass nothing has been let go yet. From i = 2 on, the block released at the end
    // of the previous pass has to come back, while the block of the held picture stays out of
    // circulation.
    if (let_go != nullptr) {
      EXPECT_EQ(image->GetPtr(), let_go);
    }
    EXPECT_NEAR(luma(image), testing::FlatLuma(i, 0, 0), 6);
    // Checked in each pass, since a later decode writing into the held block would change its
    // brightness from that of frame 0.
    EXPECT_NEAR(luma(held), testing::FlatLuma(0, 0, 0), 6);
    let_go = image->GetPtr();
    // The picture has to be released before the count is read. Then exactly one block is idle,
    // this one; the other still belongs to held.
    image.reset();
    EXPECT_EQ(decoder->Pictures().IdleCount(), 1u);
  }
}

// Frames of one group share their decoder across threads: calls are serialised, each gets a
// whole picture.
TEST(FFmpegVideoDecoder, ThreadsSharingADecoderEachGetWholePictures) {
  EncodeOptions o;
  o.frames = 1;
  auto packets = EncodeFrames(o, testing::FlatLuma);
  auto decoder = CreateH264VideoDecoder(pfYUV420P, 2);
  // Atomic because the four workers add to it at the same time; they only count, and the verdict
  // is given after the join.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        TVqAcquirePerformance perf;
        perf.KeyFrame = true;
        // The packet is a key frame that decodes without any other, so the order in which the
        // threads get their turn does not matter. Switching between rt0 and rt90 makes successive
        // calls ask for different output shapes.
        IVqImagePtr image = decoder->DecodeFrame(Mem(packets[0]), i % 2 ? rt90 : rt0, &perf);
        // The area is compared instead of the sides because the turned picture is 120x160 and the
        // unturned one 160x120, both 19200 pixels. The mean over the whole picture then reveals
        // one that is only partly written.
        if (image != nullptr && image->GetWidth() * image->GetHeight() == 160 * 120 &&
            std::abs(MeanLuma(image->GetPtr(), image->GetStride(), 0, 0, image->GetWidth(), image->GetHeight()) -
                     testing::FlatLuma(0, 0, 0)) < 6) {
          ++good;
        }
      }
    });
  }
  // The workers use the locals of this test by reference, so they have to finish before the count
  // is read and before the locals go away.
  for (auto& t : threads) t.join();
  // 4 threads times 20 decodes.
  EXPECT_EQ(good.load(), 80);
}

TEST(FFmpegVideoDecoder, APixelFormatWithoutFFmpegEquivalentDecodesNothing) {
  EncodeOptions o;
  auto packets = EncodeFrames(o, testing::FlatLuma);
  // The packet is valid and only the format is at fault. The answer is then a null picture and not
  // an exception, unlike broken input, which raises.
  for (TVqPixelFormat format : {6, 7, 11}) {
    auto decoder = CreateH264VideoDecoder(format, 1);
    EXPECT_EQ(decoder->DecodeFrame(Mem(packets[0]), rt0, nullptr), nullptr);
  }
}

TEST(FFmpegVideoDecoder, ScaleDownIsClampedAndTheFieldDecoderHalvesItsVerticalDivisor) {
  struct Case {
    int given;
    int plain;
    int zx, zy;
  };
  // The given value is brought into 1 to 8: 0 and -3 become 1, 9 becomes 8. The field decoder uses
  // it unchanged across, but halves it downwards with 1 as the least, because one field already
  // has half the lines: 3 gives 1, 4 gives 2, 9 gives 8 and then 4.
  const Case cases[] = {{0, 1, 1, 1}, {-3, 1, 1, 1}, {1, 1, 1, 1}, {3, 3, 3, 1}, {4, 4, 4, 2}, {9, 8, 8, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto plain = std::dynamic_pointer_cast<TVqAVCodecVideoDecoder>(CreateH264VideoDecoder(pfYUV420P, c.given));
    EXPECT_EQ(plain->GetScaleDown(), c.plain);
    EXPECT_EQ(plain->ScaleDownX(), c.plain);
    EXPECT_EQ(plain->ScaleDownY(), c.plain);
    auto fields = std::dynamic_pointer_cast<TVqAVCodecVideoDecoder>(CreateZurezoH264VideoDecoder(pfYUV420P, c.given));
    EXPECT_EQ(fields->ScaleDownX(), c.zx);
    EXPECT_EQ(fields->ScaleDownY(), c.zy);
  }
}

TEST(FFmpegVideoDecoder, STDJPEGHeaderTest) {
  // Ten zero bytes are no JPEG picture; the check passes all the same, as it goes by the header.
  IVqMemPtr good = WithSTDJPEGHeader(Packet(10, 0));
  EXPECT_TRUE(IsSTDJPEG(good));
  struct Case {
    const char* what;
    std::function<void(IVqMemPtr&)> spoil;
  };
  const Case cases[] = {
      {"111 bytes", [](IVqMemPtr& m) { m = CreateVqMemFrom(m->GetMemory(), 111); }},
      {"first word 3", [](IVqMemPtr& m) { m->GetMemory()[0] = 3; }},
      {"word at 8 not 112", [](IVqMemPtr& m) { m->GetMemory()[8] = 113; }},
      {"word at 24 not 3", [](IVqMemPtr& m) { m->GetMemory()[24] = 6; }},
  };
  for (const auto& c : cases) {
    // A new valid buffer for each case, so that exactly one condition is broken at a time. The
    // 111-byte case is one byte short of a full header.
    IVqMemPtr m = WithSTDJPEGHeader(Packet(10, 0));
    c.spoil(m);
    EXPECT_FALSE(IsSTDJPEG(m)) << c.what;
  }
  EXPECT_FALSE(IsSTDJPEG(nullptr));
  auto decoder = CreateMJPEGVideoDecoder(pfYUV420P, 1);
  // Caught by hand instead of with EXPECT_THROW because the message text is part of what is
  // tested.
  try {
    decoder->DecodeFrame(nullptr, rt0, nullptr);
    FAIL() << "no buffer decoded";
  } catch (const EVqVideoDecoder& e) {
    EXPECT_STREQ(e.what(), "DecodeImage: No image decoded");
  }
}

// ---- Two-field H.264 ----

IVqMemPtr FieldFrame(const Packet& field1, const Packet& field2, uint32_t length) {
  // The layout is a 4-byte length of the first field, then the first field, then the second up to
  // the end of the buffer. The length is a separate argument so that tests can state a wrong one.
  IVqMemPtr mem = CreateVqMem(4 + field1.size() + field2.size());
  uint8_t* p = mem->GetMemory();
  // Lowest byte first: a length of 0x0123 is stored as 23 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(p + 4, field1.data(), field1.size());
  std::memcpy(p + 4 + field1.size(), field2.data(), field2.size());
  return mem;
}

TEST(ZurezoH264VideoDecoder, WeavesTwoFieldsAndScalesFromTheFirstAlone) {
  EncodeOptions o;
  o.width = 720;
  o.height = 288;
  o.frames = 2;
  // Field 1 dark, field 2 bright.
  auto fields = EncodeFrames(o, [](int i, int, int) { return static_cast<uint8_t>(i == 0 ? 40 : 200); });
  ASSERT_EQ(fields.size(), 2u);
  IVqMemPtr frame = FieldFrame(fields[0], fields[1], static_cast<uint32_t>(fields[0].size()));

  auto full = CreateZurezoH264VideoDecoder(pfYUV420P, 1);
  IVqImagePtr woven = full->DecodeFrame(frame, rt0, nullptr);
  ASSERT_NE(woven, nullptr);
  EXPECT_EQ(woven->GetWidth(), 720);
  EXPECT_EQ(woven->GetHeight(), 576);
  // Field 2 lies on the even lines, the field the deinterlacer keeps (its first line is line
  // 0); field 1 on the odd lines would give a dark picture.
  EXPECT_NEAR(MeanLuma(woven->GetPtr(), woven->GetStride(), 0, 0, 720, 576), 200, 8);

  // At scale 2 the width is halved to 360, while the height stays at the 288 lines of one field,
  // because the vertical divisor is 1. The mean near 40 shows that the bright second field was
  // left out.
  auto half = CreateZurezoH264VideoDecoder(pfYUV420P, 2);
  IVqImagePtr first = half->DecodeFrame(frame, rt0, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetWidth(), 360);
  EXPECT_EQ(first->GetHeight(), 288);
  EXPECT_NEAR(MeanLuma(first->GetPtr(), first->GetStride(), 0, 0, 360, 288), 40, 6);

  // RGB32 is allowed at full size, with the woven height of 576; the next test shows that pfGray8
  // is not.
  auto rgb = CreateZurezoH264VideoDecoder(pfRGB32, 1);
  IVqImagePtr converted = rgb->DecodeFrame(frame, rt0, nullptr);
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(converted->GetPixelFormat(), pfRGB32);
  EXPECT_EQ(converted->GetHeight(), 576);
}

TEST(ZurezoH264VideoDecoder, RefusesHostileLengthsFieldsOfDifferentSizesAndUnwovenFormats) {
  EncodeOptions o;
  o.width = 320;
  o.height = 240;
  o.frames = 2;
  auto a = EncodeFrames(o, testing::FlatLuma);
  o.width = 352;
  o.height = 288;
  auto b = EncodeFrames(o, testing::FlatLuma);
  auto decoder = CreateZurezoH264VideoDecoder(pfYUV420P, 1);
  // FAIL returns from the lambda only, so the cases after a failing one still run. They share one
  // decoder, which therefore also has to go on refusing properly after earlier refusals.
  auto expect_refused = [&](const IVqMemPtr& mem, const char* what) {
    try {
      decoder->DecodeFrame(mem, rt0, nullptr);
      FAIL() << what;
    } catch (const EVqAVCodecVideoDecoder& e) {
      EXPECT_STREQ(e.what(), "Unable to decode video frame") << what;
    }
  };
  expect_refused(CreateVqMemFrom("\x01\x00", 2), "shorter than the length word");
  // The length is one byte more than both fields together, the smallest value that reaches beyond
  // the buffer.
  expect_refused(FieldFrame(a[0], a[1], static_cast<uint32_t>(a[0].size() + a[1].size() + 1)), "length past the data");
  // 4 + L wraps to 0 in 32 bits.
  expect_refused(FieldFrame(a[0], a[1], 0xFFFFFFFCu), "length that wraps");
  // The length is right this time and both packets are intact, so the refusal has to come from
  // comparing the decoded sizes, 320x240 against 352x288.
  expect_refused(FieldFrame(a[0], b[0], static_cast<uint32_t>(a[0].size())), "fields of different sizes");

  auto gray = CreateZurezoH264VideoDecoder(pfGray8, 1);
  try {
    // A well-formed frame, so that the pixel format is the only reason left to refuse; the
    // different message tells the two refusals apart.
    gray->DecodeFrame(FieldFrame(a[0], a[1], static_cast<uint32_t>(a[0].size())), rt0, nullptr);
    FAIL() << "gray at full size";
  } catch (const EVqAVCodecVideoDecoder& e) {
    EXPECT_STREQ(e.what(), "Invalid PixelFormat");
  }
}

// ---- Custom-format dispatch ----

TEST(CustomVideoDecoder, DispatchesEveryCustomFormatAndRefusesTheOthers) {
  const std::pair<TVqVideoFormat, bool> formats[] = {
      {vfBoschH263, true},         {vfCustomVideoMPEG4, true},        {vfCustomVideoH264, true},
      {vfZurezoH264, true},        {vfH263Interlace, true},           {vfCustomVideoMPEG2, true},
      {vfH264InterlacedFullFrame, true}, {vfCustomVideoH265, true},   {vfH265InterlacedFullFrame, true},
  };
  for (auto [format, ok] : formats) {
    // The frame argument may be null here: the format alone selects the decoder.
    auto decoder = CreateCustomVideoDecoder(nullptr, format, pfYUV420P, 2);
    ASSERT_NE(decoder, nullptr) << format;
    // The decoder has to report the custom format it was asked for, not the format of the codec
    // that does the work.
    EXPECT_EQ(decoder->GetVideoFormat(), format);
  }
  for (TVqVideoFormat format : {vfHikvision, 0x800A, vfH264_, -1}) {
    try {
      CreateCustomVideoDecoder(nullptr, format, pfYUV420P, 1);
      FAIL() << format;
    } catch (const EVqVideoDecoder& e) {
      // The message carries the rejected number in decimal, so a caller can tell which format
      // arrived.
      EXPECT_EQ(std::string(e.what()), "Invalid video format: " + std::to_string(format));
    }
  }
}

TEST(CustomVideoDecoder, DecodesACustomFramePayload) {
  EncodeOptions o;
  o.codec = AV_CODEC_ID_HEVC;
  auto packets = EncodeFrames(o, testing::FlatLuma);
  // The path of a custom frame from end to end: the payload is packed behind a header, unpacked
  // again, and the header's format then selects the decoder. The size written here has to match
  // the encoded picture, because it is compared with the decoded one below.
  IVqMemPtr frame = CreateCustomVideoFrame(vfCustomVideoH265, 320, 240, packets[0].data(), packets[0].size());
  TVqCustomFrameHeader header;
  IVqMemPtr payload;
  ASSERT_TRUE(UnpackCustomFrame(frame, header, payload));
  auto decoder = CreateCustomVideoDecoder(frame, header.Format, pfYUV420P, 1);
  IVqImagePtr image = decoder->DecodeFrame(payload, rt0, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetWidth(), header.Width);
  EXPECT_EQ(image->GetHeight(), header.Height);
}

}  // namespace
}  // namespace vq
