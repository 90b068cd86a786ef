/*
 * Builds, changes, combines and tests rectangles held as four float edges. The Init overloads,
 * ChangeSize, Scale and loading end in the four-edge Init, while the setters and Crop write edges
 * directly. Both paths finish in Recalculate, which refreshes size, centre and area, so new code
 * that writes an edge must call it too. The methods add and subtract in double and round to float
 * at the end, while the vector and factor operators work in float. Edge order is not checked, so a
 * negative width or height is a normal value that the tests below treat differently.
 */
#include "client_library/render/dx_rect.h"

#include <cmath>

namespace vq {

namespace {

// Needs both dimensions near zero: a 5 by 0 rectangle is not empty here, although HasSize also
// returns false for it.
bool RectEmpty(const TVqDXRect& r) { return std::fabs(r.FDims.x) < 0.0001f && std::fabs(r.FDims.y) < 0.0001f; }

}  // namespace

TVqDXRect TVqDXRect::Create(float left, float top, float right, float bottom) {
  TVqDXRect r;
  r.Init(left, top, right, bottom);
  return r;
}

TVqDXRect TVqDXRect::Create(float left, float top, D3DXVECTOR2 size) {
  TVqDXRect r;
  r.Init(left, top, size);
  return r;
}

void TVqDXRect::Init(float left, float top, float right, float bottom) {
  FLeft = left;
  FTop = top;
  FRight = right;
  FBottom = bottom;
  Recalculate();
}

// A negative size gives a right edge left of the left one, or a bottom above the top.
void TVqDXRect::Init(float left, float top, D3DXVECTOR2 size) {
  Init(left, top, static_cast<float>(static_cast<double>(left) + size.x),
       static_cast<float>(static_cast<double>(top) + size.y));
}

void TVqDXRect::Init(D3DXVECTOR2 left_top, D3DXVECTOR2 right_bottom) {
  Init(left_top.x, left_top.y, right_bottom.x, right_bottom.y);
}

void TVqDXRect::CalcCenter() {
  FCenter.x = static_cast<float>((static_cast<double>(FLeft) + FRight) / 2);
  FCenter.y = static_cast<float>((static_cast<double>(FTop) + FBottom) / 2);
}

// Width and height come first because the area is their product. The area turns negative when
// exactly one of the two is negative.
void TVqDXRect::Recalculate() {
  FDims.x = static_cast<float>(static_cast<double>(FRight) - FLeft);
  FDims.y = static_cast<float>(static_cast<double>(FBottom) - FTop);
  CalcCenter();
  FArea = static_cast<float>(static_cast<double>(FDims.x) * FDims.y);
}

void TVqDXRect::SetLeft(float v) {
  FLeft = v;
  Recalculate();
}
void TVqDXRect::SetTop(float v) {
  FTop = v;
  Recalculate();
}
void TVqDXRect::SetRight(float v) {
  FRight = v;
  Recalculate();
}
void TVqDXRect::SetBottom(float v) {
  FBottom = v;
  Recalculate();
}
// Keeps the left edge and moves the right one. The width that remains is the one Recalculate
// derives from the rounded right edge, so it can differ from w in the last digits.
void TVqDXRect::SetWidth(float w) {
  FDims.x = w;
  FRight = static_cast<float>(static_cast<double>(FLeft) + w);
  Recalculate();
}
void TVqDXRect::SetHeight(float h) {
  FDims.y = h;
  FBottom = static_cast<float>(static_cast<double>(FTop) + h);
  Recalculate();
}

// Intersects in place. Without an overlap the result is inverted rather than empty: 0..10 cropped
// by 20..30 gives left 20, right 10 and width -10, for which HasSize is still true.
void TVqDXRect::Crop(const TVqDXRect& b) {
  if (b.FLeft > FLeft) FLeft = b.FLeft;
  if (b.FTop > FTop) FTop = b.FTop;
  if (b.FRight < FRight) FRight = b.FRight;
  if (b.FBottom < FBottom) FBottom = b.FBottom;
  Recalculate();
}

TVqDXRect TVqDXRect::GetCropped(const TVqDXRect& bound) const {
  TVqDXRect r = *this;
  r.Crop(bound);
  return r;
}

// The width falls by twice w, with no stop at zero: 0..10 with w = 6 becomes 6..4.
void TVqDXRect::ChangeSize(float w) {
  Init(static_cast<float>(static_cast<double>(FLeft) + w), static_cast<float>(static_cast<double>(FTop) + w),
       static_cast<float>(static_cast<double>(FRight) - w), static_cast<float>(static_cast<double>(FBottom) - w));
}

void TVqDXRect::ChangeSize(float w, float h) {
  Init(static_cast<float>(static_cast<double>(FLeft) - w), static_cast<float>(static_cast<double>(FTop) - h),
       static_cast<float>(static_cast<double>(FRight) + w), static_cast<float>(static_cast<double>(FBottom) + h));
}

// The empty tests keep a cleared rectangle at 0,0 from pulling the union to the origin. Melting
// 5,5,9,9 into it copies that rectangle, where a plain union would give 0,0,9,9.
void TVqDXRect::Melt(const TVqDXRect& rect) {
  if (RectEmpty(rect)) return;
  if (RectEmpty(*this)) {
    *this = rect;
    return;
  }
  *this = *this + rect;
}

// Grows about the centre, then shifts the result so that the aligned edge returns to its old
// place. For 10..20 and scale 2, dx is 5 and the first Init gives 5..25; left alignment shifts by
// +5 to 10..30, right alignment by -5 to 0..20. Without a bit for an axis the centre stays. Left
// wins over right, and top over bottom.
void TVqDXRect::Scale(double scale, TVqRectAligns align) {
  // Taken before Init overwrites the edges, since the shifts are measured against the old ones.
  const TVqDXRect old = *this;
  const float dx = static_cast<float>(FDims.x / 2.0 * (scale - 1));
  const float dy = static_cast<float>(FDims.y / 2.0 * (scale - 1));
  Init(static_cast<float>(static_cast<double>(FLeft) - dx), static_cast<float>(static_cast<double>(FTop) - dy),
       static_cast<float>(static_cast<double>(FRight) + dx), static_cast<float>(static_cast<double>(FBottom) + dy));
  double sx = 0;
  double sy = 0;
  if (align & RectAlignBit(TVqRectAlign::raLeft)) {
    sx = static_cast<double>(old.FLeft) - FLeft;
  } else if (align & RectAlignBit(TVqRectAlign::raRight)) {
    sx = static_cast<double>(old.FRight) - FRight;
  }
  if (align & RectAlignBit(TVqRectAlign::raTop)) {
    sy = static_cast<double>(old.FTop) - FTop;
  } else if (align & RectAlignBit(TVqRectAlign::raBottom)) {
    sy = static_cast<double>(old.FBottom) - FBottom;
  }
  Init(static_cast<float>(FLeft + sx), static_cast<float>(FTop + sy), static_cast<float>(FRight + sx),
       static_cast<float>(FBottom + sy));
}

// Swaps top and bottom, so the height and area change sign while the centre stays. A second call
// restores the rectangle.
void TVqDXRect::InvertHorizontal() { Init(FLeft, FBottom, FRight, FTop); }

// Shared edges count as inside. If this rectangle is inverted on an axis, the result is false, as
// no value lies between its edges.
bool TVqDXRect::IsBoundRect(const TVqDXRect& r) const {
  const double l = FLeft, t = FTop, rr = FRight, b = FBottom;
  return l <= r.FLeft && r.FLeft <= rr && t <= r.FTop && r.FTop <= b && l <= r.FRight && r.FRight <= rr &&
         t <= r.FBottom && r.FBottom <= b;
}

// Touching edges count as a hit: 0..10 and 10..20 collide here but not in IsCollideRigid, which
// needs a real overlap.
bool TVqDXRect::IsCollide(const TVqDXRect& r) const {
  return !(static_cast<double>(FLeft) > r.FRight || static_cast<double>(r.FLeft) > FRight ||
           static_cast<double>(FTop) > r.FBottom || static_cast<double>(r.FTop) > FBottom);
}

bool TVqDXRect::IsCollideRigid(const TVqDXRect& r) const {
  return !(static_cast<double>(FLeft) >= r.FRight || static_cast<double>(r.FLeft) >= FRight ||
           static_cast<double>(FTop) >= r.FBottom || static_cast<double>(r.FTop) >= FBottom);
}

// All four edges belong to the rectangle, so a point exactly on the right or bottom edge is
// inside.
bool TVqDXRect::IsPointInside(TPoint p) const {
  return FLeft <= p.X && p.X <= FRight && FTop <= p.Y && p.Y <= FBottom;
}

bool TVqDXRect::IsPointInside(D3DXVECTOR2 p) const {
  return FLeft <= p.x && p.x <= FRight && FTop <= p.y && p.y <= FBottom;
}

// For rectangles whose bottom value is not above their top value, such as the result of
// InvertHorizontal on an upright one.
bool TVqDXRect::IsPointInsideZ(D3DXVECTOR2 p) const {
  return FLeft <= p.x && p.x <= FRight && FBottom <= p.y && p.y <= FTop;
}

// Tolerates differences below 0.0001 per edge, unlike operator==, whose limit of 1e-30 amounts to
// exact equality at ordinary sizes.
bool TVqDXRect::CompareRect(const TVqDXRect& r) const {
  return std::fabs(static_cast<double>(FLeft) - r.FLeft) < 0.0001 &&
         std::fabs(static_cast<double>(FTop) - r.FTop) < 0.0001 &&
         std::fabs(static_cast<double>(FRight) - r.FRight) < 0.0001 &&
         std::fabs(static_cast<double>(FBottom) - r.FBottom) < 0.0001;
}

// Looks at magnitude only, so an inverted rectangle has a size; one zero dimension is enough for
// false.
bool TVqDXRect::HasSize() const { return !(std::fabs(FDims.x) <= 1e-30 || std::fabs(FDims.y) <= 1e-30); }

// Stores the edges alone, because loading goes through Init and derives the rest again.
IVqDataPtr TVqDXRect::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteDouble("Left", FLeft);
  data->WriteDouble("Right", FRight);
  data->WriteDouble("Top", FTop);
  data->WriteDouble("Bottom", FBottom);
  return data;
}

