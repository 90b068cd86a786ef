// The AVI writer: frame records become the samples of the video stream (length, flags, the
// document) at positions that follow their times, whole seconds without frames get
// empty-frame samples, and the sources' sound goes into one stream each with gaps filled.
// FFmpeg reads the files back: ffprobe for the streams, the demuxer for every sample, the
// decoders for the sound.
#include "client_library/export/avi_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_frame.h"
#include "data/vq_data.h"
#include "client_library/render/bitmap.h"
#include "support/audio_packets.h"
#include "support/child_process.h"
#include "support/ffmpeg_packets.h"
#include "support/tool_process.h"

namespace vq {
namespace {

constexpr TUTCTime kAviWriterStart = 1765800000000;  // 2025-12-15 12:00:00 UTC
// The picture tests' start, in the system's own epoch (2026-12-15 02:28 UTC). Named after this
// file: in a unity batch it shares a translation unit with other tests' constants.
constexpr TUTCTime kAviWriterFileTime = 13441775280000;

IVqDataPtr Record(TUTCTime time, bool key, uint8_t fill = 0x5A, size_t size = 300) {
  IVqDataPtr d = CreateVqData();
  const std::string bytes(size, static_cast<char>(fill));
  d->WriteVqMem("Frame", CreateVqMemFrom(bytes.data(), bytes.size()));
  d->WriteString("FrameType", "Image");
  d->WriteBoolean("KeyFrame", key);
  d->WriteUTCTime("ImageTime", time);
  return d;
}

struct Chunk {
  uint32_t flags = 0;
  IVqDataPtr doc;
};

// A video sample as the writer lays it out: the length must be the rest of the sample.
Chunk ParseChunk(const std::vector<uint8_t>& bytes) {
  Chunk c;
  if (bytes.size() < 8) {
    ADD_FAILURE() << "a sample of " << bytes.size() << " bytes";
    return c;
  }
  uint32_t length = 0;
  std::memcpy(&length, bytes.data(), 4);
  std::memcpy(&c.flags, bytes.data() + 4, 4);
  EXPECT_EQ(length, bytes.size() - 8);
  c.doc = CreateVqDataFromBytes(std::span<const uint8_t>(bytes.data() + 8, bytes.size() - 8));
  return c;
}

// The numbers of the video samples that the file's index (idx1) marks as key frames. Players
// seek by these flags; FFmpeg's reader takes every sample of an intra-only codec for a key
// frame whatever the index says, so the index is read here as it stands.
std::vector<size_t> IndexKeyFrames(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  std::vector<size_t> keys;
  size_t at = 12;  // past "RIFF", its size and "AVI "
  while (at + 8 <= bytes.size() && std::memcmp(bytes.data() + at, "idx1", 4) != 0) {
    at += 8 + ((u32(at + 4) + 1) & ~1u);
  }
  if (at + 8 > bytes.size()) {
    ADD_FAILURE() << "no idx1 in " << file;
    return keys;
  }
  const size_t end = std::min(bytes.size(), at + 8 + u32(at + 4));
  size_t video = 0;
  for (size_t e = at + 8; e + 16 <= end; e += 16) {
    if (std::memcmp(bytes.data() + e, "00d", 3) != 0) continue;  // stream 0: "00db" or "00dc"
    if ((u32(e + 4) & 0x10) != 0) keys.push_back(video);          // AVIIF_KEYFRAME
    ++video;
  }
  return keys;
}

std::vector<testing::StreamPacket> PacketsOf(const std::string& file, int stream) {
  std::vector<testing::StreamPacket> out;
  for (testing::StreamPacket& p : testing::ReadStreamPackets(file)) {
    if (p.stream == stream) out.push_back(std::move(p));
  }
  return out;
}

// ffprobe's entries of every stream, by stream number and name ("codec_name", "tag:title", ...).
// count_frames: decode the streams and give "nb_read_frames".
std::vector<std::map<std::string, std::string>> ProbeStreams(const std::string& file, bool count_frames = false) {
  std::vector<std::string> args = {
      "-v", "error", "-show_entries",
      "stream=codec_type,codec_name,codec_tag,width,height,sample_rate,time_base,r_frame_rate,nb_frames,nb_read_"
      "frames,duration:stream_tags=title",
      "-of", "flat=s=.", file};
  if (count_frames) args.insert(args.begin(), "-count_frames");
  const testing::ProcessResult r = testing::RunProcess(testing::FindOnPath("ffprobe").value_or("ffprobe"), args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::map<std::string, std::string>> streams;
  std::istringstream in(r.out);
  // streams.stream.N.key="value"
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "streams.stream.";
    const size_t eq = line.find('=');
    if (line.compare(0, prefix.size(), prefix) != 0 || eq == std::string::npos) continue;
    const size_t dot = line.find('.', prefix.size());
    const size_t n = std::stoul(line.substr(prefix.size(), dot - prefix.size()));
    if (streams.size() <= n) streams.resize(n + 1);
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    streams[n][line.substr(dot + 1, eq - dot - 1)] = value;
  }
  return streams;
}

std::string FfmpegErrors(const std::vector<std::string>& args) {
  const testing::ProcessResult r = testing::RunProcess(testing::FindOnPath("ffmpeg").value_or("ffmpeg"), args);
  return r.exit_code == 0 ? r.err : "exit " + std::to_string(r.exit_code) + ": " + r.err;
}

// A picture whose upper half is `top` and lower half `bottom` (blue, green, red).
TVqBitmap Picture(int32_t width, int32_t height, int32_t bits, std::array<uint8_t, 3> top,
                  std::array<uint8_t, 3> bottom) {
  TVqBitmap b(width, height, bits);
  for (int32_t y = 0; y < height; ++y) {
    const auto& c = y < height / 2 ? top : bottom;
    for (int32_t x = 0; x < width; ++x) std::memcpy(b.Row(y) + x * (bits / 8), c.data(), 3);
  }
  return b;
}

// Every picture of the file's video stream decoded by the ffmpeg tool, as 24-bit rows top-down.
std::vector<uint8_t> DecodePictures(const std::string& file, const std::string& out) {
  const testing::ProcessResult r = testing::RunProcess(
      testing::FindOnPath("ffmpeg").value_or("ffmpeg"),
      {"-v", "error", "-i", file, "-map", "0:v", "-f", "rawvideo", "-pix_fmt", "bgr24", "-y", out});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class ExportAviWriter : public ::testing::Test {
 protected:
  void SetUp() override { dir = testing::ScratchPath("avi"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

TEST_F(ExportAviWriter, RecordsAndSoundReadBackThroughFFmpeg) {
  const std::string file = dir + "/sub/clip.avi";  // the folder is made
  const TGUID door = CreateGUID(), hall = CreateGUID();
  TVqExportSubDeviceDataArray sources(2);
  sources[0].SubDeviceID = door;
  sources[0].DisplayName = "Door (Audio)";
  sources[1].SubDeviceID = hall;
  sources[1].DisplayName = "Hall";
  const testing::EncodedAudio mulaw = testing::EncodeTone(AV_CODEC_ID_PCM_MULAW, 8000, 0, 8000 * 2);
  const testing::EncodedAudio aac = testing::EncodeTone(AV_CODEC_ID_AAC, 16000, 32000, 16000 * 2);
  const TVqAudioFormat mulaw_format = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000);
  const TVqAudioFormat aac_format = TVqAudioFormat::Create(TVqAudioCodec::acAAC, 16000, 32000, aac.extradata);
  std::vector<IVqAudioFramesPtr> door_lists, hall_lists;
  const auto add = [](std::vector<IVqAudioFramesPtr>& lists, IVqAudioFramePtr f, bool new_list) {
    if (new_list) {
      lists.push_back(CreateAudioFrameList(std::move(f)));
    } else {
      std::static_pointer_cast<IVqAudioFrameList>(lists.back())->AddFrame(std::move(f));
    }
  };
  for (size_t i = 0; i < mulaw.packets.size(); ++i) {
    add(door_lists,
        CreateAudioFrame(kAviWriterStart + static_cast<TUTCTime>(i) * 20, static_cast<TVqAudioFrameID>(i + 1), mulaw_format,
                         mulaw.packets[i].data(), mulaw.packets[i].size()),
        i % 10 == 0);
  }
  for (size_t i = 0; i < aac.packets.size(); ++i) {
    add(hall_lists,
        CreateAudioFrame(kAviWriterStart + static_cast<TUTCTime>(i) * 64, static_cast<TVqAudioFrameID>(i + 1), aac_format,
                         aac.packets[i].data(), aac.packets[i].size()),
        i % 8 == 0);
  }
  int64_t reported = 0;
  {
    TVqAviWriter writer(file, 25, 0, nullptr, sources);
    EXPECT_TRUE(writer.CompareVideoResolution(1, 1)) << "no stream yet: any size";
    size_t d = 0, h = 0;
    for (int i = 0; i < 50; ++i) {
      const TUTCTime t = kAviWriterStart + i * 40;
      ASSERT_EQ(writer.AddFrame(Record(t, i % 25 == 0, static_cast<uint8_t>(i)), 320, 240, i % 25 == 0), erOk) << i;
      while (d < door_lists.size() && door_lists[d]->GetFirstFrameTime() <= t) {
        EXPECT_EQ(writer.AddAudioFrame(door, door_lists[d], kAviWriterStart, kAviWriterStart + 2000), erOk);
        // A list delivered again adds nothing.
        EXPECT_EQ(writer.AddAudioFrame(door, door_lists[d++], kAviWriterStart, kAviWriterStart + 2000), erOk);
      }
      while (h < hall_lists.size() && hall_lists[h]->GetFirstFrameTime() <= t) {
        EXPECT_EQ(writer.AddAudioFrame(hall, hall_lists[h++], kAviWriterStart, kAviWriterStart + 2000), erOk);
      }
    }
    EXPECT_EQ(writer.FrameCount(), 50);
    EXPECT_TRUE(writer.CompareVideoResolution(320, 240));
    EXPECT_FALSE(writer.CompareVideoResolution(320, 180));
    reported = writer.GetFileSize();
  }
  const auto streams = ProbeStreams(file);
  ASSERT_EQ(streams.size(), 3u);
  // The video stream: no picture codec (BI_RGB, 32 bits), the given size, 1/fps, 50 frames.
  const std::map<std::string, std::string> want_video = {
      {"codec_type", "video"}, {"codec_name", "rawvideo"}, {"codec_tag", "0x0000"}, {"width", "320"},
      {"height", "240"},       {"time_base", "1/25"},      {"nb_frames", "50"},      {"duration", "2.000000"}};
  for (const auto& [key, value] : want_video) EXPECT_EQ(streams[0].at(key), value) << key;
  // The sound: each source's own codec and rate, named after the source.
  const std::vector<std::vector<std::string>> want_audio = {{"pcm_mulaw", "0x0007", "8000", "Door"},
                                                            {"aac", "0x00ff", "16000", "Hall"}};
  for (size_t i = 0; i < want_audio.size(); ++i) {
    const auto& s = streams[i + 1];
    EXPECT_EQ((std::vector<std::string>{s.at("codec_name"), s.at("codec_tag"), s.at("sample_rate"), s.at("tags.title")}),
              want_audio[i]);
    if (s.count("duration") != 0 && s.at("duration") != "N/A") {
      EXPECT_NEAR(std::stod(s.at("duration")), 2.0, 0.1) << i;
    }
  }
  // Every sample reads, and the sound decodes.
  EXPECT_EQ(FfmpegErrors({"-v", "error", "-i", file, "-map", "0", "-c", "copy", "-f", "null", "-"}), "");
  EXPECT_EQ(FfmpegErrors({"-v", "error", "-i", file, "-map", "0:a", "-f", "null", "-"}), "");

  const std::vector<testing::StreamPacket> video = PacketsOf(file, 0);
  ASSERT_EQ(video.size(), 50u);
  int64_t bytes = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].pts, static_cast<int64_t>(i));
    const Chunk c = ParseChunk(video[i].bytes);
    ASSERT_NE(c.doc, nullptr);
    EXPECT_EQ(c.flags, i % 25 == 0 ? 16u : 0u) << i;
    EXPECT_EQ(c.doc->ReadUTCTime("ImageTime"), kAviWriterStart + static_cast<TUTCTime>(i) * 40);
    const IVqMemPtr frame = c.doc->ReadVqMem("Frame");
    ASSERT_EQ(frame->GetSize(), 300u);
    EXPECT_EQ(static_cast<const uint8_t*>(frame->GetMemory())[0], static_cast<uint8_t>(i));
    bytes += static_cast<int64_t>(video[i].bytes.size());
  }
  // Players seek by the index: its key-frame flags are the records' own.
  EXPECT_EQ(IndexKeyFrames(file), (std::vector<size_t>{0, 25}));
  // The sound in full, once: 100 mu-law frames of 160 bytes.
  const std::vector<testing::StreamPacket> door_packets = PacketsOf(file, 1);
  EXPECT_EQ(door_packets.size(), 100u);
  for (const auto& p : door_packets) bytes += static_cast<int64_t>(p.bytes.size());
  for (const auto& p : PacketsOf(file, 2)) bytes += static_cast<int64_t>(p.bytes.size());
  EXPECT_EQ(reported, bytes) << "the size counts every sample written";
}

// Positions follow the frame times at the file's rate; a second without frames gets an
// empty-frame sample holding that second's time; a position already taken goes to the next
// one (the frame is kept).
TEST_F(ExportAviWriter, PositionsAndEmptySeconds) {
  struct Case {
    const char* name;
    int32_t fps, fix_fps;
    std::vector<TUTCTime> times;  // ms after kAviWriterStart
    std::vector<int64_t> positions;
    std::vector<TUTCTime> empty_seconds;  // ms after kAviWriterStart, in file order
  };
  std::vector<int64_t> fixed(53);
  for (size_t i = 0; i < fixed.size(); ++i) fixed[i] = static_cast<int64_t>(i);
  const std::vector<Case> cases = {
      {"3.5 s apart", 25, 0, {0, 3500}, {0, 25, 50, 75, 88}, {1000, 2000, 3000}},
      {"rounding to one position", 25, 0, {0, 20, 30}, {0, 1, 2}, {}},
      // The regular clock steps 33 ms: frames 51 and 52 of the file (the first one counted)
      // round to the same position, and from then on every frame sits one later.
      {"fixed rate", 30, 30, std::vector<TUTCTime>(53, 0), fixed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + std::to_string(&c - cases.data()) + ".avi";
    {
      TVqAviWriter writer(file, c.fps, c.fix_fps);
      for (TUTCTime t : c.times) ASSERT_EQ(writer.AddFrame(Record(kAviWriterStart + t, true), 64, 48, true), erOk);
      EXPECT_EQ(writer.FrameCount(), static_cast<int32_t>(c.times.size())) << "empty seconds are not frames";
    }
    std::vector<int64_t> positions;
    std::vector<TUTCTime> empty;
    for (const testing::StreamPacket& p : PacketsOf(file, 0)) {
      positions.push_back(p.pts);
      const Chunk chunk = ParseChunk(p.bytes);
      ASSERT_NE(chunk.doc, nullptr);
      if (chunk.doc->GetCount() == 1) {
        EXPECT_EQ(chunk.flags, 0u);
        empty.push_back(chunk.doc->ReadUTCTime(0) - kAviWriterStart);
      }
    }
    EXPECT_EQ(positions, c.positions);
    EXPECT_EQ(empty, c.empty_seconds);
  }
}

// One mu-law source of 20 ms frames (160 bytes): ten frames, then one more at a distance from
// where the next packet goes. The packets of the stream, in order: f a frame of the first list,
// l the last frame repeated, s encoded silence of 40 ms, x the new frame.
TEST_F(ExportAviWriter, SoundGapsAreFilledAndSoundNeverGoesBack) {
  struct Case {
    const char* name;
    TUTCTime at;  // ms after kAviWriterStart; the first list ends at 200
    TVqAudioFrameID id;
    std::string packets;
  };
  const std::vector<Case> cases = {
      {"30 ms late, next ID", 230, 11, "ffffffffffx"},
      {"80 ms late", 280, 11, "ffffffffffllx"},
      {"300 ms late", 500, 11, "ffffffffffsssssssx"},
      {"a missing frame within 60 ms", 230, 13, "ffffffffffllx"},
      {"80 ms early", 120, 11, "ffffffffffx"},
  };
  const TVqAudioFormat format = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000);
  const TGUID source = CreateGUID();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + std::to_string(&c - cases.data()) + ".avi";
    IVqAudioFrameListPtr first;
    for (int i = 0; i < 10; ++i) {
      const std::string bytes(160, static_cast<char>(0x10 + i));
      IVqAudioFramePtr f = CreateAudioFrame(kAviWriterStart + i * 20, static_cast<TVqAudioFrameID>(i + 1), format, bytes.data(),
                                            bytes.size());
      if (first == nullptr) {
        first = CreateAudioFrameList(f);
      } else {
        first->AddFrame(f);
      }
    }
    const std::string late(160, '\x42');
    IVqAudioFramesPtr next = CreateAudioFrameList(CreateAudioFrame(kAviWriterStart + c.at, c.id, format, late.data(), late.size()));
    {
      TVqAviWriter writer(file, 25, 0);
      EXPECT_EQ(writer.AddAudioFrame(source, first, kAviWriterStart, kAviWriterStart + 10000), erOk);
      EXPECT_EQ(writer.AddAudioFrame(source, next, kAviWriterStart, kAviWriterStart + 10000), erOk);
      // Another codec in the same source is a format change.
      const TVqAudioFormat alaw = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMA, 8000, 64000);
      EXPECT_EQ(writer.AddAudioFrame(source, CreateAudioFrameList(CreateAudioFrame(kAviWriterStart + 5000, 99, alaw, late.data(), late.size())),
                                     kAviWriterStart, kAviWriterStart + 10000),
                erFormatChanged);
    }
    std::string got;
    for (const testing::StreamPacket& p : PacketsOf(file, 0)) {
      const uint8_t b = p.bytes.empty() ? 0 : p.bytes[0];
      if (p.bytes.size() == 160 && b == 0x42) {
        got += 'x';
      } else if (p.bytes.size() == 160 && b == 0x19) {
        got += got.size() < 10 ? 'f' : 'l';
      } else if (p.bytes.size() == 160 && b >= 0x10 && b < 0x19) {
        got += 'f';
      } else if (p.bytes.size() == 320 && std::all_of(p.bytes.begin(), p.bytes.end(), [&](uint8_t v) { return v == b; })) {
        got += 's';
      } else {
        got += '?';
      }
    }
    EXPECT_EQ(got, c.packets);
  }
}

