// The drawing surface's polygon fills beyond the plain stencil fill: the bitmap fill (the
// polygons painted on one picture, added over the client area through the mask texture) and
// the fills through the renderer's current texture, checked by pixel probes on the Cairo device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "client_library/drawing/virtual_paper.h"
#include "support/render_host.h"

namespace vq {
namespace {

using Mode = TVqVirtualPaperMode;
using testing::RenderHost;

// The three colours are chosen so that their sums show which part was added: base plus fill is
// 0x602020 and base plus border is 0x206020. No channel saturates, so a part added twice would
// show as well.
constexpr uint32_t kBase = 0xFF202020u;  // the picture under the fills
constexpr uint32_t kFill = 0xFF400000u;
constexpr uint32_t kBorder = 0xFF004000u;

const std::vector<TPoint> kSquare = {{20, 20}, {70, 20}, {70, 70}, {20, 70}};
// A pentagram: its middle pentagon is covered twice, so the even-odd rule leaves it empty.
const std::vector<TPoint> kStar = {{48, 4}, {74, 84}, {6, 34}, {90, 34}, {22, 84}};
// A U: the notch between its arms lies inside the bound but outside the polygon.
const std::vector<TPoint> kU = {{10, 10}, {30, 10}, {30, 60}, {60, 60}, {60, 10}, {80, 10}, {80, 80}, {10, 80}};

// A pixel of the render target, counted from the target's corner and not the client area's, with
// the ARGB value it must hold after painting.
struct Probe {
  int32_t X, Y;
  uint32_t Expected;
};

// ---- Bitmap fill ------------------------------------------------------------------------------

struct BitmapCase {
  const char* Name;
  TRect ClientArea;
  // Runs on a new, empty surface before the selection is cleared and the surface painted.
  std::function<void(TVqVirtualPaper&)> Setup;
  std::vector<Probe> Probes;
};

// Returns the polygon so that a case can go on changing it, as the ones that set another Color or
// hide it do. The surface is left holding the shape; the tests do not delete it.
TVqPaperPolygon* AddColoured(TVqVirtualPaper& paper, const std::vector<TPoint>& points) {
  TVqPaperPolygon* p = paper.AddPolygon(points, false);
  p->Color = kFill;
  p->BorderColor = kBorder;
  return p;
}

const BitmapCase kBitmapCases[] = {
    {"square: the fill and the border are added to the picture",
     {0, 0, 96, 96},
     [](TVqVirtualPaper& paper) { AddColoured(paper, kSquare); },
     {{45, 45, 0xFF602020u}, {45, 20, 0xFF206020u}, {20, 45, 0xFF206020u}, {5, 5, kBase}, {85, 85, kBase}}},
    {"pentagram fills by the even-odd rule",
     {0, 0, 96, 96},
     [](TVqVirtualPaper& paper) { AddColoured(paper, kStar); },
     {{48, 48, kBase}, {48, 12, 0xFF602020u}, {2, 92, kBase}}},
    {"the notch of a concave polygon stays clear",
     {0, 0, 96, 96},
     [](TVqVirtualPaper& paper) { AddColoured(paper, kU); },
     {{45, 35, kBase}, {20, 40, 0xFF602020u}, {45, 70, 0xFF602020u}}},
    {"a polygon off the current layer is silver with a grey outline",
     {0, 0, 96, 96},
     [](TVqVirtualPaper& paper) {
       // The order matters: the polygon goes onto the first layer, and adding a layer afterwards
       // makes the new one current, leaving the polygon off it. Its own colours are then ignored:
       // 0x20 + 0xC0 gives the 0xE0 of the fill, and 0x20 + 0x80 gives the 0xA0 of the outline.
       AddColoured(paper, kSquare);
       paper.AddLayer();
     },
     {{45, 45, 0xFFE0E0E0u}, {45, 20, 0xFFA0A0A0u}}},
    {"the device colour's alpha is not taken for a colour",
     {0, 0, 96, 96},
     [](TVqVirtualPaper& paper) { AddColoured(paper, kSquare)->Color = 0x80000040u; },
     {{45, 45, 0xFF202060u}}},
    {"a hidden polygon is not painted",
     {0, 0, 96, 96},
     [](TVqVirtualPaper& paper) { AddColoured(paper, kSquare)->SetVisible(false); },
     {{45, 45, kBase}, {45, 20, kBase}}},
    {"a client area away from the corner places the mask on it",
     {16, 8, 96, 96},
     [](TVqVirtualPaper& paper) { AddColoured(paper, {{40, 40}, {80, 40}, {80, 80}, {40, 80}}); },
     {{60, 60, 0xFF602020u}, {30, 30, kBase}, {60, 40, 0xFF206020u}, {40, 60, 0xFF206020u}}},
    {"the polygon being created is painted too",
     {0, 0, 96, 96},
     [](TVqVirtualPaper& paper) {
       // Four clicks place the four corners but do not finish the polygon, so it is still the
       // object being created when the surface is painted.
       for (const TPoint& p : kSquare) {
         paper.OnMouseDown(TVqMouseButton::mbLeft, 0, p.X, p.Y);
         paper.OnMouseUp(TVqMouseButton::mbLeft, 0, p.X, p.Y);
       }
       // A failed ASSERT leaves only this lambda, not the test; it keeps the lines below from
       // using a creating object that is not there.
       ASSERT_TRUE(paper.IsObjectCreating());
       // The cast relies on the surface being in polygon mode, where the object under creation is
       // a polygon.
       auto* p = static_cast<TVqPaperPolygon*>(paper.CreatingObject());
       p->Color = kFill;
       p->BorderColor = kBorder;
     },
     {{40, 30, 0xFF602020u}, {5, 5, kBase}}},
};

TEST(DrawingPaperBitmapFill, AddsThePolygonsPictureOverTheTarget) {
  for (const BitmapCase& c : kBitmapCases) {
    SCOPED_TRACE(c.Name);
    RenderHost host({.Width = 96, .Height = 96, .Record = false});
    // The draw type is read from the host's features, so it has to be set before Paint for the
    // bitmap fill to be chosen.
    host.Features.PolygonDrawType = TVqPolygonDrawType::pdtBitmap;
    host.DirectX->ClearTarget(kBase);
    TVqPaperOwnerControl owner(96, 96);
    TVqVirtualPaper paper(&owner, c.ClientArea, Mode::pmPolygon);
    c.Setup(paper);
    // The expected colours are those of an unselected polygon, so the selection is cleared after
    // Setup, which may have added or created one.
    paper.SetSelected(nullptr);
    // The surface's client area is also the rectangle painted to. In the case that starts at 16, 8
    // both are offset alike, while the probes stay in target pixels.
    paper.Paint(*host.DirectX, TVqDXRect::FromRect(c.ClientArea));
    for (const Probe& p : c.Probes) {
      EXPECT_EQ(host.Pixel(p.X, p.Y), p.Expected) << "at " << p.X << ", " << p.Y;
    }
  }
}

TEST(DrawingPaperBitmapFill, LeavesTheRenderStatesAsTheyWere) {
  RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.Features.PolygonDrawType = TVqPolygonDrawType::pdtBitmap;
  host.DirectX->ClearTarget(kBase);
  TVqPaperOwnerControl owner(96, 96);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 96, 96}, Mode::pmPolygon);
  AddColoured(paper, kSquare);
  paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 96, 96));
  // A later half-transparent draw blends as usual: no adding, no alpha test dropping it.
  host.DirectX->SetTexture(-1);
  // Blending is switched on here for the probe draw itself; the blend factors and the alpha test
  // are what the fill must have put back.
  host.DirectX->SetAlphaBlend(true);
  host.DirectX->RenderFilledPolygon({{2, 2}, {12, 2}, {12, 12}, {2, 12}}, 0x10FFFFFFu);
  // White at alpha 0x10 over 0x20 gives 32 + 223 * 16 / 255, about 46 or 0x2E. Additive factors
  // left behind would give 0x30 or more, and an alpha test that dropped the draw would leave 0x20.
  EXPECT_EQ(host.Pixel(6, 6), 0xFF2E2E2Eu);
  // The address mode is checked directly because the untextured draw above would not show a change
  // to it.
  EXPECT_EQ(host.Cairo->GetSamplerState(0, TD3DSamplerState::AddressU), D3DTADDRESS_WRAP);
}

