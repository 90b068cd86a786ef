// The drawing surface: creating shapes with scripted mouse sequences through the size
// thresholds, selection, layers and their renumbering, client-area rescaling, and painting on
// the Cairo device (pixel probes of the even-odd and invert fills).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client_library/drawing/virtual_paper.h"
#include "video/areas/areas.h"
#include "support/render_host.h"

namespace vq {
namespace {

using Mode = TVqVirtualPaperMode;

// X and Y go unchanged to the mouse handlers, so they are in the paper owner's pixels; a script
// runs in order on one paper.
struct Step {
  char Kind;  // 'd' down, 'm' move, 'u' up, 'r' right down, 'R' right up
  int32_t X, Y;
};

// Objects is what remains on the paper after the last step, while AfterCreateEvents counts calls
// of OnAfterCreateObject. The two can differ: the two-point polygon expects 0 objects but 2
// events.
struct CreationCase {
  const char* Name;
  Mode PaperMode;
  std::vector<Step> Steps;
  int Objects;
  int AfterCreateEvents;
};

// Lengths come in pairs around a limit, so a shifted comparison fails one of the two: 9 against 10
// px for a line, 19 against 20 px for a direction. In the polygon rows the expected events equal
// the left clicks (2 and 3), even when the shape is freed at the end; the tripwire row expects one
// event for two clicks.
const CreationCase kCreations[] = {
    {"line released 9 px long is discarded", Mode::pmLine, {{'d', 100, 100}, {'m', 109, 100}, {'u', 109, 100}}, 0, 0},
    {"line of 10 px stays", Mode::pmLine, {{'d', 100, 100}, {'m', 110, 100}, {'u', 110, 100}}, 1, 1},
    {"direction of 19 px is discarded", Mode::pmDirection, {{'d', 100, 100}, {'m', 119, 100}, {'u', 119, 100}}, 0, 0},
    {"direction of 20 px stays", Mode::pmDirection, {{'d', 100, 100}, {'m', 120, 100}, {'u', 120, 100}}, 1, 1},
    {"rectangle of width 0 is discarded", Mode::pmRectangle, {{'d', 100, 100}, {'m', 100, 150}, {'u', 100, 150}}, 0, 0},
    {"rectangle dragged up-left stays", Mode::pmRectangle, {{'d', 100, 100}, {'m', 60, 40}, {'u', 60, 40}}, 1, 1},
    {"dot", Mode::pmDot, {{'d', 100, 100}, {'u', 100, 100}}, 1, 1},
    {"polygon finished after two points is freed",
     Mode::pmPolygon,
     {{'d', 100, 100}, {'u', 100, 100}, {'d', 200, 100}, {'u', 200, 100}, {'r', 200, 100}},
     0,
     2},
    {"polygon of three points is taken with the right button",
     Mode::pmPolygon,
     {{'d', 100, 100}, {'u', 100, 100}, {'d', 200, 100}, {'u', 200, 100}, {'d', 150, 200}, {'u', 150, 200},
      {'r', 150, 200}},
     1,
     3},
    {"tripwire of two points stays and is announced",
     Mode::pmTripWire,
     {{'d', 100, 100}, {'u', 100, 100}, {'d', 200, 100}, {'u', 200, 100}, {'r', 200, 100}},
     1,
     1},
    {"arrow shorter than 20 px is discarded", Mode::pmArrow, {{'d', 100, 100}, {'m', 100, 90}, {'u', 100, 90}}, 0, 0},
    {"arrow of 60 px stays", Mode::pmArrow, {{'d', 100, 100}, {'m', 100, 40}, {'u', 100, 40}}, 1, 1},
};

// Each row gets its own owner and paper, so neither objects nor the selection carry over. The
// owner is declared before the paper, which holds a pointer to it, and so is destroyed after it.
TEST(DrawingPaperMouse, CreationThresholds) {
  for (const CreationCase& c : kCreations) {
    SCOPED_TRACE(c.Name);
    TVqPaperOwnerControl owner(640, 480);
    TVqVirtualPaper paper(&owner, c.PaperMode, false);
    int after = 0;
    paper.OnAfterCreateObject = [&](TVqPaperPoints*) { ++after; };
    for (const Step& s : c.Steps) {
      switch (s.Kind) {
        case 'd': paper.OnMouseDown(TVqMouseButton::mbLeft, 0, s.X, s.Y); break;
        case 'm': paper.OnMouseMove(0, s.X, s.Y); break;
        case 'u': paper.OnMouseUp(TVqMouseButton::mbLeft, 0, s.X, s.Y); break;
        case 'r': paper.OnMouseDown(TVqMouseButton::mbRight, 0, s.X, s.Y); break;
        default: break;
      }
    }
    EXPECT_EQ(paper.GetObjectCount(), c.Objects);
    EXPECT_EQ(after, c.AfterCreateEvents);
    // Creation must have ended whether the shape was kept or discarded; otherwise the next press
    // would find a shape still in progress.
    EXPECT_FALSE(paper.IsObjectCreating());
    // A shape that survives its creation is also left selected. With no object there is nothing to
    // compare.
    if (c.Objects == 1) {
      EXPECT_EQ(paper.Selected(), paper.GetObject(0));
    }
  }
}

// The line limit is 1 and the only object present is a thresholded direction, not a plain line.
// The press is refused only if that direction counts towards the line limit.
TEST(DrawingPaperMouse, ClassLimitsCountDescendants) {
  TVqPaperOwnerControl owner(640, 480);
  TVqVirtualPaper paper(&owner, Mode::pmLine, false);
  paper.SetMaxObjectCount(Mode::pmLine, 1);
  paper.AddThresholdedDirection(300, 300, 100);
  // Taken after the direction was added, so the later comparison covers the refused press alone:
  // it must not cause a repaint.
  const int repaints = owner.Repaints();
  paper.OnMouseDown(TVqMouseButton::mbLeft, 0, 10, 10);
  EXPECT_FALSE(paper.IsObjectCreating());
  EXPECT_EQ(owner.Repaints(), repaints);
}

// The paper is in polygon mode, where a press can also begin a new polygon. Pressing near an
// existing corner must edit that polygon instead, so the count stays 1 at the end.
TEST(DrawingPaperMouse, EditsTheShapeUnderThePointer) {
  TVqPaperOwnerControl owner(640, 480);
  TVqVirtualPaper paper(&owner, Mode::pmPolygon, false);
  TVqPaperPolygon* p = paper.AddPolygon({{100, 100}, {200, 100}, {200, 200}, {100, 200}}, false);
  // With nothing selected beforehand, the check after the press proves that the press itself made
  // the selection.
  paper.SetSelected(nullptr);
  paper.OnMouseDown(TVqMouseButton::mbLeft, 0, 101, 101);
  EXPECT_EQ(paper.Selected(), p);
  EXPECT_TRUE(paper.InModify());
  paper.OnMouseMove(0, 90, 95);
  // The corner takes the pointer's position exactly. The press was one pixel off the corner at
  // (100, 100), and that offset is not kept: the result is (90, 95), not (89, 94).
  EXPECT_EQ(p->GetIntPointByIndex(0), (TPoint{90, 95}));
  paper.OnMouseUp(TVqMouseButton::mbLeft, 0, 90, 95);
  EXPECT_FALSE(paper.InModify());
  EXPECT_EQ(paper.GetObjectCount(), 1);
}

// The squares overlap from 150 to 300 on both axes, so (200, 200) lies inside both and the list
// has two entries to cycle through.
TEST(DrawingPaperSelection, DoubleClickCyclesSkippingTheSelected) {
  TVqPaperOwnerControl owner(640, 480);
  TVqVirtualPaper paper(&owner, Mode::pmDot, false);
  TVqPaperPolygon* a = paper.AddPolygon({{100, 100}, {300, 100}, {300, 300}, {100, 300}}, false);
  TVqPaperPolygon* b = paper.AddPolygon({{150, 150}, {350, 150}, {350, 350}, {150, 350}}, false);
  TVqSelectionList& list = paper.SelectionList();
  EXPECT_TRUE(list.Build(200, 200));
  EXPECT_EQ(list.GetCount(), 2);
  // A second Build at the same point returns false, yet the entries stay usable for the Next calls
  // below.
  EXPECT_FALSE(list.Build(200, 200));
  paper.SetSelected(a);
  EXPECT_EQ(list.Next(), b);
  paper.SetSelected(b);
  EXPECT_EQ(list.Next(), a);
  // With two objects the valid indexes are 0 and 1; one step beyond either end gives a null
  // pointer.
  EXPECT_EQ(paper.GetObject(-1), nullptr);
  EXPECT_EQ(paper.GetObject(2), nullptr);
  EXPECT_EQ(paper.GetPolygon(1), b);
}

TEST(DrawingPaperLayers, AddDeleteAndRenumber) {
  TVqPaperOwnerControl owner(640, 480);
  TVqVirtualPaper paper(&owner, Mode::pmPolygon, false);
  std::vector<int32_t> layer_events;
  paper.OnLayerChange = [&](int32_t l) { layer_events.push_back(l); };
  paper.DeleteCurrentLayer();  // one layer: nothing
  EXPECT_EQ(paper.LayerCount(), 1);
  TVqPaperPolygon* zero = paper.AddPolygon({{0, 0}, {10, 0}, {10, 10}}, false);
  // The new layer becomes the current one, and this raises no OnLayerChange: the event list is
  // still empty further down.
  paper.AddLayer();
  EXPECT_EQ(paper.CurrentLayer(), 1);
  TVqPaperPolygon* one = paper.AddPolygon({{20, 0}, {30, 0}, {30, 10}}, false);
  EXPECT_EQ(one->Layer(), 1);
  // Two layers exist here, so only 0 and 1 are valid.
  paper.SetCurrentLayer(5, false);  // past the count: nothing
  paper.SetCurrentLayer(1, false);  // the layer it has: no event
  EXPECT_TRUE(layer_events.empty());
  // The first real change: it raises exactly one event, carrying the new index, and the selection
  // lands on the polygon of layer 0.
  paper.SetCurrentLayer(0, true);
  EXPECT_EQ(layer_events, std::vector<int32_t>{0});
  EXPECT_EQ(paper.Selected(), zero);
  // Deleting layer 0 takes its polygon along, and layer 1 moves down to become layer 0. The
  // pointer zero must not be used after this.
  paper.DeleteCurrentLayer();
  EXPECT_EQ(paper.LayerCount(), 1);
  EXPECT_EQ(paper.CurrentLayer(), 0);
  ASSERT_EQ(paper.GetObjectCount(), 1);
  EXPECT_EQ(paper.GetObject(0), one);
  EXPECT_EQ(one->Layer(), 0);
}

TEST(DrawingPaperLayers, SavesPolygonsOfOneLayer) {
  TVqPaperOwnerControl owner(640, 480);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 640, 480}, Mode::pmPolygon);
  paper.AddPolygon({{0, 0}, {100, 0}, {100, 100}}, false);
  paper.AddLayer();
  paper.AddPolygon({{200, 200}, {300, 200}, {300, 300}, {200, 300}}, false);
  // The line goes onto layer 1, the current layer, and must not appear in any save: -1 (all
  // layers) gives 2 polygons and layer 1 gives 1.
  paper.AddLine(0, 0, 50, 50, false);
  EXPECT_EQ(paper.SavePolysToVqData(-1)->GetCount(), 2);
  EXPECT_EQ(paper.SavePolysToArrayVqData(1)->GetCount(), 1);
  TVqVirtualPaper copy(&owner, TRect{0, 0, 640, 480}, Mode::pmPolygon);
  // Loading adds to what the paper holds: 2 polygons from this call and 1 from the next make 3.
  // Objects 1 and 2 are therefore both copies of the four-point polygon.
  copy.LoadPolysFromArrayVqData(paper.SavePolysToArrayVqData(-1));
  copy.LoadPolysFromVqData(paper.SavePolysToVqData(1));
  ASSERT_EQ(copy.GetObjectCount(), 3);
  EXPECT_EQ(copy.GetObject(1)->GetPointList(false), paper.GetObject(1)->GetPointList(false));
  EXPECT_EQ(copy.GetObject(2)->GetPointList(false), paper.GetObject(1)->GetPointList(false));
}

