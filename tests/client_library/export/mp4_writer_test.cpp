// The MP4 writer fed with FFmpeg-made H.264 and H.265 frames: ffprobe reads the stream, codec,
// size, time base 1/1000 and duration, and FFmpeg decodes the file without an error (an H.265
// track carries its VPS, SPS and PPS). Packet positions follow the frame times in
// milliseconds, never repeating.
#include "client_library/export/mp4_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_frame.h"
#include "support/audio_packets.h"
#include "support/child_process.h"
#include "support/encoded_frames.h"
#include "support/ffmpeg_packets.h"
#include "support/tool_process.h"

namespace vq {
namespace {

constexpr TUTCTime kMp4WriterStart = 1765800000000;  // 2025-12-15 12:00:00 UTC

// "key=value" lines of ffprobe's default writer for the first video stream and the format.
std::map<std::string, std::string> Mp4WriterProbe(const std::string& file) {
  const testing::ProcessResult r =
      testing::RunProcess(testing::FindOnPath("ffprobe").value_or("ffprobe"),
                          {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                           "stream=codec_name,width,height,time_base,nb_read_packets,duration:format=nb_streams,"
                           "duration",
                           "-of", "default=noprint_wrappers=1", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));  // stream keys first
  }
  return out;
}

// The pts of every video packet.
std::vector<int64_t> PacketTimes(const std::string& file) {
  const testing::ProcessResult r = testing::RunProcess(
      testing::FindOnPath("ffprobe").value_or("ffprobe"),
      {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts", "-of", "csv=p=0", file});
  std::vector<int64_t> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(std::stoll(line));
  }
  return out;
}

// FFmpeg's decode of the whole file: its error output (empty when clean).
std::string DecodeErrors(const std::string& file) {
  const testing::ProcessResult r = testing::RunProcess(testing::FindOnPath("ffmpeg").value_or("ffmpeg"),
                                                       {"-v", "error", "-i", file, "-f", "null", "-"});
  return r.exit_code == 0 ? r.err : "exit " + std::to_string(r.exit_code) + ": " + r.err;
}

class ExportMp4Writer : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    for (const std::string& f : cleanup) std::filesystem::remove(f);
  }
  std::vector<std::string> cleanup;
};

TEST_P(ExportMp4Writer, FramesBecomeAPlayableTrackInMilliseconds) {
  const bool hevc = GetParam();
  const std::string scratch = testing::ScratchPath(hevc ? "mp4_hevc" : "mp4_h264");
  testing::EncodedClip clip = testing::EncodeClip(scratch, hevc, 320, 240, 50, 25, kMp4WriterStart);
  cleanup = {clip.raw_path, scratch + ".mp4"};
  ASSERT_EQ(clip.frames.size(), 50u);
  {
    TVqMp4Writer writer(scratch + ".mp4", 25, 0);
    EXPECT_TRUE(writer.CompareVideoResolution(1, 1)) << "no stream yet: any size";
    // Frames before the first key frame are taken and dropped; no file is made for them.
    EXPECT_EQ(writer.AddFrame(clip.frames[1], {}), erOk);
    EXPECT_FALSE(std::filesystem::exists(scratch + ".mp4"));
    for (const IVqVideoFramePtr& f : clip.frames) ASSERT_EQ(writer.AddFrame(f, {}), erOk);
    EXPECT_EQ(writer.FrameCount(), 50);
    EXPECT_TRUE(writer.CompareVideoResolution(320, 240));
    EXPECT_FALSE(writer.CompareVideoResolution(640, 480));
    int64_t bytes = 0;
    for (const IVqVideoFramePtr& f : clip.frames) bytes += static_cast<int64_t>(f->GetFrame()->GetSize()) - 16;
    EXPECT_EQ(writer.GetFileSize(), bytes) << "the elementary stream without the frames' 16-byte headers";
  }
  const auto probe = Mp4WriterProbe(scratch + ".mp4");
  EXPECT_EQ(probe.at("codec_name"), hevc ? "hevc" : "h264");
  EXPECT_EQ(probe.at("width"), "320");
  EXPECT_EQ(probe.at("height"), "240");
  EXPECT_EQ(probe.at("time_base"), "1/1000");
  EXPECT_EQ(probe.at("nb_read_packets"), "50");
  EXPECT_EQ(probe.at("nb_streams"), "1");
  // Exactly: a frame short would be 0.04 s less.
  EXPECT_EQ(probe.at("duration"), "2.000000");
  EXPECT_EQ(DecodeErrors(scratch + ".mp4"), "");
  const std::vector<int64_t> pts = PacketTimes(scratch + ".mp4");
  ASSERT_EQ(pts.size(), 50u);
  for (size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], static_cast<int64_t>(i) * 40) << i;
  // The track's sync samples are the key frames (a group of 25).
  std::vector<size_t> keys;
  const std::vector<testing::StreamPacket> packets = testing::ReadStreamPackets(scratch + ".mp4");
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].key) keys.push_back(i);
  }
  EXPECT_EQ(keys, (std::vector<size_t>{0, 25}));
}

