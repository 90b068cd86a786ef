// The shared video of a camera: one decode of each frame whoever's subscription delivers it,
// and one encode per distinct output, each client getting exactly what its own transcoder
// would have made of the frames its own subscription delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "video/recompress_test_clip.h"
#include "core/clock.h"
#include "data/vq_data.h"
#include "support/eventually.h"
#include "support/test_gate.h"
#include "video/custom_frame.h"
#include "video/frame/same_frame_data.h"
#include "video/recompress/mobile_compression.h"
#include "video/sharing/decode_hub.h"
#include "video/sharing/encode_group.h"
#include "video/sharing/encode_pool.h"
#include "video/sharing/shared_video.h"
#include "video/sharing/stream_transcoder.h"

namespace vq {
namespace {

using testing::Bright;
using testing::OutputDecoder;
using testing::RectLuma;

// A moving picture: a bright column that walks right frame by frame on a mid-grey ground.
uint8_t Walking(int i, int x, int) { return (x / 16) == (i % 40) ? 230 : 110; }
// Dark and bright squares of 32 pixels that swap every 10 frames.
uint8_t Checker(int i, int x, int y) { return (x / 32 + y / 32 + i / 10) % 2 != 0 ? 200 : 60; }

// One camera's compressed frames, and each subscription's own frame objects of them (as each
// user's engine reads them from its own session: the same IDs and bytes, other objects).
struct Camera {
  std::vector<IVqMemPtr> Data;
  std::vector<bool> Key;
  int Width = 0;
  int Height = 0;

  Camera(int width, int height, int frames, const testing::Painter& paint, int gop = 30)
      : Width(width), Height(height) {
    testing::EncodeOptions o;
    o.width = width;
    o.height = height;
    o.frames = frames;
    o.gop = gop;
    Data = testing::EncodeCustomFrames(o, paint);
    for (size_t i = 0; i < Data.size(); ++i) Key.push_back(i % size_t(gop) == 0);
  }
  // interval_ms: the time between two pictures.
  testing::Clip Subscribe(TVqRotationType rotation = rt0, int interval_ms = 40) const {
    testing::Clip clip;
    clip.Stream = testing::MakeTestStream();
    clip.Frames = testing::ReadFrames(clip.Stream, Data, Key, rotation, interval_ms);
    clip.Width = Width;
    clip.Height = Height;
    return clip;
  }
};

bool SamePixels(const IVqImagePtr& a, const IVqImagePtr& b) {
  if (a == nullptr || b == nullptr || a->GetWidth() != b->GetWidth() || a->GetHeight() != b->GetHeight()) return false;
  const size_t row = size_t(a->GetWidth()) * 2;
  for (int y = 0; y < a->GetHeight(); ++y) {
    if (std::memcmp(a->GetPtrOfPixelRow(y), b->GetPtrOfPixelRow(y), row) != 0) return false;
  }
  return true;
}

const TVqRecompressSettings kH264{"h264", 0, false, false};
// Pixels 64..192 by 64..160 of a 640-wide picture.
const TVqMask kVideoSharingBox = {{{1000, 1000}, {3000, 1000}, {3000, 2500}, {1000, 2500}}};
const TVqMask kOtherBox = {{{6000, 5000}, {8000, 5000}, {8000, 7000}, {6000, 7000}}};

TEST(VideoSharingGroupKeyTest, ClientsShareAGroupExactlyWhenEveryKeyFieldIsEqual) {
  const TVqSize original{1920, 1080};
  const TVqEncodeGroupParams base = MakeEncodeGroupParams(original, rt0, {800, 480}, 2, kH264, {kVideoSharingBox});
  struct Case {
    const char* name;
    TVqEncodeGroupParams params;
    bool shares;
  };
  const TVqRecompressSettings quality{"h264", 600, false, false};
  const TVqRecompressSettings high{"h264", 0, false, true};
  const TVqRecompressSettings h265{"h265", 0, false, false};
  const TVqRecompressSettings turns{"h264", 0, true, false};
  const Case cases[] = {
      {"the same request", MakeEncodeGroupParams(original, rt0, {800, 480}, 2, kH264, {kVideoSharingBox}), true},
      // A lower display of the same width encodes at the picture's aspect all the same.
      {"another display, the same encoded size", MakeEncodeGroupParams(original, rt0, {800, 464}, 2, kH264, {kVideoSharingBox}),
       true},
      {"encoded size", MakeEncodeGroupParams(original, rt0, {640, 360}, 2, kH264, {kVideoSharingBox}), false},
      {"bit rate", MakeEncodeGroupParams(original, rt0, {800, 480}, 2, quality, {kVideoSharingBox}), false},
      {"turned here", MakeEncodeGroupParams(original, rt90, {800, 480}, 2, kH264, {kVideoSharingBox}), false},
      {"high quality", MakeEncodeGroupParams(original, rt0, {800, 480}, 2, high, {kVideoSharingBox}), false},
      {"codec", MakeEncodeGroupParams(original, rt0, {800, 480}, 2, h265, {kVideoSharingBox}), false},
      {"no masks", MakeEncodeGroupParams(original, rt0, {800, 480}, 2, kH264, {}), false},
      {"another mask", MakeEncodeGroupParams(original, rt0, {800, 480}, 2, kH264, {kOtherBox}), false},
      {"one mask more", MakeEncodeGroupParams(original, rt0, {800, 480}, 2, kH264, {kVideoSharingBox, kOtherBox}), false},
      {"decoded at another scale", MakeEncodeGroupParams(original, rt0, {800, 480}, 1, kH264, {kVideoSharingBox}), false},
      // A phone that turns pictures itself on a camera that is not turned gets the same.
      {"client turns, nothing to turn", MakeEncodeGroupParams(original, rt0, {800, 450}, 2, turns, {kVideoSharingBox}), true},
  };
  const auto expect_shares = [](const char* name, const TVqEncodeGroupParams& a, const TVqEncodeGroupParams& b,
                                 bool shares) {
    auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
    const TVqEncodeGroupPtr first = table->Join(a);
    const TVqEncodeGroupPtr second = table->Join(b);
    EXPECT_EQ(first == second, shares) << name;
    EXPECT_EQ(table->GetGroupCount(), shares ? 1u : 2u) << name;
  };
  for (const Case& c : cases) expect_shares(c.name, base, c.params, c.shares);
  // On a quarter-turned camera, a phone that turns pictures itself asking 160x240 and one that
  // cannot asking 240x160 both encode 240x128: the first the camera's picture as it comes, the
  // second the picture turned here and fitted in. Only the turn tells the two outputs apart.
  expect_shares("quarter-turned camera, the phone turns or the gateway does",
                MakeEncodeGroupParams(original, rt90, {160, 240}, 2, turns, {}),
                MakeEncodeGroupParams(original, rt90, {240, 160}, 2, kH264, {}), false);
  // A group ends with its last member.
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  TVqEncodeGroupPtr group = table->Join(base);
  group.reset();
  EXPECT_EQ(table->GetGroupCount(), 0u);
}

// Two phones of one camera asking two display sizes at one set quality, so one bit rate: only
// the encoded size tells their outputs apart, and the table makes them two groups.
TEST(VideoSharingGroupKeyTest, TwoDisplaySizesAtOneQualityAreTwoGroups) {
  const TVqRecompressSettings quality{"h264", 600, false, false};
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  const TVqEncodeGroupPtr large = table->Join(MakeEncodeGroupParams({1920, 1080}, rt0, {800, 480}, 2, quality, {}));
  const TVqEncodeGroupPtr small = table->Join(MakeEncodeGroupParams({1920, 1080}, rt0, {640, 360}, 2, quality, {}));
  ASSERT_EQ(large->GetKey().BitRate, small->GetKey().BitRate) << "one quality, one bit rate";
  EXPECT_NE(large, small);
  EXPECT_EQ(table->GetGroupCount(), 2u);
  EXPECT_EQ(table->Join(MakeEncodeGroupParams({1920, 1080}, rt0, {800, 480}, 2, quality, {})), large);
}

// An RTSP player's output (the picture at its own size, a set bit rate over the camera's
// measured frame rate) shares a group only with outputs made the same way: a phone's output of
// the same size and bit rate is encoded at another frame rate and from another picture.
TEST(VideoSharingGroupKeyTest, PlayerOutputsShareOnlyWithOutputsMadeTheSameWay) {
  TVqRecompressSettings player{"h264", 0, false, false};
  player.FullSize = true;
  player.BitRate = 512 * 1024;
  player.CameraFrameRate = true;
  const TVqSize original{1920, 1080};
  const TVqEncodeGroupParams base = MakeEncodeGroupParams(original, rt0, original, 1, player, {});
  // Never held to a phone display's limits (1600 x 1200, multiples of 16).
  EXPECT_EQ(base.Key.EncodeSize, (TVqSize{1920, 1080}));
  // Turned by the decoder as the camera is marked, a half turn too.
  EXPECT_EQ(MakeEncodeGroupParams(original, rt90, {1080, 1920}, 1, player, {}).Key.EncodeSize, (TVqSize{1080, 1920}));
  EXPECT_EQ(MakeEncodeGroupParams(original, rt180, original, 1, player, {}).Key.EncodeSize, original);
  EXPECT_EQ(MakeEncodeGroupParams(original, rt180, original, 1, player, {}).Key.Rotation, rt180);

  TVqRecompressSettings other_rate = player;
  other_rate.BitRate = 1024 * 1024;
  TVqRecompressSettings fixed_rate = player;
  fixed_rate.CameraFrameRate = false;
  // A phone asking 1280x720 at 512 kbit/s: the same encoded size and bit rate.
  const TVqRecompressSettings phone{"h264", 512, false, false};
  TVqRecompressSettings player_720 = player;
  const TVqSize hd{1280, 720};
  EXPECT_EQ(MakeEncodeGroupParams(hd, rt0, hd, 1, phone, {}).Key.EncodeSize,
            MakeEncodeGroupParams(hd, rt0, hd, 1, player_720, {}).Key.EncodeSize);
  EXPECT_EQ(MakeEncodeGroupParams(hd, rt0, hd, 1, phone, {}).Key.BitRate,
            MakeEncodeGroupParams(hd, rt0, hd, 1, player_720, {}).Key.BitRate);
  struct Case {
    const char* name;
    TVqEncodeGroupParams a, b;
    bool shares;
  };
  const Case cases[] = {
      {"two players", base, MakeEncodeGroupParams(original, rt0, original, 1, player, {}), true},
      {"another bit rate", base, MakeEncodeGroupParams(original, rt0, original, 1, other_rate, {}), false},
      {"a fixed frame rate", base, MakeEncodeGroupParams(original, rt0, original, 1, fixed_rate, {}), false},
      {"a phone of the same size and rate", MakeEncodeGroupParams(hd, rt0, hd, 1, player_720, {}),
       MakeEncodeGroupParams(hd, rt0, hd, 1, phone, {}), false},
  };
  for (const Case& c : cases) {
    auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
    const TVqEncodeGroupPtr first = table->Join(c.a);
    const TVqEncodeGroupPtr second = table->Join(c.b);
    EXPECT_EQ(first == second, c.shares) << c.name;
  }
}

TEST(VideoSharingDecodeHubTest, EachFrameIsDecodedOnceForEverySubscriptionAsItsOwnDecodeWouldGiveIt) {
  const Camera camera(320, 192, 12, Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe(), own = camera.Subscribe();
  TVqDecodeHub hub;
  for (size_t i = 0; i < a.Frames.size(); ++i) {
    // The two users' frames arrive in either order.
    const testing::Clip& first = i % 3 == 0 ? b : a;
    const testing::Clip& second = i % 3 == 0 ? a : b;
    for (const int scale : {1, 2}) {
      const TVqSharedPicture p1 = hub.Picture(first.Frames[i], scale);
      const TVqSharedPicture p2 = hub.Picture(second.Frames[i], scale);
      ASSERT_EQ(p1.Status, TVqSharedPictureStatus::Ok);
      ASSERT_EQ(p2.Status, TVqSharedPictureStatus::Ok);
      EXPECT_EQ(p1.Picture, p2.Picture) << "frame " << i;
      EXPECT_TRUE(SamePixels(p1.Picture, own.Frames[i]->DecodeImage(scale, pfUYVY422, false, true, true)))
          << "frame " << i << " at scale " << scale;
    }
  }
  EXPECT_EQ(hub.GetStats().Decodes, a.Frames.size());
  EXPECT_EQ(hub.GetStats().FrameDecodes, 0u);
}

TEST(VideoSharingDecodeHubTest, GoesOnFromAnotherSubscriptionWhenTheOneThatFedItEnds) {
  const Camera camera(320, 192, 20, Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe(), own = camera.Subscribe();
  TVqDecodeHub hub;
  for (size_t i = 0; i < 8; ++i) ASSERT_EQ(hub.Picture(a.Frames[i], 1).Status, TVqSharedPictureStatus::Ok);
  // a ends; b's phone asks again only at frame 12: the frames between come from b's own chain.
  const TVqSharedPicture p = hub.Picture(b.Frames[12], 1);
  ASSERT_EQ(p.Status, TVqSharedPictureStatus::Ok);
  EXPECT_TRUE(SamePixels(p.Picture, own.Frames[12]->DecodeImage(1, pfUYVY422, false, true, true)));
  EXPECT_EQ(hub.GetStats().Decodes, 13u);
  // A frame still kept is handed out; one behind every picture kept is decoded along its own
  // chain, as it would be without the hub.
  EXPECT_EQ(hub.Picture(b.Frames[10], 1).Picture, hub.Picture(a.Frames[10], 1).Picture);
  const TVqSharedPicture late = hub.Picture(b.Frames[2], 1);
  ASSERT_EQ(late.Status, TVqSharedPictureStatus::Ok);
  EXPECT_TRUE(SamePixels(late.Picture, own.Frames[2]->DecodeImage(1, pfUYVY422, false, true, true)));
  EXPECT_EQ(hub.GetStats().Decodes, 13u);
  EXPECT_EQ(hub.GetStats().FrameDecodes, 1u);
}

TEST(VideoSharingDecodeHubTest, AFrameOfTheSameIDWithOtherBytesGetsNoSharedPicture) {
  const Camera camera(320, 192, 4, Walking);
  const Camera other(320, 192, 4, Bright);
  const testing::Clip a = camera.Subscribe(), c = other.Subscribe();
  TVqDecodeHub hub;
  ASSERT_EQ(hub.Picture(a.Frames[0], 1).Status, TVqSharedPictureStatus::Ok);
  ASSERT_EQ(hub.Picture(a.Frames[1], 1).Status, TVqSharedPictureStatus::Ok);
  EXPECT_EQ(hub.Picture(c.Frames[1], 1).Status, TVqSharedPictureStatus::Foreign);
  EXPECT_EQ(hub.Picture(c.Frames[0], 1).Status, TVqSharedPictureStatus::Foreign);
  EXPECT_EQ(hub.GetStats().Decodes, 2u);
}

// One client's records of a run of frames, decoded back.
struct Received {
  std::vector<IVqDataPtr> Records;  // nullptr where nothing was sent
};

TEST(VideoSharingEncodeGroupTest, MembersShareOneEncodeThatMatchesTheirOwnTranscoders) {
  const Camera camera(640, 384, 10, Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe(), own = camera.Subscribe();
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  TMobileCompression phone_a(320, 192, 0, {}), phone_b(320, 192, 0, {}), alone(320, 192, 0, {});
  for (TMobileCompression* c : {&phone_a, &phone_b, &alone}) c->SetCodec("h264", false);
  TVqEncodeGroupMember member_a, member_b;
  OutputDecoder decode_a, decode_b, decode_alone;
  for (size_t i = 0; i < a.Frames.size(); ++i) {
    int32_t size = -1;
    const IVqDataPtr expected = alone.Recompress(own.Stream, own.Frames[i], {}, {kVideoSharingBox}, false, size);
    ASSERT_NE(expected, nullptr);
    const IVqImagePtr expected_picture = decode_alone.Decode(expected);
    struct Phone {
      TMobileCompression& Compression;
      TVqEncodeGroupMember& Member;
      const testing::Clip& Clip;
      OutputDecoder& Decoder;
    };
    for (Phone p : {Phone{phone_b, member_b, b, decode_b}, Phone{phone_a, member_a, a, decode_a}}) {
      const IVqVideoFramePtr& frame = p.Clip.Frames[i];
      const TVqRecompressPlan plan = p.Compression.PlanRecompress(frame, {kVideoSharingBox});
      ASSERT_TRUE(plan.Recompress);
      p.Member.Use(table, MakeEncodeGroupParams({640, 384}, rt0, plan.Target, plan.ScaleDown, plan.Settings, {kVideoSharingBox}));
      const TVqEncodeGroupResult r = p.Member.Next(frame);
      ASSERT_EQ(r.Status, TVqEncodeGroupStatus::Ok);
      const IVqDataPtr record = p.Compression.WriteRecompressedRecord(p.Clip.Stream, frame, {}, r.Output.Picture, size);
      ASSERT_NE(record, nullptr) << "frame " << i;
      EXPECT_EQ(record->ReadInteger("FrameIndex"), int32_t(i + 1));
      EXPECT_EQ(record->ReadBoolean("KeyFrame"), expected->ReadBoolean("KeyFrame"));
      const IVqImagePtr picture = p.Decoder.Decode(record);
      ASSERT_NE(picture, nullptr);
      ASSERT_EQ(picture->GetWidth(), expected_picture->GetWidth());
      // The box is masked, the rest shows, and the picture is the one the phone's own
      // transcoder makes.
      EXPECT_LT(RectLuma(picture, 33, 33, 95, 79), 24);
      EXPECT_NEAR(RectLuma(picture, 0, 100, 320, 192), RectLuma(expected_picture, 0, 100, 320, 192), 1.0);
      EXPECT_EQ(record->ReadVqMem("Frame")->GetSize(), expected->ReadVqMem("Frame")->GetSize()) << "frame " << i;
    }
  }
  EXPECT_EQ(member_a.GetGroup(), member_b.GetGroup());
  EXPECT_EQ(member_a.GetGroup()->GetEncodeCount(), a.Frames.size());
}

// The clips' pictures are 40 ms apart, and the tests move the process clock on as much with
// each: the group's key frames asked for are a second, 25 frames, apart.
constexpr int kFramesPerKeyInterval = int(kEncodeGroupMinKeyIntervalMs / 40);

TEST(VideoSharingEncodeGroupTest, AClientGetsAnUnbrokenRunFromAKeyFrame) {
  const Camera camera(320, 192, 60, Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe();
  const TVqEncodeGroupParams params = MakeEncodeGroupParams({320, 192}, rt0, {320, 192}, 1, kH264, {});
  struct Case {
    const char* name;
    bool force_key_on_join;
  };
  for (const Case c : {Case{"forcing a key frame on join", true}, Case{"waiting for the next key frame", false}}) {
    ScopedManualClock clock;
    auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
    TVqEncodeGroupMember member_a, member_b;
    member_b.SetForceKeyOnJoin(c.force_key_on_join);
    member_a.Use(table, params);
    std::vector<int> b_got;       // frames b's phone received
    std::vector<bool> b_key;      // and whether each was a key frame
    for (size_t i = 0; i < a.Frames.size(); clock->Advance(40), ++i) {
      const TVqEncodeGroupResult ra = member_a.Next(a.Frames[i]);
      ASSERT_EQ(ra.Status, TVqEncodeGroupStatus::Ok) << c.name;
      ASSERT_NE(ra.Output.Picture.Data, nullptr) << c.name << ": the feeding member never waits";
      if (i == 20) member_b.Use(table, params);  // b's phone joins
      if (i < 20 || i == 26) continue;            // b's subscription did not deliver frame 26
      const TVqEncodeGroupResult rb = member_b.Next(b.Frames[i]);
      ASSERT_EQ(rb.Status, TVqEncodeGroupStatus::Ok) << c.name;
      if (rb.Output.Picture.Data == nullptr) continue;
      b_got.push_back(int(i));
      b_key.push_back(rb.Output.Picture.KeyFrame);
    }
    ASSERT_FALSE(b_got.empty()) << c.name;
    EXPECT_TRUE(b_key.front()) << c.name << ": the first output a client gets is a key frame";
    for (size_t k = 1; k < b_got.size(); ++k) {
      // Every output follows the one before it, or is a key frame.
      EXPECT_TRUE(b_got[k] == b_got[k - 1] + 1 || b_key[k]) << c.name << " at frame " << b_got[k];
    }
    if (c.force_key_on_join) {
      // b asks at frame 20 (made before b joined); the group's first key frame was frame 0, so
      // the one asked for is frame 25, a second later. After the gap at 26 b asks again, and
      // gets the key frame a second after that one.
      const int k = kFramesPerKeyInterval;
      ASSERT_GE(b_got.size(), 4u) << c.name;
      EXPECT_EQ(std::vector<int>(b_got.begin(), b_got.begin() + 4), (std::vector<int>{k, 2 * k, 2 * k + 1, 2 * k + 2}))
          << c.name;
      // What the stream's end line reports: frames 20 to 24, and 27 to 49 after the gap.
      EXPECT_EQ(member_b.GetDroppedAwaitingKey(), 28u) << c.name;
    } else {
      // Nothing until the encoder's own next key frame, a key interval after its first.
      EXPECT_EQ(b_got.front(), 30) << c.name;
      EXPECT_EQ(member_b.GetDroppedAwaitingKey(), 9u) << c.name << ": frames 20 to 29 but the lost 26";
    }
    EXPECT_EQ(member_b.GetPassedOver(), 0u) << c.name;
  }
}

// A phone joining a running group gets its first picture a second after the group's last key
// frame at the latest, whatever the camera's frame rate: a count of outputs kept a phone of a
// camera of one picture a second waiting for many seconds.
TEST(VideoSharingEncodeGroupTest, AJoiningPhonesKeyFrameComesASecondAfterTheLastWhateverTheFrameRate) {
  const Camera camera(320, 192, 30, Walking);
  const TVqEncodeGroupParams params = MakeEncodeGroupParams({320, 192}, rt0, {320, 192}, 1, kH264, {});
  constexpr size_t kJoin = 3;
  struct Case {
    int interval_ms;
    size_t first;  // the joining phone's first picture
  };
  // The group's first key frame is frame 0: the one asked for is the first frame a second on
  // that follows the phone's request (made with frame 3, the first output it cannot take).
  for (const Case c : {Case{1000, 4}, Case{100, 10}, Case{40, 25}}) {
    SCOPED_TRACE(std::to_string(c.interval_ms) + " ms between pictures");
    const testing::Clip a = camera.Subscribe(rt0, c.interval_ms), b = camera.Subscribe(rt0, c.interval_ms);
    ScopedManualClock clock;
    auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
    TVqEncodeGroupMember member_a, member_b;
    member_a.Use(table, params);
    size_t first = 0;
    for (size_t i = 0; i < a.Frames.size() && first == 0; clock->Advance(uint64_t(c.interval_ms)), ++i) {
      ASSERT_NE(member_a.Next(a.Frames[i]).Output.Picture.Data, nullptr);
      if (i < kJoin) continue;
      if (i == kJoin) member_b.Use(table, params);
      const TVqEncodeGroupResult r = member_b.Next(b.Frames[i]);
      if (r.Output.Picture.Data == nullptr) continue;
      EXPECT_TRUE(r.Output.Picture.KeyFrame);
      first = i;
    }
    EXPECT_EQ(first, c.first);
  }
}

// Phones joining one after another, each asking for a key frame, at a phone's low bit rate:
// every picture each of them gets still shows the camera with the zone masked. The joining
// phones' subscriptions run a little behind the first one's, so each asks after the group has
// moved on. Key frames forced back to back would leave the rate control nothing for the later
// ones, which come out as flat grey pictures with the zone no longer black.
TEST(VideoSharingEncodeGroupTest, PhonesJoiningOneAfterAnotherEachGetWholePictures) {
  constexpr int kPhones = 6, kFrames = 60, kJoin = 10, kLag = 2;
  const Camera camera(640, 384, kFrames, Checker);
  const TVqRecompressSettings low{"h264", 30, false, false};  // 30 kbit/s, as a phone's default
  const TVqEncodeGroupParams params = MakeEncodeGroupParams({640, 384}, rt0, {320, 192}, 2, low, {kVideoSharingBox});
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  struct Phone {
    testing::Clip Clip;
    TVqEncodeGroupMember Member;
    OutputDecoder Decoder;
    int Received = 0;
  };
  std::vector<Phone> phones(kPhones);
  for (Phone& p : phones) p.Clip = camera.Subscribe();
  std::vector<int> keys;  // the group's key frames (the first phone gets every output)
  ScopedManualClock clock;
  for (int step = 0; step < kFrames + kLag; clock->Advance(40), ++step) {
    for (int k = 0; k < kPhones; ++k) {
      // Phone k > 0 joins at step kJoin + k and delivers frames kLag behind the first phone.
      const int i = k == 0 ? step : step - kLag;
      if (i < 0 || i >= kFrames || (k > 0 && step < kJoin + k)) continue;
      Phone& p = phones[size_t(k)];
      if (p.Member.GetGroup() == nullptr) p.Member.Use(table, params);
      const TVqEncodeGroupResult r = p.Member.Next(p.Clip.Frames[size_t(i)]);
      ASSERT_EQ(r.Status, TVqEncodeGroupStatus::Ok);
      if (r.Output.Picture.Data == nullptr) continue;
      IVqDataPtr record = CreateVqData();
      record->WriteVqMem("Frame", r.Output.Picture.Data);
      const IVqImagePtr picture = p.Decoder.Decode(record);
      ASSERT_NE(picture, nullptr);
      ++p.Received;
      if (k == 0 && r.Output.Picture.KeyFrame) keys.push_back(i);
      SCOPED_TRACE("phone " + std::to_string(k) + " at frame " + std::to_string(i));
      EXPECT_LT(RectLuma(picture, 33, 33, 95, 79), 24) << "the zone shows";
      // The squares (16 pixels here) right of and below the zone, as the camera shows them.
      double worst = 0;
      for (int y = 4; y < 192; y += 16) {
        for (int x = 4 + (y < 96 ? 112 : 0); x < 320; x += 16) {
          worst = std::max(worst, std::abs(RectLuma(picture, x, y, x + 8, y + 8) - Checker(i, 2 * x, 2 * y)));
        }
      }
      EXPECT_LT(worst, 40) << "not the camera's picture";
    }
  }
  // One key frame for the whole run of joins, a second after the group's first (the encoder's
  // interval then counts from it), and every joining phone starts with it.
  const int forced = kFramesPerKeyInterval;
  EXPECT_EQ(keys, (std::vector<int>{0, forced, forced + 30})) << "the group's key frames";
  for (int k = 1; k < kPhones; ++k) EXPECT_EQ(phones[size_t(k)].Received, kFrames - forced) << "phone " << k;
}

// Two users' phones of one output on a small camera, both members of its group.
struct TwoPhones {
  explicit TwoPhones(int frames) : camera(320, 192, frames, Walking), a(camera.Subscribe()), b(camera.Subscribe()) {
    const TVqEncodeGroupParams params = MakeEncodeGroupParams({320, 192}, rt0, {320, 192}, 1, kH264, {});
    member_a.Use(table, params);
    member_b.Use(table, params);
  }
  Camera camera;
  testing::Clip a, b;
  TVqEncodeGroupTablePtr table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  TVqEncodeGroupMember member_a, member_b;
};

// The phone whose subscription fed the group leaves: the other, a frame behind, takes every
// following output at once, without waiting for a key frame, and the group makes none extra.
TEST(VideoSharingEncodeGroupTest, TheOthersGoOnWithoutAKeyFrameWhenTheFeedingPhoneLeaves) {
  TwoPhones phones(20);
  auto& [camera, a, b, table, member_a, member_b] = phones;
  const TVqEncodeGroupPtr group = member_a.GetGroup();
  std::vector<int> b_got, keys;
  for (size_t i = 0; i < a.Frames.size(); ++i) {
    if (i < 8) {
      ASSERT_NE(member_a.Next(a.Frames[i]).Output.Picture.Data, nullptr);
    } else if (i == 8) {
      member_a.Leave();
    }
    if (i == 0) continue;  // b's subscription runs a frame behind
    const TVqEncodeGroupResult r = member_b.Next(b.Frames[i - 1]);
    ASSERT_EQ(r.Status, TVqEncodeGroupStatus::Ok);
    if (r.Output.Picture.Data == nullptr) continue;
    b_got.push_back(int(i - 1));
    if (r.Output.Picture.KeyFrame) keys.push_back(int(i - 1));
  }
  const TVqEncodeGroupResult last = member_b.Next(b.Frames.back());
  ASSERT_NE(last.Output.Picture.Data, nullptr);
  b_got.push_back(int(b.Frames.size()) - 1);
  std::vector<int> all(b.Frames.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
  EXPECT_EQ(b_got, all);
  EXPECT_EQ(keys, std::vector<int>{0});
  EXPECT_EQ(group->GetEncodeCount(), b.Frames.size());
}

// Members on their own threads bring each frame at the same moment, as a camera's frame
// reaches every user's subscription at once: one of them encodes it and the others, waiting
// for that encode, all get its output; no frame is encoded twice or passed over.
TEST(VideoSharingEncodeGroupTest, MembersBringingAFrameAtOnceAllGetItsOneEncode) {
  constexpr int kMembers = 8;
  const Camera camera(320, 192, 24, Walking);
  std::vector<testing::Clip> clips;
  for (int m = 0; m < kMembers; ++m) clips.push_back(camera.Subscribe());
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  const TVqEncodeGroupParams params = MakeEncodeGroupParams({320, 192}, rt0, {320, 192}, 1, kH264, {});
  std::vector<TVqEncodeGroupMember> members(kMembers);
  for (auto& member : members) member.Use(table, params);
  const size_t frames = clips[0].Frames.size();
  // got[m][i]: the bytes member m was given for frame i.
  std::vector<std::vector<IVqMemPtr>> got(kMembers, std::vector<IVqMemPtr>(frames));
  std::barrier start(kMembers);
  std::vector<std::thread> threads;
  for (int m = 0; m < kMembers; ++m) {
    threads.emplace_back([&, m] {
      for (size_t i = 0; i < frames; ++i) {
        start.arrive_and_wait();
        const TVqEncodeGroupResult r = members[size_t(m)].Next(clips[size_t(m)].Frames[i]);
        if (r.Status == TVqEncodeGroupStatus::Ok) got[size_t(m)][i] = r.Output.Picture.Data;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_NE(got[0][i], nullptr) << "frame " << i;
    for (int m = 1; m < kMembers; ++m) EXPECT_EQ(got[size_t(m)][i], got[0][i]) << "member " << m << ", frame " << i;
  }
  EXPECT_EQ(members[0].GetGroup()->GetEncodeCount(), frames);
}

TEST(VideoSharingEncodeGroupTest, AFramePassedOverByTheGroupCostsItsLateClientsThatFrameOnly) {
  TwoPhones phones(10);
  auto& [camera, a, b, table, member_a, member_b] = phones;
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_NE(member_a.Next(a.Frames[i]).Output.Picture.Data, nullptr);
    ASSERT_NE(member_b.Next(b.Frames[i]).Output.Picture.Data, nullptr);
  }
  // a's subscription lost frame 6; b delivers it only after a delivered frame 7.
  ASSERT_NE(member_a.Next(a.Frames[7]).Output.Picture.Data, nullptr);
  const TVqEncodeGroupResult passed_over = member_b.Next(b.Frames[6]);
  EXPECT_EQ(passed_over.Status, TVqEncodeGroupStatus::Ok);
  EXPECT_EQ(passed_over.Output.Picture.Data, nullptr);
  const TVqEncodeGroupResult next = member_b.Next(b.Frames[7]);
  ASSERT_NE(next.Output.Picture.Data, nullptr) << "the output after it follows b's last one";
  EXPECT_FALSE(next.Output.Picture.KeyFrame);
  EXPECT_EQ(member_a.GetGroup()->GetEncodeCount(), 7u);
  EXPECT_EQ(member_b.GetPassedOver(), 1u);
  EXPECT_EQ(member_b.GetDroppedAwaitingKey(), 0u);
}

TEST(VideoSharingEncodeGroupTest, TheDirectoryHandsEveryClientOfACameraTheSameSharedVideo) {
  const TGUID site = CreateGUID(), camera = CreateGUID();
  TVqEncodeGroupTablePtr first = UseSharedCameraVideo(site, camera, 0);
  EXPECT_EQ(UseSharedCameraVideo(site, camera, 0), first);
  EXPECT_NE(UseSharedCameraVideo(site, camera, 1), first);
  EXPECT_NE(UseSharedCameraVideo(site, CreateGUID(), 0), first);
  const TVqEncodeGroupPtr group = first->Join(MakeEncodeGroupParams({320, 192}, rt0, {320, 192}, 1, kH264, {}));
  size_t listed = 0;
  for (const TVqSharedCameraStats& s : GetSharedCameraVideoStats()) {
    if (s.CameraID == camera && s.SubStream == 0) {
      ++listed;
      EXPECT_EQ(s.Groups, 1u);
    }
  }
  EXPECT_EQ(listed, 1u);
  first.reset();
  for (const TVqSharedCameraStats& s : GetSharedCameraVideoStats()) {
    EXPECT_FALSE(s.CameraID == camera && s.SubStream == 0) << "a camera nobody holds is gone";
  }
}


using Gate = testing::TestGate;

// Many strands' tasks on four workers: each strand's run in the order posted, never two of one
// strand at once.
TEST(VideoSharingEncodePoolTest, KeepsEachStrandsOrderAndRunsAStrandOnOneThreadAtATime) {
  constexpr int kStrands = 6, kTasks = 200;
  TVqEncodePool pool(4, kTasks);
  std::mutex lock;
  std::vector<std::vector<int>> ran(kStrands);
  std::vector<std::atomic<int>> active(kStrands);
  std::atomic<int> overlaps{0}, done{0};
  std::vector<TVqEncodePool::StrandPtr> strands;
  for (int k = 0; k < kStrands; ++k) strands.push_back(pool.CreateStrand());
  for (int i = 0; i < kTasks; ++i) {
    for (int k = 0; k < kStrands; ++k) {
      ASSERT_TRUE(pool.Post(strands[size_t(k)], [&, k, i] {
        if (active[size_t(k)].fetch_add(1) != 0) ++overlaps;
        {
          std::lock_guard<std::mutex> g(lock);
          ran[size_t(k)].push_back(i);
        }
        // Widens the window another worker would need, watching it, rather than yielding: on a
        // loaded machine each yield gave the core away for a whole time slice.
        for (int spin = 0; spin < 200; ++spin) {
          if (active[size_t(k)].load() != 1) ++overlaps;
        }
        active[size_t(k)].fetch_sub(1);
        ++done;
      }));
    }
  }
  ASSERT_TRUE(testing::Eventually([&] { return done.load() == kStrands * kTasks; }));
  EXPECT_EQ(overlaps.load(), 0);
  std::vector<int> in_order(kTasks);
  for (int i = 0; i < kTasks; ++i) in_order[size_t(i)] = i;
  std::lock_guard<std::mutex> g(lock);
  for (int k = 0; k < kStrands; ++k) EXPECT_EQ(ran[size_t(k)], in_order) << "strand " << k;
  EXPECT_EQ(pool.GetQueued(), 0u);
}

// A slow strand holds one worker: another strand's tasks run meanwhile. A strand holds at most
// its bound of queued tasks; a cancelled one drops them (and what they hold) unrun.
TEST(VideoSharingEncodePoolTest, ASlowStrandHoldsNoOtherBackAndQueuesAreBounded) {
  constexpr size_t kBound = 3;
  Gate gate;
  TVqEncodePool pool(2, kBound);
  const Gate::OpenAtEnd open_at_end{gate};
  std::atomic<bool> slow_started{false};
  std::atomic<int> slow_ran{0}, fast_ran{0};
  const TVqEncodePool::StrandPtr slow = pool.CreateStrand(), fast = pool.CreateStrand();
  ASSERT_TRUE(pool.Post(slow, [&] {
    slow_started = true;
    gate.Wait();
  }));
  ASSERT_TRUE(testing::Eventually([&] { return slow_started.load(); }));
  auto held = std::make_shared<int>(0);
  for (size_t i = 0; i < kBound; ++i) ASSERT_TRUE(pool.Post(slow, [&, held] { ++slow_ran; }));
  EXPECT_FALSE(pool.Post(slow, [&] { ++slow_ran; })) << "past the bound";
  EXPECT_EQ(pool.GetQueued(), kBound);
  for (size_t i = 0; i < kBound; ++i) ASSERT_TRUE(pool.Post(fast, [&] { ++fast_ran; }));
  EXPECT_TRUE(testing::Eventually([&] { return fast_ran.load() == int(kBound); })) << "held back by the slow strand";
  EXPECT_EQ(held.use_count(), 1 + long(kBound));
  pool.Cancel(slow);
  EXPECT_EQ(held.use_count(), 1) << "a cancelled strand keeps what its tasks hold";
  EXPECT_EQ(pool.GetQueued(), 0u);
  EXPECT_FALSE(pool.Post(slow, [&] { ++slow_ran; }));
  gate.Open();
  ASSERT_TRUE(testing::Eventually([&] { return pool.GetQueued() == 0; }));
  EXPECT_EQ(slow_ran.load(), 0);
}

// With the pool, two groups' encodes go to its workers as the frames arrive, each group in
// frame order, and the members take the same bytes the reader's own encodes give. A group whose
// members leave while its frames wait drops them unencoded; the other's go on.
TEST(VideoSharingEncodePoolTest, PooledEncodesMatchTheReadersOwnAndAGroupLeavingDropsItsQueue) {
  constexpr int kFrames = 12;
  const Camera camera(320, 192, kFrames, Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe(), own = camera.Subscribe();
  const TVqEncodeGroupParams big = MakeEncodeGroupParams({320, 192}, rt0, {320, 192}, 1, kH264, {});
  const TVqEncodeGroupParams small = MakeEncodeGroupParams({320, 192}, rt0, {160, 96}, 2, kH264, {kVideoSharingBox});
  Gate gate;
  TVqEncodePool pool(1, size_t(kFrames));
  const Gate::OpenAtEnd open_at_end{gate};
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{}, &pool);
  table->SetReaderBudget(std::chrono::microseconds(0));
  auto inline_table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  TVqEncodeGroupMember member_a, member_b, reader_own;
  member_a.Use(table, big);
  reader_own.Use(inline_table, big);
  std::vector<IVqMemPtr> expected;  // what the reader's own encodes make of each frame
  for (int i = 0; i < kFrames; ++i) {
    const TVqEncodeGroupResult r = reader_own.Next(own.Frames[size_t(i)]);
    ASSERT_NE(r.Output.Picture.Data, nullptr);
    expected.push_back(r.Output.Picture.Data);
  }
  // One group alone is never pooled: its reader encodes it anyway.
  table->Prefetch(a.Frames[0]);
  EXPECT_EQ(table->GetPooledEncodes(), 0u);
  ASSERT_NE(member_a.Next(a.Frames[0]).Output.Picture.Data, nullptr);
  member_b.Use(table, small);
  ASSERT_NE(member_b.Next(b.Frames[0]).Output.Picture.Data, nullptr);
  // The only worker is busy: the frames wait in the groups' queues.
  const TVqEncodePool::StrandPtr blocker = pool.CreateStrand();
  std::atomic<bool> blocked{false};
  ASSERT_TRUE(pool.Post(blocker, [&] {
    blocked = true;
    gate.Wait();
  }));
  ASSERT_TRUE(testing::Eventually([&] { return blocked.load(); }));
  for (int i = 1; i < kFrames; ++i) {
    table->Prefetch(a.Frames[size_t(i)]);
    table->Prefetch(b.Frames[size_t(i)]);  // the same FrameID from another subscription: once
  }
  EXPECT_EQ(table->GetPooledEncodes(), 2u * (kFrames - 1));
  EXPECT_EQ(pool.GetQueued(), 2u * (kFrames - 1));
  const std::weak_ptr<TVqEncodeGroup> left = member_b.GetGroup();
  const uint64_t left_encodes = member_b.GetGroup()->GetEncodeCount();
  member_b.Leave();
  EXPECT_TRUE(left.expired()) << "a queued frame holds the group";
  EXPECT_EQ(pool.GetQueued(), size_t(kFrames - 1)) << "the group's queued frames stay";
  EXPECT_EQ(left_encodes, 1u);
  gate.Open();
  ASSERT_TRUE(testing::Eventually([&] { return member_a.GetGroup()->GetEncodeCount() == size_t(kFrames); }));
  EXPECT_EQ(pool.GetQueued(), 0u);
  // The member finds every frame made, in order, the bytes its reader's own encodes give.
  for (int i = 1; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const TVqEncodeGroupResult r = member_a.Next(a.Frames[size_t(i)]);
    ASSERT_EQ(r.Status, TVqEncodeGroupStatus::Ok);
    ASSERT_NE(r.Output.Picture.Data, nullptr);
    EXPECT_EQ(r.Output.Sequence, uint64_t(i + 1));
    EXPECT_TRUE(SameFrameData(r.Output.Picture.Data, expected[size_t(i)]));
  }
  EXPECT_EQ(member_a.GetGroup()->GetEncodeCount(), size_t(kFrames));
}

// A frame the pool refused (its group's queue full) is encoded by a member's reader before the
// pool takes the group's later frames: the pool never makes every member pass one over.
TEST(VideoSharingEncodePoolTest, AFrameThePoolRefusedIsNotPassedOver) {
  const Camera camera(320, 192, 4, Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe();
  Gate gate;
  TVqEncodePool pool(1, 1);
  const Gate::OpenAtEnd open_at_end{gate};
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{}, &pool);
  table->SetReaderBudget(std::chrono::microseconds(0));
  TVqEncodeGroupMember member_a, member_b;
  member_a.Use(table, MakeEncodeGroupParams({320, 192}, rt0, {320, 192}, 1, kH264, {}));
  member_b.Use(table, MakeEncodeGroupParams({320, 192}, rt0, {160, 96}, 2, kH264, {}));
  std::atomic<bool> blocked{false};
  ASSERT_TRUE(pool.Post(pool.CreateStrand(), [&] {
    blocked = true;
    gate.Wait();
  }));
  ASSERT_TRUE(testing::Eventually([&] { return blocked.load(); }));
  table->Prefetch(a.Frames[0]);  // queued for both groups
  table->Prefetch(a.Frames[1]);  // refused: each queue holds one
  EXPECT_EQ(table->GetPooledEncodes(), 2u);
  gate.Open();
  ASSERT_TRUE(testing::Eventually([&] { return member_a.GetGroup()->GetEncodeCount() == 1; }));
  ASSERT_TRUE(testing::Eventually([&] { return member_b.GetGroup()->GetEncodeCount() == 1; }));
  table->Prefetch(a.Frames[2]);  // held back until frame 1 is encoded
  EXPECT_EQ(table->GetPooledEncodes(), 2u);
  for (TVqEncodeGroupMember* member : {&member_a, &member_b}) {
    for (size_t i = 0; i < 3; ++i) {
      const TVqEncodeGroupResult r = member->Next(b.Frames[i]);
      ASSERT_NE(r.Output.Picture.Data, nullptr) << "frame " << i;
      EXPECT_EQ(r.Output.Sequence, i + 1);
    }
  }
  // Frame 1 encoded: the pool takes the next frames again.
  table->Prefetch(a.Frames[3]);
  EXPECT_EQ(table->GetPooledEncodes(), 4u);
}

// A stream transcoder of the given output over the camera's table (null: none to share).
std::unique_ptr<TVqStreamTranscoder> MakeStreamTranscoder(const TVqEncodeGroupTablePtr& table) {
  auto compression = std::make_unique<TMobileCompression>(320, 192, 0, std::vector<std::string>{});
  compression->SetCodec("h264", false);
  return std::make_unique<TVqStreamTranscoder>(CreateGUID(), std::move(compression), table);
}

TEST(VideoSharingStreamTranscoderTest, StreamsOfEqualOutputShareOneEncodeAndGetWhatTheirOwnWouldMake) {
  const Camera camera(640, 384, 8, Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe(), own = camera.Subscribe();
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  auto first = MakeStreamTranscoder(table), second = MakeStreamTranscoder(table), alone = MakeStreamTranscoder(nullptr);
  for (size_t i = 0; i < a.Frames.size(); ++i) {
    const auto expected = alone->Transcode(own.Stream, own.Frames[i], false, {kVideoSharingBox});
    ASSERT_TRUE(expected.has_value());
    EXPECT_FALSE(expected->Shared);
    for (auto [transcoder, clip] : {std::pair{first.get(), &a}, std::pair{second.get(), &b}}) {
      const auto record = transcoder->Transcode(clip->Stream, clip->Frames[i], false, {kVideoSharingBox});
      ASSERT_TRUE(record.has_value()) << "frame " << i;
      EXPECT_TRUE(record->Shared);
      EXPECT_EQ(record->KeyFrame, expected->KeyFrame) << "frame " << i;
      EXPECT_EQ(record->Data->ReadInteger("FrameIndex"), int32_t(i + 1));
      EXPECT_EQ(record->Data->ReadVqMem("Frame")->GetSize(), expected->Data->ReadVqMem("Frame")->GetSize());
    }
  }
  EXPECT_EQ(table->GetGroupCount(), 1u);
  EXPECT_EQ(table->GetHub()->GetStats().Decodes, a.Frames.size());
  second.reset();
  first.reset();
  EXPECT_EQ(table->GetGroupCount(), 0u);
}

// Streams that send the encoded picture themselves (RTSP players: the camera's picture at its
// own size, 512 kbit/s over the camera's rate) share one encode of the decoded picture, and get
// the bytes a transcoder of their own would make.
TEST(VideoSharingStreamTranscoderTest, FullSizePictureStreamsShareOneEncodeAndGetWhatTheirOwnWouldMake) {
  const Camera camera(640, 384, 8, Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe(), own = camera.Subscribe();
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  auto make = [](const TVqEncodeGroupTablePtr& shared) {
    auto compression = std::make_unique<TMobileCompression>(0, 0, 0, std::vector<std::string>{});
    compression->SetCodec("h264", false);
    compression->SetFullSizeOutput(512 * 1024);
    // The camera's H.264 would pass as it is; re-encoded here all the same.
    compression->SetForceRecompress(true, false, false);
    return std::make_unique<TVqStreamTranscoder>(CreateGUID(), std::move(compression), shared);
  };
  auto first = make(table), second = make(table), alone = make(nullptr);
  for (size_t i = 0; i < a.Frames.size(); ++i) {
    const auto expected = alone->TranscodePicture(own.Frames[i], false).Picture;
    ASSERT_TRUE(expected.has_value()) << "frame " << i;
    EXPECT_FALSE(expected->Shared);
    TVqCustomFrameHeader header;
    IVqMemPtr payload;
    ASSERT_TRUE(UnpackCustomFrame(expected->Data, header, payload));
    EXPECT_EQ(header.Width, 640);
    EXPECT_EQ(header.Height, 384);
    for (auto [transcoder, clip] : {std::pair{first.get(), &a}, std::pair{second.get(), &b}}) {
      const auto picture = transcoder->TranscodePicture(clip->Frames[i], false).Picture;
      ASSERT_TRUE(picture.has_value()) << "frame " << i;
      EXPECT_TRUE(picture->Shared);
      EXPECT_EQ(picture->KeyFrame, expected->KeyFrame) << "frame " << i;
      EXPECT_TRUE(SameFrameData(picture->Data, expected->Data)) << "frame " << i;
    }
  }
  EXPECT_EQ(table->GetGroupCount(), 1u);
  EXPECT_EQ(table->GetEncodeCount(), a.Frames.size());
  EXPECT_EQ(table->GetHub()->GetStats().Decodes, a.Frames.size());
}

// A player's full-size picture is the camera's picture turned as the site marks the camera:
// a quarter turn as for a phone that cannot turn pictures, and a half turn too.
TEST(VideoSharingStreamTranscoderTest, AFullSizePictureIsTurnedAsTheCameraIsMarked) {
  const Camera camera(320, 192, 1, [](int, int x, int) -> uint8_t { return x < 160 ? 200 : 60; });
  struct Case {
    TVqRotationType rotation;
    int width, height;
    bool bright_left, bright_top;
  };
  for (const Case& c : {Case{rt0, 320, 192, true, false}, Case{rt180, 320, 192, false, false},
                        Case{rt90, 192, 320, false, true}}) {
    SCOPED_TRACE(int(c.rotation));
    const testing::Clip clip = camera.Subscribe(c.rotation);
    auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
    auto compression = std::make_unique<TMobileCompression>(0, 0, 0, std::vector<std::string>{});
    compression->SetCodec("h264", false);
    compression->SetFullSizeOutput(512 * 1024);
    compression->SetForceRecompress(true, false, false);
    TVqStreamTranscoder transcoder(CreateGUID(), std::move(compression), table);
    const auto out = transcoder.TranscodePicture(clip.Frames[0], false).Picture;
    ASSERT_TRUE(out.has_value());
    IVqDataPtr record = CreateVqData();
    record->WriteVqMem("Frame", out->Data);
    OutputDecoder decoder;
    const IVqImagePtr picture = decoder.Decode(record);
    ASSERT_NE(picture, nullptr);
    ASSERT_EQ(picture->GetWidth(), c.width);
    ASSERT_EQ(picture->GetHeight(), c.height);
    const double left = RectLuma(picture, 8, 8, c.width / 2 - 8, c.height - 8);
    const double right = RectLuma(picture, c.width / 2 + 8, 8, c.width - 8, c.height - 8);
    const double top = RectLuma(picture, 8, 8, c.width - 8, c.height / 2 - 8);
    const double bottom = RectLuma(picture, 8, c.height / 2 + 8, c.width - 8, c.height - 8);
    if (c.rotation == rt90) {
      EXPECT_EQ(top > bottom + 50, c.bright_top) << top << " " << bottom;
    } else {
      EXPECT_EQ(left > right + 50, c.bright_left) << left << " " << right;
      EXPECT_EQ(right > left + 50, !c.bright_left) << left << " " << right;
    }
  }
}

// A stream that delivers the camera's frames of long ago (its subscription began 200 frames
// before the one that feeds the group, and brings them only now): none of them is among the
// frames the camera's timeline keeps, so after two seconds of its pictures it goes to a
// transcoder of its own (its first picture from there is a key frame), instead of getting
// nothing for as long as it watches; the stream that feeds the group goes on shared.
TEST(VideoSharingStreamTranscoderTest, AStreamOfFramesNoOtherHasGoesToItsOwnTranscoder) {
  constexpr size_t kLater = 200, kSteps = 100;
  const Camera camera(640, 384, int(kLater + kSteps), Walking);  // masked: re-encoded, never passed
  const testing::Clip early = camera.Subscribe(), late = camera.Subscribe();
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  auto feeding = MakeStreamTranscoder(table), apart = MakeStreamTranscoder(table);
  for (size_t i = 0; i < kLater; ++i) ASSERT_TRUE(feeding->Transcode(early.Stream, early.Frames[i], false, {kVideoSharingBox}).has_value());
  const TVqOwnTranscoderStats before = GetOwnVideoTranscoderStats();
  size_t first_own = 0, feeding_shared = 0;
  for (size_t i = 0; i < kSteps; ++i) {
    const auto shared = feeding->Transcode(early.Stream, early.Frames[kLater + i], false, {kVideoSharingBox});
    if (shared.has_value()) {
      EXPECT_TRUE(shared->Shared);
      ++feeding_shared;
    }
    const auto own = apart->Transcode(late.Stream, late.Frames[i], false, {kVideoSharingBox});
    if (own.has_value() && first_own == 0) {
      EXPECT_FALSE(own->Shared);
      EXPECT_TRUE(own->KeyFrame);
      first_own = i;
      EXPECT_EQ(GetOwnVideoTranscoderStats().Running, before.Running + 1);
    }
  }
  // Frame 50 is two seconds of pictures after its first.
  EXPECT_EQ(first_own, size_t(kTimelineUnplacedApartMs / 40)) << "the stream's own transcoder takes over, and only then";
  EXPECT_EQ(apart->GetFramesUnplaced(), first_own);
  EXPECT_EQ(feeding_shared, kSteps);
  apart.reset();
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, before.Running);
}

// Streams that no group can serve (other bytes at the camera's picture times) go to transcoders
// of their own, at most kMaxOwnVideoTranscoders in the process at once: one more gets its own key
// frames alone meanwhile (here its first frame; never the camera's shared output, made from
// other bytes than its site sent it), takes the place of the first that ends with its next
// frame (a key frame, from its own new encoder), and every place is given back when the streams
// end.
TEST(VideoSharingStreamTranscoderTest, OwnTranscodersAreBoundedAndAFreedPlaceIsTakenAgain) {
  const Camera camera(320, 192, 3, Walking), other(320, 192, 3, Checker);
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  const testing::Clip fed = camera.Subscribe();
  auto feeding = MakeStreamTranscoder(table);
  ASSERT_TRUE(feeding->Transcode(fed.Stream, fed.Frames[0], false, {kVideoSharingBox}).has_value());
  ASSERT_EQ(GetOwnVideoTranscoderStats().Running, 0u);
  std::vector<std::unique_ptr<TVqStreamTranscoder>> streams;
  std::vector<testing::Clip> clips;
  for (size_t i = 0; i <= kMaxOwnVideoTranscoders; ++i) {
    streams.push_back(MakeStreamTranscoder(table));
    clips.push_back(other.Subscribe());
  }
  std::vector<int> records(streams.size(), 0);
  for (size_t frame : {0, 1}) {
    for (size_t i = 0; i < streams.size(); ++i) {
      records[i] += streams[i]->Transcode(clips[i].Stream, clips[i].Frames[frame], false, {kVideoSharingBox}).has_value();
    }
  }
  for (size_t i = 0; i < streams.size(); ++i) EXPECT_EQ(records[i], i < kMaxOwnVideoTranscoders ? 2 : 1) << "stream " << i;
  EXPECT_EQ(streams.back()->GetFramesFollowed(), 0u);
  EXPECT_EQ(streams.back()->GetPicturesOfKeyFramesAlone(), 1u);
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, kMaxOwnVideoTranscoders);
  streams.front().reset();
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, kMaxOwnVideoTranscoders - 1);
  const auto late = streams.back()->Transcode(clips.back().Stream, clips.back().Frames[2], false, {kVideoSharingBox});
  ASSERT_TRUE(late.has_value()) << "the freed place was not taken";
  EXPECT_TRUE(late->KeyFrame);
  EXPECT_FALSE(late->Shared);
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, kMaxOwnVideoTranscoders);
  streams.clear();
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, 0u) << "every place is given back";
}

TEST(VideoSharingStreamTranscoderTest, AReplayIsNotEncodedAndAForeignFrameMovesTheStreamToItsOwnEncoder) {
  const Camera camera(640, 384, 6, Walking), other(640, 384, 6, Checker);
  const testing::Clip a = camera.Subscribe(), elsewhere = other.Subscribe();
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  auto transcoder = MakeStreamTranscoder(table);
  // The replayed frames the new subscriber is handed before the live ones: none is encoded.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(transcoder->Transcode(a.Stream, a.Frames[i], true, {kVideoSharingBox}).has_value()) << "frame " << i;
  }
  EXPECT_EQ(table->GetGroupCount(), 0u);
  const auto live = transcoder->Transcode(a.Stream, a.Frames[3], false, {kVideoSharingBox});
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->KeyFrame);
  EXPECT_TRUE(live->Shared);
  // Another stream of the camera whose site numbers its frames as these but with other bytes.
  auto stranger = MakeStreamTranscoder(table);
  const TVqOwnTranscoderStats before = GetOwnVideoTranscoderStats();
  ASSERT_TRUE(transcoder->Transcode(a.Stream, a.Frames[4], false, {kVideoSharingBox}).has_value());
  const auto foreign = stranger->Transcode(elsewhere.Stream, elsewhere.Frames[4], false, {kVideoSharingBox});
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->Shared);
  EXPECT_TRUE(foreign->KeyFrame);  // its encoder starts anew
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, before.Running + 1);
  stranger.reset();
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, before.Running);
}

// The share of a picture's luma samples darker than any of the walking column's pictures
// (its ground is 110): about half of a checker picture's.
double DarkShare(const IVqImagePtr& picture) {
  const TAVPicture planes = picture->GetAVPicture();
  size_t dark = 0;
  for (int y = 0; y < picture->GetHeight(); ++y) {
    const uint8_t* row = planes.data[0] + ptrdiff_t(y) * planes.linesize[0];
    for (int x = 0; x < picture->GetWidth(); ++x) dark += row[x] < 90 ? 1 : 0;
  }
  return double(dark) / (double(picture->GetWidth()) * picture->GetHeight());
}

// Streams of other bytes at the camera's picture times, taking every own transcoder there is.
std::vector<std::unique_ptr<TVqStreamTranscoder>> TakeEveryOwnTranscoder(const TVqEncodeGroupTablePtr& table,
                                                                         const Camera& other) {
  std::vector<std::unique_ptr<TVqStreamTranscoder>> holders;
  while (GetOwnVideoTranscoderStats().Running < kMaxOwnVideoTranscoders) {
    const testing::Clip elsewhere = other.Subscribe();
    holders.push_back(MakeStreamTranscoder(table));
    if (!holders.back()->Transcode(elsewhere.Stream, elsewhere.Frames[0], false, {kVideoSharingBox}).has_value()) {
      ADD_FAILURE() << "a stream of other bytes got no picture of its own";
      break;
    }
  }
  return holders;
}

// A site may send one user other pictures of a camera than another (what the user may see, a
// mask made at the site, another recording server). That user's phone shows only pictures made
// from what its own subscription delivered, whether a transcoder of its own is free or not:
// past the bound it gets its own key frames alone, at most one a second, each decoded and
// encoded on its own (on the encode pool where the camera's table has one), never the shared
// output of another user's.
TEST(VideoSharingStreamTranscoderTest, AStreamOfOtherPicturesShowsOnlyItsOwnFramesAtAndPastTheOwnTranscoderBound) {
  constexpr size_t kFrames = 75;
  const Camera camera(640, 384, int(kFrames), Walking);
  struct Case {
    const char* name;
    bool every_own_taken;
    bool pool;
    int gop;  // of the other pictures: 30 is 1.2 s, 10 is 0.4 s
  };
  for (const Case c : {Case{"an own transcoder free", false, false, 30}, Case{"every own transcoder taken", true, false, 30},
                       Case{"every own transcoder taken, on the encode pool", true, true, 30},
                       Case{"every own transcoder taken, a key frame every 0.4 s", true, false, 10}}) {
    SCOPED_TRACE(c.name);
    const Camera other(640, 384, int(kFrames), Checker, c.gop);
    ASSERT_EQ(GetOwnVideoTranscoderStats().Running, 0u);
    // Before the table, which posts to it: the pool outlives the groups.
    const std::unique_ptr<TVqEncodePool> pool = c.pool ? MakeSharedEncodePool() : nullptr;
    auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{}, pool.get());
    const testing::Clip a = camera.Subscribe(), elsewhere = other.Subscribe();
    auto feeding = MakeStreamTranscoder(table);
    ASSERT_TRUE(feeding->Transcode(a.Stream, a.Frames[0], false, {kVideoSharingBox}).has_value());
    std::vector<std::unique_ptr<TVqStreamTranscoder>> holders;
    if (c.every_own_taken) holders = TakeEveryOwnTranscoder(table, other);
    auto stranger = MakeStreamTranscoder(table);
    OutputDecoder decoder;
    std::vector<size_t> got;
    for (size_t i = 0; i < kFrames; ++i) {
      if (i > 0) {
        ASSERT_TRUE(feeding->Transcode(a.Stream, a.Frames[i], false, {kVideoSharingBox}).has_value());
      }
      const auto record = stranger->Transcode(elsewhere.Stream, elsewhere.Frames[i], false, {kVideoSharingBox});
      if (!record) continue;
      got.push_back(i);
      EXPECT_FALSE(record->Shared) << "frame " << i;
      const IVqImagePtr picture = decoder.Decode(record->Data);
      ASSERT_NE(picture, nullptr) << "frame " << i;
      EXPECT_GT(DarkShare(picture), 0.3) << "frame " << i << ": a picture made from another user's frames";
      if (c.every_own_taken) {
        EXPECT_TRUE(record->KeyFrame) << "frame " << i;
      }
    }
    if (c.every_own_taken) {
      EXPECT_EQ(got, (std::vector<size_t>{0, 30, 60})) << "its own key frames, a second apart at least";
      EXPECT_EQ(stranger->GetPicturesOfKeyFramesAlone(), 3u);
      EXPECT_EQ(GetOwnVideoTranscoderStats().Running, kMaxOwnVideoTranscoders);
    } else {
      EXPECT_EQ(got.size(), kFrames) << "every frame from its own transcoder";
    }
    EXPECT_EQ(stranger->GetFramesFollowed(), 0u);
    EXPECT_EQ(table->GetGroupCount(), 1u) << "no group of the other pictures";
    EXPECT_EQ(table->GetEncodeCount(), kFrames) << "the group encodes the camera's frames only";
    stranger.reset();
    holders.clear();
  }
}

// A stream served apart is tried again at each of its key frames. Its site sent other pictures
// for a while (a mask lifted at the site, a recording server changed back), then the camera's
// own: at its first key frame of the camera's frames it is placed again, takes its group's
// outputs from the group's next key frame, and gives its own transcoder back. Its phone gets a
// picture for every frame throughout, from its own encoder until the group's key frame.
TEST(VideoSharingStreamTranscoderTest, AStreamApartWhoseFramesAreTheCamerasAgainRejoinsAndGivesItsOwnTranscoderBack) {
  constexpr size_t kOther = 30, kFrames = 90;
  const Camera camera(640, 384, int(kFrames), Walking), other(640, 384, int(kFrames), Checker);
  std::vector<IVqMemPtr> data(other.Data.begin(), other.Data.begin() + long(kOther));
  data.insert(data.end(), camera.Data.begin() + long(kOther), camera.Data.end());
  testing::Clip back;
  back.Stream = testing::MakeTestStream();
  back.Frames = testing::ReadFrames(back.Stream, data, camera.Key, rt0);
  const testing::Clip a = camera.Subscribe();
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  auto feeding = MakeStreamTranscoder(table), apart = MakeStreamTranscoder(table);
  const TVqOwnTranscoderStats before = GetOwnVideoTranscoderStats();
  size_t first_shared = 0;
  OutputDecoder decoder;
  for (size_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_TRUE(feeding->Transcode(a.Stream, a.Frames[i], false, {kVideoSharingBox}).has_value());
    const auto record = apart->Transcode(back.Stream, back.Frames[i], false, {kVideoSharingBox});
    ASSERT_TRUE(record.has_value()) << "a frame without a picture";
    const IVqImagePtr picture = decoder.Decode(record->Data);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(DarkShare(picture) > 0.3, i < kOther) << "not a picture of the stream's own frame";
    if (i == 0) {
      EXPECT_EQ(GetOwnVideoTranscoderStats().Running, before.Running + 1);
    }
    if (first_shared == 0 && record->Shared) {
      first_shared = i;
      EXPECT_TRUE(record->KeyFrame) << "its group's run starts at a key frame";
      EXPECT_EQ(GetOwnVideoTranscoderStats().Running, before.Running) << "its own transcoder is given back";
    }
    if (first_shared != 0) {
      EXPECT_TRUE(record->Shared) << "back apart after it rejoined";
    }
  }
  ASSERT_NE(first_shared, 0u) << "the stream never rejoined the camera's shared video";
  // Its first key frame of the camera's frames, then the group's key frame it asks for: a
  // second of picture time after the group's last one at the latest.
  EXPECT_GE(first_shared, kOther);
  EXPECT_LE(first_shared, kOther + size_t(kEncodeGroupMinKeyIntervalMs / 40) + 1);
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, before.Running);
  EXPECT_EQ(table->GetGroupCount(), 1u);
  EXPECT_EQ(table->GetEncodeCount(), kFrames) << "one encode of each frame";
}

// A stream that stays behind every output its group keeps (its reader was held up and brings
// its frames late ever since) follows the group's newest outputs: its frames are the camera's,
// only old. Once its reader has caught up (it dropped its backlog) the stream is placed again at
// its next key frame and takes its group's outputs again, a picture for every frame, with no
// transcoder of its own at any time.
TEST(VideoSharingStreamTranscoderTest, AStreamBehindItsGroupFollowsItsNewestOutputsAndRejoinsOnceCaughtUp) {
  constexpr size_t kTogether = 10, kLag = 200, kLate = kSharedVideoStreamApart + 40, kAfter = 90;
  constexpr size_t kFrames = kTogether + kLag + kLate + kAfter;
  const Camera camera(160, 96, int(kFrames), Walking);
  const testing::Clip a = camera.Subscribe(), b = camera.Subscribe();
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  auto feeding = MakeStreamTranscoder(table), late = MakeStreamTranscoder(table);
  const TVqOwnTranscoderStats before = GetOwnVideoTranscoderStats();
  const auto both = [&](size_t i, size_t j) {
    EXPECT_TRUE(feeding->Transcode(a.Stream, a.Frames[i], false, {kVideoSharingBox}).has_value()) << "frame " << i;
    return late->Transcode(b.Stream, b.Frames[j], false, {kVideoSharingBox});
  };
  for (size_t i = 0; i < kTogether; ++i) EXPECT_TRUE(both(i, i).has_value()) << "frame " << i;
  for (size_t i = kTogether; i < kTogether + kLag; ++i) {
    ASSERT_TRUE(feeding->Transcode(a.Stream, a.Frames[i], false, {kVideoSharingBox}).has_value());
  }
  size_t first_followed = 0;
  for (size_t j = kTogether; j < kTogether + kLate; ++j) {
    const auto record = both(j + kLag, j);
    if (!record) continue;
    EXPECT_TRUE(record->Shared);
    if (first_followed == 0) {
      first_followed = j;
      EXPECT_TRUE(record->KeyFrame) << "a run from a key frame";
    }
  }
  EXPECT_EQ(first_followed, kTogether + kSharedVideoStreamApart) << "behind, then following the newest outputs";
  ASSERT_GT(late->GetFramesFollowed(), 0u);
  // Its reader drops its backlog: its frames are the others' again, from one that is not a key frame.
  size_t first_key = 0;
  uint64_t followed_at_key = 0;
  for (size_t i = kTogether + kLag + kLate; i < kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    if (first_key == 0 && camera.Key[i]) {
      first_key = i;
      followed_at_key = late->GetFramesFollowed();
    }
    const auto record = both(i, i);
    if (first_key != 0 && i > first_key + size_t(kEncodeGroupMinKeyIntervalMs / 40)) {
      ASSERT_TRUE(record.has_value()) << "its group's outputs again";
      EXPECT_TRUE(record->Shared);
    }
  }
  ASSERT_NE(first_key, 0u);
  ASSERT_NE(camera.Key[kTogether + kLag + kLate], true) << "the test catches up at a key frame";
  EXPECT_EQ(late->GetFramesFollowed(), followed_at_key) << "it still follows, placed at its key frame";
  EXPECT_EQ(GetOwnVideoTranscoderStats().Started, before.Started) << "a transcoder of its own";
  EXPECT_EQ(table->GetGroupCount(), 1u);
}

