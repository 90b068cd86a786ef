// Shared live video whatever the site's "FrameID"s: users' subscriptions of one camera share one
// decode and one encode per output whether the site numbers the camera's frames camera-wide or
// each subscription from 1, users joining late included, across a restart of the site's server.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "data/vq_data.h"
#include "video/custom_frame.h"
#include "video/fill/camera_display_settings.h"
#include "video/frame/video_frame_record.h"
#include "video/recompress/mobile_compression.h"
#include "video/recompress_test_clip.h"
#include "video/sharing/camera_timeline.h"
#include "video/sharing/encode_group.h"
#include "video/sharing/stream_transcoder.h"

namespace vq {
namespace {
// Named: the test files of a unity batch share one anonymous namespace.
namespace live_numbering {

using testing::OutputDecoder;
using testing::RectLuma;

constexpr int kWidth = 320, kHeight = 192, kGop = 30;
constexpr int kFrameMs = 40;  // 25 pictures a second
constexpr TUTCTime kFirstTime = 130000000000000;
// A bright column that sweeps the picture, a column of 16 pixels a frame.
uint8_t Sweep(int i, int x, int) { return (x / 16) == (i % 20) ? 230 : 110; }
// Pixels 32..96 by 32..80 of the 320-wide picture: masked, so every stream is re-encoded.
const TVqMask kZone = {{{1000, 1000}, {3000, 1000}, {3000, 4200}, {1000, 4200}}};

enum class Numbering { Camera, Subscription };

// A site's live camera: pictures on the camera's timeline, a key frame every kGop. A
// subscription starts at the camera's latest key frame and delivers every frame from there as
// frame objects of its own, "FrameID"s counted camera-wide or from 1 for itself. A restart of the
// server at a key frame (after a while without pictures) cuts every subscription and starts
// each again there, its IDs counted anew.
class LiveSite {
 public:
  LiveSite(int frames, Numbering numbering, int restart_at, int down)
      : FNumbering(numbering), FRestartAt(restart_at), FDown(down) {
    testing::EncodeOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.frames = frames;
    o.gop = kGop;
    FData = testing::EncodeCustomFrames(o, Sweep);
  }
  // Whether the server sends camera frame i at all (it is down just before its restart).
  bool Sends(int i) const { return FRestartAt < 0 || i < FRestartAt - FDown || i >= FRestartAt; }
  bool Restarts(int i) const { return i == FRestartAt; }

  struct Subscription {
    IVqVideoStreamPtr Stream = testing::MakeTestStream();
    TVqLastReferenceFramesForTemporalIDs Last;
    IVqVideoFramePtr Previous;
    int32_t Count = 0;  // frames since its start or its server's restart
    int SkipAt = -1;    // camera index whose ID its site skips (counts one more before it)
  };
  // Subscription s's frame of camera index i (its start: i is its first).
  IVqVideoFramePtr Read(Subscription& s, int i) {
    const bool start = s.Count == 0;
    const int since = FRestartAt >= 0 && i >= FRestartAt ? FRestartAt : 0;
    if (i == s.SkipAt) ++s.Count;
    const int32_t id = FNumbering == Numbering::Camera ? i - since + 1 : ++s.Count;
    if (FNumbering == Numbering::Camera) ++s.Count;
    IVqDataPtr r = CreateVqData();
    r->WriteGUID("SiteID", s.Stream->GetSiteID());
    r->WriteGUID("CameraID", s.Stream->GetCameraID());
    r->WriteUTCTime("ImageTime", kFirstTime + kFrameMs * TUTCTime(i));
    r->WriteInteger("OriginalSize", int32_t(FData[size_t(i)]->GetSize()));
    r->WriteStringRaw("FrameType", "Image");
    r->WriteInteger("FrameID", id);
    if (i % kGop == 0) r->WriteBoolean("KeyFrame", true);
    r->WriteBoolean("ReferenceFrame", true);
    r->WriteVqData("DisplaySettings", TVqCameraDisplaySettings{}.SaveToVideoFrame());
    r->WriteVqMem("Frame", FData[size_t(i)]);
    TVqLiveFrameReadParams params;
    params.LastReferenceFrames = &s.Last;
    params.ExpectedFrameID = start ? 0 : s.Previous->GetFrameID() + 1;
    params.FrameIDResyncRequired = start;
    params.PreviousFrame = s.Previous;
    s.Previous = ReadVideoFrameFromStream(r, params).Frame;
    s.Last.SetReferenceFrame(s.Previous);
    return s.Previous;
  }
  // The subscription starts anew (a new session after the restart).
  static void Restart(Subscription& s) {
    s.Last.Clear();
    s.Previous = nullptr;
    s.Count = 0;
  }

