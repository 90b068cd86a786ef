// Lazy decoding of frames read from a two-group H.264 stream: chain decoding with decoders
// moving along the chain, decoder inheritance between groups, the picture cache's scale and
// rotation rules, parking for reverse playback, and frames that cannot be decoded.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "frame_test_stream.h"
#include "support/expect_raise.h"
#include "support/log_capture.h"
#include "video/ffmpeg_video_decoder.h"
#include "video/frame/frame_codecs.h"
#include "video/frame/mmf_image.h"
#include "video/frame/video_frame_object.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"

namespace vq {
namespace {

using testing::FlatLuma;
using testing::MakeRecord;
using testing::TestRecordStream;
using testing::TwoGroupStream;

// Reads the stream's frames as a live link does, one after another; with decode, each is
// decoded as soon as it is read (as a viewer that transcodes does), else they are only read.
struct LiveReader {
  // The newest frames a following frame may refer to. Without this table a frame that is not a key
  // frame finds no reference, as the orphan in a later test shows.
  TVqLastReferenceFramesForTemporalIDs last;
  std::vector<IVqVideoFramePtr> frames;
  // The returned reference points into the vector, so it is good only until the next Read, whose
  // push_back may move the elements.
  const IVqVideoFramePtr& Read(int i, TVqRotationType rotation = rt0) {
    TVqLiveFrameReadParams params;
    params.LastReferenceFrames = &last;
    params.ExpectedFrameID = i;
    // The previous frame is what lets a key frame reach the decoder of the group before it; the
    // first frame has none.
    params.PreviousFrame = frames.empty() ? nullptr : frames.back();
    frames.push_back(ReadVideoFrameFromStream(MakeRecord(TwoGroupStream(), i, rotation), params).Frame);
    // Entered after the read, so that the next frame refers to this one and the chain grows by one
    // link per call.
    last.SetReferenceFrame(frames.back());
    return frames.back();
  }
};

std::vector<IVqVideoFramePtr> ReadAll(TVqRotationType rotation = rt0, bool decode = false) {
  LiveReader reader;
  for (int i = 0; i < TestRecordStream::kFrames; ++i) {
    const IVqVideoFramePtr& frame = reader.Read(i, rotation);
    if (decode) frame->DecodeImage(1, pfYUV420P, false, true, false);
  }
  // The vector is copied and the reader ends here together with its reference table. From then on
  // the frames are held by the caller's vector and by the links between them, which the test on
  // released groups relies on.
  return reader.frames;
}

double Luma(const IVqImagePtr& picture) {
  const TAVPicture planes = picture->GetAVPicture();
  return testing::MeanLuma(planes.data[0], planes.linesize[0], 0, 0, picture->GetWidth(), picture->GetHeight());
}

// The mean of the whole picture is compared with the pattern's value at one position, and the
// tolerance of 6 leaves room for lossy coding. The ASSERT leaves this helper alone, so a calling
// test goes on after a missing picture.
void ExpectFrameContent(const IVqImagePtr& picture, int i) {
  ASSERT_NE(picture, nullptr) << "frame " << i;
  EXPECT_NEAR(Luma(picture), FlatLuma(i, 0, 0), 6.0) << "frame " << i;
}

// True needs the exception type to match; a different message is reported as a failure from inside
// the check.
bool UnableToDecode(const std::function<void()>& call) {
  return testing::Raises<EVqVideoMonitoringException>(call, [](const EVqVideoMonitoringException& e) {
    EXPECT_EQ(e.Message(), "Unable to decode videoframe");
  });
}

TEST(FrameDecodeTest, InOrderTheDecoderMovesAlongTheChainAndIntoTheNextGroup) {
  LiveReader reader;
  const std::vector<IVqVideoFramePtr>& frames = reader.frames;
  IVqVideoDecoderPtr group_one_decoder;
  for (int i = 0; i < TestRecordStream::kFrames; ++i) {
    reader.Read(i);
    // Frame 30 is the second group's key frame. The decoder has to be looked for between its read
    // and its decode, because that decode takes it away from frame 29.
    if (i == 30) {
      group_one_decoder = frames[29]->GetDecoder(pfYUV420P, 0, false);
      ASSERT_NE(group_one_decoder, nullptr) << "the decoder moved along the chain to the group's last frame";
      EXPECT_EQ(frames[28]->GetDecoder(pfYUV420P, 0, false), nullptr) << "nothing left behind on the chain";
      EXPECT_TRUE(frames[30]->HasDecodersReferenceFrame());
    }
    ExpectFrameContent(frames[size_t(i)]->DecodeImage(1, pfYUV420P, false, true, false), i);
    if (i == 30) {
      EXPECT_FALSE(frames[30]->HasDecodersReferenceFrame());
      EXPECT_EQ(frames[29]->GetDecoder(pfYUV420P, 0, false), nullptr) << "taken by the next key frame";
      // The test's own pointer keeps the first decoder alive, so equal pointers mean the same
      // object and not a new one at a reused address.
      EXPECT_EQ(frames[30]->GetDecoder(pfYUV420P, 0, false), group_one_decoder) << "inherited, not a new one";
    }
  }
  EXPECT_EQ(frames[59]->GetKeyFrameTime(), frames[30]->GetImageTime());
  EXPECT_EQ(frames[59]->GetReferenceFrameTime(), frames[58]->GetImageTime());
}

// Most live groups are only passed on: a key frame holds the group before it for its decoder
// only when that group was decoded, and never the one before that.
TEST(FrameDecodeTest, AKeyFrameHoldsThePreviousGroupOnlyWhenItWasDecodedAndCutsItLooseFromTheOneBefore) {
  // Nothing is decoded in this first half, so no group has a decoder that could be handed on.
  std::vector<IVqVideoFramePtr> read_only = ReadAll();
  EXPECT_FALSE(read_only[0]->HasDecodersReferenceFrame()) << "read without a previous frame";
  EXPECT_FALSE(read_only[30]->HasDecodersReferenceFrame()) << "the first group was never decoded";

  // The stream's own rate and frame rate given to a key frame link it all the same.
  read_only[30]->SetStreamInfo(1000, 12.5, read_only[29]);
  EXPECT_TRUE(read_only[30]->HasDecodersReferenceFrame());
  EXPECT_EQ(read_only[30]->GetCurrentSpeedInBps(), 1000);
  EXPECT_EQ(read_only[30]->GetOriginalSpeedInBps(), 1000);
  read_only[31]->SetStreamInfo(1000, 12.5, read_only[30]);
  EXPECT_FALSE(read_only[31]->HasDecodersReferenceFrame()) << "only key frames inherit";
  TVqLiveFrameReadParams params;
  params.PreviousFrame = read_only[59];
  // Record 0 is a key frame, so reading it again after frame 59 plays the start of a third group.
  // That read also removes the link that frame 30 was given above.
  const IVqVideoFramePtr third_key = ReadVideoFrameFromStream(MakeRecord(TwoGroupStream(), 0), params).Frame;
  EXPECT_FALSE(third_key->HasDecodersReferenceFrame()) << "the second group was never decoded";
  EXPECT_FALSE(read_only[30]->HasDecodersReferenceFrame()) << "at most two groups are held through these links";
  const std::weak_ptr<IVqVideoFrame> first_group_last = read_only[29];
  // The parameters still hold frame 59 and, through its references, the second group back to frame
  // 30. The first group can expire only if no link leads from there into it.
  read_only.erase(read_only.begin(), read_only.begin() + 30);
  EXPECT_TRUE(first_group_last.expired()) << "the second group's frames keep the first alive";

  LiveReader reader;
  for (int i = 0; i < 30; ++i) reader.Read(i)->DecodeImage(1, pfYUV420P, false, true, false);
  EXPECT_TRUE(reader.Read(30)->HasDecodersReferenceFrame()) << "the decoded first group's decoder is handed on";
  for (int i = 30; i < TestRecordStream::kFrames; ++i) {
    // Frame 30 was already read for the check above, so the first pass just decodes it and reading
    // resumes with frame 31.
    if (i > 30) reader.Read(i);
    reader.frames.back()->DecodeImage(1, pfYUV420P, false, true, false);
  }
  params.PreviousFrame = reader.frames.back();
  EXPECT_TRUE(ReadVideoFrameFromStream(MakeRecord(TwoGroupStream(), 0), params).Frame->HasDecodersReferenceFrame());
}

TEST(FrameDecodeTest, AFrameInTheMiddleDecodesItsChainBackToTheKeyFrame) {
  const std::vector<IVqVideoFramePtr> frames = ReadAll();
  // Frame 45 needs the 16 frames from key frame 30 up to itself, and frame 17 the 18 frames from
  // key frame 0. Going to the first group between 45 and 46 checks that the second group's next
  // picture still comes out right.
  ExpectFrameContent(frames[45]->DecodeImage(1, pfYUV420P, false, true, true), 45);
  ExpectFrameContent(frames[17]->DecodeImage(1, pfYUV420P, false, true, true), 17);
  ExpectFrameContent(frames[46]->DecodeImage(1, pfYUV420P, false, true, true), 46);
  // The same pictures at a quarter of the size, a second decoder per scale.
  const IVqImagePtr quarter = frames[46]->DecodeImage(4, pfYUV420P, false, true, true);
  EXPECT_EQ(quarter->GetWidth(), TestRecordStream::kWidth / 4);
  ExpectFrameContent(quarter, 46);
}

// Most frames are only passed on: their decode caches are made by a decode, never by a
// question or a clean-up, and a pooled frame keeps them empty for its next use.
TEST(FrameDecodeTest, AFrameMakesItsDecodeCachesOnlyWhenDecoded) {
  const TestRecordStream& s = TwoGroupStream();
  const IVqVideoFramePoolPtr pool = CreateVideoFramePool();
  TVqLastReferenceFramesForTemporalIDs last;
  std::vector<IVqVideoFramePtr> frames;
  for (int i = 0; i < 6; ++i) {
    TVqLiveFrameReadParams params;
    params.Pool = pool;
    params.LastReferenceFrames = &last;
    params.ExpectedFrameID = i;
    params.PreviousFrame = frames.empty() ? nullptr : frames.back();
    frames.push_back(ReadVideoFrameFromStream(MakeRecord(s, i), params).Frame);
    last.SetReferenceFrame(frames.back());
  }
  // The question goes to the frame class itself, since it concerns storage inside the frame and
  // not a picture or decoder.
  auto has = [&](size_t i) { return TVqVideoFrame::From(frames[i])->HasDecodeSlots(); };
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_FALSE(has(i)) << "read only: " << i;
  EXPECT_EQ(frames[5]->GetDecoder(pfYUV420P, 0, false), nullptr);
  frames[5]->ClearImages(pfYUV420P, true);
  EXPECT_EQ(frames[5]->GetCachedImage(pfYUV420P, false), nullptr);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_FALSE(has(i)) << "asked and cleared: " << i;

  // Decoding frame 2 runs through frames 0, 1 and 2, so frame 3 must still be without caches
  // afterwards.
  ExpectFrameContent(frames[2]->DecodeImage(1, pfYUV420P, false, true, false), 2);
  EXPECT_TRUE(has(2));
  EXPECT_FALSE(has(3)) << "a later frame is not part of the decode";
  EXPECT_NE(frames[2]->GetCachedImage(pfYUV420P, false), nullptr);
  ASSERT_NE(frames[2]->GetDecoder(pfYUV420P, 0, false), nullptr) << "found down the chain";
  frames[2]->ClearImages(pfYUV420P, true);
  EXPECT_EQ(frames[2]->GetCachedImage(pfYUV420P, false), nullptr) << "cleared in the caches it has";

  // Decoded again, dropped, and taken from the pool for the next record: the caches stay,
  // empty.
  ExpectFrameContent(frames[2]->DecodeImage(1, pfYUV420P, false, true, false), 2);
  // Kept as a bare address for comparison and not dereferenced, because a shared pointer would
  // stop the frame from returning to its pool.
  const IVqVideoFrame* decoded = frames[2].get();
  frames.resize(2);
  // The table still holds frame 5, whose references run down to frame 2. Without this call none of
  // the four frames would go back.
  last.Clear();
  TVqLiveFrameReadParams from_pool;
  from_pool.Pool = pool;
  // Frames 2 to 5 went back: one of the next four is the decoded one.
  std::vector<IVqVideoFramePtr> taken;
  IVqVideoFramePtr again;
  for (int i = 0; i < 4 && !again; ++i) {
    // Every frame taken is kept, so the pool cannot hand out the same one twice and four tries are
    // enough to meet the decoded one.
    taken.push_back(ReadVideoFrameFromStream(MakeRecord(s, 0), from_pool).Frame);
    if (taken.back().get() == decoded) again = taken.back();
  }
  ASSERT_NE(again, nullptr) << "the decoded frame went back to its pool";
  EXPECT_TRUE(TVqVideoFrame::From(again)->HasDecodeSlots());
  EXPECT_EQ(again->GetCachedImage(pfYUV420P, false), nullptr);
  EXPECT_EQ(again->GetDecoder(pfYUV420P, 0, false), nullptr);
  // The reused frame now carries record 0, so its content must be that of frame 0; a picture left
  // over from its time as frame 2 would show.
  ExpectFrameContent(again->DecodeImage(1, pfYUV420P, false, true, false), 0);
}

TEST(FrameDecodeTest, ViewersOnSeveralThreadsShareTheDecodes) {
  const std::vector<IVqVideoFramePtr> frames = ReadAll();
  std::atomic<int> wrong{0};
  std::vector<std::thread> viewers;
  // Two threads ask for full size and two for half size, all walking the same frames, so decodes
  // of one chain overlap at both scales.
  for (int v = 0; v < 4; ++v) {
    viewers.emplace_back([&, v] {
      for (int i = 0; i < TestRecordStream::kFrames; ++i) {
        const int scale = (v % 2 == 0) ? 1 : 2;
        const IVqImagePtr picture = frames[size_t(i)]->DecodeImage(scale, pfYUV420P, false, true, false);
        // Errors are counted in an atomic and checked after the join. The null test comes first
        // because Luma dereferences the picture.
        if (!picture || std::fabs(Luma(picture) - FlatLuma(i, 0, 0)) > 6.0) ++wrong;
      }
    });
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(frames[7]->DecodeImage(1, pfYUV420P, false, true, false),
            frames[7]->DecodeImage(1, pfYUV420P, false, true, false))
      << "one cached picture for every viewer";
}

TEST(FrameDecodeTest, ScaleSlotsExactScaleAndOutputFormat) {
  const std::vector<IVqVideoFramePtr> frames = ReadAll();
  const IVqVideoFramePtr& key = frames[0];
  // The width is rounded up: a width of 160 would give 162 / 3 = 54 and not 53. This decode must
  // come before the request for 2, which then gets the same picture back.
  const IVqImagePtr third = key->DecodeImage(3, pfYUV420P, false, true, false);
  EXPECT_EQ(third->GetWidth(), (TestRecordStream::kWidth + 2) / 3) << "a decoder for scale-down 3";
  EXPECT_EQ(key->DecodeImage(2, pfYUV420P, false, true, false), third) << "3 shares the slot of 2";
  EXPECT_EQ(key->DecodeImage(16, pfYUV420P, false, true, false)->GetWidth(), TestRecordStream::kWidth / 8)
      << "lowered to the maximal scale-down 8";

  const IVqVideoFramePtr& next = frames[30];
  const IVqImagePtr full = next->DecodeImage(1, pfGray8, false, true, false);
  // This call and the next differ only in the fourth argument: with false the cached full-size
  // picture is accepted, with true a picture of a quarter of the width is made.
  EXPECT_EQ(next->DecodeImage(4, pfGray8, false, false, false), full) << "a finer cached picture serves";
  EXPECT_EQ(next->DecodeImage(4, pfGray8, false, true, false)->GetWidth(), TestRecordStream::kWidth / 4);
  EXPECT_EQ(next->GetCachedImage(pfGray8, false), full);
  EXPECT_EQ(next->GetImage(pfGray8, false), full);
  next->ClearImages(1, pfGray8, false, true);
  EXPECT_NE(next->GetCachedImage(pfGray8, false), full) << "scale 1 dropped, scale 4 still cached";
  // Without a scale the call drops the format's pictures at every scale, including the
  // quarter-size one that survived the call above.
  next->ClearImages(pfGray8, false);
  EXPECT_EQ(next->GetCachedImage(pfGray8, false), nullptr);

  TVqImageRequest request(1, pfYUV420P, false, true, false, -1);
  // The picture is decoded as planar 4:2:0 and handed out as RGB, so the decode format and the
  // format of the result are separate choices.
  request.OutputPixelFormat = pfRGB32;
  SwsContext* scaler = nullptr;
  EXPECT_EQ(frames[1]->DecodeImage(request, scaler)->GetPixelFormat(), pfRGB32);
  EXPECT_TRUE(testing::Raises<EVqVideoDecoder>([&] { key->DecodeImage(1, 42, false, true, false); }))
      << "a format without a cache slot";
}

TEST(FrameDecodeTest, PicturesBySizeAndWidth) {
  testing::EncodeOptions o;
  o.width = 1280;
  o.height = 720;
  o.frames = 1;
  const auto packets = testing::EncodeFrames(o, testing::FlatLuma);
  ASSERT_EQ(packets.size(), 1u);
  const IVqVideoFramePtr frame = CreateKeyVideoFrame(
      CreateCustomVideoFrame(vfCustomVideoH264, 1280, 720, packets[0].data(), packets[0].size()), 0);
  // The width is halved as long as it still covers the request: 1280, 640, 320, and 160 would be
  // too narrow.
  EXPECT_EQ(frame->GetImageByWidth(300, pfYUV420P, false)->GetWidth(), 320) << "640 and 320 >= 300, 160 is not";
  // Both sides must be covered: 640x360 is enough for 600x340, while 320x180 is not.
  EXPECT_EQ(frame->GetImageBySize({600, 340}, pfYUV420P, false)->GetWidth(), 640);
  // A frame without data can be created; the failure comes with the first request for a picture.
  const IVqVideoFramePtr empty = CreateKeyVideoFrame(nullptr, 0);
  EXPECT_TRUE(UnableToDecode([&] { empty->GetImageByWidth(300, pfYUV420P, false); }));
  EXPECT_TRUE(UnableToDecode([&] { empty->GetImageBySize({600, 340}, pfYUV420P, false); }));
  EXPECT_TRUE(UnableToDecode([&] { empty->DecodeImage(1, pfYUV420P, false, true, false); }));
}

TEST(FrameDecodeTest, BrokenChainsAndBadDataAreUnableToDecode) {
  const TestRecordStream& s = TwoGroupStream();
  // Read without a reference table, frame 5 has nothing to refer to. Reading still succeeds, and
  // the broken chain is noticed when it is decoded.
  const IVqVideoFramePtr orphan = ReadVideoFrameFromStream(MakeRecord(s, 5), {}).Frame;
  EXPECT_EQ(orphan->GetReferenceFrame(), nullptr);
  EXPECT_TRUE(UnableToDecode([&] { orphan->DecodeImage(1, pfYUV420P, false, true, false); }));

  testing::LogCapture log;
  IVqDataPtr record = MakeRecord(s, 0);
  std::vector<uint8_t> garbage(4000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  // The bytes are a fixed pattern, so each run fails alike. They sit behind a valid custom header,
  // so the record is read normally and the error arises in the decode.
  record->WriteVqMem("Frame", CreateCustomVideoFrame(vfCustomVideoH264, 160, 128, garbage.data(), garbage.size()));
  const IVqVideoFramePtr bad = ReadVideoFrameFromStream(record, {}).Frame;
  EXPECT_THROW(bad->DecodeImage(1, pfYUV420P, false, true, false), Exception);
  EXPECT_EQ(testing::LogCapture::Count("ExFrameTime = ["), 1) << "logged with the frame time";
  // This asks for another scale than the failed decode did, so the mark left by the failure
  // belongs to the frame and not to one scale.
  EXPECT_TRUE(UnableToDecode([&] { bad->DecodeImage(2, pfYUV420P, false, true, false); }))
      << "a corrupt frame is not tried again";

  IVqDataPtr unknown = MakeRecord(s, 0);
  unknown->WriteVqMem("Frame", CreateCustomVideoFrame(0x8005, 160, 128, "abc", 3));
  EXPECT_TRUE(testing::Raises<EVqVideoDecoder>(
      [&] { ReadVideoFrameFromStream(unknown, {}).Frame->DecodeImage(1, pfYUV420P, false, true, false); }))
      << "the decoder factory's failure takes the same road";
}

// A native decoder that counts its decodes (the imaging layer's part, registered by the test).
std::atomic<int> g_decodes{0};
// Passes the work to a real H.264 decoder, so pictures stay genuine while each decode is counted.
// The format is answered here as native H.264 and not asked of the inner decoder.
class CountingDecoder final : public IVqVideoDecoder {
 public:
  CountingDecoder(TVqPixelFormat pf, int32_t scale) : inner_(CreateH264VideoDecoder(pf, scale)) {}
  TVqVideoFormat GetVideoFormat() override { return vfH264_; }
  int32_t GetScaleDown() override { return inner_->GetScaleDown(); }
  void SetTargetDirectXAdapter(int32_t adapter) override { inner_->SetTargetDirectXAdapter(adapter); }
  IVqImagePtr DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation, PVqAcquirePerformance perf) override {
    ++g_decodes;
    return inner_->DecodeFrame(mem, rotation, perf);
  }

 private:
  IVqVideoDecoderPtr inner_;
};
IVqVideoDecoderPtr MakeCountingDecoder(const IVqMemPtr&, TVqPixelFormat pf, int32_t scale) {
  return std::make_shared<CountingDecoder>(pf, scale);
}

// A camera turned by a quarter gives a frame whose turned size is its picture's, exchanged;
// by a half or not at all, the picture's own.
TEST(FrameDecodeTest, TheTurnedSizeExchangesWidthAndHeightForAQuarterTurn) {
  const TestRecordStream& s = TwoGroupStream();
  for (const TVqRotationType rotation : {rt0, rt90, rt180, rt270}) {
    const IVqVideoFramePtr frame = ReadVideoFrameFromStream(MakeRecord(s, 0, rotation), {}).Frame;
    ASSERT_NE(frame, nullptr);
    // Only the rotated size depends on the turn. The original size stays that of the coded picture
    // for all four rotations.
    const bool quarter = rotation == rt90 || rotation == rt270;
    SCOPED_TRACE(int(rotation));
    EXPECT_EQ(frame->GetOriginalWidth(), TestRecordStream::kWidth);
    EXPECT_EQ(frame->GetOriginalHeight(), TestRecordStream::kHeight);
    EXPECT_EQ(frame->GetRotatedWidth(), quarter ? TestRecordStream::kHeight : TestRecordStream::kWidth);
    EXPECT_EQ(frame->GetRotatedHeight(), quarter ? TestRecordStream::kWidth : TestRecordStream::kHeight);
  }
}

TEST(FrameDecodeTest, ATurnedPictureComesFromTheCacheWhenTheFrameHasItsDecoder) {
  TVqFrameCodecCalls calls;
  calls.CreateVqVideoDecoder = MakeCountingDecoder;
  // The registration reaches beyond this test, so the imaging layer's calls are put back at the
  // end; otherwise later tests would get counting decoders.
  RegisterFrameCodecCalls(calls);
  const TestRecordStream& s = TwoGroupStream();
  IVqDataPtr record = MakeRecord(s, 0, rt90);
  record->WriteRawData("Frame", s.Packets[0]);  // the native form: no custom header
  const IVqVideoFramePtr frame = ReadVideoFrameFromStream(record, {}).Frame;
  EXPECT_EQ(frame->GetRotationType(), rt90);
  g_decodes = 0;
  const IVqImagePtr upright = frame->DecodeImage(1, pfYUV420P, false, true, false);
  EXPECT_EQ(upright->GetWidth(), TestRecordStream::kWidth);
  // The third argument asks for the turned picture. The upright one is already cached at this
  // scale, so turning it is enough and the count stays at 1.
  const IVqImagePtr turned = frame->DecodeImage(1, pfYUV420P, true, true, false);
  EXPECT_EQ(g_decodes.load(), 1) << "turned from the cache, not decoded again";
  EXPECT_EQ(turned->GetWidth(), TestRecordStream::kHeight);
  EXPECT_EQ(turned->GetHeight(), TestRecordStream::kWidth);
  EXPECT_EQ(frame->GetCachedImage(pfYUV420P, true), turned);
  RegisterFrameCodecCalls(ImagingLayerFrameCodecCalls());
}

TEST(FrameDecodeTest, ReversePlaybackParksPicturesInTheKeyFramesContainer) {
  const std::vector<IVqVideoFramePtr> frames = ReadAll();
  frames[0]->SetGOPSize(TestRecordStream::kGop);
  // The flags are set on frame 3 alone. Its decode carries them down the chain to the key frame,
  // which is checked below.
  frames[3]->SetFlag(vffUseMMF | vffPreDecompress | vffReversePlayback);
  const IVqImagePtr result = frames[3]->DecodeImage(1, pfYUV420P, false, true, false);
  // The picture's type tells where it is kept: the first result is a parked one, the second
  // request gives an ordinary picture with the same content.
  EXPECT_NE(dynamic_cast<IVqMMFImage*>(result.get()), nullptr) << "parked";
  EXPECT_TRUE(frames[0]->HasFlag(vffUseMMF)) << "the chain below was decoded with the same flags";
  const IVqImagePtr rebuilt = frames[3]->DecodeImage(1, pfYUV420P, false, true, false);
  EXPECT_EQ(dynamic_cast<IVqMMFImage*>(rebuilt.get()), nullptr) << "rebuilt in memory when asked again";
  ExpectFrameContent(rebuilt, 3);
}

}  // namespace
}  // namespace vq
