// Privacy masks and block motion: zones blank a real decoded frame, an RGB picture and the
// renderer whatever the display flags and alpha say, unusable zones blank everything, fills
// stay inside their target, rotations turn once; block-motion ratios and textures, and the
// settings raster against Cairo's even-odd fill.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "client/devices/motion_detector_settings.h"
#include "data/vq_data.h"
#include "client_library/metadata/block_motion.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/metadata/privacy_masks.h"
#include "client_library/render/render_device.h"
#include "support/h264_clip.h"
#include "support/metadata_records.h"
#include "support/render_host.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/virtual_coords.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace vq {
namespace {

using testing::MetadataRecord;
using testing::RenderHost;

// Lets a unique_ptr own a decoded picture. av_frame_free takes the address of the pointer and
// nulls it, which here touches only the parameter's own copy.
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// The first picture of an H.264 clip, decoded by FFmpeg.
FramePtr DecodeFirstFrame(const testing::H264Clip& clip) {
  // Runs the whole decode: open the decoder, feed one packet per unit, stop at the first picture.
  // Returns null when no decoder is available, when opening fails or when no picture comes out, so
  // callers must check the result.
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Owned from the start, so each early return below frees it without further code.
  FramePtr frame(av_frame_alloc());
  if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) {
    // The context is a raw pointer and must be freed by hand on each way out. avcodec_free_context
    // accepts a null context, so the failed allocation can share this branch.
    avcodec_free_context(&ctx);
    return nullptr;
  }
  AVPacket* packet = av_packet_alloc();
  bool got = false;
  for (const auto& unit : clip.units) {
    std::vector<uint8_t> bytes;
    for (const auto& nal : unit.nals) {
      // The decoder is opened without extradata, so it reads the stream in Annex B form, where a
      // start code comes before each NAL unit. Without these four bytes it could not find where
      // one unit ends and the next begins.
      bytes.insert(bytes.end(), {0, 0, 0, 1});
      bytes.insert(bytes.end(), nal.begin(), nal.end());
    }
    // av_new_packet also allocates the padding that FFmpeg's bitstream readers need past the data,
    // which the vector's own buffer would not provide.
    av_new_packet(packet, int(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    avcodec_send_packet(ctx, packet);
    // Drops this round's buffer so that the same packet can be filled again for the next unit.
    av_packet_unref(packet);
    // A non-zero result usually means that the decoder wants more input, so the loop just goes on
    // to the next unit.
    if (avcodec_receive_frame(ctx, frame.get()) == 0) {
      got = true;
      break;
    }
  }
  if (!got) {
    // A null packet puts the decoder into draining mode. A picture it was holding back for output
    // order comes out now, which matters for a clip that is too short to push it out.
    avcodec_send_packet(ctx, nullptr);
    got = avcodec_receive_frame(ctx, frame.get()) == 0;
  }
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  // When nothing was decoded the empty frame is freed here and the caller gets null, never a frame
  // without picture data.
  return got ? std::move(frame) : nullptr;
}

// Appends one zone to the list, with one entry under "Masks" for each area and one X/Y node for
// each point. Coordinates are virtual, so callers give fractions of kVirtualCoordinateScale.
// Several areas in one call belong to the same zone; separate zones need separate calls.
void AddZone(const IVqDataPtr& zones, std::initializer_list<std::vector<std::pair<int32_t, int32_t>>> areas) {
  IVqDataPtr masks = zones->AddVqData()->WriteVqData("Masks");
  for (const auto& area : areas) {
    IVqDataPtr list = masks->AddVqData();
    for (const auto& [x, y] : area) {
      IVqDataPtr p = list->AddVqData();
      p->WriteInteger("X", x);
      p->WriteInteger("Y", y);
    }
  }
}

// A pixel the privacy tile covers: opaque, and nothing of the white picture under it is left
// (the tile is dark grey with red lettering).
bool Covered(uint32_t argb) {
  // Red is left out of the test because the lettering raises it. A white pixel fails on its green
  // and blue, both 0xFF.
  return (argb >> 24) == 0xFF && ((argb >> 8) & 0xFF) < 0x80 && (argb & 0xFF) < 0x80;
}

// Builds the overlay through the same factory as other metadata and narrows it to the privacy
// type. The result is null if the factory makes something else for the record.
std::shared_ptr<TVqPrivacyMasksInfo> Privacy(const IVqDataPtr& record) {
  return std::dynamic_pointer_cast<TVqPrivacyMasksInfo>(CreateMetadataMotionInfo(record, nullptr));
}

// Registers the metadata classes once for the suite. The display flags are not part of the fixture
// object and outlive a test, so they are set back after each one; otherwise a test that switches
// them off would change what the next one sees.
class MetadataPrivacyBlockMotionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitAnalyticsMetadata(); }
  void TearDown() override { SetDisplayFeatureFlags(0x1FF); }
};

