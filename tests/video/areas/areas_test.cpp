// Area and mask records: the virtual coordinate mapping, the loaders as tables, bounds, and the
// turn of a mask checked against the turn the pictures really get (FFmpeg through the filter
// graph) and against a polygon fill.
#include "video/areas/areas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "video/geometry/virtual_coords.h"
#include "video/filter_graph.h"
#include "video/image.h"

namespace vq {
namespace {

TEST(VirtualCoords, OneScaleForBothAxesTakenFromTheWidth) {
  struct Case {
    int32_t virtual_value, width, pixel;
  };
  const Case cases[] = {{0, 1920, 0},         {10000, 1920, 1920}, {5000, 1920, 960}, {5625, 1920, 1080},
                        {10000, 640, 640},   {1, 640, 0},         {8, 640, 1},       {-8, 640, -1},
                        {2147483647, 8, 1717987}, {5000, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(vqlib_getPixelXByVirtualX(c.virtual_value, c.width), c.pixel) << c.virtual_value << "@" << c.width;
    EXPECT_EQ(vqlib_getPixelYByVirtualY(c.virtual_value, c.width), c.pixel) << c.virtual_value << "@" << c.width;
  }
  // Every pixel of pictures narrower than the scale survives the trip to virtual and back.
  for (int32_t width : {1, 7, 320, 704, 1280, 1920, 3840, 7680, 9999}) {
    for (int32_t p = 0; p <= width; ++p) {
      ASSERT_EQ(vqlib_getPixelXByVirtualX(vqlib_getVirtualXByPixelX(p, width), width), p) << width;
      ASSERT_EQ(vqlib_getPixelYByVirtualY(vqlib_getVirtualYByPixelY(p, width), width), p) << width;
    }
  }
  // The same virtual point lands proportionally alike in pictures of different widths.
  EXPECT_EQ(vqlib_getPixelXByVirtualX(2500, 1280) * 3, vqlib_getPixelXByVirtualX(2500, 3840));
}

IVqDataPtr Doc(const std::string& text) { return VqDataFromText(text); }

// A point as the site stores it, either coordinate possibly missing.
struct StoredPoint {
  std::optional<int32_t> x, y;
};

// An area as the site stores it: a document of the name holding one unnamed document per
// point, as text.
std::string StoredArea(const std::string& name, const std::vector<StoredPoint>& points) {
  std::string text = "VqData \"" + name + "\" {\n";
  for (const StoredPoint& p : points) {
    text += "  VqData \"\" {\n";
    if (p.x) text += "    Integer \"X\" = " + std::to_string(*p.x) + "\n";
    if (p.y) text += "    Integer \"Y\" = " + std::to_string(*p.y) + "\n";
    text += "  }\n";
  }
  return text + "}\n";
}

TEST(AreaLoaders, FormsAsTheSiteStoresThem) {
  const TVqMask two = LoadMaskFromVqData(Doc("# VqData\n" + StoredArea("a", {{1, 2}, {3, 4}, {std::nullopt, 6}}) +
                                             StoredArea("b", {{10, 20}, {30, 40}, {50, 60}})));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (TVqArea{{1, 2}, {3, 4}, {0, 6}}));
  EXPECT_EQ(two[1], (TVqArea{{10, 20}, {30, 40}, {50, 60}}));
  EXPECT_TRUE(LoadMaskFromVqData(nullptr).empty());
  EXPECT_TRUE(LoadAreaFromVqData(nullptr).empty());

  const IVqDataPtr segments = Doc(R"(# VqData
VqData "" {
  Integer "X0" = 0
  Integer "Y0" = 0
  Integer "X1" = 10
  Integer "Y1" = 0
}
VqData "" {
  Integer "X0" = 10
  Integer "Y0" = 0
  Integer "X1" = 10
  Integer "Y1" = 10
}
)");
  EXPECT_EQ(LoadLineListAsAreaFromVqData(segments), (TVqArea{{0, 0}, {10, 0}, {10, 10}}));
  EXPECT_EQ(LoadLineListAsAreaFromVqData(CreateVqData()), (TVqArea{{0, 0}}));
  EXPECT_TRUE(LoadLineListAsAreaFromVqData(nullptr).empty());
  // Converted: both axes through the width (Y 5000 at width 200 is row 100, not 5000 * h).
  EXPECT_EQ(LoadLineListAsAreaFromVqData(segments, true, 2000), (TVqArea{{0, 0}, {2, 0}, {2, 2}}));

  const int16_t five[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(LoadAreaFromArray(five), (TVqArea{{1, 2}, {3, 4}}));
  const int16_t virtual_points[] = {5000, 2500};
  EXPECT_EQ(LoadAreaFromArray(virtual_points, true, 200), (TVqArea{{100, 50}}));

  IVqDataPtr arrays = CreateVqData();
  const int16_t first[] = {0, 0, 8, 0, 8, 8}, second[] = {-1, -2};
  arrays->AddInt16Array(first);
  arrays->AddInt16Array(second);
  const TVqMask from_arrays = LoadMaskFromArrayVqData(arrays);
  ASSERT_EQ(from_arrays.size(), 2u);
  EXPECT_EQ(from_arrays[0], (TVqArea{{0, 0}, {8, 0}, {8, 8}}));
  EXPECT_EQ(from_arrays[1], (TVqArea{{-1, -2}}));

  EXPECT_EQ(LoadRect(Doc("# VqData\nInteger \"X1\" = 1\nInteger \"Y1\" = 2\nInteger \"X2\" = 3\nInteger \"Y2\" = 4\n")),
            (TRect{1, 2, 3, 4}));
  EXPECT_EQ(LoadRect(nullptr), TRect{});
}

TEST(AreaLoaders, ItemsOfTheWrongShapeGiveDefaultsNotFailures) {
  // A zone from the network whose points are not documents: the loader reads zero points.
  const TVqMask mask = LoadMaskFromVqData(Doc(R"(# VqData
Integer "a" = 5
VqData "b" {
  String "X" = "left"
  Integer "Y" = 2
}
)"));
  ASSERT_EQ(mask.size(), 2u);
  EXPECT_TRUE(mask[0].empty());
  // Its items are a string and an integer, not point documents: two (0, 0) points.
  EXPECT_EQ(mask[1], (TVqArea{{0, 0}, {0, 0}}));
  EXPECT_FALSE(MaskCoversAnything(mask));
}

TEST(AreaBounds, AreasAndMasks) {
  EXPECT_EQ(CalculateMaskBound({}), TRect{});
  EXPECT_EQ(CalculateMaskBound({{{0, 0}, {10, 0}, {10, 10}}, {{20, 5}, {30, 5}, {30, 40}}}), (TRect{0, 0, 30, 40}));
  EXPECT_EQ(CalculateAreaBound({}), (TRect{2147483647, 2147483647, -2147483647, -2147483647}));
  // An empty area among others changes nothing.
  EXPECT_EQ(CalculateMaskBound({{}, {{-5, 3}, {4, -2}}}), (TRect{-5, -2, 4, 3}));
  EXPECT_TRUE(MaskCoversAnything(WholePictureMask()));
  EXPECT_FALSE(MaskCoversAnything({{{0, 0}, {1, 1}}}));
}

// ---- Rotation: the mask must follow the picture ------------------------------------------

IVqImagePtr DarkPicture(int w, int h) {
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfYUV420P, w, h);
  AVFrame* f = image->GetAVFrame();
  for (int y = 0; y < h; ++y) std::fill_n(f->data[0] + y * f->linesize[0], w, uint8_t{16});
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < h / 2; ++y) std::fill_n(f->data[p] + y * f->linesize[p], w / 2, uint8_t{128});
  }
  return image;
}

std::vector<TPoint> BrightPixels(const IVqImagePtr& image) {
  std::vector<TPoint> found;
  for (int y = 0; y < image->GetHeight(); ++y) {
    for (int x = 0; x < image->GetWidth(); ++x) {
      if (image->GetPtr()[y * image->GetStride() + x] > 128) found.push_back({x, y});
    }
  }
  return found;
}

TEST(RotatePoint, LandsOnThePixelThePictureTurnMovesThere) {
  constexpr int kW = 320, kH = 180;
  const TPoint marks[] = {{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}, {17, 101}, {200, 3}};
  for (TVqRotationType rotation : {rt90, rt180, rt270}) {
    const bool quarter = rotation != rt180;
    const int rw = quarter ? kH : kW, rh = quarter ? kW : kH;
    for (const TPoint mark : marks) {
      IVqImagePtr picture = DarkPicture(kW, kH);
      picture->GetPtr()[mark.Y * picture->GetStride() + mark.X] = 235;
      IVqImagePtr turned = TVqAVFilterGraph::RotateImageTo(picture, rt0, rotation);
      ASSERT_NE(turned, nullptr);
      ASSERT_EQ(turned->GetWidth(), rw);
      const std::vector<TPoint> bright = BrightPixels(turned);
      ASSERT_EQ(bright.size(), 1u) << int(rotation);

      int32_t x = vqlib_getVirtualXByPixelX(mark.X, kW), y = vqlib_getVirtualYByPixelY(mark.Y, kW);
      RotatePoint(x, y, rotation, rw, rh);
      const TPoint landed{vqlib_getPixelXByVirtualX(x, rw), vqlib_getPixelYByVirtualY(y, rw)};
      EXPECT_EQ(landed, bright[0]) << "rotation " << int(rotation) << " mark " << mark.X << "," << mark.Y;
    }
  }
}

TEST(RotatePoint, QuarterTurnsUndoEachOtherAndNoTurnChangesNothing) {
  int32_t x = 1234, y = 4321;
  RotatePoint(x, y, rt0, 640, 480);
  EXPECT_EQ(x, 1234);
  EXPECT_EQ(y, 4321);
  // A 640 x 480 picture turned right is 480 x 640; turning it left again restores the point.
  TVqMask mask = {{{0, 0}, {5000, 1000}, {9984, 7484}}};
  const TVqMask original = mask;
  RotateMask(mask, rt90, 480, 640);
  EXPECT_NE(mask, original);
  RotateMask(mask, rt270, 640, 480);
  EXPECT_EQ(mask, original);
  RotateMask(mask, rt180, 640, 480);
  RotateMask(mask, rt180, 640, 480);
  EXPECT_EQ(mask, original);

  int16_t flat[] = {0, 0, 5000, 1000};
  RotateMask(std::span<int16_t>(flat), rt90, 480, 640);
  int32_t ex = 5000, ey = 1000;
  RotatePoint(ex, ey, rt90, 480, 640);
  EXPECT_EQ(flat[2], ex);
  EXPECT_EQ(flat[3], ey);
}

// An even-odd fill at pixel centres (the rule the picture fills use): whether pixel (x, y) is
// inside the polygon.
bool Covers(const TVqArea& polygon, int x, int y) {
  const double px = x + 0.5, py = y + 0.5;
  bool inside = false;
  for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const TPoint a = polygon[i], b = polygon[j];
    if ((a.Y > py) != (b.Y > py)) {
      const double cross = a.X + (py - a.Y) * (b.X - a.X) / static_cast<double>(b.Y - a.Y);
      if (px < cross) inside = !inside;
    }
  }
  return inside;
}

TEST(MaskFill, ZonePositionsLandWhereTheFillPutsThem) {
  // A privacy zone as the site stores it: the right half of the top quarter of a 16:9 picture.
  const TVqMask mask =
      LoadMaskFromVqData(Doc("# VqData\n" + StoredArea("", {{5000, 0}, {10000, 0}, {10000, 1406}, {5000, 1406}})));
  struct Case {
    int width;
    TPoint inside, outside;
  };
  const Case cases[] = {{1920, {1919, 0}, {959, 0}}, {1920, {960, 269}, {960, 270}}, {640, {320, 0}, {319, 89}},
                        {640, {639, 89}, {639, 90}}};
  for (const Case& c : cases) {
    TVqArea pixels;
    for (TPoint p : mask[0]) pixels.push_back({vqlib_getPixelXByVirtualX(p.X, c.width), vqlib_getPixelYByVirtualY(p.Y, c.width)});
    EXPECT_TRUE(Covers(pixels, c.inside.X, c.inside.Y)) << c.width;
    EXPECT_FALSE(Covers(pixels, c.outside.X, c.outside.Y)) << c.width;
  }
}

}  // namespace
}  // namespace vq
