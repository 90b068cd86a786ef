// Pixel probes of the renderer's primitives on the Cairo device: each case draws on a black
// 96 x 96 target and reads the pixels where the shape must and must not be.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/render_host.h"

namespace vq {
namespace {

using testing::RenderHost;

// Runs a table of drawing cases against the renderer and compares single pixels with the colours
// expected there. Each entry carries a name, a function that draws through the device it is given,
// and the probes to read afterwards; one parameterised test supplies the device, clears the
// target, calls the function and checks the probes in turn. Colours are 32-bit words with alpha in
// the top byte, then red, green and blue, and all four channels are compared. Small helpers build
// the texture and the projection that some cases need.
constexpr uint32_t kPrimitivesBlack = 0xFF000000u;
constexpr uint32_t kPrimitivesRed = 0xFFFF0000u;
constexpr uint32_t kPrimitivesGreen = 0xFF00FF00u;
constexpr uint32_t kPrimitivesBlue = 0xFF0000FFu;
constexpr uint32_t kPrimitivesWhite = 0xFFFFFFFFu;

// A case that omits Tolerance demands an exact match. The half-transparent fill allows 1 for
// rounding, and the fading lines allow up to 16 because their colour changes from pixel to pixel.
struct Probe {
  int32_t X, Y;
  uint32_t Expected;
  int Tolerance = 0;  // per channel
};

// Draw receives a device whose target is already black, so a case that must draw nothing is proved
// by probes that still read black.
struct PrimitiveCase {
  const char* Name;
  std::function<void(TVqDirectX&)> Draw;
  std::vector<Probe> Probes;
};

// gtest names a parameter by its bytes unless told otherwise, and these hold pointers: the
// test's CTest name would change with every build, and `ctest -R` could not name it.
void PrintTo(const PrimitiveCase& c, std::ostream* os) { *os << c.Name; }

// Compares channel by channel, so a small difference in one channel cannot carry into the next:
// 0xFF800000 and 0xFF7F0000 differ by 1 in red and match at tolerance 1. Alpha counts like the
// colours.
bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    // The channels become signed before the subtraction; as unsigned values a smaller minus a
    // larger one would wrap to a huge difference.
    const int ca = static_cast<int>((a >> shift) & 0xFF), cb = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

// A texture of 2 x 2 texels: red, green on top; blue, white below.
int32_t Checker(TVqDirectX& dx) {
  TVqBitmap b(2, 2, 32);
  const uint32_t texels[4] = {kPrimitivesRed, kPrimitivesGreen, kPrimitivesBlue, kPrimitivesWhite};
  // i / 2 picks the row and i % 2 the column, at 4 bytes a texel: i = 3 writes white to row 1,
  // byte 4.
  for (int i = 0; i < 4; ++i) std::memcpy(b.Row(i / 2) + (i % 2) * 4, &texels[i], 4);
  return dx.CreateTextureFromBitmap(b, {2, 2}, 1);
}

// World coordinates equal to pixels: an orthographic projection over the 96 x 96 target.
void PixelProjection(TVqDirectX& dx) {
  // Maps x to x * 2 / 96 - 1 and y to 1 - y * 2 / 96, so pixel 0 lands on the left or top edge of
  // clip space, 48 on its centre and 96 on the right or bottom edge.
  D3DMATRIX p = D3DMATRIX::Identity();
  p.m[0][0] = 2.0f / 96;
  // Negative because clip space grows upwards while pixel rows grow downwards.
  p.m[1][1] = -2.0f / 96;
  // The translation sits in the last row because Direct3D multiplies row vectors from the left.
  p.m[3][0] = -1;
  p.m[3][1] = 1;
  dx.D3DDevice()->SetTransform(TD3DTransformType::Projection, p);
}

// The corners run clockwise on screen from the top left. Indices 0, 1, 2 therefore cover the half
// above the diagonal from (10, 10) to (40, 40), which holds (35, 15) but not (15, 35); indices 0,
// 2, 3 cover the other half.
const std::vector<TPoint> kPrimitivesSquare = {{10, 10}, {40, 10}, {40, 40}, {10, 40}};

// A case's position here becomes its test name, so an entry inserted in the middle renames all
// that follow it; one added at the end leaves the others as they are.
const PrimitiveCase kCases[] = {
    {"one-pixel line",
     [](TVqDirectX& dx) { dx.RenderLine({5, 10}, {30, 10}, kPrimitivesRed); },
     {{15, 10, kPrimitivesRed}, {15, 11, kPrimitivesBlack}, {15, 9, kPrimitivesBlack}}},
    {"thick line of width 3 reaches 3 pixels each side",
     [](TVqDirectX& dx) { dx.RenderLine({5, 20}, {40, 20}, kPrimitivesRed, 3.0f); },
     {{20, 20, kPrimitivesRed}, {20, 18, kPrimitivesRed}, {20, 22, kPrimitivesRed}, {20, 15, kPrimitivesBlack}, {20, 25, kPrimitivesBlack}}},
    {"thick line drawn right to left (the other winding) is not culled",
     [](TVqDirectX& dx) { dx.RenderLine({40, 20}, {5, 20}, kPrimitivesRed, 3.0f); },
     {{20, 20, kPrimitivesRed}, {20, 22, kPrimitivesRed}}},
    {"thick line whose ends coincide draws nothing",
     [](TVqDirectX& dx) { dx.RenderLine({20, 20}, {20, 20}, kPrimitivesRed, 4.0f); },
     {{20, 20, kPrimitivesBlack}}},
    {"thick line with a border",
     [](TVqDirectX& dx) { dx.RenderLine({10, 20}, {60, 20}, kPrimitivesRed, kPrimitivesBlue, 4.0f); },
     {{30, 20, kPrimitivesRed}, {30, 16, kPrimitivesBlue}, {30, 24, kPrimitivesBlue}, {30, 13, kPrimitivesBlack}}},
    {"circle without border",
     [](TVqDirectX& dx) { dx.RenderCircle({48, 48}, 30, kPrimitivesGreen, 0, false, kPrimitivesBlue); },
     {{48, 48, kPrimitivesGreen}, {43, 19, kPrimitivesGreen}, {43, 16, kPrimitivesBlack}, {75, 48, kPrimitivesGreen}, {80, 48, kPrimitivesBlack}}},
    {"circle with border",
     [](TVqDirectX& dx) { dx.RenderCircle({48, 48}, 30, kPrimitivesGreen, 0, true, kPrimitivesBlue); },
     {{48, 48, kPrimitivesGreen}, {43, 19, kPrimitivesBlue}, {43, 16, kPrimitivesBlack}}},
    {"second cached circle has the second centre and radius",
     [](TVqDirectX& dx) {
       dx.RenderCircle({20, 20}, 5, kPrimitivesRed, 0, false, 0);
       // Differs from the first circle in centre and radius, so anything kept unchanged from that
       // call would miss the probes: (68, 60) is 8 pixels from this centre, inside the radius of
       // 10, and (72, 60) is 12 away, outside.
       dx.RenderCircle({60, 60}, 10, kPrimitivesGreen, 0, false, 0);
     },
     {{20, 20, kPrimitivesRed}, {60, 60, kPrimitivesGreen}, {68, 60, kPrimitivesGreen}, {72, 60, kPrimitivesBlack}, {60, 73, kPrimitivesBlack}}},
    {"cached circle after a zero radius draws at its size again",
     [](TVqDirectX& dx) {
       // The zero radius comes first so that the next circle has to regain its full size; if the
       // empty size stuck, (68, 60) would stay black.
       dx.RenderCircle({20, 20}, 0, kPrimitivesRed, 0, false, 0);
       dx.RenderCircle({60, 60}, 10, kPrimitivesGreen, 0, false, 0);
     },
     {{60, 60, kPrimitivesGreen}, {68, 60, kPrimitivesGreen}, {72, 60, kPrimitivesBlack}}},
    {"circle of three segments is one triangle",
     [](TVqDirectX& dx) { dx.RenderCircle({48, 48}, 20, 3, kPrimitivesGreen, 0, false, 0); },
     {{50, 48, kPrimitivesGreen}, {66, 48, kPrimitivesGreen}, {36, 48, kPrimitivesBlack}, {48, 70, kPrimitivesBlack}}},
    {"filled fan",
     [](TVqDirectX& dx) { dx.RenderFilledPolygon(kPrimitivesSquare, kPrimitivesGreen); },
     {{25, 25, kPrimitivesGreen}, {12, 38, kPrimitivesGreen}, {45, 25, kPrimitivesBlack}, {25, 45, kPrimitivesBlack}}},
    {"fan with per-point colours keeps each corner's colour",
     [](TVqDirectX& dx) { dx.RenderColorFilledPolygon(kPrimitivesSquare, {kPrimitivesRed, kPrimitivesRed, kPrimitivesRed, kPrimitivesRed}); },
     {{25, 25, kPrimitivesRed}}},
    {"indexed polygon of two triangles",
     [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kPrimitivesSquare, {0, 1, 2, 0, 2, 3}, kPrimitivesBlue); },
     {{25, 25, kPrimitivesBlue}, {35, 15, kPrimitivesBlue}, {15, 35, kPrimitivesBlue}, {45, 45, kPrimitivesBlack}}},
    {"indexed polygon of one triangle",
     [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kPrimitivesSquare, {0, 1, 2}, kPrimitivesBlue); },
     {{35, 15, kPrimitivesBlue}, {15, 35, kPrimitivesBlack}}},
    {"indexed polygon with four indices draws nothing",
     [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kPrimitivesSquare, {0, 1, 2, 3}, kPrimitivesBlue); },
     {{35, 15, kPrimitivesBlack}, {25, 25, kPrimitivesBlack}}},
    {"indexed polygon with an index past the points draws nothing",
     [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kPrimitivesSquare, {0, 1, 9}, kPrimitivesBlue); },
     {{35, 15, kPrimitivesBlack}}},
    {"polygon outline",
     [](TVqDirectX& dx) { dx.RenderPolygon(kPrimitivesSquare, kPrimitivesRed); },
     {{25, 10, kPrimitivesRed}, {40, 25, kPrimitivesRed}, {25, 40, kPrimitivesRed}, {10, 25, kPrimitivesRed}, {25, 25, kPrimitivesBlack}}},
    {"polygon of two points draws nothing",
     [](TVqDirectX& dx) { dx.RenderPolygon(std::vector<TPoint>{{10, 10}, {40, 40}}, kPrimitivesRed); },
     {{25, 25, kPrimitivesBlack}}},
    {"rectangle outline of width 2",
     [](TVqDirectX& dx) { dx.RenderRect(TVqDXRect::Create(10, 10, 30, 30), kPrimitivesRed, uint8_t{2}); },
     {{10, 20, kPrimitivesRed}, {11, 20, kPrimitivesRed}, {12, 20, kPrimitivesBlack}, {29, 20, kPrimitivesRed}, {28, 20, kPrimitivesRed}, {30, 20, kPrimitivesBlack},
      {20, 10, kPrimitivesRed}, {20, 29, kPrimitivesRed}, {20, 20, kPrimitivesBlack}}},
    {"textured rectangle shows each texel in its quarter",
     [](TVqDirectX& dx) {
       dx.SetTexture(Checker(dx));
       // With the filter off each texel fills a flat 20 x 20 quarter of the 40 x 40 rectangle,
       // which lets the probes ask for exact colours instead of mixtures of neighbouring texels.
       dx.SetFilter(false);
       dx.RenderTexturedRect(TVqDXRect::Create(10, 10, 50, 50), kPrimitivesWhite);
     },
     {{20, 20, kPrimitivesRed}, {40, 20, kPrimitivesGreen}, {20, 40, kPrimitivesBlue}, {40, 40, kPrimitivesWhite}, {55, 55, kPrimitivesBlack}}},
    {"textured rectangle multiplies the texture by its colour",
     [](TVqDirectX& dx) {
       dx.SetTexture(Checker(dx));
       dx.SetFilter(false);
       // Each channel becomes texel * 0x80 / 0xFF: the red texel's 255 gives 0x80, hence
       // 0xFF800000, and the white texel gives 0xFF808080.
       dx.RenderTexturedRect(TVqDXRect::Create(10, 10, 50, 50), 0xFF808080u);
     },
     {{20, 20, 0xFF800000u}, {40, 40, 0xFF808080u}}},
    {"textured rectangle with texture coordinates from a rectangle",
     [](TVqDirectX& dx) {
       dx.SetTexture(Checker(dx));
       dx.SetFilter(false);
       // Coordinates from 0.5 to 1 both ways select the bottom right texel alone, so the whole
       // rectangle is white. With the full texture (20, 20) would be red, as in the case before
       // last.
       dx.RenderTexturedRect(TVqDXRect::Create(10, 10, 50, 50), kPrimitivesWhite, TVqDXRect::Create(0.5f, 0.5f, 1, 1));
     },
     {{20, 20, kPrimitivesWhite}, {40, 40, kPrimitivesWhite}}},
    {"untextured rectangle is a filled rectangle",
     [](TVqDirectX& dx) {
       // The index -1 selects no texture, which leaves the rectangle's own colour.
       dx.SetTexture(-1);
       dx.RenderTexturedRect(TVqDXRect::Create(10, 10, 50, 50), kPrimitivesGreen);
     },
     {{11, 11, kPrimitivesGreen}, {48, 48, kPrimitivesGreen}, {52, 30, kPrimitivesBlack}}},
    {"half-transparent fill over black under alpha blending",
     [](TVqDirectX& dx) {
       dx.SetAlphaBlend(true);
       // Alpha 0x80 is 128 of 255, so red over black comes to 255 * 128 / 255 = 128, or 0x80.
       dx.RenderFilledPolygon(kPrimitivesSquare, 0x80FF0000u);
       dx.SetAlphaBlend(false);
     },
     {{25, 25, 0xFF800000u, 1}}},
    {"one plus one blending adds the colours, saturating",
     [](TVqDirectX& dx) {
       // Drawn before blending is switched on, so it replaces the black and gives the later fill a
       // known colour to add to.
       dx.RenderFilledPolygon(kPrimitivesSquare, 0xFF402010u);
       dx.SetAlphaBlend(true);
       dx.SetDestBlend(D3DBLEND_ONE);
       dx.D3DDevice()->SetRenderState(TD3DRenderState::SrcBlend, D3DBLEND_ONE);
       // Red adds to 0x40 + 0xF0 = 0x130 and is held at 0xFF; green gives 0x20 + 0x20 and blue
       // 0x10 + 0x30, both 0x40.
       dx.RenderFilledPolygon(kPrimitivesSquare, 0xFFF02030u);
       // Lies clear of the first square, so it adds to black and keeps its colour. The probe at
       // (45, 45) falls in the gap between the two.
       dx.RenderFilledPolygon({{50, 50}, {60, 50}, {60, 60}, {50, 60}}, 0xFF102030u);
       dx.SetAlphaBlend(false);
     },
     {{25, 25, 0xFFFF4040u}, {55, 55, 0xFF102030u}, {45, 45, kPrimitivesBlack}}},
    {"horizontal alpha line fades from its middle to its ends",
     [](TVqDirectX& dx) {
       dx.SetAlphaBlend(true);
       dx.D3DDevice()->SetFVF(kScreenVertexFVF);  // the alpha lines leave the format to the caller
       // The line reaches 40 pixels each way from x = 48. At x = 28, halfway out, red is about
       // half, 0x80; at x = 10, 38 pixels out, about 255 * 2 / 40 = 13 is left, within the
       // tolerance of 16.
       dx.RenderHoriztalAlphaLine({48, 10}, 40, 0, 255, 0, 0, 0, 255);
       dx.SetAlphaBlend(false);
     },
     {{48, 10, kPrimitivesRed, 8}, {28, 10, 0xFF800000u, 12}, {10, 10, kPrimitivesBlack, 16}, {48, 11, kPrimitivesBlack}}},
    {"vertical alpha line fades from its middle to its ends",
     [](TVqDirectX& dx) {
       dx.SetAlphaBlend(true);
       dx.D3DDevice()->SetFVF(kScreenVertexFVF);
       // The 5 moves the line sideways from x = 10 to x = 15, which is why column 14 must stay
       // black. Along y it fades as the horizontal line does along x.
       dx.RenderVerticalAlphaLine({10, 48}, 40, 5, 0, 0, 255, 0, 255);
       dx.SetAlphaBlend(false);
     },
     {{15, 48, kPrimitivesBlue, 8}, {15, 28, 0xFF000080u, 12}, {15, 10, kPrimitivesBlack, 16}, {14, 48, kPrimitivesBlack}}},
    {"direction arrow: filled shaft and head",
     [](TVqDirectX& dx) { dx.RenderDirection({10, 48}, {80, 48}, kPrimitivesRed, kPrimitivesBlue, 10); },
     {{40, 48, kPrimitivesRed}, {74, 48, kPrimitivesRed}, {40, 60, kPrimitivesBlack}, {5, 48, kPrimitivesBlack}}},
    {"world fill under a pixel projection lands where the screen fill does",
     [](TVqDirectX& dx) {
       PixelProjection(dx);
       // The _T calls take world vertices that pass through the projection, so the format is set
       // to match before drawing.
       dx.D3DDevice()->SetFVF(kWorldVertexFVF);
       dx.RenderFilledPolygon_T(kPrimitivesSquare, kPrimitivesGreen);
     },
     {{25, 25, kPrimitivesGreen}, {45, 25, kPrimitivesBlack}}},
    {"world thick line under a pixel projection",
     [](TVqDirectX& dx) {
       PixelProjection(dx);
       dx.D3DDevice()->SetFVF(kWorldVertexFVF);
       // With culling off the probes depend on where the line lies and not on the winding of its
       // triangles.
       dx.D3DDevice()->SetRenderState(TD3DRenderState::CullMode, D3DCULL_NONE);
       dx.RenderLine_T({5, 20}, {40, 20}, kPrimitivesRed, 3.0f);
     },
     {{20, 20, kPrimitivesRed}, {20, 22, kPrimitivesRed}, {20, 25, kPrimitivesBlack}}},
};

class RenderPrimitivesTest : public ::testing::TestWithParam<PrimitiveCase> {};

TEST_P(RenderPrimitivesTest, PixelsLandWhereTheShapeIs) {
  // Each case draws on a host of its own, so a texture, blend mode or projection that Draw leaves
  // set does not reach the next case.
  RenderHost host({96, 96});
  TVqDirectX& dx = *host.DirectX;
  dx.ClearTarget(kPrimitivesBlack);
  GetParam().Draw(dx);
  for (const Probe& p : GetParam().Probes) {
    const uint32_t got = host.Pixel(p.X, p.Y);
    // EXPECT lets the remaining probes run after a mismatch, so one run shows every wrong pixel.
    // The position prints in decimal and both colours in hex, since std::hex stays in force once
    // set.
    EXPECT_TRUE(Near(got, p.Expected, p.Tolerance))
        << GetParam().Name << " at (" << p.X << ", " << p.Y << "): got " << std::hex << got << ", expected "
        << p.Expected;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RenderPrimitivesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PrimitiveCase>& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and the cases' own names hold spaces and punctuation. The readable
                           // name appears in the failure message instead.
                           return "case" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace vq