void TVqDXRect::LoadFromVqData(const IVqDataPtr& data) {
  // The fallback values together form the unit square 0,0 to 1,1.
  const double left = data->ReadDouble("Left", 0);
  const double right = data->ReadDouble("Right", 1);
  const double top = data->ReadDouble("Top", 0);
  const double bottom = data->ReadDouble("Bottom", 1);
  Init(static_cast<float>(left), static_cast<float>(top), static_cast<float>(right), static_cast<float>(bottom));
}

TVqDXRect TVqDXRect::FromRect(const TRect& r) {
  return Create(static_cast<float>(r.Left), static_cast<float>(r.Top), static_cast<float>(r.Right),
                static_cast<float>(r.Bottom));
}

// Left and top round down, right and bottom up, also below zero: 1.2, -0.5, 3.1, 4 becomes 1, -1,
// 4, 4.
TRect TVqDXRect::ToRect() const {
  return {static_cast<int32_t>(std::floor(FLeft)), static_cast<int32_t>(std::floor(FTop)),
          static_cast<int32_t>(std::ceil(FRight)), static_cast<int32_t>(std::ceil(FBottom))};
}

// The bounding box of both. Unlike Melt it gives empty rectangles no special treatment, so one at
// 0,0 extends the result to the origin.
TVqDXRect operator+(const TVqDXRect& a, const TVqDXRect& b) {
  return TVqDXRect::Create(std::fmin(a.FLeft, b.FLeft), std::fmin(a.FTop, b.FTop), std::fmax(a.FRight, b.FRight),
                           std::fmax(a.FBottom, b.FBottom));
}