// Saving for a turned picture turns each saved array as the frame's mask turns: turning it back
// (rt90 undone by rt270 on the unturned 640 x 480 frame, rt180 by rt180) gives the unturned
// save, so a half turn must use the frame's own sides and a quarter turn swap them.
TEST(DrawingPaperLayers, SavesPolygonsTurnedForTheFrame) {
  // Back is the turn that completes the circle after Turn, for example 90 + 270 = 360 degrees.
  struct TurnCase {
    TVqRotationType Turn, Back;
  };
  const TurnCase cases[] = {{rt0, rt0}, {rt90, rt270}, {rt180, rt180}, {rt270, rt90}};
  TVqPaperOwnerControl owner(640, 480);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 640, 480}, Mode::pmPolygon);
  paper.AddPolygon({{10, 20}, {30, 20}, {30, 40}}, false);
  paper.AddLayer();
  paper.AddPolygon({{200, 200}, {210, 200}, {210, 210}, {200, 210}}, false);
  const IVqDataPtr plain = paper.SavePolysToArrayVqData(-1);
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(int(c.Turn));
    const IVqDataPtr turned = paper.SavePolysToArrayVqData(-1, c.Turn, 640, 480);
    ASSERT_EQ(turned->GetCount(), 2);
    for (int i = 0; i < 2; ++i) {
      std::vector<int16_t> back = turned->ReadInt16Array(i);
      // Only rt0 may leave the points as they were. For the other turns the saved array must
      // differ, so a save that ignores the turn fails here.
      EXPECT_EQ(back == plain->ReadInt16Array(i), c.Turn == rt0);
      // RotateMask changes the array in place, and every case passes the unturned 640 x 480 size.
      RotateMask(back, c.Back, 640, 480);
      EXPECT_EQ(back, plain->ReadInt16Array(i));
    }
  }
  // The layer filter still applies when a turn is requested.
  EXPECT_EQ(paper.SavePolysToArrayVqData(1, rt90, 640, 480)->GetCount(), 1);
}

