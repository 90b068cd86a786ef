// The object renderers the drawing surface's shapes draw through: the vertex format of each
// mode, the border polygon that draws nothing, and paths drawn in screen pixels or in world
// coordinates through the device's transforms, up to a tripwire on a zoomable surface.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_library/drawing/mem_image.h"
#include "client_library/drawing/object_renderer.h"
#include "client_library/drawing/paper_tripwire.h"
#include "client_library/drawing/virtual_paper.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::RenderHost;

constexpr int32_t kSide = 96;
constexpr uint32_t kPathBlack = 0xFF000000u;
constexpr uint32_t kPathGreen = 0xFF00FF00u;

// World (x, y) lands on pixel (zoom x, zoom y): an orthographic projection over the target.
D3DMATRIX ZoomProjection(float zoom) {
  D3DMATRIX p = D3DMATRIX::Identity();
  p.m[0][0] = 2.0f * zoom / kSide;
  p.m[1][1] = -2.0f * zoom / kSide;
  p.m[3][0] = -1;
  p.m[3][1] = 1;
  return p;
}

bool Greenish(uint32_t argb) { return ((argb >> 8) & 0xFF) >= 0x50 && ((argb >> 16) & 0xFF) < 0x40; }

TEST(DrawingObjectRendererTest, ScreenAndWorldRenderersSetTheirVertexFormats) {
  RenderHost host;
  TVqDirectXObjectRenderer screen(nullptr);
  screen.SetDirectX(host.DirectX.get());
  TVqDirectXTransformedRenderer world(host.DirectX.get());
  host.Recorder->Take();
  screen.SetFVF();
  world.SetFVF();
  EXPECT_EQ(host.Recorder->CallsStartingWith("SetFVF"), (std::vector<std::string>{"SetFVF 144", "SetFVF 142"}));
}

TEST(DrawingObjectRendererTest, BorderPolygonOfTheSurfaceDrawsNothing) {
  RenderHost host;
  TVqDirectXObjectRenderer renderer(host.DirectX.get());
  host.Recorder->Take();
  renderer.RenderPolygon(std::vector<TPoint>{{10, 10}, {40, 10}, {40, 40}}, 0xFFFF0000u, true);
  renderer.RenderPolygon(std::vector<TPoint>{}, 0xFFFF0000u);
  EXPECT_TRUE(host.Recorder->CallsStartingWith("Draw").empty());
}

// A path from (10, 20) to (40, 20) to (40, 40), 3 wide: in pixels, or through a projection
// that zooms world coordinates by 1 or 2, where it must land on the projected points.
TEST(DrawingObjectRendererTest, PathsLandWhereTheirPointsProject) {
  struct Case {
    const char* Name;
    bool World;
    float Zoom;
  };
  const TVqVectorArray path = {{10, 20}, {40, 20}, {40, 40}};
  for (const Case& c : {Case{"screen", false, 1}, Case{"world at zoom 1", true, 1}, Case{"world at zoom 2", true, 2}}) {
    SCOPED_TRACE(c.Name);
    RenderHost host({.Width = kSide, .Height = kSide, .Record = false});
    TVqDirectX& dx = *host.DirectX;
    dx.ClearTarget(kPathBlack);
    std::unique_ptr<TVqDirectXObjectRenderer> renderer;
    if (c.World) {
      dx.D3DDevice()->SetTransform(TD3DTransformType::Projection, ZoomProjection(c.Zoom));
      renderer = std::make_unique<TVqDirectXTransformedRenderer>(&dx);
    } else {
      renderer = std::make_unique<TVqDirectXObjectRenderer>(&dx);
    }
    renderer->RenderPolygonPath(&dx, 3, false, path, kPathGreen, nullptr, 0);
    const auto at = [&](float x, float y) { return host.Pixel(int32_t(x * c.Zoom), int32_t(y * c.Zoom)); };
    EXPECT_EQ(at(25, 20), kPathGreen) << "first section";
    EXPECT_EQ(at(40, 30), kPathGreen) << "second section";
    EXPECT_EQ(at(25, 30), kPathBlack) << "inside the corner";
    if (c.Zoom != 1) {
      EXPECT_EQ(host.Pixel(25, 20), kPathBlack) << "not where the unprojected points are";
    }

    TVqMemImage coverage;
    coverage.Allocate(kSide, kSide, 4, 1, false);
    renderer->RenderPolygonPathColor(&dx, 3, false, path, {kPathGreen}, &coverage, 0);
    EXPECT_GT(coverage.GetValue(25, 20, 0), 0u) << "with a layer map the path is counted, in path coordinates";
  }
}

// A tripwire on a zoomable surface draws its path through the surface's world renderer, so a
// zoom of 2 puts it where its points project.
TEST(DrawingObjectRendererTest, TripwireOnAZoomableSurfaceFollowsTheProjection) {
  RenderHost host({.Width = kSide, .Height = kSide, .Record = false});
  TVqDirectX& dx = *host.DirectX;
  dx.ClearTarget(kPathBlack);
  TVqPaperOwnerControl owner(kSide, kSide);
  TVqVirtualPaper paper(&owner, TVqVirtualPaperMode::pmTripWire, true);
  TVqPaperTripWire* wire = paper.AddTripWire(std::vector<TPoint>{{10, 20}, {40, 20}, {40, 40}}, false);
  ASSERT_NE(wire, nullptr);
  wire->SetSelectedFlag(false);
  paper.SetZoomFactor(2);
  paper.SetPaperTransform(dx, D3DVIEWPORT9{0, 0, kSide, kSide, 0, 1}, ZoomProjection(2), D3DMATRIX::Identity(),
                          D3DMATRIX::Identity());
  paper.Paint(dx, TVqDXRect::Create(0, 0, kSide, kSide));
  EXPECT_TRUE(Greenish(host.Pixel(50, 40))) << "the first section's middle, projected";
  EXPECT_TRUE(Greenish(host.Pixel(80, 60))) << "the second section's middle, projected";
  EXPECT_EQ(host.Pixel(25, 20), kPathBlack) << "nothing where the unprojected points are";
}

}  // namespace
}  // namespace vq