TEST(DrawingPaperBitmapFill, WithoutAMaskTextureOnlyTheOutlinesAreDrawn) {
  // The client area is wider than any texture the device makes.
  RenderHost host({.Width = 96, .Height = 96, .MaxTextureSize = {32, 32}, .Record = false});
  host.Features.PolygonDrawType = TVqPolygonDrawType::pdtBitmap;
  host.DirectX->ClearTarget(kBase);
  TVqPaperOwnerControl owner(96, 96);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 96, 96}, Mode::pmPolygon);
  TVqPaperPolygon* p = AddColoured(paper, kSquare);
  // An opaque green border tells drawing from adding: added to the base it would give 0x20FF20,
  // while the probe on the edge below expects pure green.
  p->BorderColor = 0xFF00FF00u;
  paper.SetSelected(nullptr);
  paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 96, 96));
  // -1 is the id of a surface without a mask. Painting must cope with it and neither fail nor
  // cover the picture.
  EXPECT_EQ(paper.MaskTextureID(), -1);
  EXPECT_EQ(host.Pixel(45, 45), kBase);  // the picture is not covered
  EXPECT_EQ(host.Pixel(5, 5), kBase);
  EXPECT_EQ(host.Pixel(45, 20), 0xFF00FF00u);
}

TEST(DrawingPaperBitmapFill, MaskFollowsTheClientAreaAndLeavesWithTheSurface) {
  RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.Features.PolygonDrawType = TVqPolygonDrawType::pdtBitmap;
  TVqPaperOwnerControl owner(96, 96);
  // Declared outside the inner block so that the id outlives the surface and its texture can still
  // be looked up afterwards.
  int32_t mask = -1;
  {
    TVqVirtualPaper paper(&owner, TRect{0, 0, 48, 48}, Mode::pmPolygon);
    AddColoured(paper, {{10, 10}, {30, 10}, {30, 30}, {10, 30}});
    paper.SetSelected(nullptr);
    host.DirectX->ClearTarget(kBase);
    paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 48, 48));
    ASSERT_GE(paper.MaskTextureID(), 0);
    // The mask is as wide as the client area, 48 here, and is made by the first Paint.
    EXPECT_EQ(host.Resources.GetTexture(paper.MaskTextureID())->Width, 48u);

    paper.SetClientArea({0, 0, 96, 96});  // the polygon doubles with the area
    host.DirectX->ClearTarget(kBase);
    paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 96, 96));
    // The id is read again after the second Paint, since the resized mask need not keep the id of
    // the first one.
    mask = paper.MaskTextureID();
    ASSERT_GE(mask, 0);
    EXPECT_EQ(host.Resources.GetTexture(mask)->Width, 96u);
    // The corners 10 and 30 become 20 and 60 when the area grows from 48 to 96. Pixel 50 is inside
    // only after the doubling, and 70 is outside either way.
    EXPECT_EQ(host.Pixel(50, 50), 0xFF602020u);
    EXPECT_EQ(host.Pixel(70, 70), kBase);
  }
  // The resource table still answers for the id after the surface is gone; the release shows as
  // the Deleted mark on the entry.
  EXPECT_TRUE(host.Resources.GetTexture(mask)->Deleted);
}