// Blanks a decoded 160 x 120 picture in place. The left half covers luma columns 0 to 79, and the
// second zone starts at (144, 72) and would run on to (480, 360). The column x = 120 lies between
// the two, which makes it the place to look for pixels that must stay as they were.
TEST_F(MetadataPrivacyBlockMotionTest, ZonesBlankARealFrameAndStayInside) {
  const testing::H264Clip clip = testing::MakeH264Clip(160, 120, 2, 1);
  ASSERT_FALSE(clip.units.empty());
  FramePtr frame = DecodeFirstFrame(clip);
  ASSERT_NE(frame, nullptr);
  // The plane reads below rely on this format: 8-bit luma, then two chroma planes of half the
  // width and height.
  ASSERT_EQ(frame->format, AV_PIX_FMT_YUV420P);

  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorPrivacyMask", 0, data);
  IVqDataPtr zones = data->WriteVqData("Zones");
  const int32_t v = kVirtualCoordinateScale;
  // The left half, and a zone reaching far past the bottom-right corner.
  AddZone(zones, {{{0, 0}, {v / 2, 0}, {v / 2, v}, {0, v}}});
  AddZone(zones, {{{v * 9 / 10, v * 6 / 10}, {v * 3, v * 6 / 10}, {v * 3, v * 3}, {v * 9 / 10, v * 3}},
                  {{0, 0}, {1, 1}}});  // two points: skipped
  // The two-point area is dropped without harm because its zone still has a usable one. A zone
  // left with no usable area behaves quite differently, as the next test shows.
  auto privacy = Privacy(record);
  ASSERT_NE(privacy, nullptr);
  EXPECT_EQ(privacy->ZoneCount(), 2);
  EXPECT_FALSE(privacy->Checkable());
  EXPECT_TRUE(privacy->SupportRotation());

  // Rows are found through linesize, not the width, since FFmpeg may pad them. Both lambdas read
  // the frame at the time of the call, so they see what the drawing has written.
  const auto luma = [&](int x, int y) { return frame->data[0][y * frame->linesize[0] + x]; };
  const auto chroma = [&](int p, int x, int y) { return frame->data[p][y * frame->linesize[p] + x]; };
  // Has to be read before the drawing, which overwrites the frame itself.
  const uint8_t right_before = luma(120, 40);
  privacy->DrawToYUV420Frame(frame.get());
  EXPECT_EQ(luma(10, 10), 0);
  // The last column and row of the left half. Its chroma counterpart is (39, 59) in planes of 80 x
  // 60, so an edge rounded inwards would show in either check.
  EXPECT_EQ(luma(79, 119), 0);
  EXPECT_EQ(chroma(1, 5, 5), 128);
  EXPECT_EQ(chroma(2, 39, 59), 128);
  EXPECT_EQ(luma(159, 119), 0) << "the zone past the corner is clipped to the frame";
  EXPECT_EQ(luma(120, 40), right_before) << "outside every zone nothing changes";
}

