#include "metadata/overlay_shapes.h"

#include "drawing/paper_lines.h"
#include "drawing/paper_tripwire.h"

namespace vq {

namespace {

// The line colour a tripwire shape is made with.
constexpr uint32_t kTripWireShapeColor = 0x8000FF00u;

// A surface owner the size of the panel the picture is shown in.
TVqPaperOwnerControl PanelOwner(const TVqMotionInfoRenderingData& rd) {
  const TRect panel = rd.FPanel.ToRect();
  return TVqPaperOwnerControl(panel.Right - panel.Left, panel.Bottom - panel.Top);
}

// The shapes switch blending off when they finish; the overlay that called draws on with it.
void RestoreOverlayBlend(TVqDirectX& directx) {
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(true);
}

}  // namespace

void DrawThresholdedDirection(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd, TPoint start,
                              int32_t length, double direction_deg, double delta_deg, bool show_threshold) {
  TVqPaperOwnerControl owner = PanelOwner(rd);
  TVqPaperThresholdDirection arrow(&owner, nullptr, start.X, start.Y, length, direction_deg, delta_deg,
                                   show_threshold);
  arrow.SetSelectedFlag(false);
  arrow.Draw(directx, rd.FPanel.ToRect(), false);
  RestoreOverlayBlend(directx);
}

void DrawTripWireShape(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd,
                       const std::vector<TPoint>& screen_points, const std::vector<uint32_t>& section_colors,
                       TVqTripWireForbieddenDirection forbidden, bool show_forbidden) {
  if (screen_points.empty()) return;
  TVqPaperOwnerControl owner = PanelOwner(rd);
  TVqPaperTripWire wire(&owner, nullptr, screen_points, false);
  wire.SetSelectedFlag(false);
  // The path takes the first colour past the end of its colours; a section without one is clear.
  TVqColorArray colors(section_colors.begin(), section_colors.end());
  if (!colors.empty() && colors.size() + 1 < screen_points.size())
    colors.resize(screen_points.size() - 1, kTripWireShapeColor);
  if (!colors.empty()) wire.LineColors = &colors;
  wire.ForbiddenDirection = forbidden;
  wire.ShowForbiddenDirections = show_forbidden;
  wire.Draw(directx, rd.FPanel.ToRect(), false);
  RestoreOverlayBlend(directx);
}

}  // namespace vq