// ---- Fills through the current texture ---------------------------------------------------------

constexpr uint32_t kRed = 0xFFFF0000u;
constexpr uint32_t kGreen = 0xFF00FF00u;
constexpr uint32_t kBlue = 0xFF0000FFu;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// 2 x 2 texels: red, green on top; blue, white below.
int32_t Checker(TVqDirectX& dx) {
  TVqBitmap b(2, 2, 32);
  const uint32_t texels[4] = {kRed, kGreen, kBlue, kWhite};
  // Texel i goes to row i / 2 and column i % 2, four bytes each: i = 2 is the first texel of the
  // second row, blue.
  for (int i = 0; i < 4; ++i) std::memcpy(b.Row(i / 2) + (i % 2) * 4, &texels[i], 4);
  return dx.CreateTextureFromBitmap(b, {2, 2}, 1);
}

// Compares the four channels one by one, alpha included, and allows a difference of up to 8 in
// each. Comparing the packed values as numbers would let a small error in red outweigh a large one
// in blue.
bool Near(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 8) return false;
  }
  return true;
}

// A surface over the whole of a 96 x 96 target cleared to kBase, the checker bound as the
// renderer's current texture.
struct TextureStand {
  // The member order carries the lifetimes: the surface points to the owner and uses the host's
  // device, so it is declared last and destroyed first.
  RenderHost Host{{.Width = 96, .Height = 96, .Record = false}};
  TVqPaperOwnerControl Owner{96, 96};
  TVqVirtualPaper Paper{&Owner, TRect{0, 0, 96, 96}, TVqVirtualPaperMode::pmPolygon};
  TextureStand() {
    Host.DirectX->ClearTarget(kBase);
    // These tests call the stencil fill directly instead of Paint, which is handed a device, so
    // the surface must be given one here.
    Paper.SetDirectX(Host.DirectX.get());
    Host.DirectX->SetTexture(Checker(*Host.DirectX));
  }
};