 private:
  const Numbering FNumbering;
  const int FRestartAt;
  const int FDown;
  std::vector<IVqMemPtr> FData;
};

// One user's phone: its subscription, its stream transcoder over the camera's shared video, and
// what it received.
struct Phone {
  int Join = 0;  // camera index it starts watching at
  int Lag = 0;   // frames its subscription delivers behind the camera
  LiveSite::Subscription Subscription;
  std::deque<int> Due;  // camera indexes delivered, not yet handed to the transcoder
  std::unique_ptr<TVqStreamTranscoder> Transcoder;
  OutputDecoder Decoder;
  std::vector<int> Delivered, Received;  // camera indexes
  bool FirstWasKey = false;
  std::string Wrong;  // the first received picture that is not its frame's
};

int LatestKey(int i) { return i - i % kGop; }

struct Case {
  const char* Name;
  Numbering Ids;
  int RestartAt;  // camera index; -1: none
  int SkipAt = -1;  // camera index whose ID the second user's site skips; -1: none
};

TEST(LiveNumberingTest, LateUsersShareTheOneDecodeAndEncodeHoweverTheSiteNumbersFrames) {
  // Joins at 0, 3, 8 and 20 s; a restart at 12 s after 2 s without pictures; 24 s in all.
  constexpr int kFrames = 600, kDown = 50;
  const int joins[] = {0, 75, 200, 500};
  const int lags[] = {0, 2, 0, 1};
  const Case cases[] = {
      {"camera-wide IDs", Numbering::Camera, -1},
      {"IDs from 1 for each subscription", Numbering::Subscription, -1},
      {"camera-wide IDs, the server restarted", Numbering::Camera, 300},
      {"IDs from 1 for each subscription, the server restarted", Numbering::Subscription, 300},
      {"IDs from 1 for each subscription, one of which skips an ID", Numbering::Subscription, -1, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LiveSite site(kFrames, c.Ids, c.RestartAt, kDown);
    auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
    const TVqOwnTranscoderStats own_before = GetOwnVideoTranscoderStats();
    std::vector<Phone> phones(std::size(joins));
    for (size_t p = 0; p < phones.size(); ++p) {
      phones[p].Join = joins[p];
      phones[p].Lag = lags[p];
    }
    phones[1].Subscription.SkipAt = c.SkipAt;
    // The process clock moves on with the camera's pictures.
    ScopedManualClock clock;
    for (int step = 0; step < kFrames + 4; clock->Advance(kFrameMs), ++step) {
      const int live = step;  // the camera's newest frame
      for (Phone& phone : phones) {
        if (live >= kFrames || live < phone.Join || !site.Sends(live)) continue;
        // A start, and the restart, begin at the camera's latest key frame: the frames from
        // there come at once.
        if (live == phone.Join || site.Restarts(live)) {
          if (site.Restarts(live)) LiveSite::Restart(phone.Subscription);
          for (int i = LatestKey(live); i <= live; ++i) phone.Due.push_back(i);
        } else {
          phone.Due.push_back(live);
        }
      }
      // Each step the phones take their turn in another order; each delivers what its lag lets.
      for (size_t k = 0; k < phones.size(); ++k) {
        Phone& phone = phones[(k + size_t(step)) % phones.size()];
        while (!phone.Due.empty() && phone.Due.front() <= step - phone.Lag) {
          const int i = phone.Due.front();
          phone.Due.pop_front();
          if (!phone.Transcoder) {
            auto compression = std::make_unique<TMobileCompression>(160, 96, 600, std::vector<std::string>{});
            compression->SetCodec("h264", false);
            phone.Transcoder = std::make_unique<TVqStreamTranscoder>(CreateGUID(), std::move(compression), table);
          }
          const IVqVideoFramePtr frame = site.Read(phone.Subscription, i);
          phone.Delivered.push_back(i);
          const auto record = phone.Transcoder->Transcode(phone.Subscription.Stream, frame, false, {kZone});
          if (!record) continue;
          ASSERT_TRUE(record->Shared) << "frame " << i;
          if (phone.Received.empty()) phone.FirstWasKey = record->KeyFrame;
          phone.Received.push_back(i);
          const IVqImagePtr picture = phone.Decoder.Decode(record->Data);
          ASSERT_NE(picture, nullptr);
          // The sweeping column of this very frame, 8 pixels wide at the phone's size, below the zone.
          const int x = (i % 20) * 8;
          const double column = RectLuma(picture, x + 1, 72, x + 7, 92);
          const double beside = RectLuma(picture, (x + 80) % 160 + 1, 72, (x + 80) % 160 + 7, 92);
          if (phone.Wrong.empty() && !(column > beside + 50)) {
            phone.Wrong = "frame " + std::to_string(i) + ": column " + std::to_string(column) + ", beside " +
                          std::to_string(beside);
          }
        }
      }
    }
    for (size_t p = 0; p < phones.size(); ++p) {
      const Phone& phone = phones[p];
      SCOPED_TRACE("phone joining at frame " + std::to_string(phone.Join));
      ASSERT_FALSE(phone.Received.empty());
      EXPECT_TRUE(phone.FirstWasKey);
      EXPECT_EQ(phone.Wrong, "") << "a picture of another frame";
      // Every frame from its first picture on, across the restart too.
      const auto first = std::find(phone.Delivered.begin(), phone.Delivered.end(), phone.Received.front());
      EXPECT_EQ(std::vector<int>(first, phone.Delivered.end()), phone.Received);
      // Its first picture within a second of its first frame (the frames it is handed at once
      // on joining are the ones before).
      EXPECT_LE(phone.Received.front(), phone.Join + int(kEncodeGroupMinKeyIntervalMs / kFrameMs));
      if (p == 0) {
        EXPECT_EQ(phone.Received, phone.Delivered) << "the first user loses nothing to the others";
      }
    }
    int sent = 0;
    for (int i = 0; i < kFrames; ++i) sent += site.Sends(i) ? 1 : 0;
    EXPECT_EQ(table->GetGroupCount(), 1u);
    EXPECT_EQ(table->GetEncodeCount(), uint64_t(sent)) << "one encode of each frame";
    EXPECT_EQ(table->GetHub()->GetStats().Decodes, uint64_t(sent)) << "one decode of each frame";
    EXPECT_EQ(table->GetHub()->GetStats().FrameDecodes, 0u);
    EXPECT_EQ(GetOwnVideoTranscoderStats().Started, own_before.Started) << "no own transcoder";
    for (Phone& phone : phones) {
      EXPECT_EQ(phone.Transcoder->GetFramesFollowed(), 0u);
      phone.Transcoder.reset();
    }
  }
}

}  // namespace live_numbering
}  // namespace
}  // namespace vq