// Covers three kinds of input: a usable concave zone, zones that cannot be used, and no zones at
// all. The first is drawn in its exact shape, the second blanks the whole picture and the third
// restricts nothing.
TEST_F(MetadataPrivacyBlockMotionTest, ZonesFailClosedAndIgnoreDisplayFlagsAndAlpha) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorPrivacyMask", 0, data);
  const int32_t v = kVirtualCoordinateScale;
  IVqDataPtr zones = data->WriteVqData("Zones");
  // A concave zone (an L): the fan of the renderer's polygon would miss part of it.
  AddZone(zones, {{{0, 0}, {v / 4, 0}, {v / 4, v / 2}, {v / 2, v / 2}, {v / 2, v * 3 / 4}, {0, v * 3 / 4}}});
  auto privacy = Privacy(record);
  // Flags and alpha are both at zero before the draw, so a mask that obeyed either of them would
  // leave the white target showing.
  SetDisplayFeatureFlags(0);
  privacy->SetAlpha(0);
  RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.DirectX->ClearTarget(0xFFFFFFFFu);
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 96, 96);
  privacy->Draw(*host.DirectX, rd);
  EXPECT_TRUE(Covered(host.Pixel(5, 5))) << "drawn with analytics off and alpha 0";
  EXPECT_TRUE(Covered(host.Pixel(40, 60))) << "the foot of the L";
  // On this panel the L has corners (0, 0), (24, 0), (24, 48), (48, 48), (48, 72) and (0, 72). The
  // fan triangle (0, 0), (24, 48), (48, 48) spans x from 20 to 40 at y = 40, so it would wrongly
  // cover x = 30.
  EXPECT_EQ(host.Pixel(30, 40), 0xFFFFFFFFu) << "in the L's bend, which a fan from its first corner would cover";
  EXPECT_EQ(host.Pixel(40, 10), 0xFFFFFFFFu) << "outside the L";
  EXPECT_EQ(host.Pixel(90, 90), 0xFFFFFFFFu);

  // A zone of two points cannot be trusted: the whole picture is blanked.
  IVqDataPtr bad_data;
  IVqDataPtr bad = MetadataRecord("AlarmDetectorPrivacyMask", 0, bad_data);
  AddZone(bad_data->WriteVqData("Zones"), {{{0, 0}, {100, 100}}});
  bad_data->ReadVqData("Zones")->AddVqData();  // a zone without masks
  auto closed = Privacy(bad);
  ASSERT_EQ(closed->ZoneCount(), 2);
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfRGB32, 40, 30);
  // A known non-zero start value, so that a zero found afterwards must have been written by the
  // drawing.
  for (int y = 0; y < 30; ++y) std::memset(image->GetPtrOfPixelRow(y), 0x7F, 40 * 4);
  TVqMotionInfoRenderingData small;
  small.FPanel = TVqDXRect::Create(0, 0, 40, 30);
  closed->DrawToRGBVqImage(image, small);
  // The four corners stand for the whole picture. The zone's own two points lie near the top left,
  // so the other corners can only be blank if the mask was widened to everything.
  for (int y : {0, 29}) {
    for (int x : {0, 39}) EXPECT_EQ(image->GetPtrOfPixelRow(y)[x * 4], 0) << x << "," << y;
  }
  IVqDataPtr none_data;
  auto nothing = Privacy(MetadataRecord("AlarmDetectorPrivacyMask", 0, none_data));
  EXPECT_FALSE(nothing->ContainDataToDraw()) << "no zones: nothing is restricted";
}

