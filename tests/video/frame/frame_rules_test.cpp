// The rules around frames that need no picture: scale choices, the last reference frame per
// temporal layer, the key-frame distance meter (on the manual clock), the pool, key frames
// made from one picture, and the motion-info cache shared between a frame and its copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "data/vq_data.h"
#include "video/custom_frame.h"
#include "video/frame/frame_helpers.h"
#include "video/frame/iframe_distance_meter.h"
#include "video/frame/last_reference_frames.h"
#include "video/frame/video_frame_filler.h"
#include "video/frame/video_frame_pool.h"
#include "video/image.h"

namespace vq {
namespace {

// Each table row is one call with the answer wanted, and the streamed text names the row when it
// fails, since the loop shares one expectation.
TEST(FrameScaleTest, ScaleChoiceTables) {
  struct Sizes {
    TVqSize source, target;
    bool allow_smaller;
    int32_t want;
  };
  // Without allow_smaller the picture must still cover the target: 1920x1080 for 600x340 stops at
  // 2 (960x540), because 4 gives 480x270. With it, 4 is accepted. For 100x50 both modes give 16
  // (120x67), for a target wider than the source the answer is 1, and empty sizes also give 1.
  for (const Sizes& c : {Sizes{{1920, 1080}, {800, 480}, false, 2}, Sizes{{1920, 1080}, {600, 340}, false, 2},
                         Sizes{{1920, 1080}, {600, 340}, true, 4}, Sizes{{1920, 1080}, {1920, 1080}, false, 1},
                         Sizes{{1920, 1080}, {2000, 500}, false, 1}, Sizes{{1920, 1080}, {100, 50}, false, 16},
                         Sizes{{1920, 1080}, {100, 50}, true, 16}, Sizes{{0, 0}, {0, 0}, true, 1}}) {
    EXPECT_EQ(GetScaleDownFromImageSizes(c.source, c.target, c.allow_smaller), c.want)
        << c.source.cx << "x" << c.source.cy << " for " << c.target.cx << "x" << c.target.cy;
  }
  struct Widths {
    int32_t width, min_width, want;
  };
  // The scaled width may equal the minimum but not fall below it: 1280 / 2 = 640 meets 640, while
  // 641 forces scale 1. A zero or negative minimum and a zero width also give 1.
  for (const Widths& c : {Widths{1280, 300, 4}, Widths{1280, 640, 2}, Widths{1280, 641, 1}, Widths{1280, 0, 1},
                          Widths{1280, -5, 1}, Widths{0, 1, 1}}) {
    EXPECT_EQ(ScaleDownForMinWidth(c.width, c.min_width), c.want) << c.width << " >= " << c.min_width;
  }
  struct Recompress {
    int32_t width, height, want;
  };
  // Both sides must stay multiples of 16 after scaling: 704x576 at 4 is 176x144, but at 8 it would
  // be 88x72. 640x480 stops at 2, because 480 / 4 = 120. 1280x1024 reaches the bound of 8 passed
  // in.
  for (const Recompress& c : {Recompress{1920, 1080, 1}, Recompress{704, 576, 4}, Recompress{640, 480, 2},
                              Recompress{1280, 1024, 8}}) {
    EXPECT_EQ(MaxRecompressScaleDown(c.width, c.height, 8), c.want) << c.width << "x" << c.height;
  }
  struct Index {
    int32_t scale, index;
  };
  // The index is the power of two at or below the scale, so 3 counts as 2 and 7 as 4. It stays
  // within 0 to 3: scale 0 gives 0 and 16 gives the same index as 8.
  for (const Index& c : {Index{0, 0}, Index{1, 0}, Index{2, 1}, Index{3, 1}, Index{4, 2}, Index{7, 2}, Index{8, 3},
                         Index{16, 3}}) {
    EXPECT_EQ(ScaleDownToIndex(c.scale), c.index) << c.scale;
  }
}

IVqVideoFramePtr Frame(bool reference, int32_t temporal_id) {
  // The concrete record is needed to set the fields directly; callers get it back as the
  // interface.
  TVqVideoFramePtr frame = TVqVideoFrame::From(GetDefaultVideoFramePool()->GetVideoFrame());
  frame->FIsReferenceFrame = reference;
  frame->FTemporalID = temporal_id;
  return frame;
}

TEST(LastReferenceFramesTest, LayersAndLosses) {
  TVqLastReferenceFramesForTemporalIDs last;
  EXPECT_EQ(last.GetLastReferenceFrameForTemporalID(0), nullptr);
  std::vector<IVqVideoFramePtr> layers;
  for (int t = 0; t <= 4; ++t) {
    // The vector keeps every frame alive, so the pool cannot hand the same object out again and
    // the pointer comparisons below stay unambiguous.
    layers.push_back(Frame(true, t));
    last.SetReferenceFrame(layers.back());
  }
  EXPECT_EQ(last.Size(), 5u);
  EXPECT_EQ(last.GetLastReferenceFrameForTemporalID(4), layers[4]);
  EXPECT_EQ(last.GetLastReferenceFrameForTemporalID(9), layers[4]) << "above the last entry: the last one";
  const IVqVideoFramePtr second = Frame(true, 2);
  // A new frame in layer 2 replaces that entry and cuts off 3 and 4, leaving layers 0 to 2. A
  // request for 4 then falls back to the last entry, which is this frame.
  last.SetReferenceFrame(second);
  EXPECT_EQ(last.Size(), 3u) << "entries above 2 go";
  EXPECT_EQ(last.GetLastReferenceFrameForTemporalID(4), second);
  last.SetReferenceFrame(Frame(false, 0));
  EXPECT_EQ(last.GetLastReferenceFrameForTemporalID(0), layers[0]) << "a non-reference frame changes nothing";

  // The list holds layers 0 to 2 here. Layer 3 is set after the loss of layer 1 and then lost
  // itself, and asking for 3 must not fall back to layer 0.
  last.DropReferenceFrame(1);
  last.SetReferenceFrame(Frame(true, 3));  // layer 3 over a dropped layer 1
  last.DropReferenceFrame(3);
  EXPECT_EQ(last.GetLastReferenceFrameForTemporalID(3), nullptr);
  last.Clear();
  last.SetReferenceFrame(layers[0]);
  // Only layer 0 is set, so the loss lies past the end of the list and still has to be remembered.
  // Otherwise the rule that a high ID gets the last entry would return layer 0 for layer 3.
  last.DropReferenceFrame(1);
  EXPECT_EQ(last.GetLastReferenceFrameForTemporalID(3), nullptr) << "the nearest set layer below was lost";
  EXPECT_EQ(last.GetLastReferenceFrameForTemporalID(0), layers[0]);
  // The bound holds whatever ID arrives; a list with one entry per ID up to this one would need a
  // million entries.
  last.SetReferenceFrame(Frame(true, 1000000));
  EXPECT_LE(last.Size(), 64u) << "a temporal ID from the network cannot grow the list without bound";
}

// Runs the meter on a clock that moves only when a test advances it, so the 60 s limit is reached
// without waiting.
class IFrameDistanceMeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is replaced before the meter is created, so that any time the meter reads comes
    // from the manual clock. The previous clock is kept for TearDown.
    clock_ = std::make_shared<TManualClock>();
    previous_ = SetClock(clock_);
    meter_.Create();
  }
  // The clock is global to the process, so leaving the manual one in place would affect the tests
  // that run after this one.
  void TearDown() override { SetClock(previous_); }
  // One group of `frames` frames (the key frame included); the last answer.
  bool Group(int frames) {
    // The key frame is the first of the group, so the loop below adds frames - 1 others: Group(25)
    // is one key frame and 24 non-key frames.
    meter_.AddIFrame(0);
    bool report = false;
    // The meter call stands left of the ||, so it runs for each frame even after one has reported.
    // With the operands swapped, short-circuiting would leave the rest of the group uncounted. One
    // true answer makes the whole group's result true.
    for (int i = 1; i < frames; ++i) report = meter_.AddNonIFrameAndGetLogImproperIFrameIsRequired(0) || report;
    return report;
  }
  std::shared_ptr<TManualClock> clock_;
  IClockPtr previous_;
  TIFrameDistanceMeter meter_;
};

