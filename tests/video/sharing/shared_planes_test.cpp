// The shared encodes of a display's phones read the decoder's own planes where their packed
// copy would only be scaled and converted again: the phones must get the very bytes their own
// transcoders (which encode from the packed copy) make, whatever the camera's size, shape and
// turn, for every display size.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "video/point_convert.h"
#include "video/recompress_test_clip.h"
#include "video/recompress/mobile_compression.h"
#include "video/recompress/recompress_output.h"
#include "video/sharing/decode_hub.h"
#include "video/sharing/encode_group.h"

namespace vq {
namespace {

// Luma and chroma that change from each row to the next and move from frame to frame: a
// chroma row read for the wrong luma row, or a sample one place off, changes the picture.
uint8_t Luma(int i, int x, int y) { return uint8_t(16 + (x * 3 + y * 5 + i * 7) % 200 + ((x / 8 + y / 8) % 2) * 20); }
uint8_t Chroma(int i, int x, int y) { return uint8_t(64 + (x * 11 + y * 29 + i * 13) % 128); }

std::vector<IVqMemPtr> CameraFrames(int width, int height, int frames) {
  testing::EncodeOptions o;
  o.width = width;
  o.height = height;
  o.frames = frames;
  o.chroma = Chroma;
  return testing::EncodeCustomFrames(o, Luma);
}

std::vector<IVqVideoFramePtr> Subscribe(const std::vector<IVqMemPtr>& data, TVqRotationType rotation,
                                        testing::Clip& clip) {
  std::vector<bool> key;
  for (size_t i = 0; i < data.size(); ++i) key.push_back(i % 30 == 0);
  clip.Stream = testing::MakeTestStream();
  clip.Frames = testing::ReadFrames(clip.Stream, data, key, rotation);
  return clip.Frames;
}

bool SameEncodedBytes(const IVqMemPtr& a, const IVqMemPtr& b) {
  return a != nullptr && b != nullptr && a->GetSize() == b->GetSize() &&
         std::memcmp(a->GetMemory(), b->GetMemory(), a->GetSize()) == 0;
}

TEST(SharedPlanesTest, EveryDisplaySizeGetsTheBytesOfThePhonesOwnTranscoder) {
  struct Case {
    const char* name;
    int width, height;
    TVqRotationType rotation;
  };
  const Case cases[] = {
      {"scaled at its own width (the decoder's planes)", 640, 360, rt0},
      {"encoded at its own size (the decoder's planes, no scaling)", 320, 240, rt0},
      {"a portrait camera between black bars", 240, 320, rt0},
      {"a camera turned upside down (its packed copy)", 640, 360, rt180},
  };
  const struct {
    int width, height;
  } displays[] = {{800, 480}, {640, 360}, {320, 180}};
  constexpr int kQuality = 2000;  // fine enough that a sample off by one shows in the bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<IVqMemPtr> data = CameraFrames(c.width, c.height, 6);
    for (const auto& d : displays) {
      SCOPED_TRACE(std::to_string(d.width) + "x" + std::to_string(d.height));
      testing::Clip shared, own;
      Subscribe(data, c.rotation, shared);
      Subscribe(data, c.rotation, own);
      TMobileCompression phone(d.width, d.height, kQuality, {}), alone(d.width, d.height, kQuality, {});
      phone.SetCodec("h264", false);
      alone.SetCodec("h264", false);
      // A camera's video of its own for each display, so each starts with the phone's own first frame.
      auto display_table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{});
      TVqEncodeGroupMember member;
      for (size_t i = 0; i < shared.Frames.size(); ++i) {
        int32_t size = -1;
        const IVqDataPtr expected = alone.Recompress(own.Stream, own.Frames[i], {}, {}, false, size);
        ASSERT_NE(expected, nullptr) << "frame " << i;
        const IVqVideoFramePtr& frame = shared.Frames[i];
        const TVqRecompressPlan plan = phone.PlanRecompress(frame, {});
        ASSERT_TRUE(plan.Recompress);
        member.Use(display_table, MakeEncodeGroupParams({c.width, c.height}, frame->GetRotationType(), plan.Target,
                                                        plan.ScaleDown, plan.Settings, {}));
        const TVqEncodeGroupResult r = member.Next(frame);
        ASSERT_EQ(r.Status, TVqEncodeGroupStatus::Ok);
        const IVqDataPtr record = phone.WriteRecompressedRecord(shared.Stream, frame, {}, r.Output.Picture, size);
        ASSERT_NE(record, nullptr) << "frame " << i;
        EXPECT_TRUE(SameEncodedBytes(record->ReadVqMem("Frame"), expected->ReadVqMem("Frame"))) << "frame " << i;
      }
    }
  }
}

