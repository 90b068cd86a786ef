// The drawing surface's shapes as the metadata overlays draw them: a watched direction as the
// threshold-direction shape (main arrow, tolerance arms, degree labels), a tripwire as the
// tripwire shape (a band per section in its colour, and the arrows that tell which crossing
// alarms), a zone as the surface's polygon (filled by the even-odd rule, so a concave or
// self-crossing outline shows its notches, then outlined) and a lane as the perspective
// direction (the band with its end rungs, its area and the arrow at its far end). Each call
// makes the shape in panel pixels for one frame, draws it unselected and leaves the overlay's
// blending as it found it (texture off, alpha test off, blending on).
//
// Threading: the drawing thread. Failures: none of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "client_library/drawing/tripwire_direction.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/render/direct_x.h"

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

// A zone through screen_points, on a drawing surface over the panel, in the surface's default
// colours. Fewer than 3 points draw nothing.
void DrawZoneShape(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data,
                   const std::vector<TPoint>& screen_points);

// A band from its start rung (start_a, start_b) to its end rung (end_a, end_b), in screen
// pixels, on a drawing surface over the panel: the perspective direction with those rungs and
// thicknesses.
void DrawPerspectiveDirectionShape(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data, TPoint start_a,
                                   TPoint start_b, TPoint end_a, TPoint end_b, int32_t start_thickness,
                                   int32_t end_thickness);

}  // namespace vq