TEST_F(ExportAviWriter, AFileThatCannotBeMadeIsReported) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/plain").put('x');
  TVqAviWriter writer(dir + "/plain/clip.avi", 25, 0);
  EXPECT_EQ(writer.AddFrame(Record(kAviWriterStart, true), 64, 48, true), erCannotCreateFile);
  const std::string bytes(160, '\x10');
  EXPECT_EQ(writer.AddAudioFrame(CreateGUID(),
                                 CreateAudioFrameList(CreateAudioFrame(
                                     kAviWriterStart, 1, TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000),
                                     bytes.data(), bytes.size())),
                                 kAviWriterStart, kAviWriterStart + 1000),
            erCannotCreateFile);
  EXPECT_EQ(writer.GetFileSize(), 0);
}

// Pictures through each compressor offered: the first picture's size is the stream's, later
// pictures of another size or pixel size are stretched to it, and FFmpeg reads the file back
// with the compressor's codec, that size, the file's rate and every picture, upright.
TEST_F(ExportAviWriter, PicturesThroughEachCompressorReadBack) {
  struct Case {
    const char* name;
    std::optional<TVqAviCompressOptions> options;
    int32_t width, height, bits;
    const char* codec;
    const char* tag;
    int tolerance;  // per colour channel, for a lossy codec
  };
  const std::vector<Case> cases = {
      {"no options: uncompressed", std::nullopt, 64, 48, 32, "rawvideo", "0x0000", 0},
      // 101 pixels of 3 bytes: every DIB row is padded to 304 bytes.
      {"uncompressed, 24 bits", TVqAviCompressOptions{kAviHandlerUncompressed, -1}, 101, 61, 24, "rawvideo", "0x0000",
       0},
      {"Motion JPEG", TVqAviCompressOptions{kAviHandlerMJPEG, 9000}, 160, 120, 32, "mjpeg", "0x47504a4d", 40},
  };
  const std::array<uint8_t, 3> red = {0, 0, 255}, blue = {255, 0, 0};
  constexpr int kPictures = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + std::to_string(&c - cases.data()) + ".avi";
    int64_t reported = 0;
    {
      TVqAviWriter writer(file, 25, 0, c.options ? &*c.options : nullptr);
      const TVqBitmap first = Picture(c.width, c.height, c.bits, red, blue);
      // Half the size, the other pixel size: stretched.
      const TVqBitmap other = Picture(c.width / 2 + 1, c.height / 2 + 1, c.bits == 32 ? 24 : 32, red, blue);
      for (int i = 0; i < kPictures; ++i) {
        ASSERT_EQ(writer.AddFrame(i % 2 == 0 ? &first : &other, kAviWriterFileTime + i * 40), erOk) << i;
      }
      EXPECT_EQ(writer.FrameCount(), kPictures);
      EXPECT_TRUE(writer.CompareVideoResolution(c.width, c.height));
      EXPECT_FALSE(writer.CompareVideoResolution(c.width / 2 + 1, c.height / 2 + 1));
      reported = writer.GetFileSize();
    }
    const auto streams = ProbeStreams(file, true);
    ASSERT_EQ(streams.size(), 1u);
    const std::map<std::string, std::string> want = {
        {"codec_type", "video"}, {"codec_name", c.codec},          {"codec_tag", c.tag},
        {"width", std::to_string(c.width)}, {"height", std::to_string(c.height)}, {"r_frame_rate", "25/1"},
        {"nb_frames", std::to_string(kPictures)}, {"nb_read_frames", std::to_string(kPictures)}};
    for (const auto& [key, value] : want) EXPECT_EQ(streams[0].at(key), value) << key;
    EXPECT_EQ(FfmpegErrors({"-v", "error", "-i", file, "-f", "null", "-"}), "");

    const std::vector<uint8_t> pixels = DecodePictures(file, file + ".bgr");
    const size_t picture_bytes = static_cast<size_t>(c.width) * c.height * 3;
    ASSERT_EQ(pixels.size(), picture_bytes * kPictures);
    for (int i = 0; i < kPictures; ++i) {
      // A pixel a quarter from the top (red) and one a quarter from the bottom (blue).
      for (const auto& [y, colour] : {std::pair{c.height / 4, red}, std::pair{c.height * 3 / 4, blue}}) {
        const uint8_t* p = pixels.data() + picture_bytes * i + (static_cast<size_t>(y) * c.width + c.width / 2) * 3;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], colour[static_cast<size_t>(k)], c.tolerance) << i << " row " << y;
      }
    }
    int64_t bytes = 0;
    for (const testing::StreamPacket& p : PacketsOf(file, 0)) bytes += static_cast<int64_t>(p.bytes.size());
    EXPECT_EQ(reported, bytes) << "the size counts every sample written";
  }
}

