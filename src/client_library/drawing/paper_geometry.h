// Small vector helpers of the drawing surface's shapes: distances, rounding between vectors and
// points, where a point lies along a segment, and the 2-D rotation matrix the shapes turn their
// points with. Pure functions, any thread.
#pragma once

#include <cstdint>

#include "client_library/render/render_types.h"

namespace vq {

double Distance(D3DXVECTOR2 a, D3DXVECTOR2 b);
double Distance(TPoint a, TPoint b);
double VecLength(D3DXVECTOR2 v);
D3DXVECTOR2 VecScale(D3DXVECTOR2 v, double s);
// The unit vector of v; (0, 0) for a zero vector.
D3DXVECTOR2 VecNormalize(D3DXVECTOR2 v);
float VecDot(D3DXVECTOR2 a, D3DXVECTOR2 b);
// Rounded to the nearest integer, halves to even.
TPoint VectorToPoint(D3DXVECTOR2 v);
D3DXVECTOR2 PointToVector(TPoint p);
bool PointInCircle(TPoint center, double radius, int32_t x, int32_t y);
D3DXVECTOR2 GetLineCenter(D3DXVECTOR2 a, D3DXVECTOR2 b);
// |P - A| / |B - A| signed by which side of A the point lies (positive towards B): compares
// distances, not a projection. 0 when A and B coincide.
double GetPrecOfLine(D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 p);
D3DXVECTOR2 ClosestPointOnSubLine(D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 p);
D3DXVECTOR2 ClosestPointOnLine(D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 p);
// The projection's parameter along A-B as a fraction of |AB|, unclamped; 0 when A = B.
double ClosestPointOnLine_Percent(D3DXVECTOR2 a, D3DXVECTOR2 b, D3DXVECTOR2 p);
// Row-vector transform with the perspective divide; (0, 0) when w is 0.
D3DXVECTOR2 D3DXVec2TransformCoord(D3DXVECTOR2 v, const D3DMATRIX& m);
// Rotation by `angle` radians about `center`, no scaling (row-vector convention).
D3DMATRIX RotationAbout(D3DXVECTOR2 center, float angle);

}  // namespace vq
