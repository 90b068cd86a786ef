// Conversions the detectors' drawing code shares: a picture point as a vertex position and a
// mask's bounding rectangle as a drawing rectangle.
#pragma once

#include "client_library/render/dx_rect.h"
#include "video/areas/areas.h"
#include "video/geometry/geometry_types.h"

namespace vq::figure_points {

inline D3DXVECTOR2 Vec(TPoint p) { return {float(p.X), float(p.Y)}; }

inline TVqDXRect MaskBound(const TVqMask& mask) { return TVqDXRect::FromRect(CalculateMaskBound(mask)); }

}  // namespace vq::figure_points