// A zone shows the renderer's privacy tile, repeated every quarter of the panel's height: its
// dark ground and its red lettering, not a flat fill.
TEST_F(MetadataPrivacyBlockMotionTest, ZoneShowsThePrivacyTile) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorPrivacyMask", 0, data);
  const int32_t v = kVirtualCoordinateScale;
  AddZone(data->WriteVqData("Zones"), {{{0, 0}, {v / 2, 0}, {v / 2, v / 2}, {0, v / 2}}});
  // A panel 160 high repeats the tile every 40 pixels, so the 80-pixel zone holds two repeats from
  // top to bottom.
  RenderHost host({.Width = 160, .Height = 160, .Record = false});
  ASSERT_GE(host.DirectX->BuiltInTextures().Privacy, 0) << "every renderer makes its privacy tile";
  host.DirectX->ClearTarget(0xFFFFFFFFu);
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 160, 160);
  Privacy(record)->Draw(*host.DirectX, rd);
  int ground = 0, lettering = 0;
  for (int32_t y = 0; y < 80; ++y) {
    for (int32_t x = 0; x < 80; ++x) {
      const uint32_t p = host.Pixel(x, y);
      ASSERT_TRUE(Covered(p)) << x << "," << y;
      // Blue needs no test of its own because Covered has already bounded it. Pixels between the
      // two ranges, such as blended letter edges, count for neither. A flat dark fill would give
      // 6400 ground pixels and no lettering, so both counts are needed to prove the tile.
      const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
      if (r < 0x30 && g < 0x30) ++ground;
      if (r > 0x80 && g < 0x40) ++lettering;
    }
  }
  EXPECT_GT(ground, 80 * 80 / 4) << "mostly the tile's dark ground";
  EXPECT_GT(lettering, 40) << "with its red lettering";
  EXPECT_EQ(host.Pixel(120, 120), 0xFFFFFFFFu) << "outside the zone";
  // The first column past the zone, which ends at x = 79: the right edge is exclusive.
  EXPECT_EQ(host.Pixel(80, 40), 0xFFFFFFFFu);
}

TEST_F(MetadataPrivacyBlockMotionTest, RenderingDataRotationTurnsACopy) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorPrivacyMask", 0, data);
  const int32_t v = kVirtualCoordinateScale;
  AddZone(data->WriteVqData("Zones"), {{{0, 0}, {v / 4, 0}, {v / 4, v / 8}, {0, v / 8}}});
  auto privacy = Privacy(record);
  // A copy by value, so that it keeps the original points whatever the draws do to the stored
  // zones.
  const TVqMask before = privacy->Data().FZones[0];
  TVqMotionInfoRenderingData rd;
  rd.FPanel = TVqDXRect::Create(0, 0, 64, 48);
  rd.FCanRotate = true;
  rd.FRotationType = rt90;
  RenderHost host({.Width = 64, .Height = 48});
  // Drawn twice because a turn applied to the stored zones would add up from one draw to the next.
  privacy->Draw(*host.DirectX, rd);
  privacy->Draw(*host.DirectX, rd);
  EXPECT_EQ(privacy->Data().FZones[0], before) << "the stored zones are not turned by every draw";
  // Asks for the zones as the draw sees them. The cast is needed because Data() gives const access
  // while ZonesFor is called on a non-const object. The zone is a flat rectangle in one corner, so
  // a quarter turn cannot give back the same points.
  const TVqMaskArray turned = const_cast<TVqPrivacyMasksInfoData&>(privacy->Data()).ZonesFor(&rd);
  EXPECT_NE(turned[0], before);
}

