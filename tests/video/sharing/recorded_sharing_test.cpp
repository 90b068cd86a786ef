// Recorded video shared by playing phones: each phone's playback engine reads the camera's
// recordings into frame objects of its own (the same bytes and recorded times, no FrameID), and
// the phones' stream transcoders share a decode and an encode only while they play the same
// recorded frames forward, each getting the pictures of the frames its own playback showed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "video/recompress_test_clip.h"
#include "video/sharing/decode_hub.h"
#include "video/recompress/mobile_compression.h"
#include "video/sharing/recorded_video.h"
#include "video/sharing/shared_video.h"
#include "video/sharing/stream_transcoder.h"

namespace vq {
namespace {

using testing::OutputDecoder;
using testing::RectLuma;

constexpr int kWidth = 320, kHeight = 192;
constexpr int kGop = 10;
constexpr TUTCTime kRecordedFrom = 130000000000000;
constexpr TUTCTime kFrameMs = 200;
// The first 30 pictures are dark, the rest bright, each with a bright column walking right: a
// picture shows which half of the recording it came from.
constexpr int kBrightFrom = 30;
uint8_t DarkThenBright(int i, int x, int) {
  if ((x / 16) == (i % 20)) return 235;
  return i < kBrightFrom ? 50 : 190;
}

// One camera's recording, and a playback engine's frames of it.
struct Recording {
  TGUID SiteID = CreateGUID();
  TGUID CameraID = CreateGUID();
  std::vector<IVqMemPtr> Data;

  explicit Recording(int frames) {
    testing::EncodeOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.frames = frames;
    o.gop = kGop;
    Data = testing::EncodeCustomFrames(o, DarkThenBright);
  }
  static TUTCTime Time(size_t i) { return kRecordedFrom + kFrameMs * TUTCTime(i); }

  // The frames [from, to) as one engine's camera cache reads them from its own session: frame
  // objects of their own, each chained to the one before it back to its group's key frame.
  std::vector<IVqVideoFramePtr> Play(size_t from, size_t to) const {
    std::vector<IVqVideoFramePtr> frames;
    IVqVideoFramePtr previous;
    for (size_t i = from - from % kGop; i < to; ++i) {
      const bool key = i % kGop == 0;
      IVqDataPtr item = CreateVqData();
      item->WriteGUID("SubDeviceID", CameraID);
      item->WriteUTCTime("TimeStamp", Time(i));
      item->WriteString("StreamClass", "Video");
      item->WriteStringRaw("FrameType", "Image");
      if (key) item->WriteBoolean("KeyFrame", true);
      item->WriteBoolean("ReferenceFrame", true);
      item->WriteVqMem("Frame", Data[i]);
      item->WriteInteger("OriginalSize", int32_t(Data[i]->GetSize()));
      previous = ReadPlaybackVideoFrameFromStream(item, key ? nullptr : previous);
      if (i >= from) frames.push_back(previous);
    }
    return frames;
  }

  std::vector<TVqRecordedRunStats> Runs() const {
    std::vector<TVqRecordedRunStats> runs;
    for (const TVqRecordedRunStats& s : GetRecordedRunStats()) {
      if (s.CameraID == CameraID) runs.push_back(s);
    }
    return runs;
  }
};

// A playing phone: its camera's transcoder, and its pictures decoded as it decodes them.
struct Phone {
  IVqVideoStreamPtr Stream = testing::MakeTestStream();
  std::unique_ptr<TVqStreamTranscoder> Transcoder;
  OutputDecoder Decoder;
  std::vector<IVqDataPtr> Records;
  std::vector<double> Luma;  // of each picture, away from the walking column