TEST(DrawingPaperCoordinates, ClientAreaRescalesOnlyOnChange) {
  TVqPaperOwnerControl owner(640, 480);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 640, 480}, Mode::pmPolygon);
  TVqPaperPolygon* p = paper.AddPolygon({{320, 240}, {640, 240}, {320, 480}}, false);
  // This is the area the paper was built with, so the points must not move.
  paper.SetClientArea({0, 0, 640, 480});
  EXPECT_EQ(p->GetIntPointByIndex(0), (TPoint{320, 240}));
  // Both sides halve, and so do the points: (320, 240) becomes (160, 120) and (640, 240) becomes
  // (320, 120).
  paper.SetClientArea({0, 0, 320, 240});
  EXPECT_EQ(p->GetIntPointByIndex(0), (TPoint{160, 120}));
  EXPECT_EQ(p->GetIntPointByIndex(1), (TPoint{320, 120}));
  // Aspect changes within 0.0001 notify nobody.
  paper.SetImageAspect(0.75004);
  // The area's aspect is 240 / 320 = 0.75, so the new value differs by 0.00004 and the point keeps
  // its halved position.
  EXPECT_EQ(p->GetIntPointByIndex(2), (TPoint{160, 240}));
}

// ---- Painting ---------------------------------------------------------------------------------