INSTANTIATE_TEST_SUITE_P(Codecs, ExportMp4Writer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "H265" : "H264"; });

TEST(ExportMp4WriterRules, RefusedFormatsAndRepeatedTimes) {
  const std::string scratch = testing::ScratchPath("mp4_rules");
  testing::EncodedClip clip = testing::EncodeClip(scratch, false, 160, 120, 4, 25, kMp4WriterStart);
  ASSERT_EQ(clip.frames.size(), 4u);
  {
    TVqMp4Writer writer(scratch + ".mp4", 25, 0);
    // A picture of another format is refused as such.
    IVqMemPtr jpeg_like = CreateVqMem(32);
    const uint8_t soi[3] = {0xFF, 0xD8, 0xFF};
    std::memcpy(jpeg_like->GetMemory(), soi, sizeof soi);
    EXPECT_EQ(writer.AddFrame(CreateKeyVideoFrame(jpeg_like, kMp4WriterStart), {}), erSourceFormatInvalid);
    // The key frame, then a frame of the same time and two more: 0, 1, then by time.
    EXPECT_EQ(writer.AddFrame(clip.frames[0], {}), erOk);
    static_cast<TVqVideoFrame*>(clip.frames[1].get())->FImageTime = kMp4WriterStart;
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(writer.AddFrame(clip.frames[i], {}), erOk);
  }
  EXPECT_EQ(PacketTimes(scratch + ".mp4"), (std::vector<int64_t>{0, 1, 80, 120}));
  EXPECT_EQ(DecodeErrors(scratch + ".mp4"), "");
  std::filesystem::remove(clip.raw_path);
  std::filesystem::remove(scratch + ".mp4");
}

// A writer of the base class, for the packet-position rules.
class PositionWriter final : public TVqBaseVideoWriter {
 public:
  PositionWriter(int32_t fps, int32_t fix) : TVqBaseVideoWriter("", fps, fix) {}
  TVqExportResult AddAudioFrame(const TGUID&, const IVqAudioFramesPtr&, TUTCTime, TUTCTime) override { return erOk; }
  bool CompareVideoResolution(int32_t, int32_t) const override { return true; }
};

TEST(ExportPacketPosition, FrameTimesAndFixedRates) {
  {
    // 25 fps from the frame times: rounding to the same position moves on by one.
    PositionWriter w(25, 0);
    std::vector<int64_t> got;
    for (TUTCTime t : {1000, 1040, 1050, 1119, 1100, 3520}) got.push_back(w.GetVideoPacketPosition(t, 1.0 / 25));
    EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 3, 4, 63}));
  }
  {
    // Fixed rate 50 into 25 fps: a millisecond clock in steps of 20, positions round half to
    // even and may repeat.
    PositionWriter w(25, 50);
    std::vector<int64_t> got;
    for (int i = 0; i < 12; ++i) got.push_back(w.GetVideoPacketPosition(0, 1.0 / 25));
    EXPECT_EQ(got, (std::vector<int64_t>{0, 0, 1, 2, 2, 2, 3, 4, 4, 4, 5, 6}));
  }
  {
    // Fixed rate 30 at 30 fps: the clock steps 33 ms, so the 51st and 52nd frames share 50.
    PositionWriter w(30, 30);
    std::vector<int64_t> got;
    for (int i = 0; i < 53; ++i) got.push_back(w.GetVideoPacketPosition(0, 1.0 / 30));
    EXPECT_EQ(got[49], 49);
    EXPECT_EQ(got[50], 50);
    EXPECT_EQ(got[51], 50);
    EXPECT_EQ(got[52], 51);
  }
}