// The picture holds one byte per block. Three of its twelve blocks are non-zero, which gives the
// ratio 3 / 12 = 0.25. The values 5, 1 and 255 weigh the same: a block either moved or did not.
TEST_F(MetadataPrivacyBlockMotionTest, BlockMotionRatioAndTexture) {
  IVqDataPtr data;
  IVqDataPtr record = MetadataRecord("AlarmDetectorMotion", 0, data);
  IVqImagePtr blocks = CreateVqImageBySizeInPixels(pf8Bit, 4, 3);
  for (int y = 0; y < 3; ++y) std::memset(blocks->GetPtrOfPixelRow(y), 0, 4);
  blocks->GetPtrOfPixelRow(0)[1] = 5;
  blocks->GetPtrOfPixelRow(1)[3] = 1;
  blocks->GetPtrOfPixelRow(2)[0] = 255;
  // Saved only after the bytes are set, as the record receives the serialised picture.
  data->WriteVqMem("Image", blocks->SaveToVqMem());
  auto motion = std::dynamic_pointer_cast<TVqBlockMotionInfo>(CreateMetadataMotionInfo(record, nullptr));
  ASSERT_NE(motion, nullptr);
  EXPECT_EQ(motion->GetWidth(), 4);
  EXPECT_FLOAT_EQ(motion->GetDetectRatio(), 0.25f);
  // Each call replaces the whole set of flags, so the two checks see one bit at a time.
  SetDisplayFeatureFlags(kDisplayFeatureMotion);
  EXPECT_TRUE(motion->CanShow()) << "the motion bit alone";
  SetDisplayFeatureFlags(kDisplayFeatureAnalytics);
  EXPECT_FALSE(motion->CanShow());

  TVqLiveCounter live = std::make_shared<std::atomic<int>>(0);
  // Builds a texture with a single level of the given size, in a format with 32 bits per texel.
  const auto texture = [&](int32_t w, int32_t h) {
    TVqSurfaceDesc desc;
    desc.Format = D3DFMT_A8R8G8B8;
    desc.Width = w;
    desc.Height = h;
    return TVqRenderTexture({std::make_shared<TVqRenderSurface>(desc, live)});
  };
  // A texture smaller than the picture: only its own texels are written.
  TVqRenderTexture small = texture(2, 2);
  motion->DrawToTexture(small, 0xFF00FF00u);
  // Block (1, 0) is set and gets the colour, block (0, 1) is zero and stays 0. The other two set
  // blocks, (3, 1) and (0, 2), fall outside the 2 x 2 texture.
  EXPECT_EQ(small.GetSurfaceLevel(0)->ReadPixel(1, 0), 0xFF00FF00u);
  EXPECT_EQ(small.GetSurfaceLevel(0)->ReadPixel(0, 1), 0u);
  TVqRenderTexture wide = texture(8, 4);
  motion->DrawToTexture(wide, 0xFF00FF00u);
  // Block (0, 2) lands on texel (0, 2), one texel per block. Stretching three rows over four would
  // put row 1 here, whose first block is empty.
  EXPECT_EQ(wide.GetSurfaceLevel(0)->ReadPixel(0, 2), 0xFF00FF00u);

  IVqDataPtr empty_data;
  IVqDataPtr empty = MetadataRecord("AlarmDetectorMotion", 0, empty_data);
  auto none = std::dynamic_pointer_cast<TVqBlockMotionInfo>(CreateMetadataMotionInfo(empty, nullptr));
  EXPECT_EQ(none->GetDetectRatio(), 0.0f);
  // Without a picture there is nothing to write, and the call only has to return.
  none->DrawToTexture(small, 1);
  IVqImagePtr zero = CreateVqImageBySizeInPixels(pf8Bit, 0, 0);
  // The factory may refuse a picture of size zero, so the check runs only when it gives one.
  // Setting FData directly gets the empty picture in without a record.
  if (zero) {
    TVqBlockMotionInfoData no_blocks(CreateVqData());
    no_blocks.FData = zero;
    EXPECT_EQ(no_blocks.GetDetectRatio(), 0.0f) << "no blocks: no division by zero";
  }
}