constexpr uint32_t kBlack = 0xFF000000u;

// Steps of 144 degrees join every second corner of a pentagon, which makes the edges cross. Y
// grows downwards, so -90 degrees is the top: centre (48, 48) with radius 44 gives (48, 4) first,
// then (74, 84).
std::vector<TPoint> Star(TPoint c, double r) {
  std::vector<TPoint> p;
  for (int k = 0; k < 5; ++k) {
    const double a = (-90 + k * 144) * 3.14159265358979 / 180;
    p.push_back({int32_t(std::lround(c.X + r * std::cos(a))), int32_t(std::lround(c.Y + r * std::sin(a)))});
  }
  return p;
}

TEST(DrawingPaperPaint, SelfCrossingPolygonFillsEvenOdd) {
  testing::RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.DirectX->ClearTarget(kBlack);
  TVqPaperOwnerControl owner(96, 96);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 96, 96}, Mode::pmPolygon);
  TVqPaperPolygon* star = paper.AddPolygon(Star({48, 48}, 44), false);
  star->Color = 0xFFFF0000u;
  // The tip probe at (48, 10) is less than two pixels from the star's edges, close enough for an
  // outline to affect it.
  star->BorderColor = 0;
  paper.SetSelected(nullptr);
  paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 96, 96));
  EXPECT_EQ(host.Pixel(48, 48), kBlack);       // the centre pentagon is covered twice
  EXPECT_EQ(host.Pixel(48, 10), 0xFFFF0000u);  // the top tip once
  EXPECT_EQ(host.Pixel(2, 90), kBlack);        // outside
}

