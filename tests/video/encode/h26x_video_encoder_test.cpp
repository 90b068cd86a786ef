/*
 * Tests the H.264 and H.265 encoders through their factory functions: stream layout, key-frame
 * rhythm, input conversion, level, bit rate and changes of settings while encoding. Synthetic
 * pictures go in one at a time, and the frame type returned with a picture tells a key frame (0)
 * from a predicted one (1). Some tests write the bare output to a temporary file and let ffprobe
 * judge it, others decode it again or count log lines. Frame numbers matter in the tests of
 * changed settings, because a rebuild of the codec waits for a GOP boundary.
 */
#include "video/encode/h26x_video_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "video/av_codec.h"
#include "video/custom_frame.h"
#include "video/ffmpeg_video_decoder.h"

extern "C" {
#include <libavutil/log.h>
}

// libx265 keeps allocations past its encoder's close (process-wide tables of the library).
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace vq {
namespace {

using testing::ChildProcess;
using testing::LogCapture;

// The encoders' statistics lines would bury the test output.
const int kQuietCodecs = (av_log_set_level(AV_LOG_ERROR), 0);

// A UYVY picture whose content moves with the frame index, so P-frames carry real changes.
IVqImagePtr MovingPicture(int w, int h, int index, TVqPixelFormat format = pfUYVY422) {
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfUYVY422, w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = image->GetPtrOfPixelRow(y);
    // UYVY takes two bytes per pixel, hence w * 2. Each step of index raises a byte by 8 modulo
    // 256, so byte 10 of row 0 goes from 10 to 18, and the pattern repeats after 32 frames.
    for (int x = 0; x < w * 2; ++x) row[x] = static_cast<uint8_t>((x + y * 3 + index * 8) & 0xFF);
  }
  if (format != pfUYVY422) image->SetPixelFormat(format);
  return image;
}

std::filesystem::path TempFile(const std::string& name) {
  // The process id in the directory name keeps test runs at the same time from overwriting each
  // other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("vq_h26x_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

void WriteAll(const std::filesystem::path& file, const std::vector<IVqMemPtr>& frames) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& f : frames)
    out.write(reinterpret_cast<const char*>(f->GetMemory()), static_cast<std::streamsize>(f->GetSize()));
}

struct Probe {
  std::string profile;
  int level = 0;
  // The start value -1 differs from a real 0, so a check for no B-frames fails if ffprobe printed
  // no such line.
  int has_b_frames = -1;
  std::vector<char> picture_types;
};

// ffprobe's view of a bare stream: the stream's profile and level and every frame's type.
Probe RunProbe(const std::filesystem::path& file, const char* demuxer) {
  // The demuxer is named because a bare stream has no container to tell its format. The path is
  // fixed, so ffprobe must be installed there.
  ChildProcess p("/usr/bin/ffprobe",
                 {"-v", "error", "-f", demuxer, "-show_streams", "-show_frames", "-of", "flat", file.string()});
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Stderr();
  Probe probe;
  std::istringstream lines(p.Stdout());
  std::string line;
  while (std::getline(lines, line)) {
    // Reads one key from a line of ffprobe's flat output. For the key level,
    // streams.stream.0.level=31 gives 31, while a longer name that merely ends in level is passed
    // over because no dot stands before the match. Quotes around a text value are cut off, and an
    // empty result means that the line holds another key.
    auto value = [&](const std::string& key) -> std::string {
      const auto at = line.find(key + "=");
      if (at == std::string::npos || (at > 0 && line[at - 1] != '.')) return {};
      std::string v = line.substr(at + key.size() + 1);
      if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
      return v;
    };
    if (line.rfind("streams.stream.0.", 0) == 0) {
      if (auto v = value("profile"); !v.empty()) probe.profile = v;
      if (auto v = value("level"); !v.empty()) probe.level = std::stoi(v);
      if (auto v = value("has_b_frames"); !v.empty()) probe.has_b_frames = std::stoi(v);
    } else if (line.rfind("frames.frame.", 0) == 0) {
      if (auto v = value("pict_type"); !v.empty()) probe.picture_types.push_back(v[0]);
    }
  }
  return probe;
}

