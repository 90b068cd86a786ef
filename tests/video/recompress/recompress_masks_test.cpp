// Privacy zones burnt in by the transcoder: the boxes at their exact pixel pairs, zones that
// cannot be trusted blacking everything, and on real frames the boxes found black in the
// decoded output wherever each camera rotation puts them, for phones that claim to mask zones
// themselves as much as for those that do not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "video/recompress_test_clip.h"
#include "video/recompress/mobile_compression.h"
#include "video/recompress/privacy_masks.h"
#include "video/recompress/recompress_output.h"

namespace vq {
namespace {

using testing::Bright;
using testing::Clip;
using testing::MakeClip;
using testing::OutputDecoder;
using testing::RectLuma;

constexpr uint8_t kLuma = 200;

IVqImagePtr BrightUYVY(int w, int h) {
  IVqImagePtr picture = CreateVqImageBySizeInPixels(pfUYVY422, w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = picture->GetPtrOfPixelRow(y);
    for (int x = 0; x < w; x += 2) {
      row[x * 2] = 90;
      row[x * 2 + 1] = kLuma;
      row[x * 2 + 2] = 160;
      row[x * 2 + 3] = kLuma;
    }
  }
  return picture;
}

// Whether pixel (x, y) holds the picture black: its luma 0 and its pair's chroma neutral.
bool IsBlack(const IVqImagePtr& picture, int x, int y) {
  const uint8_t* pair = picture->GetPtrOfPixelRow(y) + (x / 2) * 4;
  return pair[0] == 0x80 && pair[2] == 0x80 && pair[1 + (x % 2) * 2] == 0;
}

// Pixels 64..192 by 64..160 of a 640-wide picture: 10000 virtual units span the width.
const TVqMask kBox = {{{1000, 1000}, {3000, 1000}, {3000, 2500}, {1000, 2500}}};

TEST(PrivacyMasksTest, AZoneBlacksItsBoundingBoxOnWholePixelPairs) {
  const IVqImagePtr picture = BrightUYVY(640, 384);
  DrawPrivacyZones(picture, {kBox});
  struct Probe {
    int x, y;
    bool black;
  };
  const Probe probes[] = {
      {64, 64, true},   {192, 160, true},  {193, 100, true},  // the pair of the right edge
      {63, 100, false}, {194, 100, false}, {100, 63, false}, {100, 161, false}, {400, 300, false},
  };
  for (const Probe p : probes) EXPECT_EQ(IsBlack(picture, p.x, p.y), p.black) << p.x << "," << p.y;
}

TEST(PrivacyMasksTest, AZoneThatCannotBeTrustedBlacksThePictureWhole) {
  struct Case {
    const char* name;
    TVqMaskArray zones;
    int w, h;
  };
  const Case cases[] = {
      {"a zone without areas", {TVqMask{}}, 64, 32},
      {"a zone of two points only", {{{{0, 0}, {1000, 1000}}}}, 64, 32},
      {"a good zone after a broken one", {TVqMask{}, kBox}, 64, 32},
      {"a picture too small for a box", {kBox}, 2, 2},
  };
  for (const Case& c : cases) {
    const IVqImagePtr picture = BrightUYVY(c.w, c.h);
    DrawPrivacyZones(picture, c.zones);
    int black = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) black += IsBlack(picture, x, y) ? 1 : 0;
    }
    EXPECT_EQ(black, c.w * c.h) << c.name;
  }
}

// Masks drawn into copies of only the rows they touch, read by the scaler as slices, make the
// very picture a whole masked copy makes (two encoders give the same bytes), and the shared
// picture is only read.
TEST(PrivacyMasksTest, MaskedRowsScaleAsAWholeMaskedCopyAndLeaveThePictureAlone) {
  const int w = 960, h = 540;
  const IVqImagePtr picture = CreateVqImageBySizeInPixels(pfUYVY422, w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = picture->GetPtrOfPixelRow(y);
    for (int x = 0; x < w * 2; ++x) row[x] = static_cast<uint8_t>(x * 3 + y * 7 + (x * y) % 13);
  }
  auto bytes = [&] {
    std::vector<uint8_t> all;
    for (int y = 0; y < h; ++y) all.insert(all.end(), picture->GetPtrOfPixelRow(y), picture->GetPtrOfPixelRow(y) + w * 2);
    return all;
  };
  const std::vector<uint8_t> before = bytes();
  const TVqMask top_band = {{{0, 0}, {10000, 0}, {10000, 300}, {0, 300}}};
  const TVqMask bottom_corner = {{{9000, 5000}, {20000, 5000}, {20000, 9000}, {9000, 9000}}};
  const TVqMask overlapping = {{{2000, 2000}, {6000, 2000}, {6000, 3000}, {2000, 3000}}};
  struct Case {
    const char* what;
    TVqMaskArray zones;
  };
  const Case cases[] = {
      {"one box", {kBox}},
      {"boxes sharing rows, at the top and past the bottom edge", {kBox, top_band, bottom_corner, overlapping}},
      {"a zone that cannot be trusted", {kBox, {{{0, 0}, {10, 10}}}}},
  };
  const TVqRecompressSettings settings{"h264", 0, false, false};
  for (const Case& c : cases) {
    TVqRecompressOutput whole, sliced;
    ASSERT_TRUE(whole.Prepare(picture, rt0, {800, 480}, settings)) << c.what;
    ASSERT_TRUE(sliced.Prepare(picture, rt0, {800, 480}, settings)) << c.what;
    ASSERT_TRUE(sliced.NeedsResample()) << c.what;
    IVqImagePtr copy;
    CopyUYVYPicture(picture, copy);
    DrawPrivacyZones(copy, c.zones);
    TVqMaskedRows rows;
    rows.Draw(picture, c.zones);
    for (int i = 0; i < 3; ++i) {
      const TVqRecompressedPicture a = whole.Build(copy, 40 * i, i == 0);
      const TVqRecompressedPicture b = sliced.Build(picture, 40 * i, i == 0, rows.Slices());
      ASSERT_NE(a.Data, nullptr) << c.what;
      ASSERT_NE(b.Data, nullptr) << c.what;
      ASSERT_EQ(a.Data->GetSize(), b.Data->GetSize()) << c.what << " frame " << i;
      EXPECT_EQ(std::memcmp(a.Data->GetMemory(), b.Data->GetMemory(), a.Data->GetSize()), 0) << c.what << " frame " << i;
    }
    EXPECT_TRUE(bytes() == before) << c.what;
  }
}