// Pictures and a source's sound in one file: the header waits for the announced source, and
// both streams read and decode.
TEST_F(ExportAviWriter, PicturesWithSound) {
  const std::string file = dir + "/pictures_and_sound.avi";
  const TGUID door = CreateGUID();
  TVqExportSubDeviceDataArray sources(1);
  sources[0].SubDeviceID = door;
  sources[0].DisplayName = "Door";
  const testing::EncodedAudio mulaw = testing::EncodeTone(AV_CODEC_ID_PCM_MULAW, 8000, 0, 8000 * 2);
  const TVqAudioFormat format = TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000);
  std::vector<IVqAudioFramesPtr> lists;  // 200 ms each
  for (size_t i = 0; i < mulaw.packets.size(); ++i) {
    IVqAudioFramePtr f =
        CreateAudioFrame(kAviWriterFileTime + static_cast<TUTCTime>(i) * 20, static_cast<TVqAudioFrameID>(i + 1),
                         format, mulaw.packets[i].data(), mulaw.packets[i].size());
    if (i % 10 == 0) {
      lists.push_back(CreateAudioFrameList(std::move(f)));
    } else {
      std::static_pointer_cast<IVqAudioFrameList>(lists.back())->AddFrame(std::move(f));
    }
  }
  const TVqBitmap picture = Picture(96, 64, 32, {0, 0, 255}, {255, 0, 0});
  const TVqAviCompressOptions mjpeg{kAviHandlerMJPEG, -1};
  {
    TVqAviWriter writer(file, 25, 0, &mjpeg, sources);
    size_t next = 0;
    for (int i = 0; i < 50; ++i) {
      const TUTCTime t = kAviWriterFileTime + i * 40;
      ASSERT_EQ(writer.AddFrame(&picture, t), erOk) << i;
      while (next < lists.size() && lists[next]->GetFirstFrameTime() <= t) {
        EXPECT_EQ(writer.AddAudioFrame(door, lists[next++], kAviWriterFileTime, kAviWriterFileTime + 2000), erOk);
      }
    }
    EXPECT_TRUE(writer.DataReceived());
  }
  const auto streams = ProbeStreams(file, true);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].at("codec_name"), "mjpeg");
  EXPECT_EQ(streams[0].at("nb_read_frames"), "50");
  EXPECT_EQ(streams[1].at("codec_name"), "pcm_mulaw");
  EXPECT_EQ(streams[1].at("tags.title"), "Door");
  size_t sound_bytes = 0;  // 2 s of 8 kHz mu-law, all of it and once
  for (const testing::StreamPacket& p : PacketsOf(file, 1)) sound_bytes += p.bytes.size();
  EXPECT_EQ(sound_bytes, 16000u);
  EXPECT_EQ(FfmpegErrors({"-v", "error", "-i", file, "-map", "0", "-f", "null", "-"}), "");
}