TEST(H26xVideoEncoder, BareAnnexBStreamsAreMainProfileWithoutBFramesAndAKeyFrameEvery30) {
  struct Case {
    const char* name;
    bool h265;
    const char* demuxer;
  };
  for (const Case& c : {Case{"h264", false, "h264"}, Case{"h265", true, "hevc"}}) {
    SCOPED_TRACE(c.name);
    IVqH26xVideoEncoderPtr encoder = c.h265 ? CreateH265VideoEncoder(320, 240, 400000, 30, 30)
                                            : CreateH264VideoEncoder(320, 240, 400000, 30, 30, false);
    // Both switches are set before the first frame, so the whole file is plain codec data that
    // ffprobe can read, with no custom header in front of a frame.
    encoder->DoNotPackOutputFrame();
    encoder->DoAnnexBOutput();
    std::vector<IVqMemPtr> frames;
    for (int i = 0; i < 65; ++i) {
      const TVqVideoEncodeFrameResult r = encoder->EncodeFrame(MovingPicture(320, 240, i), i * 33, frUnreferencedFrame);
      // A GOP of 30 over 65 frames puts key frames at 0, 30 and 60.
      ASSERT_EQ(r.FrameType, i % 30 == 0 ? 0 : 1) << "frame " << i;
      EXPECT_EQ(r.FrameReference, frReferencedFrame);
      EXPECT_FALSE(r.ToStore);
      const uint8_t* p = r.CompressedFrame->GetMemory();
      ASSERT_GE(r.CompressedFrame->GetSize(), 4u);
      EXPECT_TRUE((p[0] == 0 && p[1] == 0 && p[2] == 1) || (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1))
          << "starts with an Annex B start code";
      frames.push_back(r.CompressedFrame);
    }
    const auto file = TempFile(std::string("bare.") + c.name);
    WriteAll(file, frames);
    const Probe probe = RunProbe(file, c.demuxer);
    EXPECT_EQ(probe.profile, "Main");
    // A B-frame needs a later picture, so with B-frames a call could not return the compressed
    // form of the picture just given.
    EXPECT_EQ(probe.has_b_frames, 0);
    ASSERT_EQ(probe.picture_types.size(), 65u);
    for (size_t i = 0; i < probe.picture_types.size(); ++i) {
      EXPECT_EQ(probe.picture_types[i], i % 30 == 0 ? 'I' : 'P') << "frame " << i;
    }
  }
}

TEST(H26xVideoEncoder, CustomFramesCarryFormatAndSizeAndDecode) {
  struct Case {
    bool h265;
    TVqVideoFormat format;
  };
  for (const Case& c : {Case{false, vfCustomVideoH264}, Case{true, vfCustomVideoH265}}) {
    IVqH26xVideoEncoderPtr encoder = c.h265 ? CreateH265VideoEncoder(352, 288, 500000, 30, 30)
                                            : CreateH264VideoEncoder(352, 288, 500000, 30, 30, true);
    EXPECT_EQ(encoder->GetVideoFormat(), c.format);
    EXPECT_EQ(encoder->GetWidth(), 352);
    EXPECT_EQ(encoder->GetHeight(), 288);
    IVqVideoDecoderPtr decoder = c.h265 ? CreateH265VideoDecoder(pfYUV420P, 1) : CreateH264VideoDecoder(pfYUV420P, 1);
    // A picture of another size and format is scaled and converted on the way.
    for (int i = 0; i < 3; ++i) {
      const auto r = encoder->EncodeFrame(MovingPicture(800, 480, i), 0, frUnreferencedFrame);
      TVqCustomFrameHeader header;
      IVqMemPtr payload;
      ASSERT_TRUE(UnpackCustomFrame(r.CompressedFrame, header, payload));
      EXPECT_EQ(header.Format, c.format);
      EXPECT_EQ(header.Width, 352);
      EXPECT_EQ(header.Height, 288);
      // The decoder gets the payload alone, since the custom header is not part of the codec's
      // stream.
      IVqImagePtr image = decoder->DecodeFrame(payload, rt0, nullptr);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->GetWidth(), 352);
      EXPECT_EQ(image->GetHeight(), 288);
    }
  }
}

