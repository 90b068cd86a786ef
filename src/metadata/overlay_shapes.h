// The drawing surface's shapes as the metadata overlays draw them: a watched direction as the
// threshold-direction shape (main arrow, tolerance arms, degree labels) and a tripwire as the
// tripwire shape (a band per section in its colour, and the arrows that tell which crossing
// alarms). Each call makes the shape in panel pixels for one frame, draws it unselected and
// leaves the overlay's blending as it found it (texture off, alpha test off, blending on).
//
// Threading: the drawing thread. Failures: none of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "drawing/tripwire_direction.h"
#include "metadata/motion_info_base.h"
#include "render/direct_x.h"

namespace vq {

// The arrow of a watched direction (degrees counter-clockwise on screen, 0 pointing right) from
// start, `length` pixels long, with its tolerance arms when show_threshold; cut at the panel.
void DrawThresholdedDirection(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data, TPoint start,
                              int32_t length, double direction_deg, double delta_deg, bool show_threshold);

// A tripwire through screen_points: section i in section_colors[i] (sections past the colours, or
// all without any, in the wire's own clear green); with show_forbidden, the arrows of `forbidden`
// on every section: red on the side whose crossing alarms, green on a granted side.
void DrawTripWireShape(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data,
                       const std::vector<TPoint>& screen_points, const std::vector<uint32_t>& section_colors,
                       TVqTripWireForbieddenDirection forbidden, bool show_forbidden);

}  // namespace vq