  explicit Phone(const Recording& r) {
    auto compression = std::make_unique<TMobileCompression>(kWidth, kHeight, 30, std::vector<std::string>{"H264"});
    compression->SetCodec("h264", false);
    Transcoder = std::make_unique<TVqStreamTranscoder>(CreateGUID(), std::move(compression),
                                                       TVqRecordedCamera{r.SiteID, r.CameraID});
  }
  // The frame's record; nullopt when nothing goes to the phone for it.
  std::optional<TVqStreamRecord> Show(const IVqVideoFramePtr& frame, bool start_from_key = false) {
    std::optional<TVqStreamRecord> record = Transcoder->TranscodeRecorded(Stream, frame, {}, start_from_key);
    if (!record) return record;
    Records.push_back(record->Data);
    const IVqImagePtr picture = Decoder.Decode(record->Data);
    EXPECT_NE(picture, nullptr) << "a picture the phone cannot decode";
    if (picture != nullptr) Luma.push_back(RectLuma(picture, 0, 0, kWidth, 16));
    return record;
  }
};

// Four phones with equal settings playing one camera from one position, each its own engine's
// frames, one after another as their engines show them: one run, one decode and one encode of
// each frame, and every phone gets every picture, from a key frame on, each record of its own
// frame's time and with its own "FrameIndex".
TEST(RecordedVideoSharingTest, FourPhonesAtOnePositionCostOneDecodeAndOneEncode) {
  const Recording recording(40);
  constexpr size_t kFrom = 5, kTo = 25;
  std::vector<std::unique_ptr<Phone>> phones;
  std::vector<std::vector<IVqVideoFramePtr>> plays;
  for (int k = 0; k < 4; ++k) {
    phones.push_back(std::make_unique<Phone>(recording));
    plays.push_back(recording.Play(kFrom, kTo));
  }
  for (size_t i = 0; i < kTo - kFrom; ++i) {
    for (size_t k = 0; k < phones.size(); ++k) {
      SCOPED_TRACE("phone " + std::to_string(k) + ", frame " + std::to_string(i));
      const std::optional<TVqStreamRecord> record = phones[k]->Show(plays[k][i], i == 0);
      ASSERT_TRUE(record.has_value());
      EXPECT_TRUE(record->Shared);
      EXPECT_EQ(record->KeyFrame, i == 0);
      EXPECT_EQ(record->Data->ReadUTCTime("ImageTime"), Recording::Time(kFrom + i));
      EXPECT_EQ(record->Data->ReadInteger("FrameIndex"), int32_t(i + 1));
    }
  }
  const std::vector<TVqRecordedRunStats> runs = recording.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Groups, 1u);
  EXPECT_EQ(runs[0].Encodes, kTo - kFrom) << "an encode per phone";
  // The first frame is decoded from its key frame on, then each frame once.
  EXPECT_EQ(runs[0].Decode.Decodes, kTo - kFrom + kFrom % kGop);
  EXPECT_EQ(runs[0].Decode.FrameDecodes, 0u);
  EXPECT_EQ(runs[0].Newest, Recording::Time(kTo - 1));
  for (const auto& phone : phones) {
    ASSERT_EQ(phone->Records.size(), kTo - kFrom);
    for (size_t i = 0; i < phone->Records.size(); ++i) {
      EXPECT_EQ(phone->Records[i]->ReadVqMem("Frame")->GetSize(), phones[0]->Records[i]->ReadVqMem("Frame")->GetSize());
    }
  }
  // Recorded video is never live video's: the camera has no live shared video.
  for (const TVqSharedCameraStats& s : GetSharedCameraVideoStats()) EXPECT_NE(s.CameraID, recording.CameraID);
  // The playback shows the last picture again (a stop): the phone has it, nothing is sent.
  EXPECT_FALSE(phones[0]->Show(plays[0].back()).has_value());
  phones.clear();
  EXPECT_TRUE(recording.Runs().empty()) << "a run outlived its phones";
}

// Two phones of the camera at different positions, their frames interleaved as their engines
// show them: a run each, and each phone gets the pictures of its own position only.
TEST(RecordedVideoSharingTest, PhonesAtDifferentPositionsGetEachTheirOwnPictures) {
  const Recording recording(60);
  Phone dark(recording), bright(recording);
  const std::vector<IVqVideoFramePtr> early = recording.Play(2, 22), late = recording.Play(kBrightFrom + 4, 54);
  for (size_t i = 0; i < early.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<TVqStreamRecord> a = dark.Show(early[i], i == 0), b = bright.Show(late[i], i == 0);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->Data->ReadUTCTime("ImageTime"), early[i]->GetImageTime());
    EXPECT_EQ(b->Data->ReadUTCTime("ImageTime"), late[i]->GetImageTime());
    ASSERT_EQ(dark.Luma.size(), i + 1);
    ASSERT_EQ(bright.Luma.size(), i + 1);
    EXPECT_LT(dark.Luma[i], 90) << "a picture of the other position";
    EXPECT_GT(bright.Luma[i], 150) << "a picture of the other position";
  }
  const std::vector<TVqRecordedRunStats> runs = recording.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Encodes, early.size());
  EXPECT_EQ(runs[1].Encodes, late.size());
}

// Two phones share a run; one seeks further on. It leaves the run (the other goes on alone in
// it, at one encode a frame), gets its new position's pictures from a key frame on and none of
// the old position's, though the other phone's frames of the old position come in between.
TEST(RecordedVideoSharingTest, APhoneThatSeeksLeavesTheGroupAndGetsNoPictureOfItsOldPosition) {
  const Recording recording(60);
  Phone stays(recording), seeks(recording);
  const std::vector<IVqVideoFramePtr> first = recording.Play(0, 20), second = recording.Play(0, 6);
  for (size_t i = 0; i < second.size(); ++i) {
    ASSERT_TRUE(stays.Show(first[i], i == 0).has_value());
    ASSERT_TRUE(seeks.Show(second[i], i == 0).has_value());
  }
  ASSERT_EQ(recording.Runs().size(), 1u);
  ASSERT_EQ(recording.Runs()[0].Encodes, second.size());

  seeks.Transcoder->Reposition(true);
  const size_t before = seeks.Records.size();
  const std::vector<IVqVideoFramePtr> moved = recording.Play(kBrightFrom + 3, kBrightFrom + 17);
  for (size_t i = 0; i < moved.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(stays.Show(first[second.size() + i]).has_value());
    const std::optional<TVqStreamRecord> record = seeks.Show(moved[i], i == 0);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->KeyFrame, i == 0);
    EXPECT_GE(record->Data->ReadUTCTime("ImageTime"), Recording::Time(kBrightFrom + 3)) << "the old position's";
  }
  ASSERT_EQ(seeks.Luma.size(), before + moved.size());
  for (size_t i = before; i < seeks.Luma.size(); ++i) EXPECT_GT(seeks.Luma[i], 150) << "the old position's picture";
  for (double luma : stays.Luma) EXPECT_LT(luma, 90);
  const std::vector<TVqRecordedRunStats> runs = recording.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Encodes, second.size() + moved.size()) << "the run kept the phone that left";
  EXPECT_EQ(runs[1].Encodes, moved.size());
}