struct TextureCase {
  const char* Name;
  std::vector<TPoint> Polygon;
  // Runs after the polygon has been added, so a case may reach it as polygon 0, and before the
  // fill is drawn.
  std::function<void(TVqVirtualPaper&)> Setup;
  std::vector<Probe> Probes;
};

// A probe's texel follows from its remainder: 26 mod 8 is 2, the centre of the first texel, and 30
// mod 8 is 6, the centre of the second. With a divider of 16 the centres are at 4 and 12, so 36 is
// red and 44 green. Stretched over 96 pixels, a texel covers 48 and the centres are 24 and 72.
const TextureCase kTextureCases[] = {
    // With the default divider of 8 each texel covers 4 pixels and the pattern repeats every 8,
    // counted from the target's corner, not the polygon's. The fill filters linearly, so the
    // probes sit on texel centres.
    {"the texture tiles the polygon every 8 pixels",
     kSquare,
     [](TVqVirtualPaper&) {},
     {{26, 26, kRed}, {30, 26, kGreen}, {26, 30, kBlue}, {30, 30, kWhite}, {66, 66, kRed}, {10, 10, kBase},
      {80, 45, kBase}}},
    {"the notch of a concave polygon keeps the picture",
     kU,
     [](TVqVirtualPaper&) {},
     {{45, 34, kBase}, {18, 42, kRed}, {46, 74, kGreen}}},
    {"a divider of 16 makes texels of 8 pixels",
     kSquare,
     [](TVqVirtualPaper&) { SetPaintPaperTextCoorGenerationDivider(16); },
     {{36, 36, kRed}, {44, 36, kGreen}, {36, 44, kBlue}, {10, 10, kBase}}},
    {"invert mode textures the client area outside the polygon",
     kSquare,
     [](TVqVirtualPaper& paper) { paper.InvertPolygonMode = true; },
     {{2, 2, kRed}, {6, 2, kGreen}, {90, 90, kRed}, {45, 45, kBase}}},
    {"stencil texture mode stretches the texture over the client area",
     {{4, 4}, {92, 4}, {92, 92}, {4, 92}},
     [](TVqVirtualPaper& paper) { paper.StencilTextureMode = true; },
     {{24, 24, kRed}, {72, 24, kGreen}, {24, 72, kBlue}, {72, 72, kWhite}, {1, 1, kBase}}},
    {"stencil texture coordinates turn the texture a quarter",
     {{4, 4}, {92, 4}, {92, 92}, {4, 92}},
     [](TVqVirtualPaper& paper) {
       paper.StencilTextureMode = true;
       // The coordinates belong to the client area's corners from the top left clockwise. The top
       // left gets (1, 0), the green texel, and the top right (1, 1), the white one.
       paper.SetStencilTextureCoors({{1, 0}, {1, 1}, {0, 1}, {0, 0}});
     },
     {{24, 24, kGreen}, {72, 24, kWhite}, {72, 72, kBlue}, {24, 72, kRed}}},
    {"the fill colour multiplies the texture",
     kSquare,
     [](TVqVirtualPaper& paper) { paper.GetPolygon(0)->Color = 0xFF808080u; },
     {{26, 26, 0xFF800000u}, {30, 30, 0xFF808080u}}},
};

