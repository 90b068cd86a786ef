// Pixel probes of the renderer's primitives on the Cairo device: each case draws on a black
// 96 x 96 target and reads the pixels where the shape must and must not be.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "render/object_renderer.h"
#include "support/render_host.h"

namespace vq {
namespace {

using testing::RenderHost;

// Colours are 0xAARRGGBB with full alpha. The comparison covers alpha too, so an expected value
// keeps 0xFF on top even when the shape was drawn half transparent.
constexpr uint32_t kBlack = 0xFF000000u;
constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFF0000FFu;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// One pixel to read back. A probe that leaves out the last value must match exactly; a tolerance
// is given only where blending or interpolation may round.
struct Probe {
  int32_t X, Y;
  uint32_t Expected;
  int Tolerance = 0;  // per channel
};

// A row of the table: what to draw and which pixels prove it. Draw may leave blend, filter or
// texture state changed, because the test builds a new host for each case.
struct PrimitiveCase {
  const char* Name;
  std::function<void(TVqDirectX&)> Draw;
  std::vector<Probe> Probes;
};

// gtest names a parameter by its bytes unless told otherwise, and these hold pointers: the
// test's CTest name would change with every build, and `ctest -R` could not name it.
void PrintTo(const PrimitiveCase& c, std::ostream* os) { *os << c.Name; }

// Compares byte by byte, since the difference of the whole numbers says nothing about closeness:
// 0xFF800000 and 0xFF7F0000 are 0x10000 apart but differ by 1 in red, so they match at a tolerance
// of 1. The limit itself still passes.
bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int ca = static_cast<int>((a >> shift) & 0xFF), cb = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

// A texture of 2 x 2 texels: red, green on top; blue, white below.
int32_t Checker(TVqDirectX& dx) {
  TVqBitmap b(2, 2, 32);
  const uint32_t texels[4] = {kRed, kGreen, kBlue, kWhite};
  // Texel i goes to row i / 2 at byte (i % 2) * 4, four bytes per texel: i = 2 (blue) lands at the
  // start of row 1. Each row is addressed through Row, so nothing is assumed about the gap between
  // rows.
  for (int i = 0; i < 4; ++i) std::memcpy(b.Row(i / 2) + (i % 2) * 4, &texels[i], 4);
  return dx.CreateTextureFromBitmap(b, {2, 2}, 1);
}

// World coordinates equal to pixels: an orthographic projection over the 96 x 96 target.
void PixelProjection(TVqDirectX& dx) {
  // Maps x to 2x/96 - 1 and y to 1 - 2y/96, so pixel (48, 48) becomes (0, 0) and (0, 0) the top
  // left corner (-1, 1). The y scale is negative because pixel rows count downward. The offsets
  // stand in row 3 because Direct3D multiplies row vectors from the left.
  D3DMATRIX p = D3DMATRIX::Identity();
  p.m[0][0] = 2.0f / 96;
  p.m[1][1] = -2.0f / 96;
  p.m[3][0] = -1;
  p.m[3][1] = 1;
  dx.D3DDevice()->SetTransform(TD3DTransformType::Projection, p);
}

// Corners run clockwise on the screen from the top left. The indexed cases rely on this order: 0,
// 1, 2 is the upper right half, which holds (35, 15) but not (15, 35).
const std::vector<TPoint> kSquare = {{10, 10}, {40, 10}, {40, 40}, {10, 40}};

// Probes come in pairs around an edge where possible, so a shape that is too large fails as well
// as one that is missing. The position in this table becomes the test's name, so a row put in the
// middle renames the cases after it.
const PrimitiveCase kCases[] = {
    {"one-pixel line",
     [](TVqDirectX& dx) { dx.RenderLine({5, 10}, {30, 10}, kRed); },
     {{15, 10, kRed}, {15, 11, kBlack}, {15, 9, kBlack}}},
    {"thick line of width 3 reaches 3 pixels each side",
     [](TVqDirectX& dx) { dx.RenderLine({5, 20}, {40, 20}, kRed, 3.0f); },
     {{20, 20, kRed}, {20, 18, kRed}, {20, 22, kRed}, {20, 15, kBlack}, {20, 25, kBlack}}},
    {"thick line drawn right to left (the other winding) is not culled",
     [](TVqDirectX& dx) { dx.RenderLine({40, 20}, {5, 20}, kRed, 3.0f); },
     {{20, 20, kRed}, {20, 22, kRed}}},
    {"thick line whose ends coincide draws nothing",
     [](TVqDirectX& dx) { dx.RenderLine({20, 20}, {20, 20}, kRed, 4.0f); },
     {{20, 20, kBlack}}},
    {"thick line with a border",
     [](TVqDirectX& dx) { dx.RenderLine({10, 20}, {60, 20}, kRed, kBlue, 4.0f); },
     {{30, 20, kRed}, {30, 16, kBlue}, {30, 24, kBlue}, {30, 13, kBlack}}},
    {"circle without border",
     [](TVqDirectX& dx) { dx.RenderCircle({48, 48}, 30, kGreen, 0, false, kBlue); },
     {{48, 48, kGreen}, {43, 19, kGreen}, {43, 16, kBlack}, {75, 48, kGreen}, {80, 48, kBlack}}},
    {"circle with border",
     [](TVqDirectX& dx) { dx.RenderCircle({48, 48}, 30, kGreen, 0, true, kBlue); },
     {{48, 48, kGreen}, {43, 19, kBlue}, {43, 16, kBlack}}},
    {"second cached circle has the second centre and radius",
     [](TVqDirectX& dx) {
       // The two circles differ in centre and radius, so points kept from the first would show.
       // (68, 60) is 8 from the second centre, outside a radius of 5 but inside 10; (72, 60) is 12
       // away and stays black.
       dx.RenderCircle({20, 20}, 5, kRed, 0, false, 0);
       dx.RenderCircle({60, 60}, 10, kGreen, 0, false, 0);
     },
     {{20, 20, kRed}, {60, 60, kGreen}, {68, 60, kGreen}, {72, 60, kBlack}, {60, 73, kBlack}}},
    {"cached circle after a zero radius draws at its size again",
     [](TVqDirectX& dx) {
       // The radius of 0 must come first: points scaled on from a collapsed circle would stay
       // collapsed, and (68, 60) would be black.
       dx.RenderCircle({20, 20}, 0, kRed, 0, false, 0);
       dx.RenderCircle({60, 60}, 10, kGreen, 0, false, 0);
     },
     {{60, 60, kGreen}, {68, 60, kGreen}, {72, 60, kBlack}}},
    {"circle of three segments is one triangle",
     [](TVqDirectX& dx) { dx.RenderCircle({48, 48}, 20, 3, kGreen, 0, false, 0); },
     {{50, 48, kGreen}, {66, 48, kGreen}, {36, 48, kBlack}, {48, 70, kBlack}}},
    {"filled fan",
     [](TVqDirectX& dx) { dx.RenderFilledPolygon(kSquare, kGreen); },
     {{25, 25, kGreen}, {12, 38, kGreen}, {45, 25, kBlack}, {25, 45, kBlack}}},
    {"fan with per-point colours keeps each corner's colour",
     [](TVqDirectX& dx) { dx.RenderColorFilledPolygon(kSquare, {kRed, kRed, kRed, kRed}); },
     {{25, 25, kRed}}},
    {"indexed polygon of two triangles",
     [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kSquare, {0, 1, 2, 0, 2, 3}, kBlue); },
     {{25, 25, kBlue}, {35, 15, kBlue}, {15, 35, kBlue}, {45, 45, kBlack}}},
    {"indexed polygon of one triangle",
     [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kSquare, {0, 1, 2}, kBlue); },
     {{35, 15, kBlue}, {15, 35, kBlack}}},
    {"indexed polygon with four indices draws nothing",
     [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kSquare, {0, 1, 2, 3}, kBlue); },
     {{35, 15, kBlack}, {25, 25, kBlack}}},
    {"indexed polygon with an index past the points draws nothing",
     [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kSquare, {0, 1, 9}, kBlue); },
     {{35, 15, kBlack}}},
    {"polygon outline",
     [](TVqDirectX& dx) { dx.RenderPolygon(kSquare, kRed); },
     {{25, 10, kRed}, {40, 25, kRed}, {25, 40, kRed}, {10, 25, kRed}, {25, 25, kBlack}}},
    {"polygon of two points draws nothing",
     [](TVqDirectX& dx) { dx.RenderPolygon(std::vector<TPoint>{{10, 10}, {40, 40}}, kRed); },
     {{25, 25, kBlack}}},
    {"rectangle outline of width 2",
     [](TVqDirectX& dx) { dx.RenderRect(TVqDXRect::Create(10, 10, 30, 30), kRed, uint8_t{2}); },
     {{10, 20, kRed}, {11, 20, kRed}, {12, 20, kBlack}, {29, 20, kRed}, {28, 20, kRed}, {30, 20, kBlack},
      {20, 10, kRed}, {20, 29, kRed}, {20, 20, kBlack}}},
    {"textured rectangle shows each texel in its quarter",
     [](TVqDirectX& dx) {
       dx.SetTexture(Checker(dx));
       // Without filtering each texel keeps its pure colour over a 20 x 20 quarter, the first from
       // 10 to 30; filtering would mix neighbours near the borders.
       dx.SetFilter(false);
       dx.RenderTexturedRect(TVqDXRect::Create(10, 10, 50, 50), kWhite);
     },
     {{20, 20, kRed}, {40, 20, kGreen}, {20, 40, kBlue}, {40, 40, kWhite}, {55, 55, kBlack}}},
    {"textured rectangle multiplies the texture by its colour",
     [](TVqDirectX& dx) {
       dx.SetTexture(Checker(dx));
       dx.SetFilter(false);
       // Each channel is scaled by 0x80 / 0xFF: red 0xFF becomes 0x80 and white becomes 0x808080.
       dx.RenderTexturedRect(TVqDXRect::Create(10, 10, 50, 50), 0xFF808080u);
     },
     {{20, 20, 0xFF800000u}, {40, 40, 0xFF808080u}}},
    {"textured rectangle with texture coordinates from a rectangle",
     [](TVqDirectX& dx) {
       dx.SetTexture(Checker(dx));
       dx.SetFilter(false);
       // Coordinates from 0.5 to 1 cover just the lower right texel, so the whole rectangle is
       // white, even at (20, 20), where the full texture shows red.
       dx.RenderTexturedRect(TVqDXRect::Create(10, 10, 50, 50), kWhite, TVqDXRect::Create(0.5f, 0.5f, 1, 1));
     },
     {{20, 20, kWhite}, {40, 40, kWhite}}},
    {"untextured rectangle is a filled rectangle",
     [](TVqDirectX& dx) {
       // Index -1 selects no texture, which leaves the colour alone to fill the rectangle.
       dx.SetTexture(-1);
       dx.RenderTexturedRect(TVqDXRect::Create(10, 10, 50, 50), kGreen);
     },
     {{11, 11, kGreen}, {48, 48, kGreen}, {52, 30, kBlack}}},
    {"half-transparent fill over black under alpha blending",
     [](TVqDirectX& dx) {
       // Alpha 0x80 over black leaves 255 * 128 / 255 = 128 of red, which is 0x80; the probe
       // allows 1 for rounding.
       dx.SetAlphaBlend(true);
       dx.RenderFilledPolygon(kSquare, 0x80FF0000u);
       dx.SetAlphaBlend(false);
     },
     {{25, 25, 0xFF800000u, 1}}},
    {"one plus one blending adds the colours, saturating",
     [](TVqDirectX& dx) {
       // This opaque base goes down before blending is on. The next fill adds to it: red 0x40 +
       // 0xF0 = 0x130 stops at 0xFF, green 0x20 + 0x20 and blue 0x10 + 0x30 both give 0x40. The
       // small square lies on black and so keeps its own colour.
       dx.RenderFilledPolygon(kSquare, 0xFF402010u);
       dx.SetAlphaBlend(true);
       dx.SetDestBlend(D3DBLEND_ONE);
       dx.D3DDevice()->SetRenderState(TD3DRenderState::SrcBlend, D3DBLEND_ONE);
       dx.RenderFilledPolygon(kSquare, 0xFFF02030u);
       dx.RenderFilledPolygon({{50, 50}, {60, 50}, {60, 60}, {50, 60}}, 0xFF102030u);
       dx.SetAlphaBlend(false);
     },
     {{25, 25, 0xFFFF4040u}, {55, 55, 0xFF102030u}, {45, 45, kBlack}}},
    {"horizontal alpha line fades from its middle to its ends",
     [](TVqDirectX& dx) {
       // The fade is in the vertices' alpha, so it shows only with blending on. The line reaches
       // 40 pixels each way from x = 48: at x = 28, halfway out, red is about 0x80, and at x = 10
       // about 13, within the tolerance of 16.
       dx.SetAlphaBlend(true);
       dx.D3DDevice()->SetFVF(kScreenVertexFVF);  // the alpha lines leave the format to the caller
       dx.RenderHoriztalAlphaLine({48, 10}, 40, 0, 255, 0, 0, 0, 255);
       dx.SetAlphaBlend(false);
     },
     {{48, 10, kRed, 8}, {28, 10, 0xFF800000u, 12}, {10, 10, kBlack, 16}, {48, 11, kBlack}}},
    {"vertical alpha line fades from its middle to its ends",
     [](TVqDirectX& dx) {
       dx.SetAlphaBlend(true);
       dx.D3DDevice()->SetFVF(kScreenVertexFVF);
       // The 5 shifts the line sideways from x = 10 to x = 15, which is why x = 14 must be black.
       dx.RenderVerticalAlphaLine({10, 48}, 40, 5, 0, 0, 255, 0, 255);
       dx.SetAlphaBlend(false);
     },
     {{15, 48, kBlue, 8}, {15, 28, 0xFF000080u, 12}, {15, 10, kBlack, 16}, {14, 48, kBlack}}},
    {"direction arrow: filled shaft and head",
     [](TVqDirectX& dx) { dx.RenderDirection({10, 48}, {80, 48}, kRed, kBlue, 10); },
     {{40, 48, kRed}, {74, 48, kRed}, {40, 60, kBlack}, {5, 48, kBlack}}},
    {"world fill under a pixel projection lands where the screen fill does",
     [](TVqDirectX& dx) {
       // The projection has to be set before the draw. World point (25, 25) goes to about (-0.48,
       // 0.48) and comes back to pixel (25, 25), so the screen probes hold here too.
       PixelProjection(dx);
       TVqDirectXTransformedRenderer renderer(&dx);
       renderer.SetFVF();
       renderer.RenderFilledPolygon(kSquare, kGreen);
     },
     {{25, 25, kGreen}, {45, 25, kBlack}}},
    {"world thick line under a pixel projection",
     [](TVqDirectX& dx) {
       PixelProjection(dx);
       dx.D3DDevice()->SetFVF(kWorldVertexFVF);
       // With culling off, the result does not depend on the winding of the line's triangles.
       dx.D3DDevice()->SetRenderState(TD3DRenderState::CullMode, D3DCULL_NONE);
       dx.RenderLine_T({5, 20}, {40, 20}, kRed, 3.0f);
     },
     {{20, 20, kRed}, {20, 22, kRed}, {20, 25, kBlack}}},
};