// A picture goes to the position of its time, never to one taken already or back; the
// positions between are empty frames.
TEST_F(ExportAviWriter, PicturePositionsFollowTheirTimes) {
  const std::string file = dir + "/positions.avi";
  const TVqBitmap picture = Picture(32, 32, 32, {0, 255, 0}, {0, 255, 0});
  {
    TVqAviWriter writer(file, 25, 0);
    for (TUTCTime t : {0, 40, 40, 1000, 990}) ASSERT_EQ(writer.AddFrame(&picture, kAviWriterFileTime + t), erOk) << t;
  }
  std::vector<int64_t> positions;
  for (const testing::StreamPacket& p : PacketsOf(file, 0)) {
    if (!p.bytes.empty()) positions.push_back(p.pts);
  }
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 1, 2, 25, 26}));
  EXPECT_EQ(FfmpegErrors({"-v", "error", "-i", file, "-f", "null", "-"}), "");
}

// What the picture form refuses, and that a refused start leaves no file behind.
TEST_F(ExportAviWriter, PictureErrorsAreClearAndLeaveNoHalfFile) {
  const TVqBitmap good = Picture(32, 24, 32, {0, 0, 255}, {255, 0, 0});
  TVqBitmap short_pixels = good;
  short_pixels.Pixels.resize(short_pixels.Pixels.size() - 1);
  TVqBitmap sixteen_bits = good;
  sixteen_bits.BitsPerPixel = 16;
  const TVqBitmap empty;
  // JPEG has no room for a picture 70000 pixels wide.
  const TVqBitmap too_wide = Picture(70000, 1, 32, {0, 0, 255}, {0, 0, 255});
  struct Case {
    const char* name;
    TVqAviCompressOptions options;
    const TVqBitmap* picture;
    TVqExportResult result;
  };
  const std::vector<Case> cases = {
      {"no picture", {}, nullptr, erOk},
      {"a compressor not offered", {MakeFourCC('X', 'V', 'I', 'D'), -1}, &good, erCreateStreamError},
      {"a compressor that cannot take the size", {kAviHandlerMJPEG, -1}, &too_wide, erCreateStreamError},
      {"pixels missing", {}, &short_pixels, erFail},
      {"16 bits a pixel", {}, &sixteen_bits, erFail},
      {"an empty bitmap", {}, &empty, erFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/" + std::to_string(&c - cases.data()) + ".avi";
    {
      TVqAviWriter writer(file, 25, 0, &c.options);
      EXPECT_EQ(writer.AddFrame(c.picture, kAviWriterFileTime), c.result);
      EXPECT_EQ(writer.AddFrame(c.picture, kAviWriterFileTime + 40), c.result) << "and again";
      EXPECT_EQ(writer.FrameCount(), 0);
      EXPECT_EQ(writer.GetFileSize(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

// A file holds records or pictures, not both; the one that came second is refused and the file
// stays whole.
TEST_F(ExportAviWriter, RecordsAndPicturesDoNotMix) {
  const TVqBitmap picture = Picture(64, 48, 32, {0, 0, 255}, {255, 0, 0});
  const std::string records = dir + "/records.avi", pictures = dir + "/pictures.avi";
  {
    TVqAviWriter writer(records, 25, 0);
    ASSERT_EQ(writer.AddFrame(Record(kAviWriterFileTime, true), 64, 48, true), erOk);
    EXPECT_EQ(writer.AddFrame(&picture, kAviWriterFileTime + 40), erAddFrameError);
    ASSERT_EQ(writer.AddFrame(Record(kAviWriterFileTime + 80, false), 64, 48, false), erOk);
    EXPECT_EQ(writer.FrameCount(), 2);
  }
  {
    TVqAviWriter writer(pictures, 25, 0);
    ASSERT_EQ(writer.AddFrame(&picture, kAviWriterFileTime), erOk);
    EXPECT_EQ(writer.AddFrame(Record(kAviWriterFileTime + 40, true), 64, 48, true), erAddFrameError);
    ASSERT_EQ(writer.AddFrame(&picture, kAviWriterFileTime + 80), erOk);
    EXPECT_EQ(writer.FrameCount(), 2);
  }
  EXPECT_EQ(PacketsOf(records, 0).size(), 2u);
  EXPECT_EQ(ProbeStreams(pictures, true).at(0).at("nb_read_frames"), "2");
  EXPECT_EQ(FfmpegErrors({"-v", "error", "-i", pictures, "-f", "null", "-"}), "");
}

// A frame of a wild time (years away) would have an empty frame written for every position
// between: it is refused, in either form, and the frames after it go on from the last good one.
TEST_F(ExportAviWriter, AFrameYearsAwayIsRefused) {
  constexpr TUTCTime kYears = TUTCTime{20} * 365 * 24 * 3600 * 1000;
  const TVqBitmap picture = Picture(32, 32, 24, {0, 0, 255}, {255, 0, 0});
  const std::string records = dir + "/records.avi", pictures = dir + "/pictures.avi";
  {
    TVqAviWriter writer(records, 25, 0);
    ASSERT_EQ(writer.AddFrame(Record(kAviWriterFileTime, true), 64, 48, true), erOk);
    EXPECT_EQ(writer.AddFrame(Record(kAviWriterFileTime + kYears, true), 64, 48, true), erAddFrameError);
    EXPECT_EQ(writer.AddFrame(Record(kAviWriterFileTime - kYears, true), 64, 48, true), erAddFrameError);
    ASSERT_EQ(writer.AddFrame(Record(kAviWriterFileTime + 80, true), 64, 48, true), erOk);
  }
  {
    TVqAviWriter writer(pictures, 25, 0);
    ASSERT_EQ(writer.AddFrame(&picture, kAviWriterFileTime), erOk);
    EXPECT_EQ(writer.AddFrame(&picture, kAviWriterFileTime + kYears), erAddFrameError);
    ASSERT_EQ(writer.AddFrame(&picture, kAviWriterFileTime + 80), erOk);
  }
  std::vector<int64_t> positions;
  for (const testing::StreamPacket& p : PacketsOf(records, 0)) positions.push_back(p.pts);
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 2}));
  positions.clear();
  for (const testing::StreamPacket& p : PacketsOf(pictures, 0)) {
    if (!p.bytes.empty()) positions.push_back(p.pts);
  }
  EXPECT_EQ(positions, (std::vector<int64_t>{0, 2}));
}

}  // namespace
}  // namespace vq