TEST_F(MetadataPrivacyBlockMotionTest, SettingsRasterMatchesCairoEvenOdd) {
  // Cairo fills pixel centres by the even-odd rule; the raster adds each polygon's outline.
  const int32_t w = 64, h = 48;
  const TVqMask polygons = {{{5, 5}, {60, 10}, {30, 45}},                                   // a triangle
                            {{10, 20}, {50, 20}, {20, 40}, {30, 0}, {40, 40}}};             // a star crossing it
  const std::vector<uint8_t> raster = RasterizeMotionMask(polygons, w, h);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* cr = cairo_create(surface);
  // Without antialiasing a pixel is either fully set or zero, so it can be compared with the
  // raster's 0 and 1.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  for (const TVqArea& polygon : polygons) {
    // A fresh path for each polygon makes the result their union. In one shared path the even-odd
    // rule would cut out the parts where the triangle and the star overlap.
    cairo_new_path(cr);
    for (const TPoint& p : polygon) cairo_line_to(cr, p.X, p.Y);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  // Cairo may hold drawing back, so the surface is flushed before its bytes are read directly.
  cairo_surface_flush(surface);
  const uint8_t* bits = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // Tells whether a pixel lies within 1.5 of an outline, by projecting it onto each edge and
  // clamping to the edge's ends. For the edge (10, 20) to (50, 20), pixel (30, 21) gives t = 0.5
  // and distance 1, so it is near; (30, 22) is at distance 2 and is not near that edge. The
  // division needs edges of non-zero length, so no polygon may repeat a point in a row.
  const auto near_edge = [&](int x, int y) {
    for (const TVqArea& polygon : polygons) {
      for (size_t i = 0; i < polygon.size(); ++i) {
        const TPoint a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        const double dx = b.X - a.X, dy = b.Y - a.Y, len2 = dx * dx + dy * dy;
        const double t = std::clamp(((x - a.X) * dx + (y - a.Y) * dy) / len2, 0.0, 1.0);
        if (std::hypot(a.X + t * dx - x, a.Y + t * dy - y) <= 1.5) return true;
      }
    }
    return false;
  };
  // The comparison is one-sided near an outline: the raster may add pixels there, but it may not
  // lose one that Cairo fills.
  int mismatches = 0, inside = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool cairo_in = bits[y * stride + x] != 0;
      const bool ours = raster[size_t(y * w + x)] == 1;
      inside += ours;
      // Away from the outlines both rules agree exactly (each polygon filled on its own).
      if ((!near_edge(x, y) && cairo_in != ours) || (cairo_in && !ours)) {
        ++mismatches;
        ADD_FAILURE() << "pixel " << x << "," << y << " cairo " << cairo_in << " raster " << ours;
      }
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  EXPECT_EQ(mismatches, 0);
  // Guards against an empty pass, since two blank pictures would also have no mismatches.
  EXPECT_GT(inside, 500);

  // The whole picture without polygons; conversion of the client form.
  EXPECT_EQ(RasterizeMotionMask({}, 3, 2), (std::vector<uint8_t>(6, 1)));
  IVqDataPtr source = CreateVqData();
  IVqDataPtr config = source->WriteVqData("Config");
  IVqDataPtr inner = config->WriteVqData("InnerCFG")->WriteVqData("Data");
  inner->WriteInteger("Width", 32);
  inner->WriteInteger("Height", 24);
  IVqDataPtr masks = inner->WriteVqData("Masks");
  masks->AddVqData()->WriteInteger("BlockDeltaThreshold", 7);
  // On the 32 x 24 picture this mask's triangle reaches x = 16 along the top, half the width.
  // Pixel (1, 1) is therefore inside, and (30, 20) is outside.
  IVqDataPtr second = masks->AddVqData();
  second->WriteDouble("BlockPercentThreshold", 0.5);
  IVqDataPtr tri = second->WriteVqData("Areas")->AddVqData();
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{kVirtualCoordinateScale / 2, 0}, std::pair{0, 3000}}) {
    IVqDataPtr p = tri->AddVqData();
    p->WriteInteger("X", x);
    p->WriteInteger("Y", y);
  }
  const IVqDataPtr device = ConvertBlockMotionDetectorSettingsData(source);
  const IVqDataPtr out_config = device->ReadVqData("Config");
  EXPECT_EQ(out_config->ReadInteger("ImageScaledown"), 3);
  const IVqDataPtr out_masks = out_config->ReadVqData("InnerCFG")->ReadVqData("Data")->ReadVqData("Masks");
  ASSERT_EQ(out_masks->GetCount(), 2);
  EXPECT_EQ(out_masks->ReadVqData(0)->ReadInteger("BlockDeltaThreshold"), 7);
  // The polygons do not travel to the device: the converted mask carries a "Mask" picture in their
  // place, while its thresholds are kept.
  EXPECT_FALSE(out_masks->ReadVqData(0)->Exists("Areas"));
  const IVqImagePtr whole = CreateVqImage(out_masks->ReadVqData(0)->ReadVqMem("Mask"));
  EXPECT_EQ(whole->GetPtrOfPixelRow(23)[31], 1) << "a mask without areas covers everything";
  const IVqImagePtr part = CreateVqImage(out_masks->ReadVqData(1)->ReadVqMem("Mask"));
  EXPECT_EQ(part->GetPtrOfPixelRow(1)[1], 1);
  EXPECT_EQ(part->GetPtrOfPixelRow(20)[30], 0);

  // Changes the source already converted above, so the width is the only difference that can make
  // this call throw.
  inner->WriteInteger("Width", 1 << 20);
  EXPECT_THROW(ConvertBlockMotionDetectorSettingsData(source), EVqMotionInfo) << "a hostile picture size";
  const IVqDataPtr bare = ConvertBlockMotionDetectorSettingsData(CreateVqData());
  // Empty settings still give the full nesting down to an empty mask list, so this chain of reads
  // meets no null node.
  EXPECT_EQ(bare->ReadVqData("Config")->ReadVqData("InnerCFG")->ReadVqData("Data")->ReadVqData("Masks")->GetCount(), 0);
}

