/*
 * Checks the float rectangle against edges worked out by hand. Most tests build a rectangle with
 * Create, apply one operation and compare the four edges, while others read the derived width,
 * centre and area or the result of a predicate. The rectangle may be inverted, with right below
 * left or bottom above top, and several expectations depend on that state being kept, not
 * corrected.
 */
#include "client_library/render/dx_rect.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

void ExpectEdges(const TVqDXRect& r, float l, float t, float rr, float b) {
  EXPECT_FLOAT_EQ(r.FLeft, l);
  EXPECT_FLOAT_EQ(r.FTop, t);
  EXPECT_FLOAT_EQ(r.FRight, rr);
  EXPECT_FLOAT_EQ(r.FBottom, b);
}

TEST(RenderDXRectTest, ConversionToIntegersCoversTheRectangle) {
  // Left and top round down and right and bottom round up, so 10.1 becomes 11 while an exact 10
  // stays 10.
  EXPECT_EQ(TVqDXRect::Create(0.2f, 0.7f, 10.1f, 10.0f).ToRect(), (TRect{0, 0, 11, 10}));
  EXPECT_EQ(TVqDXRect::Create(-0.5f, -0.5f, -0.5f, -0.5f).ToRect(), (TRect{-1, -1, 0, 0}));
}

TEST(RenderDXRectTest, DerivedValuesFollowEveryEdgeChange) {
  TVqDXRect r = TVqDXRect::Create(10, 20, 30, 60);
  EXPECT_FLOAT_EQ(r.GetWidth(), 20);
  EXPECT_FLOAT_EQ(r.FCenter.y, 40);
  EXPECT_FLOAT_EQ(r.FArea, 800);
  // The left edge stays put: 10 - 5 gives right 5, and the area is -5 * 40 = -200.
  r.SetWidth(-5);
  EXPECT_FLOAT_EQ(r.FRight, 5);
  EXPECT_FLOAT_EQ(r.FArea, -200);
  // This swaps top and bottom; left and right keep their values.
  r.InvertHorizontal();
  ExpectEdges(r, 10, 60, 5, 20);
}

TEST(RenderDXRectTest, CropMeltAndSum) {
  TVqDXRect outside = TVqDXRect::Create(20, 20, 30, 30);
  outside.Crop(TVqDXRect::Create(0, 0, 10, 10));
  EXPECT_GT(outside.FLeft, outside.FRight);
  EXPECT_TRUE(outside.HasSize());
  TVqDXRect empty;
  // Melting into an empty rectangle takes the other one over, whereas operator+ below also spans
  // the empty one's origin.
  empty.Melt(TVqDXRect::Create(1, 1, 3, 3));
  ExpectEdges(empty, 1, 1, 3, 3);
  ExpectEdges(TVqDXRect{} + TVqDXRect::Create(1, 1, 3, 3), 0, 0, 3, 3);
}

TEST(RenderDXRectTest, ScaleAndChangeSize) {
  TVqDXRect a = TVqDXRect::Create(10, 10, 20, 30);
  // The flags name the edges that stay fixed. With none, scaling works about the centre: 15 ± 10
  // and 20 ± 20.
  a.Scale(2, RectAlignBit(TVqRectAlign::raLeft) | RectAlignBit(TVqRectAlign::raTop));
  ExpectEdges(a, 10, 10, 30, 50);
  TVqDXRect b = TVqDXRect::Create(10, 10, 20, 30);
  b.Scale(2, 0);
  ExpectEdges(b, 5, 0, 25, 40);
  TVqDXRect c = TVqDXRect::Create(10, 10, 20, 30);
  c.Scale(2, RectAlignBit(TVqRectAlign::raRight) | RectAlignBit(TVqRectAlign::raBottom));
  ExpectEdges(c, 0, -10, 20, 30);
  TVqDXRect d = TVqDXRect::Create(0, 0, 10, 10);
  // One argument shrinks every side; two arguments grow the sides, horizontally and vertically.
  d.ChangeSize(1);
  ExpectEdges(d, 1, 1, 9, 9);
  TVqDXRect e = TVqDXRect::Create(0, 0, 10, 10);
  e.ChangeSize(1, 2);
  ExpectEdges(e, -1, -2, 11, 12);
}

TEST(RenderDXRectTest, CollisionAndPointTests) {
  const TVqDXRect a = TVqDXRect::Create(0, 0, 10, 10);
  const TVqDXRect b = TVqDXRect::Create(10, 0, 20, 10);
  EXPECT_TRUE(a.IsCollide(b));
  EXPECT_FALSE(a.IsCollideRigid(b));
  EXPECT_TRUE(a.IsPointInside(TPoint{10, 10}));
  const TVqDXRect up = TVqDXRect::Create(0, 10, 10, 0);
  EXPECT_TRUE(up.IsPointInsideZ({5, 5}));
  EXPECT_FALSE(up.IsPointInside(D3DXVECTOR2{5, 5}));
  EXPECT_TRUE(a.IsBoundRect(TVqDXRect::Create(1, 1, 10, 10)));
  EXPECT_FALSE(a.IsBoundRect(TVqDXRect::Create(1, 1, 11, 10)));
}

TEST(RenderDXRectTest, EqualityIsExactAndCompareRectTolerant) {
  const TVqDXRect a = TVqDXRect::Create(0, 0, 1, 1);
  const TVqDXRect b = TVqDXRect::Create(0, 0, 1, 1.00001f);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.CompareRect(b));
  EXPECT_TRUE(a == TVqDXRect::Create(0, 0, 1, 1));
}

TEST(RenderDXRectTest, DocumentRoundTripAndUnitSquareDefaults) {
  TVqDXRect r;
  r.LoadFromVqData(CreateVqData());
  ExpectEdges(r, 0, 0, 1, 1);
  EXPECT_FLOAT_EQ(r.FCenter.x, 0.5f);
  EXPECT_FLOAT_EQ(r.FArea, 1);
  const TVqDXRect saved = TVqDXRect::Create(0.25f, -3, 7.5f, 9);
  TVqDXRect loaded;
  loaded.LoadFromVqData(saved.SaveToVqData());
  EXPECT_TRUE(loaded == saved);
  IVqDataPtr partial = CreateVqData();
  // Edges absent from the document return to the unit square, not to the values loaded before.
  partial->WriteDouble("Left", 0.5);
  loaded.LoadFromVqData(partial);
  ExpectEdges(loaded, 0.5f, 0, 1, 1);
}

TEST(RenderDXRectTest, Operators) {
  const TVqDXRect r = TVqDXRect::Create(1, 2, 3, 4);
  ExpectEdges(r + D3DXVECTOR2{1, 1}, 2, 3, 4, 5);
  ExpectEdges(r - D3DXVECTOR2{1, 2}, 0, 0, 2, 2);
  ExpectEdges(r * D3DXVECTOR2{2, 3}, 2, 6, 6, 12);
  ExpectEdges(r * TSize{10, 100}, 10, 200, 30, 400);
  ExpectEdges(r * 0.5f, 0.5f, 1, 1.5f, 2);
}

}  // namespace
}  // namespace vq
