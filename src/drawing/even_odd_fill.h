// The drawing surface's polygon fill on a memory device: where the original fills through the
// stencil buffer (each polygon's triangles invert the stencil, then a rectangle paints where it
// is set), the outlines become one even-odd Cairo path on the render target, clipped to a
// rectangle. Concave and self-crossing outlines fill by the even-odd rule; with `invert` the
// rectangle's area outside the outlines is filled instead.
//
// Threading: the renderer's thread. A render target without Cairo pixels (a YUV surface) is
// left as it is.
#pragma once

#include <cstdint>
#include <vector>

#include "render/direct_x.h"

namespace vq {

void FillEvenOdd(TVqDirectX& directx, const std::vector<std::vector<D3DXVECTOR2>>& outlines, const TRect& clip,
                 bool invert, uint32_t color, bool blend);

}  // namespace vq