TEST_F(IFrameDistanceMeterTest, ReportsOnlyAfterTheMinutesAndGroupsAndAboveThirtyPercent) {
  // Without a key frame there is nothing to measure from, so the distance stays 0 and nothing is
  // reported.
  EXPECT_FALSE(meter_.AddNonIFrameAndGetLogImproperIFrameIsRequired(0)) << "no key frame yet";
  EXPECT_EQ(meter_.FIFrameDistance, 0);
  for (int g = 0; g < 70; ++g) EXPECT_FALSE(Group(25));
  // After these, 40 of 110 groups (36 %) are improper, which is already enough groups and a high
  // enough share. Only the elapsed time holds the report back.
  for (int g = 0; g < 40; ++g) EXPECT_FALSE(Group(105)) << "within the first 60 s";
  // One millisecond past the limit.
  clock_->Advance(60001);
  // 70 correct and 41 improper groups: 37 % improper, more than 100 groups, more than 60 s.
  EXPECT_TRUE(Group(105));
  EXPECT_EQ(meter_.FCorrectIFramesDistanceCounter, 0) << "a new period began";
  EXPECT_EQ(meter_.FIncorrectIFrameDistanceCounter, 0);
}

TEST_F(IFrameDistanceMeterTest, QuietBelowThirtyPercentAndCountsStopAt1001) {
  // The group count and the time both pass their limits here, so the share of improper groups
  // alone decides the answer.
  for (int g = 0; g < 80; ++g) Group(25);
  for (int g = 0; g < 30; ++g) Group(105);
  clock_->Advance(60001);
  EXPECT_FALSE(Group(105)) << "31 of 111 groups (27.9 %) is not above 30 %";
  meter_.AddIFrame(0);
  // The distance stops growing at 1001 however long the key frame stays away, so a stream without
  // further key frames cannot overflow it.
  for (int i = 0; i < 5000; ++i) meter_.AddNonIFrameAndGetLogImproperIFrameIsRequired(0);
  EXPECT_EQ(meter_.FIFrameDistance, 1001);
  // A lost frame makes the meter forget its key frame.
  meter_.AddLostFrame();
  EXPECT_FALSE(meter_.HasIFrame());
}

