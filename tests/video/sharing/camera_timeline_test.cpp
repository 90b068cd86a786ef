// The camera's timeline: each stream's frames placed on one numbering of the camera's frames by
// picture time and bytes, whatever the site's "FrameID"s, with numbers that only rise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "video/frame/video_frame_record.h"
#include "video/recompress_test_clip.h"
#include "video/sharing/camera_timeline.h"

namespace vq {
namespace {
// Named: the test files of a unity batch share one anonymous namespace.
namespace camera_timeline {

constexpr TUTCTime kStart = 130000000000000;
constexpr int kFrameMs = 40;

// Camera frame i: its bytes (distinct per frame) and picture time; a key frame every 10.
IVqMemPtr Bytes(int i, char salt = 'c') {
  const std::string text = salt + std::to_string(i) + "-frame";
  return CreateVqMemFrom(text.data(), text.size());
}

// One stream's frame object of camera frame i under the site's ID.
IVqVideoFramePtr Frame(int i, int32_t id, bool pre_alarm = false, TUTCTime time = 0, char salt = 'c') {
  static const IVqVideoStreamPtr stream = testing::MakeTestStream();
  IVqDataPtr r = CreateVqData();
  r->WriteGUID("SiteID", stream->GetSiteID());
  r->WriteGUID("CameraID", stream->GetCameraID());
  r->WriteUTCTime("ImageTime", time != 0 ? time : kStart + kFrameMs * TUTCTime(i));
  r->WriteStringRaw("FrameType", "Image");
  r->WriteInteger("FrameID", id);
  if (i % 10 == 0) r->WriteBoolean("KeyFrame", true);
  r->WriteVqMem("Frame", Bytes(i, salt));
  TVqLiveFrameReadParams params;
  // Expected one above: a frame of a lower ID reads as a frame from before an alarm.
  params.ExpectedFrameID = pre_alarm ? id + 1 : id;
  return ReadVideoFrameFromStream(r, params).Frame;
}

struct Stream {
  TVqTimelinePlace place;
  int64_t Place(TVqCameraTimeline& timeline, int i, int32_t id) {
    const TVqTimelineResult r = timeline.Place(place, *Frame(i, id));
    return r.Status == TVqTimelineStatus::Placed ? r.Number : -1;
  }
};

TEST(CameraTimelineTest, StreamsNumberedAnyWayGetOneNumberPerCameraFrame) {
  struct Case {
    const char* name;
    int32_t first_b;  // the late stream's ID for camera frame 50
  };
  for (const Case c : {Case{"camera-wide", 51}, Case{"from 1 for each subscription", 1}}) {
    SCOPED_TRACE(c.name);
    TVqCameraTimeline timeline;
    Stream a, b;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
    // b starts at the camera's latest key frame, 50, behind a by a frame and then beside it.
    for (int i = 50; i < 80; ++i) {
      ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
      EXPECT_EQ(b.Place(timeline, i, c.first_b + (i - 50)), i + 1) << "frame " << i;
    }
  }
}

// A stream ahead of every other brings frames newer than the timeline's: a stream new to it
// numbers them after the newest as far on as their picture times say, so the streams behind
// land on the same numbers. One that lost its place never numbers frames itself: it keeps its
// last ones and is placed by the first of them another stream brings.
TEST(CameraTimelineTest, AStreamAheadOfTheOthersNumbersFramesByTimeOrWaitsForThem) {
  TVqCameraTimeline timeline;
  Stream a, b;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
  // b's subscription starts with 23 before a has 20.
  EXPECT_EQ(b.Place(timeline, 23, 1), 24);
  EXPECT_EQ(b.Place(timeline, 24, 2), 25);
  EXPECT_EQ(timeline.GetStats().Leads, 1u);
  for (int i = 20; i < 26; ++i) EXPECT_EQ(a.Place(timeline, i, i + 1), i + 1) << "frame " << i;
  // b loses its place (the shared video found its number taken): its frames 26 and 27, which
  // nobody has, wait.
  TVqCameraTimeline::Misplaced(b.place);
  EXPECT_EQ(b.Place(timeline, 26, 5), -1);
  EXPECT_EQ(b.Place(timeline, 27, 6), -1);
  EXPECT_EQ(timeline.GetStats().Leads, 1u) << "a stream that lost its place numbered a frame";
  EXPECT_EQ(a.Place(timeline, 26, 27), 27);
  // a has brought 26: b is placed by it, and brings 28 first.
  EXPECT_EQ(b.Place(timeline, 28, 7), 29);
  EXPECT_EQ(a.Place(timeline, 27, 28), 28);
  EXPECT_EQ(a.Place(timeline, 28, 29), 29);
}

// A stream whose frames have the picture times of the camera's with other bytes carries other
// frames: each is foreign, for as long as it goes on, which its caller reads in picture time.
TEST(CameraTimelineTest, FramesOfTheCamerasTimesWithOtherBytesAreForeign) {
  TVqCameraTimeline timeline;
  Stream a, stranger;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
  const int apart = 10 + int(kTimelineUnplacedApartMs / kFrameMs);
  for (int i = 10; i <= apart; ++i) {
    EXPECT_EQ(timeline.Place(stranger.place, *Frame(i, i, false, 0, 'x')).Status, TVqTimelineStatus::Foreign)
        << "frame " << i;
  }
  EXPECT_EQ(TVqCameraTimeline::UnplacedFor(stranger.place, *Frame(apart, apart)), kTimelineUnplacedApartMs);
  EXPECT_EQ(timeline.GetStats().Placements, 0u);
}

// The site restarts: every stream's IDs go back. The first stream to bring the camera's frame
// after it numbers it after the newest (as far on as the time since), the others find it;
// and a frame of one stream whose site skipped an ID is placed again at once.
TEST(CameraTimelineTest, ARestartAndASkippedIdLeaveTheNumbersRisingAndShared) {
  TVqCameraTimeline timeline;
  Stream a, b;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
    ASSERT_EQ(b.Place(timeline, i, i + 1), i + 1);
  }
  // Two seconds without pictures, then the camera's key frame 80 numbered from 1 again.
  const int64_t restarted = a.Place(timeline, 80, 1);
  EXPECT_EQ(restarted, 81);
  EXPECT_EQ(b.Place(timeline, 80, 1), restarted);
  EXPECT_EQ(a.Place(timeline, 81, 2), 82);
  // b's site skipped ID 2: its frame 81 comes as ID 3, and is still frame 81.
  EXPECT_EQ(b.Place(timeline, 81, 3), 82);
  EXPECT_EQ(b.Place(timeline, 82, 4), 83);
  EXPECT_EQ(a.Place(timeline, 82, 3), 83);
}

TEST(CameraTimelineTest, AFrameFromBeforeAnAlarmLeavesTheStreamsPlace) {
  TVqCameraTimeline timeline;
  Stream a, b;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
  ASSERT_EQ(b.Place(timeline, 19, 7), 20);
  // Frame 5 again, marked from before an alarm: its number, and b goes on where it was.
  const TVqTimelineResult before = timeline.Place(b.place, *Frame(5, 2, true));
  ASSERT_EQ(before.Status, TVqTimelineStatus::Placed);
  EXPECT_EQ(before.Number, 6);
  EXPECT_EQ(timeline.Place(b.place, *Frame(3, 1, true, kStart - 100000)).Status, TVqTimelineStatus::Waiting);
  ASSERT_EQ(a.Place(timeline, 20, 21), 21);
  EXPECT_EQ(b.Place(timeline, 20, 8), 21);
  EXPECT_EQ(timeline.GetStats().Placements, 1u);
}

// The camera's clock set back: a restarted stream whose key frames are older than every frame
// known and known to no one begins the timeline again; the numbers still rise, and the other
// stream is placed anew on it.
TEST(CameraTimelineTest, AFrameGetsOneTokenWhoeverBringsItAndOtherBytesAnother) {
  TVqCameraTimeline timeline;
  TVqTimelinePlace a, b;
  const IVqVideoFramePtr a0 = Frame(0, 1), b0 = Frame(0, 1);
  ASSERT_NE(a0->GetFrame(), b0->GetFrame());
  const TVqTimelineResult ra0 = timeline.Place(a, *a0), rb0 = timeline.Place(b, *b0);
  ASSERT_EQ(ra0.Status, TVqTimelineStatus::Placed);
  ASSERT_EQ(rb0.Status, TVqTimelineStatus::Placed);
  EXPECT_EQ(ra0.Bytes, a0->GetFrame());
  EXPECT_EQ(rb0.Bytes, ra0.Bytes);
  // b's next frame by its IDs has other bytes at the camera's picture time: placed by its
  // number, and with a token of its own, so nothing made from a's frame is handed to it.
  const IVqVideoFramePtr a1 = Frame(1, 2), b1 = Frame(1, 2, false, 0, 'x');
  const TVqTimelineResult ra1 = timeline.Place(a, *a1), rb1 = timeline.Place(b, *b1);
  ASSERT_EQ(ra1.Status, TVqTimelineStatus::Placed);
  ASSERT_EQ(rb1.Status, TVqTimelineStatus::Placed);
  EXPECT_EQ(rb1.Number, ra1.Number);
  EXPECT_EQ(ra1.Bytes, a1->GetFrame());
  EXPECT_EQ(rb1.Bytes, b1->GetFrame());
  // A token no one holds any more is forgotten: the next frame of those bytes gives its own.
  TVqKnownFrameBytes known;
  IVqMemPtr first = Bytes(7);
  const IVqMemPtr same = Bytes(7);
  EXPECT_EQ(known.Token(7, first), first);
  EXPECT_EQ(known.Token(7, same), first);
  EXPECT_EQ(known.Token(8, same), same);
  first.reset();
  EXPECT_EQ(known.Token(7, same), same);
}

TEST(CameraTimelineTest, PictureTimesThatGoBackBeginTheTimelineAgain) {
  TVqCameraTimeline timeline;
  Stream a, b;
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
    ASSERT_EQ(b.Place(timeline, i, i + 1), i + 1);
  }
  const TUTCTime earlier = kStart - 3600 * 1000;
  EXPECT_EQ(timeline.Place(a.place, *Frame(200, 1, false, earlier)).Status, TVqTimelineStatus::Waiting);
  const TVqTimelineResult again = timeline.Place(a.place, *Frame(210, 2, false, earlier + 400));
  ASSERT_EQ(again.Status, TVqTimelineStatus::Placed);
  EXPECT_GT(again.Number, 25);
  EXPECT_EQ(timeline.GetStats().Epochs, 1u);
  const TVqTimelineResult b_again = timeline.Place(b.place, *Frame(210, 1, false, earlier + 400));
  ASSERT_EQ(b_again.Status, TVqTimelineStatus::Placed);
  EXPECT_EQ(b_again.Number, again.Number);
}

// The camera's clock set back while its streams go on (no session starts anew): a stream that
// brought the newest frame numbers the next one by its IDs, older though its picture time is and
// known to no one, and the others find it there. A stream behind them never numbers a frame so;
// it waits, and is placed by that frame once another stream has brought it.
TEST(CameraTimelineTest, ACameraClockSetBackIsFollowedAlongTheStreamsIds) {
  TVqCameraTimeline timeline;
  Stream a, b, late;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
    ASSERT_EQ(b.Place(timeline, i, i + 1), i + 1);
    if (i < 28) {
      ASSERT_EQ(late.Place(timeline, i, i + 1), i + 1);
    }
  }
  const auto back = [&](Stream& s, int i) {
    const TVqTimelineResult r = timeline.Place(s.place, *Frame(i, i + 1, false, kStart - 3600 * 1000 + kFrameMs * i));
    return r.Status == TVqTimelineStatus::Placed ? r.Number : -1;
  };
  EXPECT_EQ(back(late, 30), -1) << "a stream behind numbered the camera's next frame";
  EXPECT_EQ(back(a, 30), 31);
  EXPECT_EQ(back(b, 30), 31);
  EXPECT_EQ(back(late, 31), 32);
  EXPECT_EQ(back(a, 31), 32);
  EXPECT_EQ(back(b, 31), 32);
  EXPECT_EQ(timeline.GetStats().Epochs, 0u);
}

