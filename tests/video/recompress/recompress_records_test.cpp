// The transcoder end to end on real H.264 and H.265 frames: the records it writes for passed,
// re-encoded, forced and lost frames, the reference chain, pictures decoded back at the sizes
// the client asked for, and the output read by the ffprobe command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "video/recompress_test_clip.h"
#include "support/log_capture.h"
#include "video/frame/video_frame_pool.h"
#include "video/imaging/native_frame.h"
#include "video/recompress/mobile_compression.h"

namespace vq {
namespace {

using testing::Bright;
using testing::Clip;
using testing::EncodeOptions;
using testing::EncodeFrames;
using testing::Packet;
using testing::MakeClip;
using testing::OutputDecoder;
using testing::RectLuma;

// A null on either side counts as a difference, so a record without its "Frame" fails the
// expectation instead of crashing the test. The sizes are compared before memcmp, which therefore
// reads within both buffers.
bool SameBytes(const IVqMemPtr& a, const IVqMemPtr& b) {
  return a != nullptr && b != nullptr && a->GetSize() == b->GetSize() &&
         std::memcmp(a->GetMemory(), b->GetMemory(), a->GetSize()) == 0;
}

// Gives vfNone when the "Frame" data does not unpack as a custom frame, so comparing the result
// with a real format also proves that the frame was wrapped properly.
TVqVideoFormat RecordFormat(const IVqDataPtr& record) {
  TVqCustomFrameHeader header;
  IVqMemPtr payload;
  return UnpackCustomFrame(record->ReadVqMem("Frame"), header, payload) ? header.Format : vfNone;
}

// What one Recompress call handed back. Record is null when there is nothing to send, and
// FrameSize is then -1. Otherwise FrameSize is the byte count of the record's "Frame", or 0 for a
// loss of signal, which has none.
struct Output {
  IVqDataPtr Record;
  int32_t FrameSize = 0;
};

// Sends frame i of the clip through the given transcoder. The transcoder keeps its frame count,
// encoder and pending limit between calls, so the result depends on which frames went through the
// same object before.
Output Transcode(TMobileCompression& compression, const Clip& clip, size_t i, const TVqMaskArray& zones = {},
           bool references = false) {
  Output out;
  out.Record = compression.Recompress(clip.Stream, clip.Frames[i], {}, zones, references, out.FrameSize);
  return out;
}

TEST(RecompressRecordsTest, NothingBeforeACodecIsSet) {
  const Clip clip = MakeClip(160, 96, 1, Bright);
  TMobileCompression compression(800, 480, 30, {});
  const Output out = Transcode(compression, clip, 0);
  EXPECT_EQ(out.Record, nullptr);
  EXPECT_EQ(out.FrameSize, -1);
}

TEST(RecompressRecordsTest, APassedFrameKeepsItsOwnDataAndFramesAreCounted) {
  const Clip clip = MakeClip(160, 96, 4, Bright);
  // The third argument is the quality. At 0, an H.264 picture that needs no other change may pass,
  // and 160x96 is not enlarged to the 800x480 display.
  TMobileCompression compression(800, 480, 0, {});
  compression.SetCodec("h264", false);
  for (size_t i = 0; i < clip.Frames.size(); ++i) {
    const Output out = Transcode(compression, clip, i);
    ASSERT_NE(out.Record, nullptr) << i;
    // Compares the whole custom frame, header included, so a passed frame may not even be wrapped
    // again.
    EXPECT_TRUE(SameBytes(out.Record->ReadVqMem("Frame"), clip.Frames[i]->GetFrame())) << i;
    EXPECT_EQ(out.FrameSize, int32_t(clip.Frames[i]->GetFrame()->GetSize()));
    // The two marks are left out of a passed record altogether rather than written as false, hence
    // Exists and not ReadBoolean.
    EXPECT_FALSE(out.Record->Exists("Recompressed"));
    EXPECT_FALSE(out.Record->Exists("Scaled"));
    // The index counts from 1, so frame 0 of the clip goes out as 1 and frame 3 as 4.
    EXPECT_EQ(out.Record->ReadInteger("FrameIndex"), int32_t(i + 1));
    // MakeClip puts a key frame every 30 pictures by default, so in this clip of four just the
    // first is one.
    EXPECT_EQ(out.Record->ReadBoolean("KeyFrame"), i == 0);
    EXPECT_EQ(compression.GetLastFrameIsKey(), i == 0);
    EXPECT_EQ(out.Record->ReadGUID("CameraID"), clip.Stream->GetCameraID());
  }
}

TEST(RecompressRecordsTest, QualityAboveZeroReencodesEveryFrameAtTheClientsSize) {
  const Clip clip = MakeClip(320, 192, 3, Bright);
  // 160x96 is exactly half the source on both sides and a multiple of 16, so neither rounding nor
  // black bars affect the expected size and brightness.
  TMobileCompression compression(160, 96, 30, {});
  compression.SetCodec("h264", false);
  // One decoder serves the whole loop because later frames may be predicted from earlier ones. A
  // new decoder for each frame would lack those references.
  OutputDecoder decoder;
  for (size_t i = 0; i < clip.Frames.size(); ++i) {
    const Output out = Transcode(compression, clip, i);
    ASSERT_NE(out.Record, nullptr) << i;
    EXPECT_TRUE(out.Record->ReadBoolean("Recompressed"));
    EXPECT_TRUE(out.Record->ReadBoolean("Scaled"));
    EXPECT_TRUE(out.Record->ReadBoolean("ReferenceFrame"));
    EXPECT_EQ(out.Record->ReadInteger("FrameIndex"), int32_t(i + 1));
    EXPECT_EQ(out.FrameSize, int32_t(out.Record->ReadVqMem("Frame")->GetSize()));
    EXPECT_EQ(RecordFormat(out.Record), vfCustomVideoH264);
    const IVqImagePtr picture = decoder.Decode(out.Record);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->GetWidth(), 160);
    EXPECT_EQ(picture->GetHeight(), 96);
    // Bright paints luma 200 everywhere, and the margin of 8 allows for lossy coding. The mean
    // covers the full picture, so a black bar would pull it down.
    EXPECT_NEAR(RectLuma(picture, 0, 0, 160, 96), 200, 8);
  }
}

TEST(RecompressRecordsTest, ForcedFramesKeepTheirOwnSizeAndSayWhenRoundingScaledThem) {
  struct Case {
    int w, h;
    bool scaled;
  };
  // Heights are rounded down to a multiple of 16: 96 stays as it is, while 120 becomes 112 and so
  // must be reported as scaled.
  for (const Case c : {Case{160, 96, false}, Case{160, 120, true}}) {
    const Clip clip = MakeClip(c.w, c.h, 2, Bright);
    TMobileCompression compression(800, 480, 0, {});
    compression.SetCodec("h264", false);
    // With quality 0 and pictures inside the display these H.264 frames would pass, so it is this
    // call that brings about the re-encoding.
    compression.SetForceRecompress(true, false, true);
    OutputDecoder decoder;
    for (size_t i = 0; i < clip.Frames.size(); ++i) {
      const Output out = Transcode(compression, clip, i);
      ASSERT_NE(out.Record, nullptr);
      EXPECT_TRUE(out.Record->ReadBoolean("Recompressed"));
      EXPECT_EQ(out.Record->Exists("Scaled"), c.scaled) << c.w << "x" << c.h;
      const IVqImagePtr picture = decoder.Decode(out.Record);
      ASSERT_NE(picture, nullptr);
      EXPECT_EQ(picture->GetWidth(), c.w);
      EXPECT_EQ(picture->GetHeight(), c.h & ~15);
    }
  }
}

// A snapshot re-encoded to MJPEG: "Scaled" only when the output differs from the picture,
// whether the site framed its JPEG or sent it bare, and when the picture's size cannot be read
// from its markers (stray bytes between two segments, which the decoder steps over): then the
// picture as decoded is what the output is compared with.
TEST(RecompressRecordsTest, AnMJPEGSnapshotSaysScaledOnlyWhenItWas) {
  struct Case {
    int w, h;
    bool framed;
    bool unreadable;
    bool scaled;
  };
  // The transcoder below is made for 320x240, so the 320 cases come out at their own size and the
  // 640 cases are reduced. No case is both framed and unreadable, because framing starts again
  // from the untouched JPEG and would lose the stray bytes.
  for (const Case c : {Case{320, 240, false, false, false}, Case{320, 240, true, false, false},
                       Case{640, 480, false, false, true}, Case{640, 480, true, false, true},
                       Case{320, 240, false, true, false}, Case{640, 480, false, true, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + (c.framed ? " framed" : " bare") + (c.unreadable ? ", size unreadable" : ""));
    EncodeOptions o;
    o.codec = AV_CODEC_ID_MJPEG;
    o.width = c.w;
    o.height = c.h;
    o.frames = 1;
    const std::vector<Packet> jpeg = EncodeFrames(o, Bright);
    ASSERT_EQ(jpeg.size(), 1u);
    std::vector<uint8_t> bytes = jpeg[0];
    if (c.unreadable) {
      ASSERT_GT(bytes.size(), 6u);
      // A JPEG opens with a two-byte start marker, then the first segment's two-byte marker and
      // its big-endian length at bytes 4 and 5. That length counts its own two bytes, so the
      // segment ends at 4 plus the length: a length of 16 gives 20.
      const size_t first_segment_end = 4 + ((size_t{bytes[4]} << 8) | bytes[5]);
      // The insert position must lie inside the buffer, as an iterator beyond the end would be
      // undefined behaviour.
      ASSERT_LT(first_segment_end, bytes.size());
      bytes.insert(bytes.begin() + std::ptrdiff_t(first_segment_end), {0x00, 0x00});
    }
    if (c.framed) {
      TVqNativeHeader header;
      header.Width = static_cast<uint32_t>(c.w);
      header.Height = static_cast<uint32_t>(c.h);
      bytes = BuildNativeFrame(header, jpeg[0].data(), jpeg[0].size());
    }
    const IVqVideoFramePtr frame = CreateKeyVideoFrame(CreateVqMemFrom(bytes.data(), bytes.size()), 0);
    // A size of 0 proves that the stray bytes really hid it. Without this check the unreadable
    // cases could quietly repeat the bare ones.
    EXPECT_EQ(frame->GetOriginalWidth(), c.unreadable ? 0 : c.w);
    EXPECT_EQ(frame->GetOriginalHeight(), c.unreadable ? 0 : c.h);
    TMobileCompression compression(320, 240, 100, {});
    compression.SetCodec("mjpeg", false);
    int32_t frame_size = -1;
    const IVqDataPtr record =
        compression.Recompress(std::make_shared<TVqVideoStream>(TVqVideoStreamParams{}), frame, {}, {}, false, frame_size);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->ReadBoolean("Recompressed"));
    EXPECT_EQ(record->Exists("Scaled"), c.scaled);
  }
}

TEST(RecompressRecordsTest, ALossOfSignalIsPassedOnWithoutAnIndex) {
  const Clip clip = MakeClip(160, 96, 1, Bright);
  IVqDataPtr lost = CreateVqData();
  lost->WriteGUID("SiteID", clip.Stream->GetSiteID());
  lost->WriteGUID("CameraID", clip.Stream->GetCameraID());
  lost->WriteStringRaw("FrameType", "LossOfSignal");
  lost->WriteStringRaw("LossType", "vflLossOfServer");
  const IVqVideoFramePtr loss = ReadVideoFrameFromStream(lost, {}).Frame;
  // Stops here if the hand-written record was not read as a loss, since the checks below would
  // then be about something else.
  ASSERT_EQ(loss->GetFrameType(), vftLossOfSignal);

  TMobileCompression compression(800, 480, 30, {});
  compression.SetCodec("h264", false);
  // Starts at a value other than the expected 0, so the check below shows that Recompress wrote
  // it.
  int32_t size = -1;
  const IVqDataPtr record = compression.Recompress(clip.Stream, loss, {}, {}, false, size);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(record->ReadStringRaw("FrameType"), "LossOfSignal");
  EXPECT_EQ(record->ReadStringRaw("LossType"), "vflLossOfServer");
  EXPECT_FALSE(record->Exists("FrameIndex"));
  EXPECT_FALSE(record->Exists("Frame"));
  // The loss used up no number: the first picture after it is still frame 1.
  EXPECT_EQ(Transcode(compression, clip, 0).Record->ReadInteger("FrameIndex"), 1);
}

TEST(RecompressRecordsTest, APassedFrameCarriesItsReferenceChainWhenAskedFor) {
  const Clip clip = MakeClip(160, 96, 4, Bright);
  TMobileCompression compression(800, 480, 0, {});
  compression.SetCodec("h264", false);
  EXPECT_FALSE(Transcode(compression, clip, 0, {}, true).Record->Exists("RefFrames")) << "a key frame needs none";
  // Frames 1 and 2 are skipped on purpose. Frame 3 was predicted from 2, 2 from 1 and 1 from the
  // key frame 0, so the record has to bring all three, even though frame 0 was already sent by the
  // call above.
  const Output out = Transcode(compression, clip, 3, {}, true);
  ASSERT_NE(out.Record, nullptr);
  const std::vector<IVqDataPtr> chain = out.Record->ReadVqData("RefFrames")->ReadVqDatas();
  // This must be an ASSERT: the index 2 - k below is unsigned and would wrap round with a longer
  // chain.
  ASSERT_EQ(chain.size(), 3u);
  for (size_t k = 0; k < chain.size(); ++k) {
    const size_t frame = 2 - k;  // nearest first, the key frame last
    EXPECT_TRUE(chain[k]->ReadBoolean("OutOfPlace"));
    EXPECT_EQ(chain[k]->ReadUTCTime("ImageTime"), clip.Frames[frame]->GetImageTime());
    EXPECT_EQ(chain[k]->ReadBoolean("KeyFrame"), frame == 0);
    EXPECT_TRUE(SameBytes(chain[k]->ReadVqMem("Frame"), clip.Frames[frame]->GetFrame()));
  }
  // The three chained frames take no numbers of their own. Frame 0 was 1, so this record is 2.
  EXPECT_EQ(out.Record->ReadInteger("FrameIndex"), 2);
}

TEST(RecompressRecordsTest, ANativeH264FrameGoesOutAsACustomFrameOfItsPayload) {
  const std::vector<testing::Packet> packets = testing::EncodeFrames({}, testing::FlatLuma);
  ASSERT_FALSE(packets.empty());
  TVqNativeHeader header;
  header.Format = vfH264_;
  header.Width = 320;
  header.Height = 240;
  header.Reference = true;
  // Only the first packet is wrapped, this time in the native header instead of the custom one
  // that MakeClip uses.
  const std::vector<uint8_t> native = BuildNativeFrame(header, packets[0].data(), packets[0].size());
  const IVqVideoStreamPtr stream = testing::MakeTestStream();
  const IVqVideoFramePtr frame =
      testing::ReadFrames(stream, {CreateVqMemFrom(native.data(), native.size())}, {true}, rt0).front();
  // Makes sure that the frame enters in the native format; a frame that was already custom would
  // pass without the conversion under test.
  ASSERT_EQ(frame->GetVideoFormat(), vfH264_);

  TMobileCompression compression(800, 480, 0, {});
  compression.SetCodec("h264", false);
  int32_t size = -1;
  const IVqDataPtr record = compression.Recompress(stream, frame, {}, {}, false, size);
  ASSERT_NE(record, nullptr);
  TVqCustomFrameHeader custom;
  IVqMemPtr payload;
  ASSERT_TRUE(UnpackCustomFrame(record->ReadVqMem("Frame"), custom, payload));
  EXPECT_EQ(custom.Format, vfCustomVideoH264);
  EXPECT_EQ(custom.Width, 320);
  EXPECT_EQ(custom.Height, 240);
  // The size has to match before memcmp runs, as the comparison reads packets[0].size() bytes from
  // the payload.
  ASSERT_EQ(payload->GetSize(), packets[0].size());
  EXPECT_EQ(std::memcmp(payload->GetMemory(), packets[0].data(), packets[0].size()), 0);
  // Changing the wrapper around the same compressed bytes does not count as re-encoding.
  EXPECT_FALSE(record->Exists("Recompressed"));
}

TEST(RecompressRecordsTest, H265PassesOnlyWhileTheClientHoldsASlot) {
  const Clip clip = MakeClip(160, 96, 2, Bright, rt0, AV_CODEC_ID_HEVC);
  ASSERT_EQ(clip.Frames.size(), 2u);
  TMobileCompression compression(800, 480, 0, {});
  compression.SetCodec("h264", false);
  const Output transcoded = Transcode(compression, clip, 0);
  ASSERT_NE(transcoded.Record, nullptr);
  EXPECT_TRUE(transcoded.Record->ReadBoolean("Recompressed"));
  EXPECT_EQ(RecordFormat(transcoded.Record), vfCustomVideoH264);

  // True means that H.265 is no longer transcoded, which is how a held slot is expressed. The
  // codec stays "h264", yet the next frame goes out as H.265.
  compression.SetDisableH265Transcode(true);
  const Output passed = Transcode(compression, clip, 1);
  ASSERT_NE(passed.Record, nullptr);
  EXPECT_FALSE(passed.Record->Exists("Recompressed"));
  EXPECT_EQ(RecordFormat(passed.Record), vfCustomVideoH265);
  EXPECT_TRUE(SameBytes(passed.Record->ReadVqMem("Frame"), clip.Frames[1]->GetFrame()));
}

TEST(RecompressRecordsTest, ClientSizesOnRealPictures) {
  struct Case {
    const char* name;
    int source_w, source_h;
    int display_w, display_h;
    int out_w, out_h;
    int picture_left, picture_right;  // columns the picture covers; the rest is black
  };
  // For the portrait case the frame is 640 wide with the inverse aspect: 640 * 1080 / 1920 = 360,
  // rounded down to 352. The picture inside is 352 * 1080 / 1920 = 198 wide, and the left margin
  // of 221 becomes the even 220, so it covers columns 220 to 418.
  const Case cases[] = {
      {"smaller than the display: not enlarged", 1280, 720, 1920, 1080, 1280, 720, 0, 1280},
      {"portrait: pillarboxed", 1080, 1920, 640, 480, 640, 352, 220, 418},
  };
  for (const Case& c : cases) {
    const Clip clip = MakeClip(c.source_w, c.source_h, 2, Bright);
    TMobileCompression compression(c.display_w, c.display_h, 30, {});
    compression.SetCodec("h264", false);
    OutputDecoder decoder;
    for (size_t i = 0; i < clip.Frames.size(); ++i) {
      const Output out = Transcode(compression, clip, i);
      ASSERT_NE(out.Record, nullptr) << c.name;
      const IVqImagePtr picture = decoder.Decode(out.Record);
      ASSERT_NE(picture, nullptr) << c.name;
      ASSERT_EQ(picture->GetWidth(), c.out_w) << c.name;
      ASSERT_EQ(picture->GetHeight(), c.out_h) << c.name;
      // Stays 4 pixels inside the picture's edges, where scaling and compression blend it with the
      // black bars.
      EXPECT_NEAR(RectLuma(picture, c.picture_left + 4, 4, c.picture_right - 4, c.out_h - 4), 200, 10) << c.name;
      if (c.picture_left > 0) {
        // The bars are also measured 4 pixels away from the picture, here columns 0 to 216 and
        // below 422 to 640. The bound is 24 and not 0 because black in video-range luma is 16.
        EXPECT_LT(RectLuma(picture, 0, 0, c.picture_left - 4, c.out_h), 24) << c.name;
        EXPECT_LT(RectLuma(picture, c.picture_right + 4, 0, c.out_w, c.out_h), 24) << c.name;
      }
    }
  }
}

// The phone's H.264 limit changes mid-stream: the frames up to the next key frame go as
// before (passed, or re-encoded at the old size), and from the key frame on the output is a
// new group at the new limit (a passed stream above it re-encoded, starting with a key frame).
TEST(RecompressRecordsTest, AChangedLimitTakesEffectAtTheNextKeyFrame) {
  struct Case {
    const char* name;
    int32_t quality;
    bool passed_before;  // frames before the key frame pass unchanged
  };
  // Eight frames with a key frame every four, so the keys are 0 and 4. The limit drops at frame 2,
  // in the middle of the first group.
  const Clip clip = MakeClip(320, 192, 8, Bright, rt0, AV_CODEC_ID_H264, 4);
  for (const Case& c : {Case{"passed", 0, true}, Case{"re-encoded", 30, false}}) {
    SCOPED_TRACE(c.name);
    TMobileCompression compression(320, 192, c.quality, {});
    compression.SetCodec("h264", {}, true);
    // The same decoder is kept across the change, so it also has to follow the stream from 320x192
    // to 160x96, as a client would.
    OutputDecoder decoder;
    for (size_t i = 0; i < clip.Frames.size(); ++i) {
      SCOPED_TRACE(i);
      // The relay sets the codec before every frame; the limit drops after frame 1.
      compression.SetCodec("h264", i >= 2 ? TPoint{160, 96} : TPoint{}, true);
      const Output out = Transcode(compression, clip, i);
      ASSERT_NE(out.Record, nullptr);
      const IVqImagePtr picture = decoder.Decode(out.Record);
      ASSERT_NE(picture, nullptr);
      // Frames 2 and 3 already carry the new limit but belong to the group begun by frame 0, so
      // they must keep the old size and treatment.
      if (i < 4) {
        EXPECT_EQ(out.Record->ReadBoolean("Recompressed"), !c.passed_before);
        EXPECT_EQ(picture->GetWidth(), 320);
        EXPECT_EQ(picture->GetHeight(), 192);
      } else {
        EXPECT_TRUE(out.Record->ReadBoolean("Recompressed"));
        // Frame 4 has to be a key frame because nothing encoded at the old size can serve as its
        // reference; 5 to 7 then continue that group.
        EXPECT_EQ(out.Record->ReadBoolean("KeyFrame"), i == 4);
        EXPECT_EQ(picture->GetWidth(), 160);
        EXPECT_EQ(picture->GetHeight(), 96);
      }
    }
    // The getter reports the limit in force, not the one waiting, so this shows that the key frame
    // took it over.
    EXPECT_EQ(compression.GetMaxOutputResolution(), (TPoint{160, 96}));
  }
}

TEST(RecompressRecordsTest, AFrameThatCannotBeDecodedIsDroppedAndTheNextOneStillWorks) {
  const Clip good = MakeClip(160, 96, 1, Bright);
  const uint8_t junk[64] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const IVqVideoStreamPtr stream = testing::MakeTestStream();
  const IVqVideoFramePtr bad = testing::ReadFrames(
      stream, {CreateCustomVideoFrame(vfCustomVideoH264, 160, 96, junk, sizeof junk)}, {true}, rt0).front();
  // Has to exist before Recompress runs in order to collect the error logged there.
  testing::LogCapture log;
  // Quality 30 forces a re-encode, which is what makes the transcoder decode the junk. At quality
  // 0 the frame could pass without being decoded.
  TMobileCompression compression(160, 96, 30, {});
  compression.SetCodec("h264", false);
  int32_t size = 0;
  EXPECT_EQ(compression.Recompress(stream, bad, {}, {}, false, size), nullptr);
  EXPECT_EQ(size, -1);
  EXPECT_GE(log.Count("Error in "), 1);
  // The same transcoder must recover after the failure, and the dropped frame must not have used
  // up a number, so this one is 1.
  const Output out = Transcode(compression, good, 0);
  ASSERT_NE(out.Record, nullptr);
  EXPECT_EQ(out.Record->ReadInteger("FrameIndex"), 1);
}

// The ffprobe command line's view of a stream made by the transcoder.
std::string Probe(const std::string& file, const std::string& arguments) {
  // With "-v error" ffprobe logs nothing but errors, and popen captures standard output alone, so
  // the returned text holds just the entries asked for.
  const std::string command = "ffprobe -v error -select_streams v:0 " + arguments + " '" + file + "'";
  std::string text;
  // If the command cannot be started the text stays empty, and the caller's comparison fails.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) text += buffer;
    pclose(p);
  }
  return text;
}