TEST(VideoFramePoolTest, FramesAreReusedAndReset) {
  IVqVideoFramePoolPtr pool = CreateVideoFramePool();
  // Kept only to compare addresses; it is not dereferenced after the frame has gone back.
  IVqVideoFrame* first_address;
  std::vector<std::weak_ptr<IVqImage>> pictures;
  {
    // The inner block ends the life of every handle to the frame, both the interface and the
    // concrete one, and that is what returns it to the pool.
    IVqVideoFramePtr frame = pool->GetVideoFrame();
    first_address = frame.get();
    TVqVideoFramePtr object = TVqVideoFrame::From(frame);
    object->FIsKeyFrame = true;
    object->FImageTime = 77;
    TVqVideoFrameFiller(*object).SetFrame(CreateCustomVideoFrame(vfCustomVideoH264, 64, 48, "abc", 3));
    object->SetFlag(vffUseMMF);
    // Pictures in two slots, one at the slots' ends: both are let go with the frame.
    IVqImagePtr yuv = CreateVqImageBySizeInPixels(pfYUV420P, 16, 16);
    IVqImagePtr rgb = CreateVqImageBySizeInPixels(pfRGB32, 16, 16);
    // Weak pointers let the test watch the pictures without owning them. They expire only if the
    // frame drops its own references on its return.
    pictures = {yuv, rgb};
    TVqVideoFrameFiller(*object).PutImage(TVqRotationType::rt270, yuv);
    TVqVideoFrameFiller(*object).PutImage(TVqRotationType::rt0, rgb);
  }
  for (const std::weak_ptr<IVqImage>& picture : pictures) EXPECT_TRUE(picture.expired());
  IVqVideoFramePtr again = pool->GetVideoFrame();
  EXPECT_EQ(again.get(), first_address) << "the returned frame is handed out again";
  EXPECT_FALSE(again->GetIsKeyFrame());
  EXPECT_EQ(again->GetImageTime(), 0);
  EXPECT_FALSE(again->HasFlag(vffUseMMF));
  EXPECT_EQ(again->GetVideoFormat(), vfNone);
  // A reset frame still has a frame object that can be asked for its size; it is empty, not null.
  EXPECT_EQ(again->GetFrame()->GetSize(), 0u);
}

TEST(VideoFramePoolTest, KeyVideoFrames) {
  // The custom frame is a header followed by the three payload bytes. The original size counts the
  // whole block, while the layer size counts the payload alone.
  const IVqMemPtr data = CreateCustomVideoFrame(vfCustomVideoH264, 704, 576, "xyz", 3);
  IVqVideoFramePtr frame = CreateKeyVideoFrame(data, 1234);
  EXPECT_TRUE(frame->GetIsKeyFrame());
  EXPECT_EQ(frame->GetFrameType(), vftImage);
  EXPECT_EQ(frame->GetOriginalSize(), int32_t(data->GetSize()));
  EXPECT_EQ(frame->GetVideoFormat(), vfCustomVideoH264);
  EXPECT_EQ(frame->GetOriginalWidth(), 704);
  EXPECT_EQ(frame->GetMaxScaleDown(), 8);
  EXPECT_EQ(frame->GetLayers().size(), 1u) << "a custom frame's only layer is its payload";
  EXPECT_EQ(frame->GetLayerSizes(), std::vector<int32_t>{3});
  EXPECT_EQ(frame->GetKeyFrameTime(), 1234);
  EXPECT_TRUE(frame->IsMPEGFormat());
  EXPECT_FALSE(frame->IsDoubleHeight());

  // Null data still gives a usable frame that keeps its time, but it is not a key frame and has no
  // format.
  IVqVideoFramePtr empty = CreateKeyVideoFrame(nullptr, 99);
  EXPECT_FALSE(empty->GetIsKeyFrame());
  EXPECT_EQ(empty->GetImageTime(), 99);
  EXPECT_EQ(empty->GetOriginalSize(), 0);
  EXPECT_FALSE(empty->IsMPEGFormat()) << "format not determined";
  EXPECT_EQ(empty->GetVideoFormat(), vfNone);
}

// A bare JPEG's frame header alone (SOF0): its size is read from the bytes on first use.
IVqMemPtr BareJPEGHeader(int32_t width, int32_t height) {
  // Height comes before width, each with its high byte first. A width of 624, for example, is
  // written as 0x02 0x70. Only the low 16 bits of each are kept.
  const uint8_t bytes[] = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, uint8_t(height >> 8), uint8_t(height),
                           uint8_t(width >> 8), uint8_t(width), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11,
                           0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
  return CreateVqMemFrom(bytes, sizeof bytes);
}

// Every phone's transcoder asks a frame for its size: the first asker reads it from the data,
// the others take it as read, on whichever thread, also when they ask at the same moment (the
// thread sanitizer's runs check that the size is handed over whole).
TEST(VideoFramePoolTest, AFramesSizeAskedOnManyThreadsAtOnceIsTheOneInItsData) {
  // Each round's frame is the pool's, most often the last round's again with other data.
  for (int round = 0; round < 20; ++round) {
    // The size differs each round, from 320x240 to 624x392, so a size left over from the pooled
    // frame's previous use would show as wrong.
    const int32_t width = 320 + 16 * round, height = 240 + 8 * round;
    // Odd rounds take the size from JPEG bytes and even rounds from the custom header, so both
    // ways of reading it meet the race.
    const IVqMemPtr data = round % 2 ? BareJPEGHeader(width, height)
                                     : CreateCustomVideoFrame(vfCustomVideoH264, width, height, "xyz", 3);
    IVqVideoFramePtr frame = CreateKeyVideoFrame(data, 0);
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
      askers.emplace_back([&] {
        ready.fetch_add(1);
        // Spins until all four threads have arrived, so that their first questions overlap.
        // Without this, the first thread could finish before the others start, and nothing would
        // be contended.
        while (ready.load() < 4) {
        }
        for (int i = 0; i < 50; ++i) {
          if (frame->GetOriginalWidth() != width || frame->GetOriginalHeight() != height ||
              frame->GetRotatedWidth() != width || frame->GetPixelCount() != width * height) {
            wrong.fetch_add(1);
          }
        }
      });
    }
    // The threads hold references to this round's locals, so they must end before the count is
    // read and the locals go out of scope.
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(wrong.load(), 0) << (round % 2 ? "read from the bytes" : "from the custom header") << ", round "
                               << round;
  }
  // A start and an end marker with no frame header between them: the size comes back as 0x0
  // instead of failing.
  IVqVideoFramePtr unreadable = CreateKeyVideoFrame(CreateVqMemFrom("\xFF\xD8\xFF\xD9", 4), 0);
  EXPECT_EQ(unreadable->GetOriginalWidth(), 0);
  EXPECT_EQ(unreadable->GetOriginalHeight(), 0);
}

TEST(VideoFramePoolTest, RecompressionAtScaleOneOrABoundOfOneGivesTheDataUnchanged) {
  const IVqMemPtr full_hd = CreateCustomVideoFrame(vfCustomVideoH264, 1920, 1080, "data", 4);
  IVqVideoFramePtr frame = CreateKeyVideoFrame(full_hd, 0);
  // These compare pointers, so the very same memory block must come back, not an equal copy.
  EXPECT_EQ(frame->GetRecompressedFrame(1), full_hd);
  EXPECT_EQ(frame->GetRecompressedFrame(8), full_hd) << "1080 / 16 = 67 is odd: no smaller multiple of 16";
}

struct CountingMotionInfo : IVqMotionInfo {};
int g_made = 0;
// Counts every call, including those that return null, so g_made shows how often decoding was
// attempted. Only metadata with a "Class" entry yields an object.
IVqMotionInfoPtr MakeMotionInfo(const IVqDataPtr& data, IVqVideoFrame* source) {
  ++g_made;
  EXPECT_NE(source, nullptr);
  return data->Exists("Class") ? std::make_shared<CountingMotionInfo>() : nullptr;
}

TEST(MotionInfoCacheTest, DecodedOnceAndSharedWithCopies) {
  RegisterMotionInfoFactory(MakeMotionInfo);
  IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  const TGUID known = CreateGUID(), unknown = CreateGUID(), absent = CreateGUID();
  IVqDataPtr metadata = CreateVqData();
  metadata->WriteStringRaw("Class", "Motion");
  frame->AddMotionInfo(known, GUIDToString(known), metadata, false);
  frame->AddMotionInfo(unknown, GUIDToString(unknown), CreateVqData(), false);
  // The copy is taken before anything is decoded, so the result found through it can reach the
  // frame only if the two share their entries.
  TVqVideoFrameMotionInfos copy = frame->GetMotionInfos();
  // Reset here so the count covers only the lookups below: one for the known detector, whose
  // result is kept, and two for the unknown one, giving 3.
  g_made = 0;
  const IVqMotionInfoPtr first = copy.GetMotionInfo(known);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(frame->GetMotionInfos().GetMotionInfo(known), first) << "decoded through a copy, seen by the frame";
  EXPECT_EQ(g_made, 1);
  EXPECT_EQ(copy.GetMotionInfo(unknown), nullptr);
  EXPECT_EQ(copy.GetMotionInfo(unknown), nullptr);
  EXPECT_EQ(g_made, 3) << "a nil result is tried again";
  EXPECT_EQ(copy.GetMotionInfo(absent), nullptr);
  EXPECT_EQ(copy.GetMotionInfoIDName(absent), "");

  // Appending separates the copy from the frame: it goes to three entries while the frame stays at
  // two.
  copy.AddMotionInfoData(absent, "appended", CreateVqData());
  EXPECT_EQ(copy.MotionInfoCount(), 3);
  EXPECT_EQ(frame->GetMotionInfos().MotionInfoCount(), 2) << "appending made the copy's entries its own";
  // The first ID decides whether an entry is found. It is new, so a fourth entry is appended
  // although the list already has one for known.
  copy.UpdateMotionInfo(CreateGUID(), known, "new name", metadata);
  EXPECT_EQ(copy.MotionInfoCount(), 4) << "an update of an absent detector appends";

  // Saving follows the order of this list, not the order of adding, and skips IDs the frame lacks.
  // The absent detector was appended to the copy alone, so two entries come out, unknown first.
  const TGUID enabled[] = {unknown, absent, known};
  const IVqDataPtr saved = frame->GetMotionInfos().SaveToVqData(enabled);
  ASSERT_EQ(saved->GetCount(), 2);
  EXPECT_EQ(saved->GetName(0), GUIDToString(unknown));
  EXPECT_EQ(saved->GetName(1), GUIDToString(known));
  // An empty list of enabled detectors saves nothing; it does not mean all of them.
  EXPECT_EQ(frame->GetMotionInfos().SaveToVqData({})->GetCount(), 0);
  // The factory is registered globally, so it is taken out again for the tests that follow.
  RegisterMotionInfoFactory(nullptr);
}

// The detector list, which every phone's transcoder asks each frame for, follows every change
// of the record it is asked of and of its copies: appends, copies and assignments, a frame's
// return to its pool.
TEST(MotionInfoCacheTest, TheDetectorListFollowsEachChangeOfTheRecordAskedAndOfItsCopies) {
  // A pool of its own means no other test can take the returned frame, which the address check
  // below relies on.
  IVqVideoFramePoolPtr pool = CreateVideoFramePool();
  const TGUID a = CreateGUID(), b = CreateGUID(), c = CreateGUID();
  IVqVideoFramePtr frame = pool->GetVideoFrame();
  IVqVideoFrame* address = frame.get();
  // The list is asked for before the first append as well, so an empty answer remembered from here
  // would be caught after it.
  EXPECT_TRUE(frame->GetMotionInfoIDs().empty());
  frame->AddMotionInfo(a, "a", CreateVqData(), false);
  frame->AddMotionInfo(b, "b", CreateVqData(), false);
  EXPECT_EQ(frame->GetMotionInfoIDs(), (std::vector<TGUID>{a, b}));
  // Adding a detector that is already there keeps its position and makes no second entry.
  frame->AddMotionInfo(a, "a again", CreateVqData(), true);
  EXPECT_EQ(frame->GetMotionInfoIDs(), (std::vector<TGUID>{a, b})) << "replaced in place";

  TVqVideoFrameMotionInfos copy = frame->GetMotionInfos();
  EXPECT_EQ(copy.GetMotionInfoIDs(), (std::vector<TGUID>{a, b}));
  copy.AddMotionInfoData(c, "c", CreateVqData());
  EXPECT_EQ(copy.GetMotionInfoIDs(), (std::vector<TGUID>{a, b, c}));
  EXPECT_EQ(frame->GetMotionInfoIDs(), (std::vector<TGUID>{a, b}));
  TVqVideoFrameMotionInfos assigned;
  // Asked before the assignment, so that an earlier empty answer must give way to the assigned
  // record's list.
  EXPECT_TRUE(assigned.GetMotionInfoIDs().empty());
  assigned = copy;
  EXPECT_EQ(assigned.GetMotionInfoIDs(), (std::vector<TGUID>{a, b, c}));

  // This was the frame's last handle, so it returns to the pool. The copies made from it must not
  // be emptied with it.
  frame.reset();
  IVqVideoFramePtr again = pool->GetVideoFrame();
  // If another frame came out, the checks below would say nothing about reuse, so the test stops
  // here.
  ASSERT_EQ(again.get(), address);
  EXPECT_TRUE(again->GetMotionInfoIDs().empty()) << "back from the pool with none";
  EXPECT_EQ(copy.GetMotionInfoIDs(), (std::vector<TGUID>{a, b, c})) << "the copies keep theirs";
  again->AddMotionInfo(c, "c", CreateVqData(), false);
  EXPECT_EQ(again->GetMotionInfoIDs(), (std::vector<TGUID>{c}));
  assigned = TVqVideoFrameMotionInfos();
  EXPECT_TRUE(assigned.GetMotionInfoIDs().empty());
}