TEST(H26xVideoEncoder, PicturesOfEveryKindEncodeAndARequestedReferenceIsAKeyFrame) {
  IVqH26xVideoEncoderPtr encoder = CreateH264VideoEncoder(320, 240, 300000, 30, 30, false);
  int index = 0;
  for (TVqPixelFormat format : {pfYUV420P, pfRGB32, pfUYVY422, pfYUYV422}) {
    for (int size : {0, 1}) {
      const IVqImagePtr image = MovingPicture(size == 0 ? 320 : 640, size == 0 ? 240 : 360, index, format);
      // Picture 5, the 640 x 360 UYVY one, is asked for as a reference: inside a GOP of 30 only
      // that request can make it a key frame. Picture 0 is one by its position.
      const auto r = encoder->EncodeFrame(image, 0, index == 5 ? frReferencedFrame : frUnreferencedFrame);
      EXPECT_EQ(r.FrameType, index == 0 || index == 5 ? 0 : 1) << "picture " << index;
      EXPECT_EQ(image->GetPixelFormat(), format) << "the picture itself is left as it was";
      ++index;
    }
  }
  // An FFmpeg 4:2:0 frame of another size goes in through its own entry.
  struct Holder : IAVFrame {
    IVqImagePtr image = MovingPicture(640, 360, 9, pfYUV420P);
    AVFrame* GetAVFrame() override { return image->GetAVFrame(); }
  } holder;
  EXPECT_EQ(encoder->EncodeFrameY420P(&holder, 0, frReferencedFrame).FrameType, 0);
  EXPECT_EQ(encoder->EncodeFrameY420P(&holder, 0, frUnreferencedFrame).FrameType, 1);
  EXPECT_THROW(encoder->EncodeFrame(nullptr, 0, frUnreferencedFrame), EVqH264VideoEncoder);
  EXPECT_THROW(encoder->EncodeFrameY420P(nullptr, 0, frUnreferencedFrame), EVqH264VideoEncoder);
}

TEST(H26xVideoEncoder, LevelFollowsTheWidth) {
  struct Case {
    int width, level;
  };
  // The edges of the steps are probed: 1920 gives 0 and 1921 gives 42, 2047 still gives 42 and
  // 2048 gives 50, which holds at 8192 but not at 8200.
  for (const Case& c :
       {Case{1920, 0}, Case{1921, 42}, Case{2000, 42}, Case{2047, 42}, Case{2048, 50}, Case{8192, 50}, Case{8200, 0}}) {
    EXPECT_EQ(H264LevelForWidth(c.width), c.level) << c.width;
  }
  // H.264 streams store ten times the level number, so ffprobe shows level 4.2 as 42 and 5.0 as
  // 50.
  for (const Case& c : {Case{2000, 42}, Case{2048, 50}}) {
    IVqH26xVideoEncoderPtr encoder = CreateH264VideoEncoder(c.width, 64, 1000000, 30, 30, false);
    encoder->DoNotPackOutputFrame();
    const auto file = TempFile("level_" + std::to_string(c.width) + ".h264");
    WriteAll(file, {encoder->EncodeFrame(MovingPicture(c.width, 64, 0), 0, frUnreferencedFrame).CompressedFrame});
    EXPECT_EQ(RunProbe(file, "h264").level, c.level) << c.width;
  }
}

TEST(H26xVideoEncoder, BitRatesFromAnyQualityAreClamped) {
  // INT_MAX times 1024 does not fit 32 bits, so the limit has to be applied before the product can
  // wrap, or in a wider type. In the normal range a quality of 30 gives 30720.
  EXPECT_EQ(BitRateFromQuality(-1), kMinEncoderBitRate);
  EXPECT_EQ(BitRateFromQuality(INT_MIN), kMinEncoderBitRate);
  EXPECT_EQ(BitRateFromQuality(INT_MAX), kMaxEncoderBitRate);
  EXPECT_EQ(BitRateFromQuality(30), 30 * 1024);
  // A negative bit rate makes a working encoder instead of a wrapped 4 Gbit/s one.
  IVqH26xVideoEncoderPtr encoder = CreateH264VideoEncoder(160, 120, -5, 30, 30, false);
  EXPECT_EQ(encoder->EncodeFrame(MovingPicture(160, 120, 0), 0, frUnreferencedFrame).FrameType, 0);
}

// Frames are stamped with their count, not with the camera's picture time: picture times are
// milliseconds, and on the codec's 1/30 s time base a frame 33 ms later would look 33 frame
// times later, so the rate control would spend a thirtieth of the bit rate asked for (the
// ffmpeg command line shows it: the same stream stamped so comes out 16 times smaller). With
// camera times 33 ms apart, pictures that take any number of bits come out at the bit rate.
TEST(H26xVideoEncoder, TheBitRateHoldsWithCameraPictureTimes) {
  constexpr int kWidth = 320, kHeight = 240, kFrames = 150, kBitRate = 1000000;
  IVqH26xVideoEncoderPtr encoder = CreateH264VideoEncoder(kWidth, kHeight, kBitRate, 30, 30, false);
  // The fixed seed gives the same noise in each run. Bits 16 to 23 are used because the lowest
  // bits of such a generator repeat after short periods.
  uint32_t seed = 12345;
  size_t bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    IVqImagePtr noise = CreateVqImageBySizeInPixels(pfUYVY422, kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = noise->GetPtrOfPixelRow(y);
      for (int x = 0; x < kWidth * 2; ++x) {
        seed = seed * 1103515245u + 12345u;
        row[x] = static_cast<uint8_t>(seed >> 16);
      }
    }
    const TUTCTime camera_time = 130000000000000 + TUTCTime{i} * 33;
    bytes += encoder->EncodeFrame(noise, camera_time, frUnreferencedFrame).CompressedFrame->GetSize();
  }
  // 150 frames at 30 per second last 5 seconds, so 1,000,000 bit/s means 625,000 bytes; the bounds
  // accept 312,500 to 1,250,000.
  const double rate = double(bytes) * 8 / (kFrames / 30.0);
  EXPECT_GT(rate, kBitRate * 0.5);
  EXPECT_LT(rate, kBitRate * 2.0);
}