TEST(PrivacyMasksTest, ZonesFarOutsideThePictureAreHeldToItsEdges) {
  const IVqImagePtr picture = BrightUYVY(64, 32);
  DrawPrivacyZones(picture, {{{{-2000000000, -5}, {2000000000, -5}, {2000000000, 2000000000}}}});
  EXPECT_TRUE(IsBlack(picture, 0, 0));
  EXPECT_TRUE(IsBlack(picture, 63, 31));
  EXPECT_THROW(DrawPrivacyZones(CreateVqImageBySizeInPixels(pfYUV420P, 64, 32), {kBox}), EVqVideoEncoder);
}

struct Rect {
  int x0, y0, x1, y1;
};

struct RotationCase {
  const char* name;
  TVqRotationType rotation;
  std::vector<std::string> features;
  int out_w, out_h;
  Rect masked;  // inside the box as it lands in the output
  Rect clear;   // picture that must stay visible
};

// The 640x384 source shown on a 640x384 display. Turned pictures are portrait 384x640,
// encoded 384x224 with the picture in columns 124..257; a phone that turns pictures itself
// gets the unturned picture at 384x224.
const RotationCase kRotationCases[] = {
    {"rt0", rt0, {}, 640, 384, {67, 67, 189, 157}, {400, 200, 600, 350}},
    {"rt180 (never turned here)", rt180, {}, 640, 384, {67, 67, 189, 157}, {400, 200, 600, 350}},
    {"rt90", rt90, {}, 384, 224, {205, 26, 232, 64}, {130, 100, 195, 215}},
    {"rt270", rt270, {}, 384, 224, {150, 160, 176, 198}, {200, 20, 255, 140}},
    {"rt90, phone turns", rt90, {"Rotation"}, 384, 224, {42, 41, 112, 90}, {200, 120, 380, 220}},
};

TEST(RecompressMasksTest, MasksLandWhereEachRotationPutsThemWhateverThePhoneClaims) {
  for (const RotationCase& c : kRotationCases) {
    const Clip clip = MakeClip(640, 384, 2, Bright, c.rotation);
    for (const bool claims : {false, true}) {
      std::vector<std::string> features = c.features;
      if (claims) features.push_back("PrivacyZone");
      const std::string name = std::string(c.name) + (claims ? ", phone claims to mask" : "");
      TMobileCompression compression(640, 384, 0, features);
      compression.SetCodec("h264", false);
      OutputDecoder decoder;
      for (size_t i = 0; i < clip.Frames.size(); ++i) {
        int32_t size = -1;
        const IVqDataPtr record = compression.Recompress(clip.Stream, clip.Frames[i], {}, {kBox}, false, size);
        ASSERT_NE(record, nullptr) << name;
        EXPECT_TRUE(record->ReadBoolean("Recompressed")) << name;
        const IVqImagePtr picture = decoder.Decode(record);
        ASSERT_NE(picture, nullptr) << name;
        ASSERT_EQ(picture->GetWidth(), c.out_w) << name;
        ASSERT_EQ(picture->GetHeight(), c.out_h) << name;
        EXPECT_LT(RectLuma(picture, c.masked.x0, c.masked.y0, c.masked.x1, c.masked.y1), 24) << name;
        EXPECT_NEAR(RectLuma(picture, c.clear.x0, c.clear.y0, c.clear.x1, c.clear.y1), kLuma, 10) << name;
      }
    }
  }
}

TEST(RecompressMasksTest, TheFramesOwnPictureStaysUnmaskedForItsOtherViewers) {
  const Clip clip = MakeClip(640, 384, 1, Bright);
  TMobileCompression compression(640, 384, 0, {});
  compression.SetCodec("h264", false);
  int32_t size = -1;
  ASSERT_NE(compression.Recompress(clip.Stream, clip.Frames[0], {}, {kBox}, false, size), nullptr);
  const IVqImagePtr cached = clip.Frames[0]->GetCachedImage(pfUYVY422, false);
  ASSERT_NE(cached, nullptr);
  EXPECT_FALSE(IsBlack(cached, 100, 100));
  EXPECT_NEAR(cached->GetPtrOfPixelRow(100)[100 * 2 + 1], kLuma, 8);
}

TEST(RecompressMasksTest, AnUntrustedZoneBlacksTheWholeOutput) {
  const Clip clip = MakeClip(320, 192, 1, Bright);
  TMobileCompression compression(320, 192, 0, {"PrivacyZone"});
  compression.SetCodec("h264", false);
  int32_t size = -1;
  const IVqDataPtr record =
      compression.Recompress(clip.Stream, clip.Frames[0], {}, {{{{0, 0}, {10, 10}}}}, false, size);
  ASSERT_NE(record, nullptr);
  OutputDecoder decoder;
  const IVqImagePtr picture = decoder.Decode(record);
  ASSERT_NE(picture, nullptr);
  EXPECT_LT(RectLuma(picture, 0, 0, 320, 192), 20);
}

}  // namespace
}  // namespace vq