// Detectors appended on one thread while another asks for the list: each answer is the list as
// it was at some moment (a prefix of what was appended, never shorter than the last answer), and
// the last append is seen once it is done.
TEST(MotionInfoCacheTest, AListAskedWhileAnotherThreadAppendsIsWholeAtEachMoment) {
  IVqVideoFramePtr frame = CreateKeyVideoFrame(nullptr, 0);
  std::vector<TGUID> ids;
  // All IDs are made before the asker starts and do not change afterwards, so both threads can
  // read them without a lock.
  for (int i = 0; i < 200; ++i) ids.push_back(CreateGUID());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread asker([&] {
    size_t last = 0;
    while (!done.load()) {
      const std::vector<TGUID> seen = frame->GetMotionInfoIDs();
      // An answer is bad if it is shorter than the one before or differs from the first IDs in
      // order. It cannot run past the end of ids, since only those 200 are appended.
      if (seen.size() < last || !std::equal(seen.begin(), seen.end(), ids.begin())) bad.fetch_add(1);
      last = seen.size();
    }
  });
  for (const TGUID& id : ids) frame->AddMotionInfo(id, "d", CreateVqData(), false);
  // Set only after the last append. The asker may stop without having seen the full list, so that
  // is checked on this thread after the join.
  done = true;
  asker.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(frame->GetMotionInfoIDs(), ids);
}

// A frame going back to its pool empties its entries where no copy shares them, and leaves a
// copy's alone: the copy still reads every entry after the frame came out again.
TEST(MotionInfoCacheTest, APooledFrameComesBackEmptyAndCopiesKeepTheirEntries) {
  IVqVideoFramePoolPtr pool = CreateVideoFramePool();
  const TGUID id = CreateGUID();
  // Both rounds use the same pool: first the entries belong to the frame alone, then they are
  // shared with a copy when it goes back.
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "a copy taken" : "no copy");
    IVqVideoFramePtr frame = pool->GetVideoFrame();
    IVqVideoFrame* address = frame.get();
    frame->AddMotionInfo(id, "first", CreateVqData(), false);
    frame->AddMotionInfo(CreateGUID(), "second", CreateVqData(), false);
    // Held by pointer so that the first round has no copy at all.
    std::unique_ptr<TVqVideoFrameMotionInfos> copy;
    if (copied) copy = std::make_unique<TVqVideoFrameMotionInfos>(frame->GetMotionInfos());
    frame.reset();
    IVqVideoFramePtr again = pool->GetVideoFrame();
    ASSERT_EQ(again.get(), address) << "the frame is handed out again";
    EXPECT_EQ(again->GetMotionInfos().MotionInfoCount(), 0);
    if (copy) {
      EXPECT_EQ(copy->MotionInfoCount(), 2);
      EXPECT_EQ(copy->GetMotionInfoIDName(id), "first");
      EXPECT_NE(copy->GetMotionInfoData(id), nullptr);
    }
    // Uses the ID the copy already holds, so if the two still shared entries the copy would now
    // read "reused".
    again->AddMotionInfo(id, "reused", CreateVqData(), false);
    if (copy) {
      EXPECT_EQ(copy->GetMotionInfoIDName(id), "first") << "the reused frame's entries are its own";
    }
  }
}

}  // namespace
}  // namespace vq