TEST(RecompressRecordsTest, FfprobeReadsTheOutputAtTheSizeProfileAndGroupAsked) {
  // 61 frames cover two full groups of 30 and the first frame of a third, so the key frames
  // expected are 0, 30 and 60.
  constexpr int kFrames = 61;
  // The source has a key frame every 15 pictures. If the transcoder copied the source's groups,
  // extra keys would show up at 15 and 45.
  const Clip clip = MakeClip(320, 192, kFrames, testing::FlatLuma, rt0, AV_CODEC_ID_H264, 15);
  TMobileCompression compression(160, 96, 30, {});
  compression.SetCodec("h264", false);
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vq_recompress_probe_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "out.h264").string();
  {
    // The stream lives in its own block so that it is flushed and closed before ffprobe opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < clip.Frames.size(); ++i) {
      const Output o = Transcode(compression, clip, i);
      ASSERT_NE(o.Record, nullptr) << i;
      TVqCustomFrameHeader header;
      IVqMemPtr payload;
      ASSERT_TRUE(UnpackCustomFrame(o.Record->ReadVqMem("Frame"), header, payload));
      // Writes the payload without the custom header, so that the file is a plain H.264 stream
      // which ffprobe can recognise.
      out.write(reinterpret_cast<const char*>(payload->GetMemory()), std::streamsize(payload->GetSize()));
    }
  }
  EXPECT_EQ(Probe(file, "-show_entries stream=codec_name,profile,width,height -of csv=p=0"), "h264,Main,160,96\n");
  // The default writer: one "key_frame=" line per frame.
  std::string keys;
  std::istringstream lines(Probe(file, "-show_entries frame=key_frame -of default"));
  for (std::string line; std::getline(lines, line);) {
    // 10 is the length of "key_frame=", so just the 0 or 1 after it is kept; the section lines of
    // the default writer are skipped.
    if (line.starts_with("key_frame=")) keys += line.substr(10) + " ";
  }
  std::string expected;
  for (int i = 0; i < kFrames; ++i) expected += i % 30 == 0 ? "1 " : "0 ";
  EXPECT_EQ(keys, expected) << "a key frame every 30 frames, whatever the source's group";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq
