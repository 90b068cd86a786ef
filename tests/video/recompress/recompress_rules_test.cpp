// The transcoder's rules on their own: what a phone may ask for and the sizes it gets, the
// size a picture is encoded at and where a portrait picture sits, the bit rates, and the
// per-frame choice between passing a frame and re-encoding it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/recompress_test_clip.h"
#include "video/recompress/mobile_compression.h"
#include "video/recompress/recompress_sizes.h"

namespace vq {
namespace {

using testing::MakeFrameRecord;
using testing::MakeTestStream;
using testing::ReadFrames;

TEST(RecompressSizesTest, OutputSizeForADisplay) {
  struct Case {
    int32_t w, h;
    TPoint limit;
    TVqSize expected;
  };
  const Case cases[] = {
      {1920, 1080, {}, {1600, 1072}},  // 1920 capped to 1600, 1080 rounded down to 1072
      {800, 480, {}, {800, 480}},
      {1279, 720, {}, {1264, 720}},
      {100000, 100000, {}, {1600, 1200}},
      {1920, 1080, {1280, 720}, {1280, 720}},  // the client's H.264 limit
      {1920, 1080, {1280, 0}, {1280, 1072}},   // a limit on one side only
      // Nothing the phone sends gives an empty or odd output.
      {15, 7, {}, {16, 16}},
      {0, 0, {}, {16, 16}},
      {-640, -480, {}, {16, 16}},
      {1920, 1080, {10, 10}, {16, 16}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecompressOutputSize(c.w, c.h, c.limit), c.expected) << c.w << "x" << c.h;
  }
  EXPECT_EQ(ClampDisplayDimension(3841, kMaxDisplayWidth), 3840);
  EXPECT_EQ(ClampDisplayDimension(-1, kMaxDisplayWidth), 2);
  EXPECT_EQ(ClampDisplayDimension(801, kMaxDisplayWidth), 800);
}

TEST(RecompressSizesTest, EncodeSizeForAClientThatCannotTurn) {
  struct Case {
    TVqSize picture, target, expected;
  };
  const Case cases[] = {
      {{1280, 720}, {1600, 1200}, {1280, 720}},  // never enlarged
      {{1080, 1920}, {640, 480}, {640, 352}},    // portrait: landscape frame, inverse aspect
      {{1920, 1080}, {800, 480}, {800, 448}},
      {{960, 540}, {800, 480}, {800, 448}},
      // A wide, low picture stays within the target's width (it used to keep its own 3840).
      {{3840, 400}, {800, 480}, {800, 80}},
      {{961, 541}, {1600, 1200}, {960, 528}},  // odd widths become even
      {{4000, 16}, {800, 480}, {800, 16}},     // never below 16
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalcEncodeSize(c.picture, c.target), c.expected) << c.picture.cx << "x" << c.picture.cy;
  }
}

TEST(RecompressSizesTest, EncodeSizeForAClientThatTurnsItself) {
  struct Case {
    TVqSize picture;
    TVqRotationType rotation;
    TVqSize expected;
  };
  const Case cases[] = {
      {{1920, 1080}, rt0, {800, 448}},
      {{1920, 1080}, rt180, {800, 448}},  // a half turn exchanges nothing
      {{1920, 1080}, rt90, {480, 256}},   // shown 1080x1920: 270x480 fits, 256x480, back
      {{1920, 1080}, rt270, {480, 256}},
      {{640, 360}, rt0, {640, 352}},  // not enlarged to the target
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalcEncodeSizeWithRotationSupport(c.picture, {800, 480}, c.rotation), c.expected)
        << c.picture.cx << "x" << c.picture.cy << " rotation " << int(c.rotation);
  }
}

TEST(RecompressSizesTest, APortraitPictureIsPillarboxedOnWholePixelPairs) {
  EXPECT_EQ(RecompressImageRect({1080, 1920}, {640, 352}), (TRect{220, 0, 418, 352}));
  EXPECT_EQ(RecompressImageRect({1920, 1080}, {800, 448}), (TRect{0, 0, 800, 448}));
  for (const TVqSize picture : {TVqSize{101, 333}, TVqSize{17, 400}, TVqSize{399, 400}}) {
    const TRect r = RecompressImageRect(picture, {160, 96});
    EXPECT_EQ(r.Left % 2, 0);
    EXPECT_EQ((r.Right - r.Left) % 2, 0);
    EXPECT_GE(r.Left, 0);
    EXPECT_LE(r.Right, 160);
    EXPECT_LE(r.Bottom, 96);
  }
}

TEST(RecompressSizesTest, BitRatesAndQuality) {
  EXPECT_EQ(RecompressBitRate(30, {800, 448}), 30720);
  EXPECT_EQ(RecompressBitRate(0, {640, 480}), 1048576);
  EXPECT_EQ(RecompressBitRate(0, {320, 240}), 1048576);
  EXPECT_EQ(RecompressBitRate(0, {3840, 2160}), 6291456);
  EXPECT_EQ(RecompressBitRate(0, {7680, 4320}), 6291456);
  EXPECT_NEAR(RecompressBitRate(0, {1920, 1080}) / 1048576.0, 2.11, 0.01);
  EXPECT_EQ(ClampRecompressQuality(-30), 0);
  EXPECT_EQ(ClampRecompressQuality(2000000000), kMaxRecompressQuality);
  EXPECT_EQ(ClampRecompressQuality(30), 30);
}

TEST(RecompressSizesTest, ScaleDownCoversTheTarget) {
  EXPECT_EQ(RecompressScaleDown({1920, 1080}, {800, 448}), 2);
  EXPECT_EQ(RecompressScaleDown({1920, 1080}, {1600, 1072}), 1);
  EXPECT_EQ(RecompressScaleDown({3840, 2160}, {320, 176}), 8);
  EXPECT_EQ(RecompressScaleDown({320, 240}, {800, 480}), 1);
}

// A frame whose header claims a size; enough for the choice, which decodes nothing.
IVqVideoFramePtr ClaimedFrame(TVqVideoFormat format, int32_t w, int32_t h, TVqRotationType rotation) {
  const uint8_t junk[8] = {0, 0, 0, 1, 0x65, 0, 0, 0};
  const IVqMemPtr data = CreateCustomVideoFrame(format, w, h, junk, sizeof junk);
  return ReadFrames(MakeTestStream(), {data}, {true}, rotation).front();
}

TEST(RecompressDecisionTest, PassOrReencode) {
  const TVqMaskArray one_zone = {{{{0, 0}, {1000, 0}, {1000, 1000}}}};
  struct Case {
    const char* name;
    TVqVideoFormat format;
    int32_t w, h;
    TVqRotationType rotation;
    int32_t quality;
    std::vector<std::string> features;
    bool zones;
    TPoint h264_limit;
    bool h265_slot;
    TPoint h265_limit;
    bool recompress;
    TVqRotationType reported;
  };
  const Case cases[] = {
      {"quality above 0", vfCustomVideoH264, 800, 480, rt0, 30, {}, false, {}, false, {}, true, rt0},
      {"H.264 within limits", vfCustomVideoH264, 800, 480, rt0, 0, {}, false, {}, false, {}, false, rt0},
      {"H.264 over the limit", vfCustomVideoH264, 2560, 1440, rt0, 0, {}, false, {1920, 1080}, false, {}, true, rt0},
      {"H.264 at the limit", vfCustomVideoH264, 1920, 1080, rt0, 0, {}, false, {1920, 1080}, false, {}, false, rt0},
      {"H.265 without a slot", vfCustomVideoH265, 800, 480, rt0, 0, {}, false, {}, false, {}, true, rt0},
      {"H.265 with a slot", vfCustomVideoH265, 2560, 1440, rt0, 0, {}, false, {1920, 1080}, true, {}, false, rt0},
      // A slot lifts neither the H.264 limit for H.264 frames nor the H.265 limit.
      {"H.264 over the limit, slot held", vfCustomVideoH264, 2560, 1440, rt0, 0, {}, false, {1920, 1080}, true, {},
       true, rt0},
      {"H.265 over the H.265 limit", vfCustomVideoH265, 3840, 2160, rt0, 0, {}, false, {}, true, {1920, 1080}, true,
       rt0},
      {"zones", vfCustomVideoH264, 800, 480, rt0, 0, {}, true, {}, false, {}, true, rt0},
      {"zones, phone claims to mask", vfCustomVideoH264, 800, 480, rt0, 0, {"PrivacyZone"}, true, {}, false, {}, true,
       rt0},
      {"zones, H.265 slot", vfCustomVideoH265, 800, 480, rt0, 0, {"PrivacyZone"}, true, {}, true, {}, true, rt0},
      {"quarter turn, phone cannot turn", vfCustomVideoH264, 800, 480, rt90, 0, {}, false, {}, false, {}, true, rt90},
      {"quarter turn, phone turns", vfCustomVideoH264, 800, 480, rt270, 0, {"Rotation"}, false, {}, false, {}, false,
       rt270},
      {"half turn", vfCustomVideoH264, 800, 480, rt180, 0, {}, false, {}, false, {}, false, rt180},
      {"MPEG-4", vfCustomVideoMPEG4, 800, 480, rt0, 0, {}, false, {}, false, {}, true, rt0},
  };
  for (const Case& c : cases) {
    TMobileCompression compression(800, 480, c.quality, c.features);
    compression.SetCodec("h264", c.h264_limit, false);
    compression.SetDisableH265Transcode(c.h265_slot);
    compression.SetH265MaxOutputResolution(c.h265_limit);
    const TVqRecompressDecision d =
        compression.NeedToRecompress(ClaimedFrame(c.format, c.w, c.h, c.rotation), c.zones ? one_zone : TVqMaskArray{});
    EXPECT_EQ(d.Recompress, c.recompress) << c.name;
    EXPECT_EQ(d.Rotation, c.reported) << c.name;
  }
}

// The one H.265-slot decision of every stream (live, recorded, a playback's picture): only an
// H.265 frame that would pass unchanged with a slot asks for one, once granted never again, and
// a forced re-encode still asks (a forced H.265 frame with a slot is made at its own size).
TEST(RecompressDecisionTest, OnlyAnH265FrameThatWouldPassAsksForASlot) {
  const TVqMaskArray one_zone = {{{{0, 0}, {1000, 0}, {1000, 1000}}}};
  struct Case {
    const char* name;
    TVqVideoFormat format;
    int32_t quality;
    bool zones;
    TPoint h265_limit;
    bool forced;
    bool granted;
    int asks;       // of two frames
    bool passes;    // the second frame passes unchanged
  };
  const Case cases[] = {
      {"would pass, granted", vfCustomVideoH265, 0, false, {}, false, true, 1, true},
      {"would pass, refused", vfCustomVideoH265, 0, false, {}, false, false, 2, false},
      {"quality above 0", vfCustomVideoH265, 30, false, {}, false, true, 0, false},
      {"a hidden zone", vfCustomVideoH265, 0, true, {}, false, true, 0, false},
      {"over the H.265 limit", vfCustomVideoH265, 0, false, {640, 360}, false, true, 0, false},
      {"forced, granted", vfCustomVideoH265, 0, false, {}, true, true, 1, false},
      {"H.264", vfCustomVideoH264, 0, false, {}, false, true, 0, true},
  };
  for (const Case& c : cases) {
    TMobileCompression compression(800, 480, c.quality, {});
    compression.SetCodec("h264", false);
    compression.SetH265MaxOutputResolution(c.h265_limit);
    if (c.forced) compression.SetForceRecompress(true, false, false);
    int asks = 0;
    const TVqH265SlotRequest request = [&asks, granted = c.granted](IVqVideoFrame&) {
      ++asks;
      return granted;
    };
    const TVqMaskArray zones = c.zones ? one_zone : TVqMaskArray{};
    for (int i = 0; i < 2; ++i) compression.DecideH265Slot(ClaimedFrame(c.format, 1280, 720, rt0), zones, request);
    EXPECT_EQ(asks, c.asks) << c.name;
    EXPECT_EQ(compression.GetDisableH265Transcode(), c.granted && c.asks > 0) << c.name;
    const TVqRecompressPlan plan = compression.PlanRecompress(ClaimedFrame(c.format, 1280, 720, rt0), zones);
    EXPECT_EQ(plan.Recompress, !c.passes) << c.name;
    if (c.forced) {
      EXPECT_EQ(plan.Target, (TVqSize{1280, 720})) << c.name << ": its own size";
    }
  }
}

TEST(RecompressDecisionTest, SettersChangeOnlyWhatTheySay) {
  TMobileCompression compression(1920, 1080, 0, {});
  EXPECT_EQ(compression.GetOutputSize(), (TVqSize{1600, 1072}));
  compression.SetCodec("h264", {1280, 720}, false);
  EXPECT_EQ(compression.GetCodec(), "h264");
  EXPECT_EQ(compression.GetMaxOutputResolution(), (TPoint{1280, 720}));
  EXPECT_EQ(compression.GetOutputSize(), (TVqSize{1280, 720}));
  // The same codec with another limit: taken at the next key frame, not before.
  compression.SetCodec("h264", {640, 360}, false);
  EXPECT_EQ(compression.GetMaxOutputResolution(), (TPoint{1280, 720}));
  // A size cut by an earlier limit does not grow back under a new one.
  compression.SetCodec("h265", {}, false);
  EXPECT_EQ(compression.GetOutputSize(), (TVqSize{1280, 720}));
  compression.UpdateResolution(640, 360, true);
  EXPECT_EQ(compression.GetOutputSize(), (TVqSize{640, 352}));
  compression.SetQuality(-5);
  EXPECT_EQ(compression.GetQuality(), 0);
}

}  // namespace
}  // namespace vq