// Sound of two sources in the same file: G.711 transcoded to AAC, and AAC passed through; the
// lists arrive before the file exists and after, with a gap that is filled.
TEST(ExportMp4WriterSound, SourcesBecomeAacStreamsThatPlayWithThePicture) {
  const std::string scratch = testing::ScratchPath("mp4_sound");
  testing::EncodedClip clip = testing::EncodeClip(scratch, false, 160, 120, 100, 25, kMp4WriterStart);
  ASSERT_EQ(clip.frames.size(), 100u);
  const TGUID g711_id = CreateGUID(), aac_id = CreateGUID();
  TVqExportSubDeviceDataArray sources(2);
  sources[0].SubDeviceID = g711_id;
  sources[0].Category = "AudioSource";
  sources[0].DisplayName = "Door (Audio)";
  sources[1].SubDeviceID = aac_id;
  sources[1].Category = "AudioSource";
  sources[1].DisplayName = "Hall";
  // 4 s of sound each: mu-law in 20 ms frames, AAC with its configuration in 1024 samples.
  const testing::EncodedAudio mulaw = testing::EncodeTone(AV_CODEC_ID_PCM_MULAW, 8000, 0, 8000 * 4);
  const testing::EncodedAudio aac = testing::EncodeTone(AV_CODEC_ID_AAC, 16000, 32000, 16000 * 4);
  const TVqAudioFormat mulaw_format = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000);
  const TVqAudioFormat aac_format = TVqAudioFormat::Create(TVqAudioCodec::acAAC, 16000, 32000, aac.extradata);
  // Lists of 200 ms (mu-law) and of 8 packets (AAC).
  std::vector<IVqAudioFramesPtr> mulaw_lists, aac_lists;
  for (size_t i = 0; i < mulaw.packets.size(); ++i) {
    // A hole of 400 ms after 2 s: filled with silence before the next list.
    if (i >= 100 && i < 120) continue;
    IVqAudioFramePtr f = CreateAudioFrame(kMp4WriterStart + static_cast<TUTCTime>(i) * 20, static_cast<TVqAudioFrameID>(i + 1),
                                          mulaw_format, mulaw.packets[i].data(), mulaw.packets[i].size());
    if (mulaw_lists.empty() || (i % 10 == 0) || (i == 120)) {
      mulaw_lists.push_back(CreateAudioFrameList(f));
    } else {
      std::static_pointer_cast<IVqAudioFrameList>(mulaw_lists.back())->AddFrame(f);
    }
  }
  for (size_t i = 0; i < aac.packets.size(); ++i) {
    IVqAudioFramePtr f = CreateAudioFrame(kMp4WriterStart + static_cast<TUTCTime>(i) * 64, static_cast<TVqAudioFrameID>(i + 1),
                                          aac_format, aac.packets[i].data(), aac.packets[i].size());
    if (aac_lists.empty() || i % 8 == 0) {
      aac_lists.push_back(CreateAudioFrameList(f));
    } else {
      std::static_pointer_cast<IVqAudioFrameList>(aac_lists.back())->AddFrame(f);
    }
  }
  const TUTCTime end = kMp4WriterStart + 4000;
  {
    TVqMp4Writer writer(scratch + ".mp4", 25, 0, sources);
    // Before the file: the first lists wait.
    EXPECT_EQ(writer.AddAudioFrame(g711_id, mulaw_lists[0], kMp4WriterStart, end), erOk);
    EXPECT_EQ(writer.AddAudioFrame(aac_id, aac_lists[0], kMp4WriterStart, end), erOk);
    size_t m = 1, a = 1;
    for (const IVqVideoFramePtr& f : clip.frames) {
      ASSERT_EQ(writer.AddFrame(f, {}), erOk);
      // Each list once the picture has reached its time; one list delivered twice.
      while (m < mulaw_lists.size() && mulaw_lists[m]->GetFirstFrameTime() <= f->GetImageTime()) {
        EXPECT_EQ(writer.AddAudioFrame(g711_id, mulaw_lists[m], kMp4WriterStart, end), erOk);
        if (m == 3) {
          EXPECT_EQ(writer.AddAudioFrame(g711_id, mulaw_lists[m], kMp4WriterStart, end), erOk);
        }
        ++m;
      }
      while (a < aac_lists.size() && aac_lists[a]->GetFirstFrameTime() <= f->GetImageTime()) {
        EXPECT_EQ(writer.AddAudioFrame(aac_id, aac_lists[a++], kMp4WriterStart, end), erOk);
      }
    }
    EXPECT_GT(writer.GetFileSize(), 0);
  }
  const testing::ProcessResult probe = testing::RunProcess(
      testing::FindOnPath("ffprobe").value_or("ffprobe"),
      {"-v", "error", "-show_entries", "stream=codec_type,codec_name,sample_rate,time_base,duration:stream_tags=handler_name",
       "-of", "csv=p=0", scratch + ".mp4"});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  std::istringstream lines(probe.out);
  std::vector<std::string> streams;
  for (std::string line; std::getline(lines, line);) streams.push_back(line);
  ASSERT_EQ(streams.size(), 3u) << probe.out;
  EXPECT_EQ(streams[0].substr(0, 21), "h264,video,1/1000,4.0") << streams[0];
  // Audio stream lines: codec, type, rate, time base, duration, handler name (the source's).
  const auto field = [](const std::string& line, int n) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= n; ++i) std::getline(in, f, ',');
    return f;
  };
  EXPECT_EQ(field(streams[1], 0), "aac");
  EXPECT_EQ(field(streams[1], 2), "8000");
  EXPECT_EQ(field(streams[1], 5), "Door");
  EXPECT_EQ(field(streams[2], 0), "aac");
  EXPECT_EQ(field(streams[2], 2), "16000");
  EXPECT_EQ(field(streams[2], 5), "Hall");
  // Each stream runs through the picture's 4 s, the hole filled: continuous from its first packet.
  for (size_t s = 1; s < 3; ++s) EXPECT_NEAR(std::stod(field(streams[s], 4)), 4.0, 0.35) << streams[s];
  EXPECT_EQ(DecodeErrors(scratch + ".mp4"), "");
  std::filesystem::remove(clip.raw_path);
  std::filesystem::remove(scratch + ".mp4");
}

}  // namespace
}  // namespace vq