TVqDXRect operator+(const TVqDXRect& r, D3DXVECTOR2 v) {
  return TVqDXRect::Create(r.FLeft + v.x, r.FTop + v.y, r.FRight + v.x, r.FBottom + v.y);
}

TVqDXRect operator-(const TVqDXRect& r, D3DXVECTOR2 v) {
  return TVqDXRect::Create(r.FLeft - v.x, r.FTop - v.y, r.FRight - v.x, r.FBottom - v.y);
}

// Scales about the origin, not the centre, so the position moves too: 2..4 times 3 is 6..12.
TVqDXRect operator*(const TVqDXRect& r, D3DXVECTOR2 v) {
  return TVqDXRect::Create(r.FLeft * v.x, r.FTop * v.y, r.FRight * v.x, r.FBottom * v.y);
}

// Turns a normalised region into pixels: 0.25..0.5 times a width of 400 is 100..200.
TVqDXRect operator*(const TVqDXRect& r, TSize s) {
  return TVqDXRect::Create(r.FLeft * static_cast<float>(s.cx), r.FTop * static_cast<float>(s.cy),
                           r.FRight * static_cast<float>(s.cx), r.FBottom * static_cast<float>(s.cy));
}

TVqDXRect operator*(const TVqDXRect& r, float s) {
  return TVqDXRect::Create(r.FLeft * s, r.FTop * s, r.FRight * s, r.FBottom * s);
}

bool operator==(const TVqDXRect& a, const TVqDXRect& b) {
  return std::fabs(static_cast<double>(a.FLeft) - b.FLeft) <= 1e-30 &&
         std::fabs(static_cast<double>(a.FTop) - b.FTop) <= 1e-30 &&
         std::fabs(static_cast<double>(a.FRight) - b.FRight) <= 1e-30 &&
         std::fabs(static_cast<double>(a.FBottom) - b.FBottom) <= 1e-30;
}

}  // namespace vq