// A stream whose frames are the camera's but cannot be placed (its intake gave them picture
// times of its own once it had been placed) is served, while every own transcoder of the
// process is taken, from the camera's nearest shared output: a stream that asks another size
// follows the group the camera plays in for others, from that group's key frame on, one output
// for each frame it brings, rather than getting no picture at all.
TEST(VideoSharingStreamTranscoderTest, AStreamOfTheCamerasFramesApartWithNoOwnTranscoderFreeFollowsTheNearestOutput) {
  constexpr size_t kPlaced = 5, kFrames = 90;
  const Camera camera(640, 384, int(kFrames), Walking), other(640, 384, int(kFrames), Checker);
  const testing::Clip a = camera.Subscribe();
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
  auto feeding = MakeStreamTranscoder(table);
  ASSERT_TRUE(feeding->Transcode(a.Stream, a.Frames[0], false, {kVideoSharingBox}).has_value());
  std::vector<std::unique_ptr<TVqStreamTranscoder>> holders = TakeEveryOwnTranscoder(table, other);
  // The camera's bytes, at picture times 1 ms late from frame kPlaced on.
  testing::Clip moved;
  moved.Stream = testing::MakeTestStream();
  {
    TVqLastReferenceFramesForTemporalIDs last;
    for (size_t i = 0; i < kFrames; ++i) {
      IVqDataPtr r = testing::MakeFrameRecord(moved.Stream, camera.Data[i], int(i), camera.Key[i], rt0);
      if (i >= kPlaced) r->WriteUTCTime("ImageTime", r->ReadUTCTime("ImageTime") + 1);
      TVqLiveFrameReadParams params;
      params.LastReferenceFrames = &last;
      params.ExpectedFrameID = static_cast<int32_t>(i);
      params.PreviousFrame = moved.Frames.empty() ? nullptr : moved.Frames.back();
      moved.Frames.push_back(ReadVideoFrameFromStream(r, params).Frame);
      last.SetReferenceFrame(moved.Frames.back());
    }
  }
  auto compression = std::make_unique<TMobileCompression>(160, 96, 0, std::vector<std::string>{});
  compression->SetCodec("h264", false);
  TVqStreamTranscoder apart(CreateGUID(), std::move(compression), table);
  const TVqOwnTranscoderStats before = GetOwnVideoTranscoderStats();
  std::vector<size_t> got;
  OutputDecoder decoder;
  for (size_t i = 1; i < kFrames; ++i) {
    ASSERT_TRUE(feeding->Transcode(a.Stream, a.Frames[i], false, {kVideoSharingBox}).has_value());
    const auto record = apart.Transcode(moved.Stream, moved.Frames[i], false, {kVideoSharingBox});
    if (!record) continue;
    if (i < kPlaced) continue;  // its own group's, while it was placed
    EXPECT_TRUE(record->Shared);
    if (got.empty()) {
      EXPECT_TRUE(record->KeyFrame) << "a run from a key frame";
    }
    got.push_back(i);
    const IVqImagePtr picture = decoder.Decode(record->Data);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->GetWidth(), 320) << "the nearest group's size";
  }
  // Two seconds of its pictures without a place, then one output for each frame it brings.
  const size_t apart_at = kPlaced + size_t(kTimelineUnplacedApartMs / 40);
  ASSERT_FALSE(got.empty()) << "no picture at all";
  EXPECT_EQ(got.front(), apart_at);
  EXPECT_EQ(got.size(), kFrames - apart_at);
  EXPECT_EQ(apart.GetFramesFollowed(), got.size());
  EXPECT_EQ(GetOwnVideoTranscoderStats().Running, kMaxOwnVideoTranscoders);
  EXPECT_GT(GetOwnVideoTranscoderStats().Refused, before.Refused);
  EXPECT_EQ(table->GetGroupCount(), 1u) << "the apart stream's own size makes no group once it is apart";
}

// A camera whose format no decoder takes is answered as such, shared video or not, so its
// player can stop at once; nothing is raised for it.
TEST(VideoSharingStreamTranscoderTest, AFormatWithNoDecoderIsAnsweredAsUnsupported) {
  const uint8_t junk[8] = {0, 0, 0, 1, 0x40, 1, 2, 3};
  const IVqMemPtr data = CreateCustomVideoFrame(static_cast<TVqVideoFormat>(0x8005), 320, 192, junk, sizeof junk);
  TVqClientOutput output;
  output.Codec = "h264";
  output.FullSize = true;
  output.FullSizeBitRate = 512 * 1024;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "alone");
    const IVqVideoFramePtr frame = testing::ReadFrames(testing::MakeTestStream(), {data}, {true}, rt0).front();
    auto table = shared ? std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{}) : nullptr;
    TVqStreamTranscoder transcoder(CreateGUID(), output, table);
    const TVqPictureAnswer answer = transcoder.TranscodePicture(frame, false);
    EXPECT_TRUE(answer.FormatUnsupported);
    EXPECT_FALSE(answer.Picture.has_value());
  }
}

}  // namespace
}  // namespace vq