// A phone starting a little behind a run at its position finds the run's key frame kept and
// shares it; frames played backward go through the phone's own transcoder, each picture of
// its own frame, and make no run.
TEST(RecordedVideoSharingTest, APhoneBehindJoinsAndOnePlayingBackwardUsesItsOwnTranscoder) {
  const Recording recording(40);
  Phone leader(recording), follower(recording), backward(recording);
  const std::vector<IVqVideoFramePtr> lead = recording.Play(10, 30), follow = recording.Play(10, 20);
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(leader.Show(lead[i], i == 0).has_value());
  for (size_t i = 0; i < follow.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(leader.Show(lead[5 + i]).has_value());
    const std::optional<TVqStreamRecord> record = follower.Show(follow[i], i == 0);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->Shared);
    EXPECT_EQ(record->KeyFrame, i == 0);
  }
  ASSERT_EQ(recording.Runs().size(), 1u);
  EXPECT_EQ(recording.Runs()[0].Encodes, 15u);

  backward.Transcoder->Reposition(false);
  const std::vector<IVqVideoFramePtr> back = recording.Play(0, 20);
  for (size_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    const std::optional<TVqStreamRecord> record = backward.Show(back[19 - n], n == 0);
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->Shared);
    EXPECT_EQ(record->Data->ReadUTCTime("ImageTime"), Recording::Time(19 - n));
  }
  EXPECT_EQ(backward.Luma.size(), 8u);
  EXPECT_EQ(recording.Runs().size(), 1u) << "a backward play made a run";
}

// A phone that starts where a run has already encoded its frame as part of a group of pictures
// never waits for the run's next key frame (a playback may show that one frame only): it moves
// to a run of its own and gets its picture as a key frame at once, and every one after it.
TEST(RecordedVideoSharingTest, APhoneThatCannotStartInARunGetsAKeyFrameInOneOfItsOwn) {
  const Recording recording(40);
  Phone leader(recording), late(recording);
  const std::vector<IVqVideoFramePtr> lead = recording.Play(10, 30), start = recording.Play(13, 23);
  for (size_t i = 0; i < 6; ++i) ASSERT_TRUE(leader.Show(lead[i], i == 0).has_value());
  for (size_t i = 0; i < start.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(leader.Show(lead[6 + i]).has_value());
    const std::optional<TVqStreamRecord> record = late.Show(start[i], i == 0);
    ASSERT_TRUE(record.has_value()) << "the phone waited";
    EXPECT_TRUE(record->Shared);
    EXPECT_EQ(record->KeyFrame, i == 0);
    EXPECT_EQ(record->Data->ReadUTCTime("ImageTime"), Recording::Time(13 + i));
  }
  const std::vector<TVqRecordedRunStats> runs = recording.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Encodes, 16u);
  EXPECT_EQ(runs[1].Encodes, start.size());
}

// A run's hub keeps the picture its groups encode in turn and one behind, not the live hub's
// eight: a phone playing alone has a hub of its own, and each 1280x720 picture kept costs
// about 3 MB. A frame further behind is decoded by its own frame object, the same picture.
TEST(RecordedVideoSharingTest, ARunsHubKeepsTwoPictures) {
  const Recording recording(12);
  const std::vector<IVqVideoFramePtr> frames = recording.Play(0, 6);
  TVqDecodeHub hub(TVqSharedFrameNumbers::Recorded);
  for (const IVqVideoFramePtr& frame : frames) ASSERT_NE(hub.Picture(frame, 1).Picture, nullptr);
  const std::vector<IVqVideoFramePtr> again = recording.Play(0, 6);  // another engine's objects
  EXPECT_NE(hub.Picture(again[4], 1).Picture, nullptr);
  EXPECT_EQ(hub.GetStats().Hits, 1u);
  EXPECT_NE(hub.Picture(again[3], 1).Picture, nullptr);
  EXPECT_EQ(hub.GetStats().Hits, 1u) << "a third picture kept";
  EXPECT_EQ(hub.GetStats().FrameDecodes, 1u);
  EXPECT_EQ(hub.GetStats().Decodes, frames.size());
}

}  // namespace
}  // namespace vq