TEST(DrawingPaperTexturedFill, PaintsTheCurrentTextureThroughTheEvenOddArea) {
  for (const TextureCase& c : kTextureCases) {
    SCOPED_TRACE(c.Name);
    TextureStand stand;
    stand.Paper.UseCurrentTexture = true;
    TVqPaperPolygon* p = stand.Paper.AddPolygon(c.Polygon, false);
    p->Color = kWhite;
    // A border colour of 0 is set so that the probes depend on the fill alone.
    p->BorderColor = 0;
    stand.Paper.SetSelected(nullptr);
    c.Setup(stand.Paper);
    stand.Host.DirectX->SetFilter(false);
    stand.Paper.RenderPolysWithStencil();
    // The divider is set through a free function and not on the surface, so a case that changes it
    // would affect the later ones. It is put back before the probes are read.
    SetDefaultPaintPaperTextCoorGenerationDivider();
    for (const Probe& probe : c.Probes) {
      // Linear filtering of a stretched texture may miss a texel centre by a rounding step.
      const uint32_t got = stand.Host.Pixel(probe.X, probe.Y);
      EXPECT_TRUE(Near(got, probe.Expected)) << std::hex << got << " at " << std::dec << probe.X << ", " << probe.Y;
    }
  }
}

TEST(DrawingPaperTexturedFill, WithoutTheCurrentTextureTheFillIsPlain) {
  TextureStand stand;
  stand.Paper.SetStencilTextureCoors({{1, 0}, {1, 1}, {0, 1}, {0, 0}});
  // Texture mode and coordinates are both set, but UseCurrentTexture is not: that flag alone
  // decides whether the bound checker is used.
  stand.Paper.StencilTextureMode = true;
  stand.Paper.AddPolygon(kSquare, false)->Color = kGreen;
  stand.Paper.RenderPolysWithStencil();
  EXPECT_EQ(stand.Host.Pixel(25, 25), kGreen);
  // The two probes are four pixels apart, so a tiled checker would put them on different texels
  // and they could not both be plain green.
  EXPECT_EQ(stand.Host.Pixel(29, 29), kGreen);
  EXPECT_EQ(stand.Host.Pixel(10, 10), kBase);
}

TEST(DrawingPaperTexturedFill, DividerBelowOnePixelStillFills) {
  TextureStand stand;
  stand.Paper.UseCurrentTexture = true;
  stand.Paper.AddPolygon(kSquare, false)->Color = kWhite;
  // The divider sets the size of the repeating pattern, so zero has no usable size. The test asks
  // only that the polygon is filled with something and that the outside stays clear, not for a
  // given colour.
  SetPaintPaperTextCoorGenerationDivider(0);
  stand.Paper.RenderPolysWithStencil();
  SetDefaultPaintPaperTextCoorGenerationDivider();
  EXPECT_NE(stand.Host.Pixel(45, 45), kBase);
  EXPECT_EQ(stand.Host.Pixel(10, 10), kBase);
}

}  // namespace
}  // namespace vq
