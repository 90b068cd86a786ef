// Vector, polygon and line helpers of the drawing code (32-bit float vectors): distances and
// angles, line crossings, point-in-polygon and point-near-line tests, clipping a segment
// against a rectangle, and linear rescaling.
//
// Precision is part of the contract: every 32-bit operand is widened to a 64-bit float before
// each operation, and the values the rules name as 32-bit are rounded to float where they are
// named (the drawing code and its stored figures depend on these exact values). The file is
// built without floating-point contraction. Pure functions, no locks, no allocations.
#pragma once

#include <span>

#include "video/geometry/geometry_types.h"

namespace vq {

float D3DXVec2Dist(const D3DXVECTOR2& a, const D3DXVECTOR2& b);
D3DXVECTOR4 D3DXVec2ToVec4(const D3DXVECTOR2& v);
D3DXVECTOR2 D3DXVec4ToVec2(const D3DXVECTOR4& v);
D3DXVECTOR2 D3DXVec3ToVec2(const D3DXVECTOR3& v);
// Radians in [0, pi]; with is_signed, a full turn minus the angle when b lies clockwise of a
// (screen coordinates). 0 when either vector is zero.
float AngleBetween(const D3DXVECTOR2& a, const D3DXVECTOR2& b, bool is_signed);
// Crossing point of the infinite lines p1-p2 and p3-p4; false (r untouched) for parallel lines.
bool VecInt(const D3DXVECTOR2& p1, const D3DXVECTOR2& p2, const D3DXVECTOR2& p3, const D3DXVECTOR2& p4,
            D3DXVECTOR2& r);

// Inside a convex polygon (all edges on one side of the point).
bool PointInPoly(std::span<const D3DXVECTOR2> points, int32_t x, int32_t y);
// Even-odd rule; a point on a left or upper edge is inside, on a right or lower edge outside.
bool PointInPolyEx(std::span<const TPoint> points, int32_t x, int32_t y);
// Within the band of half-width `distance` along the segment a-b (square ends).
bool CheckPointInLine(const D3DXVECTOR2& a, const D3DXVECTOR2& b, double distance, int32_t x, int32_t y);
// Crossing of segment a-b with the vertical line at x; true when its y lies in [low, high].
// False with i untouched for a (nearly) vertical segment or one that does not reach x.
bool LineIntX(const D3DXVECTOR4& a, const D3DXVECTOR4& b, double low, double high, double x, D3DXVECTOR4& i);
// The same with the horizontal line at y, range tested on x.
bool LineIntY(const D3DXVECTOR4& a, const D3DXVECTOR4& b, double low, double high, double y, D3DXVECTOR4& i);
// The first edge of rect (top, right, bottom, left; clockwise on screen) that segment a-b
// crosses, with the crossing point.
bool LineIntRect(const TRect& rect, const D3DXVECTOR4& a, const D3DXVECTOR4& b, D3DXVECTOR4& edge_start,
                 D3DXVECTOR4& edge_end, D3DXVECTOR4& i);

// to_low + (value - from_low) / (from_high - from_low) x (to_high - to_low); equal from
// limits give to_low.
float ReScale(float from_low, float from_high, float value, float to_low, float to_high);
// The same with value first held inside [from_low, from_high].
float ReScaleStrict(float from_low, float from_high, float value, float to_low, float to_high);

}  // namespace vq