TEST(H26xVideoEncoder, NewSettingsApplyAtTheNextGOPStartWhenTheyDifferEnough) {
  LogCapture log;
  IVqH26xVideoEncoderPtr encoder = CreateH264VideoEncoder(160, 120, 100000, 30, 30, false);
  int index = 0;
  auto encode = [&](int count) {
    std::vector<int> types;
    for (int i = 0; i < count; ++i) {
      types.push_back(encoder->EncodeFrame(MovingPicture(160, 120, index++), 0, frUnreferencedFrame).FrameType);
    }
    return types;
  };
  encode(10);
  encoder->UpDate(109000, 30, 30);  // 9 %: not enough
  EXPECT_EQ(LogCapture::Count("BitRate:"), 0);
  encoder->UpDate(110000, 30, 30);  // 10 %
  EXPECT_EQ(LogCapture::Count("BitRate: 110000; FPS: 30; GOP: 30"), 1);
  encoder->UpDate(100000, 30, 30);  // back to the current values: the change is dropped
  // These are frames 10 to 39, which cross the GOP start at 30, so a change still pending would
  // rebuild the codec here.
  encode(30);
  EXPECT_EQ(LogCapture::Count("Recreate codec"), 0);

  encoder->UpDate(200000, 30, 20);
  const std::vector<int> types = encode(45);  // frames 40..84: boundary after frame 59
  EXPECT_EQ(LogCapture::Count("Recreate codec"), 1);
  // Index 20 is frame 60 and index 40 is frame 80. A GOP of 30 would give the next key frame at
  // 90, so the one at 80 shows the new length.
  EXPECT_EQ(types[20], 0) << "the new codec starts with a key frame";
  EXPECT_EQ(types[40], 0) << "and keeps a GOP of 20";
  EXPECT_EQ(types[39], 1);
}

TEST(H26xVideoEncoder, AFailedRebuildIsReportedAndTheStreamGoesOnUntilARetryWorks) {
  LogCapture log;
  IVqH26xVideoEncoderPtr encoder = CreateH264VideoEncoder(160, 120, 100000, 30, 30, false);
  int index = 0;
  auto encode = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const auto r = encoder->EncodeFrame(MovingPicture(160, 120, index), 0, frUnreferencedFrame);
      // The old codec goes on after a failed rebuild, so key frames must keep coming at multiples
      // of 30 as if nothing had been asked.
      ASSERT_EQ(r.FrameType, index % 30 == 0 ? 0 : 1) << "frame " << index;
      ++index;
    }
  };
  encoder->UpDate(100000, 0, 30);  // a frame rate of 0 cannot be opened
  encode(65);                      // two GOP starts: two failed attempts, one report
  // The attempts fall after frames 29 and 59 and each is logged, while the failure, being for the
  // same settings, is reported once.
  EXPECT_EQ(LogCapture::Count("Recreate codec"), 2);
  EXPECT_EQ(LogCapture::Count("not applied"), 1);

  encoder->UpDate(150000, 30, 30);
  encode(25);  // up to frame 89: the rebuild at the end of frame 89 works
  EXPECT_EQ(LogCapture::Count("Recreate codec"), 3);
  EXPECT_EQ(LogCapture::Count("not applied"), 1);
  // Frame 90 is the first after the successful rebuild and must be a key frame, which the lambda
  // checks since 90 % 30 is 0.
  encode(1);
}

TEST(H26xVideoEncoder, CreationFailuresRaise) {
  EXPECT_THROW(CreateH264VideoEncoder(160, 120, 100000, 0, 30, false), EAVCodecException);
  // 4:2:0 chroma halves both dimensions, so odd sizes such as 161 x 121 are refused.
  EXPECT_THROW(CreateH264VideoEncoder(161, 121, 100000, 30, 30, false), EAVCodecException);
}

}  // namespace
}  // namespace vq
