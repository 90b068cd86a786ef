// The display geometry helpers against reference values. Every float figure below was
// computed outside C++ (Python, each named 32-bit value rounded through a 32-bit float, halves
// rounded to even) so that a change of intermediate precision or a contracted multiply-add
// shows here as a different bit pattern.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/expect_raise.h"
#include "video/geometry/display_text.h"
#include "video/geometry/rect_geometry.h"
#include "video/geometry/vector_geometry.h"
#include "video/video_codec.h"

namespace vq {
namespace {

TEST(RectGeometryTest, RectangleRulesTable) {
  struct Case {
    const char* what;
    TRect got;
    TRect want;
  };
  // Starts as true so that the first check proves the flag is also written when the rectangle
  // stays where it was.
  bool moved = true;
  const TRect held_inside = HoldRectInRect({10, 10, 20, 20}, {0, 0, 100, 100}, moved);
  EXPECT_FALSE(moved);
  // The width of 40 is kept: the left side moves from -10 to 0 and the right side from 30 to 40.
  const TRect held = HoldRectInRect({-10, 5, 30, 25}, {0, 0, 100, 100}, moved);
  EXPECT_TRUE(moved);
  // The optimal rectangle keeps the aspect and is centred: 4:3 in 1920 x 1080 gives a width of
  // 1440 and a margin of (1920 - 1440) / 2 = 240. Panel rectangles are given as top, left, bottom,
  // right, unlike TRect. Parity moves odd corners one step towards zero (-3 to -2, 7 to 6). The
  // bound of no points keeps its start values, so it comes out inverted, and callers must expect
  // that.
  const Case cases[] = {
      {"crop", CropRect({0, 0, 100, 100}, {50, 50, 80, 200}), {50, 50, 80, 100}},
      {"crop outside stays inverted", CropRect({0, 0, 10, 10}, {20, 20, 30, 30}), {20, 20, 10, 10}},
      {"hold moves right", held, {0, 5, 40, 25}},
      {"hold inside", held_inside, {10, 10, 20, 20}},
      {"hold from the bottom right", HoldRectInRect({90, 95, 110, 105}, {0, 0, 100, 100}), {80, 90, 100, 100}},
      {"hold wider than bounds sticks left", HoldRectInRect({-5, 0, 200, 10}, {0, 0, 100, 100}), {0, 0, 205, 10}},
      {"optimal 16:9", GetOptimalRect({0, 0, 1920, 1080}, 16, 9), {0, 0, 1920, 1080}},
      {"optimal 4:3", GetOptimalRect({0, 0, 1920, 1080}, 4, 3), {240, 0, 1680, 1080}},
      {"optimal 7:5 offset", GetOptimalRect({10, 20, 811, 623}, 7, 5), {10, 35, 811, 607}},
      {"optimal 3:7", GetOptimalRect({0, 0, 333, 100}, 3, 7), {145, 0, 188, 100}},
      {"optimal zero aspect", GetOptimalRect({1, 2, 3, 4}, 0, 3), {1, 2, 3, 4}},
      // Left 0.5 x 5 = 2.5 goes to 2; Right 0.1f x 5 is 0.50000000745 (the float above 0.1) and goes to 1.
      {"panel halves to even", VqDisplayPanelRectToDisplayRect({0.7f, 0.5f, 0.25f, 0.1f}, 5, 1081), {2, 757, 1, 270}},
      {"panel", VqDisplayPanelRectToDisplayRect({0.0f, 0.1f, 1.0f, 0.25f}, 1919, 10), {192, 0, 480, 10}},
      {"parity", CheckCornersParity({-3, 3, 7, -8}), {-2, 2, 6, -8}},
      {"bound of none", GetBound({}), {2147483647, 2147483647, -2147483647, -2147483647}},
      {"create", CreateRect(1, 2, 3, 4), {1, 2, 3, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  const std::vector<TPoint> points = {{5, -2}, {-7, 9}, {3, 3}};
  EXPECT_EQ(GetBound(points), (TRect{-7, -2, 5, 9}));
  // The last two numbers are width and height, each one less than the difference of the sides: 110
  // - 10 - 1 = 99 and 70 - 20 - 1 = 49.
  EXPECT_EQ(WinRectToGDIPRectF({10, 20, 110, 70}), (TGPRectF{10, 20, 99, 49}));
}

TEST(RectGeometryTest, PointInRectExcludesEdgesAndFlipIntSwaps) {
  const TRect r{0, 0, 10, 10};
  EXPECT_TRUE(PointInRect(r, 5, 5));
  EXPECT_FALSE(PointInRect(r, 0, 5));
  EXPECT_FALSE(PointInRect(r, 10, 5));
  EXPECT_FALSE(PointInRect(r, 5, 10));
  int32_t a = 1, b = 2;
  FlipInt(a, b);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  // Halves go to the even neighbour; rounding away from zero would give 3 and -3 for the first and
  // last of these.
  EXPECT_EQ(RoundHalfEven(2.5), 2);
  EXPECT_EQ(RoundHalfEven(3.5), 4);
  EXPECT_EQ(RoundHalfEven(-2.5), -2);
}

// Twice and Half ignore the width they are given, so a result of 6 for 3 at width 640 can only
// come from the registered calls, not from the default scale.
int32_t Twice(int32_t v, int32_t) { return v * 2; }
int32_t Half(int32_t v, int32_t) { return v / 2; }

TEST(RectGeometryTest, VirtualCoordinatesGoThroughTheImagingLayerCalls) {
  // The system's one scale by default: the width spans 10000 virtual units on both axes.
  EXPECT_EQ(ConvertScreenToVirtual({640, 320}, 640), (TPoint{10000, 5000}));
  // The registration is shared by the whole process. With an empty set a conversion raises instead
  // of calling through a null function.
  RegisterVirtualCoordinateCalls({});
  EXPECT_TRUE(testing::Raises<EVqVideoDecoder>([] { ConvertVirtualToScreen({1, 1}, 100); }));
  // The first two calls convert from screen to virtual and the last two back, as the doubled point
  // and the halved rectangle show.
  RegisterVirtualCoordinateCalls({Twice, Twice, Half, Half});
  EXPECT_EQ(ConvertScreenToVirtual({3, 4}, 640), (TPoint{6, 8}));
  EXPECT_EQ(ConvertVirtualRectToScreen({10, 20, 30, 40}, 640), (TRect{5, 10, 15, 20}));
  // Puts the default scale back; otherwise later tests in the same process would convert with
  // Twice and Half.
  RegisterVirtualCoordinateCalls(VirtualCoordinateScaleCalls());
}

TEST(VectorGeometryTest, FloatResultsMatchTheReferenceBits) {
  struct Case {
    const char* what;
    float got;
    float want;
  };
  // The signed angle depends on the turn: where the cross product is positive, as from {1, 0} to
  // {0, 1}, it is 2 pi minus the plain angle, and from {3, 4} to {4, -3}, where it is -25, the
  // angle stays. ReScale maps linearly: (3.3 - 0.1) / 9.6 is a third, and a third of 3.75 added to
  // -1.5 gives about -0.25. The strict form clamps to the target range, and equal source limits
  // give the low target instead of a division by zero.
  const Case cases[] = {
      {"dist", D3DXVec2Dist({0.1f, 0.2f}, {3.7f, -1.3f}), 3.9000001f},
      {"dist 2", D3DXVec2Dist({1e-3f, 7.25f}, {100.5f, 0.3f}), 100.739029f},
      {"angle unsigned", AngleBetween({1, 0}, {0, 1}, false), 1.57079637f},
      {"angle signed", AngleBetween({1, 0}, {0, 1}, true), 4.71238899f},
      {"angle 2", AngleBetween({0.3f, 0.7f}, {-2.5f, 0.1f}, false), 1.93570948f},
      {"angle 2 signed", AngleBetween({0.3f, 0.7f}, {-2.5f, 0.1f}, true), 4.34747601f},
      {"angle clockwise stays", AngleBetween({3, 4}, {4, -3}, true), 1.57079637f},
      {"angle of zero vector", AngleBetween({0, 0}, {4, -3}, true), 0.0f},
      {"rescale", ReScale(0.1f, 9.7f, 3.3f, -1.5f, 2.25f), -0.24999997f},
      {"rescale strict low", ReScaleStrict(307200, 8294400, 100, 1, 6), 1.0f},
      {"rescale strict high", ReScaleStrict(307200, 8294400, 9000000, 1, 6), 6.0f},
      {"rescale equal limits", ReScale(1, 1, 5, 2, 3), 2.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;  // bit for bit, not near
}

TEST(VectorGeometryTest, LineCrossings) {
  // A marker value: parallel lines must leave the result as it was.
  D3DXVECTOR2 r{-1, -1};
  EXPECT_FALSE(VecInt({0, 0}, {10, 0}, {0, 5}, {10, 5}, r));
  EXPECT_EQ(r, (D3DXVECTOR2{-1, -1}));
  ASSERT_TRUE(VecInt({0, 0}, {10, 10}, {0, 10}, {10, 0}, r));
  EXPECT_EQ(r, (D3DXVECTOR2{5, 5}));
  ASSERT_TRUE(VecInt({0.5f, 0.25f}, {7.3f, 3.1f}, {1.1f, 6.6f}, {5.9f, -2.2f}, r));
  EXPECT_EQ(r, (D3DXVECTOR2{3.80750823f, 1.636235f}));

  const D3DXVECTOR4 a{1.3f, 2.7f, 0.5f, 1}, b{9.1f, -4.4f, 2.5f, 1};
  D3DXVECTOR4 i{};
  // The two numbers after the points bound the other coordinate. The crossing lies at (5 - 1.3) /
  // 7.8 = 0.474 of the way, so y is 2.7 - 0.474 x 7.1 = -0.668, and z is interpolated by the same
  // share.
  ASSERT_TRUE(LineIntX(a, b, -10, 10, 5.0, i));
  EXPECT_EQ(i, (D3DXVECTOR4{5, -0.667948961f, 1.44871795f, 1}));
  ASSERT_TRUE(LineIntY(a, b, -10, 10, 0.0, i));
  EXPECT_EQ(i, (D3DXVECTOR4{4.2661972f, 0, 1.26056337f, 1}));
  EXPECT_FALSE(LineIntY(a, b, 5, 10, 0.0, i)) << "crossing outside the range";
  EXPECT_EQ(i, (D3DXVECTOR4{4.2661972f, 0, 1.26056337f, 1})) << "written also when out of range";
  D3DXVECTOR4 untouched{7, 7, 7, 7};
  EXPECT_FALSE(LineIntX({3, 0, 0, 1}, {3, 9, 0, 1}, -10, 10, 3.0, untouched)) << "vertical segment";
  EXPECT_EQ(untouched, (D3DXVECTOR4{7, 7, 7, 7}));
  EXPECT_FALSE(LineIntX(a, b, -10, 10, 20.0, untouched)) << "segment does not reach x";

  D3DXVECTOR4 s{}, e{};
  // s and e receive the corners of the edge that was hit and i the crossing point; here the
  // segment leaves through the right edge at x = 10.
  ASSERT_TRUE(LineIntRect({0, 0, 10, 10}, {5, 5, 0, 1}, {15, 5, 0, 1}, s, e, i));
  EXPECT_EQ(s, (D3DXVECTOR4{10, 0, 0, 1}));
  EXPECT_EQ(e, (D3DXVECTOR4{10, 10, 0, 1}));
  EXPECT_EQ(i, (D3DXVECTOR4{10, 5, 0, 1}));
  ASSERT_TRUE(LineIntRect({0, 0, 10, 10}, {5, 5, 0, 1}, {5, -5, 0, 1}, s, e, i)) << "top edge first";
  EXPECT_EQ(s, (D3DXVECTOR4{0, 0, 0, 1}));
  // Both ends lie inside the rectangle, so no edge is crossed and the answer is false.
  EXPECT_FALSE(LineIntRect({0, 0, 10, 10}, {2, 2, 0, 1}, {3, 3, 0, 1}, s, e, i));
}

TEST(VectorGeometryTest, PointTests) {
  const std::vector<TPoint> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  struct Case {
    int32_t x, y;
    bool inside;
  };
  // The left and top edges count as inside, the right and bottom ones do not, so a point on the
  // side shared by two adjoining squares belongs to one of them only.
  for (const Case& c : {Case{5, 5, true}, Case{0, 5, true}, Case{5, 0, true}, Case{10, 5, false}, Case{5, 10, false},
                        Case{-1, 5, false}}) {
    EXPECT_EQ(PointInPolyEx(square, c.x, c.y), c.inside) << c.x << "," << c.y;
  }
  EXPECT_FALSE(PointInPolyEx({}, 0, 0));
  // Coordinate differences reach 4000000000 here, more than a signed 32-bit integer holds, so the
  // test needs wider arithmetic.
  const std::vector<TPoint> far = {{-2000000000, -2000000000}, {2000000000, -2000000000}, {0, 2000000000}};
  EXPECT_TRUE(PointInPolyEx(far, 0, 0)) << "large coordinates must not wrap";

  const std::vector<D3DXVECTOR2> convex = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_TRUE(PointInPoly(convex, 5, 5));
  EXPECT_FALSE(PointInPoly(convex, 15, 5));
  EXPECT_TRUE(CheckPointInLine({0, 0}, {10, 0}, 2.0, 5, 1));
  EXPECT_FALSE(CheckPointInLine({0, 0}, {10, 0}, 2.0, 5, 3));
  EXPECT_FALSE(CheckPointInLine({0, 0}, {10, 0}, 2.0, 12, 0)) << "no rounded ends";
  EXPECT_FALSE(CheckPointInLine({3, 3}, {3, 3}, 2.0, 3, 3)) << "a segment of length 0";
}

TEST(DisplayTextTest, ElapsedTimesSplitsAndMultiples) {
  const int64_t hms = 3600000 + 2 * 60000 + 3000 + 4;
  struct Case {
    int64_t ms;
    bool hours, millis;
    int32_t digits;
    const char* want;
  };
  // Fields are cut out, not carried over: without hours the minutes stay 02 even when more hours
  // have passed, and a full day vanishes from the hours. Fewer digits keep the leading ones, so 60
  // ms at two digits reads 06, and zero digits still leave the point.
  for (const Case& c : {Case{hms, true, true, 3, "01:02:03.004"}, Case{hms, false, false, 3, "02:03"},
                        Case{86400000 + 3600000 + 60000 + 1000 + 1, true, true, 3, "01:01:01.001"},
                        Case{hms + 56, true, true, 2, "01:02:03.06"}, Case{hms, true, true, 0, "01:02:03."},
                        Case{hms, true, false, 3, "01:02:03"}, Case{hms + 120000 * 30, false, true, 3, "02:03.004"}}) {
    EXPECT_EQ(AnsiFormatElapsedTime(c.ms, c.hours, c.millis, c.digits), c.want);
  }
  EXPECT_EQ(FormatElapsedTime(hms, true, true, 3), u"01:02:03.004");

  struct Split {
    const char* text;
    std::vector<std::string> pieces;
  };
  for (const Split& s : {Split{"a;b", {"a", "b"}}, Split{"ab", {"ab"}}, Split{";a;b", {";a", "b"}},
                         Split{"", {""}}, Split{"a;;b;", {"a", "", "b", ""}}}) {
    // The list starts with an entry because the pieces are appended to it, not put in its place. A
    // separator at the very start stays in the first piece, while doubled and trailing ones give
    // empty pieces.
    std::vector<std::string> list{"kept"};
    SepareAnsiString(s.text, ';', list);
    std::vector<std::string> want{"kept"};
    want.insert(want.end(), s.pieces.begin(), s.pieces.end());
    EXPECT_EQ(list, want) << s.text;
  }
  EXPECT_EQ(LowestCommonDenominator(4, 6), 12);
  EXPECT_EQ(LowestCommonDenominator(5, 5), 5);
  EXPECT_EQ(LowestCommonDenominator(3, 7), 21);
  // A zero second argument gives back the first.
  EXPECT_EQ(LowestCommonDenominator(3, 0), 3);
  const TVqBoolPalette palette = CreateBoolPalette();
  EXPECT_EQ(palette.Version, 0x300);
  EXPECT_EQ(palette.Entries[0].Red, 0);
  EXPECT_EQ(palette.Entries[1].Red, 1);
}

}  // namespace
}  // namespace vq