// The hub hands out its decoded planes where it decodes the frame itself, and otherwise the
// packed picture of the frame's own decode, made once: a subscription behind every picture
// kept is decoded by its frame object, as for the packed road.
TEST(SharedPlanesTest, TheHubGivesItsPlanesOrElseTheFramesOwnPackedPictureDecodedOnce) {
  const std::vector<IVqMemPtr> data = CameraFrames(320, 240, int(kDecodeHubKeptFrames) + 4);
  testing::Clip ahead, behind;
  Subscribe(data, rt0, ahead);
  Subscribe(data, rt0, behind);
  TVqDecodeHub hub;
  for (const IVqVideoFramePtr& frame : ahead.Frames) {
    const TVqSharedPicture planes = hub.PlanesOrPicture(frame, hub.Key(frame, 0));
    ASSERT_EQ(planes.Status, TVqSharedPictureStatus::Ok);
    ASSERT_NE(planes.Picture, nullptr);
    EXPECT_EQ(planes.Picture->GetPixelFormat(), pfYUV420P);
    EXPECT_EQ(planes.Picture, hub.DecodedPicture(frame).Picture);  // the hub's own, no copy
  }
  const TVqDecodeHubStats before = hub.GetStats();
  EXPECT_EQ(before.Decodes, ahead.Frames.size());
  EXPECT_EQ(before.FrameDecodes, 0u);
  const TVqSharedPicture lagging = hub.PlanesOrPicture(behind.Frames.front(), hub.Key(behind.Frames.front(), 0));
  ASSERT_EQ(lagging.Status, TVqSharedPictureStatus::Ok);
  ASSERT_NE(lagging.Picture, nullptr);
  EXPECT_EQ(lagging.Picture->GetPixelFormat(), pfUYVY422);
  EXPECT_EQ(lagging.Picture->GetWidth(), 320);
  const TVqDecodeHubStats after = hub.GetStats();
  EXPECT_EQ(after.Decodes, before.Decodes);
  EXPECT_EQ(after.FrameDecodes, 1u);
}

// The output itself, given the decoder's planar picture or its packed copy of the same size
// (as the hub makes it): the same encoded bytes, frame after frame, scaled or not.
TEST(SharedPlanesTest, AnOutputGivenThePlanesEncodesWhatItsPackedCopyEncodes) {
  struct Case {
    const char* name;
    int width, height, target_width, target_height;
  };
  const Case cases[] = {
      {"scaled down a little", 640, 360, 640, 352},
      {"scaled down by more than half", 640, 480, 256, 192},
      {"at its own size", 320, 240, 800, 480},
      {"portrait, between bars", 240, 320, 320, 176},
  };
  const TVqRecompressSettings settings{"h264", 2000, false, false};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVqRecompressOutput from_planes, from_packed;
    PointConverter repack;
    for (int i = 0; i < 4; ++i) {
      const IVqImagePtr planar = CreateVqImageBySizeInPixels(pfYUV420P, c.width, c.height);
      AVFrame* f = planar->GetAVFrame();
      ASSERT_NE(f, nullptr);
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) f->data[0][y * f->linesize[0] + x] = Luma(i, x, y);
      }
      for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < c.height / 2; ++y) {
          for (int x = 0; x < c.width / 2; ++x) f->data[p][y * f->linesize[p] + x] = uint8_t(Chroma(i, x, y) + p * 9);
        }
      }
      const IVqImagePtr packed = CreateVqImageBySizeInPixels(pfUYVY422, c.width, c.height);
      ASSERT_TRUE(repack.Convert(*f, f->format, *packed->GetAVFrame()));
      const TVqSize target{c.target_width, c.target_height};
      ASSERT_TRUE(from_planes.Prepare(planar, rt0, target, settings));
      ASSERT_TRUE(from_packed.Prepare(packed, rt0, target, settings));
      const TVqRecompressedPicture a = from_planes.Build(planar, 0, i == 0);
      const TVqRecompressedPicture b = from_packed.Build(packed, 0, i == 0);
      EXPECT_EQ(a.EncodedSize, b.EncodedSize);
      EXPECT_EQ(a.KeyFrame, b.KeyFrame);
      EXPECT_TRUE(SameEncodedBytes(a.Data, b.Data)) << "frame " << i;
    }
  }
}

}  // namespace
}  // namespace vq