// Runs outside the fixture, so it registers the metadata itself before looking up the converter.
// The fixture may have done so already in the same process, which means that InitAnalyticsMetadata
// must stand being called again.
TEST(MetadataBlockMotionSettings, TheClientConvertsMotionDetectorsThroughTheRaster) {
  InitAnalyticsMetadata();
  EXPECT_EQ(GetMotionDetectorSettingsDataConvertProc(kMotionDetectorClass), &ConvertBlockMotionDetectorSettingsData);
  IVqDataPtr source = CreateVqData();
  IVqDataPtr inner = source->WriteVqData("Config")->WriteVqData("InnerCFG")->WriteVqData("Data");
  inner->WriteInteger("Width", 8);
  inner->WriteInteger("Height", 6);
  inner->WriteVqData("Masks")->AddVqData()->WriteInteger("BlockDeltaThreshold", 4);
  // The saved form holds the converted settings under "Data", with "InnerCFG" directly below it,
  // whereas the source has "Config" at that place.
  const IVqDataPtr device = TVqMotionDetectorSettings(kMotionDetectorClass, source).SaveToDeviceVqData();
  const IVqDataPtr mask =
      device->ReadVqData("Data")->ReadVqData("InnerCFG")->ReadVqData("Data")->ReadVqData("Masks")->ReadVqData(0);
  EXPECT_FALSE(mask->Exists("Areas"));
  // The last pixel of the 8 x 6 raster. It is set because the mask has no areas and so covers the
  // whole picture.
  EXPECT_EQ(CreateVqImage(mask->ReadVqMem("Mask"))->GetPtrOfPixelRow(5)[7], 1);
  // Other classes keep their settings as they are.
  EXPECT_EQ(TVqMotionDetectorSettings("AlarmDetectorOther", source).SaveToDeviceVqData()->ReadVqData("Data"), source);
}

}  // namespace
}  // namespace vq
