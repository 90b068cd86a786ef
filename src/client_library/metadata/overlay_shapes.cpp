#include "client_library/metadata/overlay_shapes.h"

#include "client_library/drawing/paper_lines.h"
#include "client_library/drawing/paper_tripwire.h"
#include "client_library/drawing/virtual_paper.h"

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

// Paints the surface's shapes into the panel, none selected.
void PaintPaper(TVqVirtualPaper& paper, TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  paper.SetSelected(nullptr);
  paper.Paint(directx, rd.FPanel);
  RestoreOverlayBlend(directx);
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

void DrawZoneShape(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd, const std::vector<TPoint>& screen_points) {
  if (screen_points.size() < 3) return;
  TVqPaperOwnerControl owner = PanelOwner(rd);
  TVqVirtualPaper paper(&owner, rd.FPanel.ToRect(), TVqVirtualPaperMode::pmPolygon);
  paper.AddPolygon(screen_points, false);
  PaintPaper(paper, directx, rd);
}

void DrawPerspectiveDirectionShape(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd, TPoint start_a,
                                   TPoint start_b, TPoint end_a, TPoint end_b, int32_t start_thickness,
                                   int32_t end_thickness) {
  TVqPaperOwnerControl owner = PanelOwner(rd);
  TVqVirtualPaper paper(&owner, rd.FPanel.ToRect(), TVqVirtualPaperMode::pmPolygon);
  paper.AddPersDirection(start_a.X, start_a.Y, start_b.X, start_b.Y, end_a.X, end_a.Y, end_b.X, end_b.Y,
                         start_thickness, end_thickness, false);
  PaintPaper(paper, directx, rd);
}

}  // namespace vq