class RenderPrimitivesTest : public ::testing::TestWithParam<PrimitiveCase> {};

// Clearing first gives the black probes their meaning. The checks are EXPECT, so one run reports
// every wrong pixel of a case.
TEST_P(RenderPrimitivesTest, PixelsLandWhereTheShapeIs) {
  RenderHost host({96, 96});
  TVqDirectX& dx = *host.DirectX;
  dx.ClearTarget(kBlack);
  GetParam().Draw(dx);
  for (const Probe& p : GetParam().Probes) {
    const uint32_t got = host.Pixel(p.X, p.Y);
    // The coordinates are written before std::hex, which stays in force for the rest of the
    // message, so they print in decimal and the colours in hex.
    EXPECT_TRUE(Near(got, p.Expected, p.Tolerance))
        << GetParam().Name << " at (" << p.X << ", " << p.Y << "): got " << std::hex << got << ", expected "
        << p.Expected;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RenderPrimitivesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PrimitiveCase>& info) {
                           // gtest allows only letters, digits and underscores in a parameter's
                           // name, so the cases' own names, with spaces and brackets, cannot
                           // serve; the index is also unique.
                           return "case" + std::to_string(info.index);
                         });

// Covers both ways to give a renderer its device, later through SetDirectX and in the constructor.
// The whole list is compared, so a missing, extra or reordered SetFVF call fails.
TEST(RenderObjectRendererTest, ScreenAndWorldRenderersSetTheirVertexFormats) {
  RenderHost host;
  TVqDirectXObjectRenderer screen(nullptr);
  screen.SetDirectX(host.DirectX.get());
  TVqDirectXTransformedRenderer world(host.DirectX.get());
  // Discards the calls recorded during set-up, so only those of the two renderers below are
  // compared.
  host.Recorder->Take();
  screen.SetFVF();
  world.SetFVF();
  EXPECT_EQ(host.Recorder->CallsStartingWith("SetFVF"), (std::vector<std::string>{"SetFVF 144", "SetFVF 142"}));
}

// The square would be drawn without the last argument, so that case shows the flag suppresses it;
// the empty list shows that no points means no draw call. The check is on device calls rather than
// pixels.
TEST(RenderObjectRendererTest, BorderPolygonOfTheSurfaceDrawsNothing) {
  RenderHost host;
  TVqDirectXObjectRenderer renderer(host.DirectX.get());
  host.Recorder->Take();
  renderer.RenderPolygon(kSquare, kRed, true);
  renderer.RenderPolygon(std::vector<TPoint>{}, kRed);
  EXPECT_TRUE(host.Recorder->CallsStartingWith("Draw").empty());
}

}  // namespace
}  // namespace vq