// A stream served apart keeps no more than its last key frame, and is tried again at its key
// frames only: never placed on a frame of other bytes, never numbering a frame itself, and
// placed once another stream has brought the key frame it tries or the one before it.
TEST(CameraTimelineTest, AStreamApartIsPlacedAgainOnlyOnAKnownKeyFrameAndKeepsOneFrame) {
  TVqCameraTimeline timeline;
  Stream a, b;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
  for (int i = 20; i < 30; ++i) {
    ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
    EXPECT_EQ(timeline.Place(b.place, *Frame(i, i + 1, false, 0, 'x')).Status, TVqTimelineStatus::Foreign);
  }
  EXPECT_EQ(b.place.Pending.size(), kTimelinePendingFrames);
  EXPECT_FALSE(b.place.Matched);
  TVqCameraTimeline::Apart(b.place);
  EXPECT_TRUE(b.place.Pending.empty()) << "the frames of a stream apart are kept for its life";
  ASSERT_EQ(a.Place(timeline, 30, 31), 31);
  // Its key frame of other bytes is foreign, and the one frame it keeps; a frame other than a
  // key frame is not tried.
  EXPECT_EQ(timeline.Rejoin(b.place, *Frame(30, 31, false, 0, 'x')).Status, TVqTimelineStatus::Foreign);
  EXPECT_EQ(b.place.Pending.size(), 1u);
  EXPECT_EQ(timeline.Rejoin(b.place, *Frame(31, 32)).Status, TVqTimelineStatus::Waiting);
  EXPECT_FALSE(b.place.Placed);
  for (int i = 31; i < 40; ++i) ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1);
  // Now the camera's again, a frame ahead of a: nobody has its key frame, which it does not number.
  EXPECT_EQ(timeline.Rejoin(b.place, *Frame(40, 41)).Status, TVqTimelineStatus::Waiting);
  EXPECT_EQ(b.place.Pending.size(), 1u);
  EXPECT_EQ(timeline.GetStats().Leads, 0u);
  for (int i = 40; i < 50; ++i) ASSERT_EQ(a.Place(timeline, i, i + 1), i + 1) << "frame " << i;
  // Still a frame ahead at its next key frame: placed by the one before, which a brought since.
  const TVqTimelineResult back = timeline.Rejoin(b.place, *Frame(50, 51));
  EXPECT_EQ(back.Status, TVqTimelineStatus::Placed);
  EXPECT_EQ(back.Number, 51);
  EXPECT_TRUE(b.place.Matched);
  EXPECT_TRUE(b.place.Pending.empty());
  EXPECT_EQ(a.Place(timeline, 50, 51), 51);
  EXPECT_EQ(b.Place(timeline, 51, 52), 52);
  EXPECT_EQ(a.Place(timeline, 51, 52), 52);
  // A new session of its own (its IDs went back) may carry other pictures: no longer matched.
  EXPECT_EQ(b.Place(timeline, 52, 1), 53);
  EXPECT_FALSE(b.place.Matched);
}

}  // namespace camera_timeline
}  // namespace
}  // namespace vq