TEST(DrawingPaperPaint, InvertModeFillsOutsideThePolygons) {
  testing::RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.DirectX->ClearTarget(kBlack);
  TVqPaperOwnerControl owner(96, 96);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 96, 96}, Mode::pmPolygon);
  // Set before painting, this swaps the filled side: the probe inside the square stays black, and
  // those near two opposite corners of the target take the polygon's colour.
  paper.InvertPolygonMode = true;
  TVqPaperPolygon* p = paper.AddPolygon({{20, 20}, {70, 20}, {70, 70}, {20, 70}}, false);
  p->Color = 0xFF00FF00u;
  p->BorderColor = 0;
  paper.SetSelected(nullptr);
  paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 96, 96));
  EXPECT_EQ(host.Pixel(45, 45), kBlack);
  EXPECT_EQ(host.Pixel(5, 5), 0xFF00FF00u);
  EXPECT_EQ(host.Pixel(90, 90), 0xFF00FF00u);
}

// The same square as in the invert test, on a line-mode paper. BorderColor keeps its default here
// because the last probe, on the top edge at y = 20, needs the outline.
TEST(DrawingPaperPaint, OtherModesDoNotFill) {
  testing::RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.DirectX->ClearTarget(kBlack);
  TVqPaperOwnerControl owner(96, 96);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 96, 96}, Mode::pmLine);
  paper.ForceRenderPolys = true;
  TVqPaperPolygon* p = paper.AddPolygon({{20, 20}, {70, 20}, {70, 70}, {20, 70}}, false);
  p->Color = 0xFF00FF00u;
  paper.SetSelected(nullptr);
  paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 96, 96));
  EXPECT_EQ(host.Pixel(45, 45), kBlack);
  EXPECT_NE(host.Pixel(45, 20), kBlack);  // the outline is drawn
}

TEST(DrawingPaperPaint, InactiveLayerUsesTheInactiveColour) {
  testing::RenderHost host({.Width = 96, .Height = 96, .Record = false});
  host.DirectX->ClearTarget(kBlack);
  TVqPaperOwnerControl owner(96, 96);
  TVqVirtualPaper paper(&owner, TRect{0, 0, 96, 96}, Mode::pmPolygon);
  TVqPaperPolygon* p = paper.AddPolygon({{10, 10}, {40, 10}, {40, 40}, {10, 40}}, false);
  p->InactiveColor = 0xFF0000FFu;
  p->Color = 0xFFFF0000u;
  // The polygon stays on layer 0 while the new layer 1 becomes current, which makes the polygon's
  // layer inactive. The two colours differ, so the probe tells which one was used.
  paper.AddLayer();
  paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 96, 96));
  // The middle of the square, 15 pixels from every edge, so the outline does not matter.
  EXPECT_EQ(host.Pixel(25, 25), 0xFF0000FFu);
}

}  // namespace
}  // namespace vq
