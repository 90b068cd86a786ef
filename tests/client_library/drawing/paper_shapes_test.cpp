// The drawing surface's shapes: saved-settings round trips, hit tests at their tolerances and
// scripted mouse sequences through the editing state machine, on a 640 x 480 owner whose
// surface shows a 4:3 picture (virtual and pixel Y then differ only by the virtual scale).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_library/drawing/virtual_paper.h"
#include "support/render_host.h"

namespace vq {
namespace {

// The surface keeps a pointer to its owner, so the owner is declared first and outlives it.
struct PaperFixture {
  TVqPaperOwnerControl Owner{640, 480};
  TVqVirtualPaper Paper{&Owner, TRect{0, 0, 640, 480}, TVqVirtualPaperMode::pmPolygon};
};

// Clockwise on the screen from the top left, with its centre at (150, 150). The tests rely on this
// order: index 0 is the top left corner, 2 the bottom right, and edge 0 to 1 is the top one.
std::vector<TPoint> Square() { return {{100, 100}, {200, 100}, {200, 200}, {100, 200}}; }

// ---- Saved settings ---------------------------------------------------------------------------

struct RoundTripCase {
  const char* Name;
  // Makes a shape on the surface, saves it, loads the document into a new shape and returns
  // both point lists (pixels).
  std::function<std::pair<std::vector<TPoint>, std::vector<TPoint>>(TVqVirtualPaper&, IVqPaperOwner&)> Run;
};

const RoundTripCase kRoundTrips[] = {
    {"line in pixels",
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       // The flag given when saving and the one given when loading must agree, since they say
       // whether the numbers are pixels or virtual coordinates.
       TVqPaperLine a(&o, &p, 10, 20, 300, 40, false);
       TVqPaperLine b(&o, &p, a.SaveToVqData(false), false);
       return std::make_pair(a.GetPointList(false), b.GetPointList(false));
     }},
    {"line in virtual coordinates",
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       // The document holds virtual coordinates here, yet pixels are compared: converting there
       // and back has to return to the same pixel, without a rounding step.
       TVqPaperLine a(&o, &p, 10, 20, 300, 40, false);
       TVqPaperLine b(&o, &p, a.SaveToVqData(true), true);
       return std::make_pair(a.GetPointList(false), b.GetPointList(false));
     }},
    {"tripwire, point form",
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       // The save call reports through n how many points it wrote, and the two flags of the
       // loading constructor select virtual coordinates and the point form.
       TVqPaperTripWire a(&o, &p, {{10, 10}, {200, 50}, {320, 300}}, false);
       int32_t n = 0;
       TVqPaperTripWire b(&o, &p, a.SaveCoordsToVqData(n), true, false);
       EXPECT_EQ(n, 3);
       return std::make_pair(a.GetPointList(false), b.GetPointList(false));
     }},
    {"tripwire, section form",
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperTripWire a(&o, &p, {{10, 10}, {200, 50}, {320, 300}}, false);
       int32_t n = 0;
       IVqDataPtr d = a.SaveCoordsToArrayVqData(n);
       EXPECT_EQ(n, 3);
       // Three points make two sections, so the document has two items while n still counts the
       // three points.
       EXPECT_EQ(d->GetCount(), 2);
       TVqPaperTripWire b(&o, &p, d, true, true);
       return std::make_pair(a.GetPointList(false), b.GetPointList(false));
     }},
    {"polygon document",
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon a(&o, &p, std::vector<TPoint>{{5, 5}, {600, 30}, {300, 470}}, false);
       TVqPaperPolygon b(&o, &p, a.SaveToVqData(true), true);
       return std::make_pair(a.GetPointList(false), b.GetPointList(false));
     }},
    {"polygon 16-bit array",
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon a(&o, &p, std::vector<TPoint>{{5, 5}, {600, 30}, {300, 470}}, false);
       TVqPaperPolygon b(&o, &p, a.SaveToArray(true), true);
       return std::make_pair(a.GetPointList(false), b.GetPointList(false));
     }},
    {"rectangle edge form",
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperRectangle a(&o, &p, 40, 50, 140, 90, false);
       TVqPaperRectangle b(&o, &p, a.SaveToVqData(true), true);
       return std::make_pair(a.GetPointList(false), b.GetPointList(false));
     }},
    {"rectangle corner form",
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       // The corner form is loaded by a constructor that takes no coordinate flag, unlike the edge
       // form above.
       TVqPaperRectangle a(&o, &p, 40, 50, 140, 90, false);
       TVqPaperRectangle b(&o, &p, a.SaveCoordsToArrayVqData());
       return std::make_pair(a.GetPointList(false), b.GetPointList(false));
     }},
};

TEST(DrawingShapesSettings, EverySectionFormRoundTrips) {
  for (const RoundTripCase& c : kRoundTrips) {
    SCOPED_TRACE(c.Name);
    // A new surface for each case keeps the shapes and settings of one form from reaching the
    // next.
    PaperFixture f;
    const auto [saved, loaded] = c.Run(f.Paper, f.Owner);
    EXPECT_EQ(saved, loaded);
  }
}

TEST(DrawingShapesSettings, DocumentsShortOfItemsLoadNothing) {
  PaperFixture f;
  // A document with a single item that has just an X: too short for a line, which needs two
  // points, and for the polygon tried at the end.
  IVqDataPtr one = CreateVqData();
  one->AddVqData()->WriteInteger("X", 5);
  TVqPaperLine line(&f.Owner, &f.Paper, one, false);
  EXPECT_EQ(line.GetPointCount(), 0);
  IVqDataPtr flat = CreateVqData();
  // Left equals Right, so the rectangle would have no width. It is then left without corners, and
  // saving it writes no items.
  flat->WriteInteger("Left", 10);
  flat->WriteInteger("Right", 10);
  flat->WriteInteger("Top", 5);
  flat->WriteInteger("Bottom", 50);
  TVqPaperRectangle rect(&f.Owner, &f.Paper, flat, false);
  EXPECT_FALSE(rect.HasCorners());
  EXPECT_EQ(rect.SaveToVqData(false)->GetCount(), 0);
  // The surface reports a document it cannot use by returning null and not by adding an empty
  // polygon, so callers must check the result.
  EXPECT_EQ(f.Paper.AddPolygon(one, true), nullptr);
}

TEST(DrawingShapesSettings, SectionFormKeepsOnlyTheFirstStart) {
  PaperFixture f;
  IVqDataPtr d = CreateVqData();
  // The second section starts at (5000, 5000), not at (1000, 0) where the first one ends. Its
  // start is dropped and its end appended, so the two sections still join up into three points.
  for (const auto& s : {std::vector<int>{0, 0, 1000, 0}, std::vector<int>{5000, 5000, 2000, 1000}}) {
    IVqDataPtr item = d->AddVqData();
    item->WriteInteger("X0", s[0]);
    item->WriteInteger("Y0", s[1]);
    item->WriteInteger("X1", s[2]);
    item->WriteInteger("Y1", s[3]);
  }
  TVqPaperTripWire w(&f.Owner, &f.Paper, d, true, true);
  EXPECT_EQ(w.GetPointList(true), (std::vector<TPoint>{{0, 0}, {1000, 0}, {2000, 1000}}));
}

TEST(DrawingShapesSettings, TripWireMaxLengthCountsPoints) {
  PaperFixture f;
  TVqPaperTripWire w(&f.Owner, &f.Paper, Square(), false);
  w.SetMaxLength(4);
  // The length is set in sections and kept in points: 4 sections need 5 points. MaxLength returns
  // the point count, so it does not give back the number that was set.
  EXPECT_EQ(w.MaxPointCount(), 5);
  EXPECT_EQ(w.MaxLength(), 5);
}

// The counter names stand on either side of the first section, 40 pixels off its middle: the
// right-to-left one above a section drawn left to right, the left-to-right one below. Each is
// hidden by the name it has then, so a renamed counter answers to its new name only.
TEST(DrawingShapesSettings, TripWireCounterNamesShowAndHideByTheirNames) {
  struct Case {
    const char* what;
    std::function<void(TVqPaperTripWire&)> set;
    // Whether text is expected around (150, 60) and around (150, 140), the places 40 pixels above
    // and below the middle of the first section.
    bool above, below;
  };
  const Case cases[] = {
      {"not shown", [](TVqPaperTripWire&) {}, false, false},
      {"shown", [](TVqPaperTripWire& w) { w.SetCounterNames(true, "", ""); }, true, true},
      {"the left-to-right one hidden",
       [](TVqPaperTripWire& w) {
         w.SetCounterNames(true, "", "");
         w.SetCounterVisible("LTR", false);
       },
       true, false},
      {"the left-to-right one renamed, then hidden by its old name",
       [](TVqPaperTripWire& w) {
         // The third argument renames the left-to-right counter. Hiding "LTR" then matches neither
         // counter, so both stay visible.
         w.SetCounterNames(true, "", "Out");
         w.SetCounterVisible("LTR", false);
       },
       true, true},
      {"the right-to-left one hidden, the renamed one hidden by its new name",
       [](TVqPaperTripWire& w) {
         // Only the left-to-right counter has a new name here, so the other still answers to "RTL"
         // and each is hidden by its present name.
         w.SetCounterNames(true, "", "Out");
         w.SetCounterVisible("RTL", false);
         w.SetCounterVisible("Out", false);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RenderHost host({.Width = 320, .Height = 240, .Record = false});
    // The target is cleared to black so that a pixel with any colour in it must have been painted.
    host.DirectX->ClearTarget(0xFF000000u);
    TVqPaperOwnerControl owner(320, 240);
    TVqVirtualPaper paper(&owner, TRect{0, 0, 320, 240}, TVqVirtualPaperMode::pmTripWire);
    TVqPaperTripWire* wire = paper.AddTripWire(Square(), false);
    ASSERT_NE(wire, nullptr);
    c.set(*wire);
    paper.Paint(*host.DirectX, TVqDXRect::Create(0, 0, 320, 240));
    // Lit pixels within a text's reach of each name's place, clear of the wire itself.
    const auto lit = [&](int32_t cx, int32_t cy) {
      int n = 0;
      // The box covers x 120 to 180 and 10 rows either side of cy: rows 50 to 70 and 130 to 150.
      // It misses the sections at y 100 and y 200 and the one at x 200.
      for (int32_t y = cy - 10; y <= cy + 10; ++y) {
        // The alpha is masked off because the cleared black is opaque and would otherwise count as
        // lit.
        for (int32_t x = cx - 30; x <= cx + 30; ++x) n += (host.Pixel(x, y) & 0x00FFFFFFu) != 0 ? 1 : 0;
      }
      return n;
    };
    EXPECT_EQ(lit(150, 60) > 0, c.above);
    EXPECT_EQ(lit(150, 140) > 0, c.below);
  }
}

// ---- Hit tests --------------------------------------------------------------------------------

struct HitCase {
  const char* Name;
  float Zoom;
  // Builds its shape directly on the owner and surface without adding it to the surface's list, so
  // just that shape's own hit test is asked.
  std::function<bool(TVqVirtualPaper&, IVqPaperOwner&)> Hit;
  bool Expected;
};

// The cases come in pairs around a limit, one just inside and one just outside, so a change of
// tolerance by a pixel or two shows up as a failure.
const HitCase kHits[] = {
    {"corner handle 5 px off hits", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon s(&o, &p, Square(), false);
       return s.GetSelectedPoint(105, 100) != nullptr;
     },
     true},
    {"corner handle 6 px off misses", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon s(&o, &p, Square(), false);
       return s.GetSelectedPoint(106, 100) != nullptr;
     },
     false},
    {"corner handle at zoom 2 shrinks to 3 px", 2,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon s(&o, &p, Square(), false);
       // At zoom 1 a distance of 4 is within the 5 pixel reach; zoom 2 halves the reach to 3 after
       // rounding, so the same distance misses.
       return s.GetSelectedPoint(104, 100) != nullptr;
     },
     false},
    {"edge within 3 px hits", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon s(&o, &p, Square(), false);
       return s.GetSelectedEdge(150, 102) != nullptr;
     },
     true},
    {"edge 4 px away misses", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon s(&o, &p, Square(), false);
       return s.GetSelectedEdge(150, 104) != nullptr;
     },
     false},
    {"rotation ring: the centre itself misses", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon s(&o, &p, Square(), false);
       // The target for rotating is a ring and not a disc: distance 0 misses, 4 hits and 6 misses.
       return s.IsRotationCenterSelected(150, 150);
     },
     false},
    {"rotation ring: 4 px from the centre hits", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon s(&o, &p, Square(), false);
       return s.IsRotationCenterSelected(154, 150);
     },
     true},
    {"rotation ring: 6 px from the centre misses", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon s(&o, &p, Square(), false);
       return s.IsRotationCenterSelected(156, 150);
     },
     false},
    {"dot of size 4 hit at 5 px", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperDot d(&o, &p, 50, 50, false, 4);
       // The dot's reach is a little more than its size: with size 4 a press 5 pixels away still
       // hits.
       return d.IsSelected(55, 50);
     },
     true},
    {"dot of size 4 missed at 6 px", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperDot d(&o, &p, 50, 50, false, 4);
       return d.IsSelected(56, 50);
     },
     false},
    {"line within 2 px, whatever the zoom", 2,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperLine l(&o, &p, 0, 10, 100, 10, false);
       // Distance 2 hits and 4 misses at zoom 2. Were the tolerance divided by the zoom as for
       // handles, 2 pixels would already be too far.
       return l.IsSelected(50, 12) && !l.IsSelected(50, 14);
     },
     true},
    {"concave polygon's notch misses", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon l(&o, &p, std::vector<TPoint>{{0, 0}, {100, 0}, {100, 40}, {40, 40}, {40, 100}, {0, 100}},
                         false);
       // The point lies within the bound of 0 to 100 but in the corner cut out of the L, so a test
       // of the bounding box alone would wrongly hit.
       return l.IsSelected(80, 80);
     },
     false},
    {"concave polygon's arm hits", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperPolygon l(&o, &p, std::vector<TPoint>{{0, 0}, {100, 0}, {100, 40}, {40, 40}, {40, 100}, {0, 100}},
                         false);
       return l.IsSelected(20, 80);
     },
     true},
    {"tripwire section within 2 px", 1,
     [](TVqVirtualPaper& p, IVqPaperOwner& o) {
       TVqPaperTripWire w(&o, &p, {{0, 0}, {100, 0}, {100, 100}}, false);
       // The hit test must come first, as it records which section was hit; the left-to-right
       // order of && ensures that. Section 1 is the second one, from (100, 0) to (100, 100).
       return w.IsSelected(102, 50) && w.LastSelectedSection() == 1;
     },
     true},
};

TEST(DrawingShapesHitTest, TolerancesFollowTheZoom) {
  for (const HitCase& c : kHits) {
    SCOPED_TRACE(c.Name);
    TVqPaperOwnerControl owner(640, 480);
    // The last argument makes the surface zoomable, which is asked for only in the cases with
    // another zoom than 1. This constructor takes no client area, so it is set separately before
    // the zoom.
    TVqVirtualPaper paper(&owner, TVqVirtualPaperMode::pmPolygon, c.Zoom != 1);
    paper.SetClientArea({0, 0, 640, 480});
    paper.SetZoomFactor(c.Zoom);
    EXPECT_EQ(c.Hit(paper, owner), c.Expected);
  }
}

TEST(DrawingShapesHitTest, PointLookupsAndLimits) {
  PaperFixture f;
  TVqPaperPolygon s(&f.Owner, &f.Paper, Square(), false);
  // Starts at a value that is neither a result nor the miss mark, so the check for -1 proves that
  // a miss writes the index.
  int index = 7;
  // This lookup wants the exact pixel: one pixel off returns null, where the handle hit test would
  // accept up to 5.
  EXPECT_EQ(s.GetPointByCoord(101, 100, index), nullptr);
  EXPECT_EQ(index, -1);
  EXPECT_NE(s.GetPointByCoord(200, 200, index), nullptr);
  EXPECT_EQ(index, 2);
  EXPECT_FALSE(s.IsReachMaxPointCount());
  s.SetMinPointCount(5);
  EXPECT_FALSE(s.IsReachMinPointCount());
  TVqPaperPolygon empty(&f.Owner, &f.Paper, std::vector<TPoint>{}, false);
  EXPECT_TRUE(empty.IsReachMinPointCount());
  // Four points have indices 0 to 3; the first one past the end throws and does not return a
  // default point.
  EXPECT_THROW(s.GetPointByIndex(4), EListError);
}

// ---- Mouse sequences --------------------------------------------------------------------------

TEST(DrawingShapesMouse, PointDragAndRightButtonCancel) {
  PaperFixture f;
  TVqPaperPolygon s(&f.Owner, &f.Paper, Square(), false);
  // The press is a pixel off the corner and still grabs it. The point then goes to the mouse
  // position itself, so that pixel is not kept as an offset.
  s.OnMouseDown(TVqMouseButton::mbLeft, 0, 101, 101);
  EXPECT_EQ(s.Mode(), 1);
  s.OnMouseMove(0, 80, 90);
  EXPECT_EQ(s.GetIntPointByIndex(0), (TPoint{80, 90}));
  // During a drag the right button cancels and restores the point's place from before the press.
  // Outside a drag the same button removes or inserts points, so the mode has to be looked at
  // first.
  s.OnMouseDown(TVqMouseButton::mbRight, 0, 80, 90);
  EXPECT_EQ(s.Mode(), 0);
  EXPECT_EQ(s.GetIntPointByIndex(0), (TPoint{100, 100}));
}

TEST(DrawingShapesMouse, EdgeDragMovesTheEdgeParallel) {
  PaperFixture f;
  TVqPaperPolygon s(&f.Owner, &f.Paper, Square(), false);
  s.OnMouseDown(TVqMouseButton::mbLeft, 0, 150, 101);
  ASSERT_EQ(s.Mode(), 2);
  s.OnMouseMove(0, 160, 80);  // the edge moves to the mouse, perpendicular to itself
  // Only the part of the movement across the edge counts: the mouse went 10 pixels to the right as
  // well, but the ends keep x 100 and 200.
  EXPECT_EQ(s.GetIntPointByIndex(0), (TPoint{100, 80}));
  EXPECT_EQ(s.GetIntPointByIndex(1), (TPoint{200, 80}));
  s.OnMouseUp(TVqMouseButton::mbLeft, 0, 160, 80);
  EXPECT_EQ(s.Mode(), 0);
}

TEST(DrawingShapesMouse, MoveStopsAtTheHeldClientArea) {
  PaperFixture f;
  // The flag belongs to the surface, so it applies to a shape that is only attached to it, as
  // here.
  f.Paper.HoldObjectsInsideClientArea = true;
  TVqPaperPolygon s(&f.Owner, &f.Paper, Square(), false);
  s.OnMouseMove(0, 130, 130);
  s.OnMouseDown(TVqMouseButton::mbLeft, 0, 130, 130);
  ASSERT_EQ(s.Mode(), 3);
  s.OnMouseMove(0, 20, 130);  // bound left 100 - 110 = -10: inside the 20 px margin
  EXPECT_EQ(s.Bound().Left, -10);
  s.OnMouseMove(0, 0, 130);  // -30: refused, the drag position stays
  EXPECT_EQ(s.Bound().Left, -10);
  // The step is counted from the last accepted position, x 20, and not from the refused 0: 15 - 20
  // is -5, which takes the left side from -10 to -15.
  s.OnMouseMove(0, 15, 130);
  EXPECT_EQ(s.Bound().Left, -15);
}

TEST(DrawingShapesMouse, RotationEndsRotatedAndRightButtonRestores) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "released");
    PaperFixture f;
    TVqPaperPolygon s(&f.Owner, &f.Paper, Square(), false);
    // Four pixels right of the centre is on the rotation ring, so the press starts a rotation and
    // not a move, although the point is inside the polygon.
    s.OnMouseDown(TVqMouseButton::mbLeft, 0, 154, 150);
    ASSERT_EQ(s.Mode(), 5);
    s.OnMouseMove(0, 150, 154);  // a quarter turn about the press position
    const TPoint turned = s.GetIntPointByIndex(0);
    EXPECT_NE(turned, (TPoint{100, 100}));
    if (cancel) {
      s.OnMouseDown(TVqMouseButton::mbRight, 0, 150, 154);
      // Cancelling has to give back the exact starting points, without rounding left over from the
      // turn.
      EXPECT_EQ(s.GetPointList(false), Square());
    } else {
      s.OnMouseUp(TVqMouseButton::mbLeft, 0, 150, 154);
      EXPECT_EQ(s.GetIntPointByIndex(0), turned);
      // Releasing the button commits the turn: the stored original becomes the turned position, so
      // a later rotation or cancel would start from there.
      EXPECT_EQ(s.PointAt(0)->Original(), turned);
    }
    EXPECT_EQ(s.Mode(), 0);
  }
}

TEST(DrawingShapesMouse, RightButtonRemovesAndInsertsPoints) {
  PaperFixture f;
  TVqPaperPolygon triangle(&f.Owner, &f.Paper, std::vector<TPoint>{{100, 100}, {200, 100}, {150, 200}}, false);
  triangle.OnMouseDown(TVqMouseButton::mbRight, 0, 100, 100);
  // A triangle is at the polygon's minimum, so the press on its corner removes nothing.
  EXPECT_EQ(triangle.GetPointCount(), 3);
  TVqPaperPolygon square(&f.Owner, &f.Paper, Square(), false);
  square.OnMouseDown(TVqMouseButton::mbRight, 0, 100, 100);
  EXPECT_EQ(square.GetPointCount(), 3);
  square.OnMouseDown(TVqMouseButton::mbRight, 0, 150, 200);  // on the edge (200, 200)-(100, 200)
  EXPECT_EQ(square.GetPointCount(), 4);
  // After the removal the points are (200, 100), (200, 200) and (100, 200). The new one goes
  // between the ends of the edge that was hit, indices 1 and 2, and so becomes index 2.
  EXPECT_EQ(square.GetIntPointByIndex(2), (TPoint{150, 200}));
  // Exactly one point inside the inset rectangle: that point stays.
  TVqPaperPolygon edge(&f.Owner, &f.Paper, std::vector<TPoint>{{5, 5}, {300, 300}, {5, 400}, {630, 5}}, false);
  ASSERT_TRUE(edge.PointsOutSide());
  edge.OnMouseDown(TVqMouseButton::mbRight, 0, 300, 300);
  // The polygon has four points, so the minimum of three would allow the removal; it is refused
  // because the other three lie too near the border.
  EXPECT_EQ(edge.GetPointCount(), 4);
  TVqPaperTripWire wire(&f.Owner, &f.Paper, {{100, 100}, {200, 100}, {300, 150}}, false);
  wire.OnMouseDown(TVqMouseButton::mbRight, 0, 200, 100);
  // A tripwire is an open path and can go down to two points, where a polygon stops at three.
  EXPECT_EQ(wire.GetPointCount(), 2);
  wire.OnMouseDown(TVqMouseButton::mbRight, 0, 150, 100);
  EXPECT_EQ(wire.GetPointCount(), 2);  // no edge dragging: never inserts
}

TEST(DrawingShapesMouse, DirectionRefusesLengthsBelowTwenty) {
  PaperFixture f;
  TVqPaperDirection d(&f.Owner, &f.Paper, 100, 100, 150, 100, false);
  // The mode is set directly, which starts the drag of the end point without a mouse press that
  // would have to hit it.
  d.SetMode(4);
  // The length would be 19, so the move is ignored and the old end stays. The next move makes it
  // exactly 20, which is allowed.
  d.OnMouseMove(0, 119, 100);
  EXPECT_EQ(d.EndPoint(), (TPoint{150, 100}));
  d.OnMouseMove(0, 120, 100);
  EXPECT_EQ(d.EndPoint(), (TPoint{120, 100}));
}

TEST(DrawingShapesMouse, RectangleKeepsItsCornersAndScalesSymmetrically) {
  PaperFixture f;
  TVqPaperRectangle r(&f.Owner, &f.Paper, 100, 100, 200, 160, false);
  r.OnMouseDown(TVqMouseButton::mbLeft, 0, 101, 101);
  ASSERT_EQ(r.Mode(), 1);
  r.OnMouseMove(0, 250, 190);  // past the opposite corner
  r.OnMouseMove(0, 250, 190);  // the corner table settles one move after the points
  // The dragged corner has passed the fixed one at (200, 160), so the sides swap roles: the old
  // right is now the left and the old bottom the top. Left stays below Right and Top below Bottom.
  EXPECT_EQ(r.GetLeft(), 200);
  EXPECT_EQ(r.GetRight(), 250);
  EXPECT_EQ(r.GetTop(), 160);
  EXPECT_EQ(r.GetBottom(), 190);
  r.OnMouseUp(TVqMouseButton::mbLeft, 0, 250, 190);

  TVqPaperRectangle s(&f.Owner, &f.Paper, 100, 100, 200, 160, false);
  s.SymetricScale = true;
  s.OnMouseDown(TVqMouseButton::mbLeft, 0, 200, 130);  // right edge
  ASSERT_EQ(s.Mode(), 2);
  s.OnMouseMove(0, 210, 130);  // 10 px wider, about the centre of the press
  // The 10 pixels are shared between both sides, 5 each, so 100 to 200 becomes 95 to 205 and the
  // centre stays at 150.
  EXPECT_EQ(s.GetLeft(), 95);
  EXPECT_EQ(s.GetRight(), 205);
  EXPECT_EQ(s.BoundCenter(), (TPoint{150, 130}));

  TVqPaperRectangle t(&f.Owner, &f.Paper, 0, 0, 1, 1, false);
  t.SetRectangle(TVqDXRect::Create(10.5f, 20.5f, 30.5f, 40.5f));
  // Corners are whole pixels, and the halves used here go down: 10.5 becomes 10 and 30.5 becomes
  // 30.
  EXPECT_EQ(t.GetPointList(false), (std::vector<TPoint>{{10, 20}, {30, 20}, {30, 40}, {10, 40}}));
}

TEST(DrawingShapesMouse, RectangleFollowsItsMovingLine) {
  PaperFixture f;
  TVqPaperTripWire wire(&f.Owner, &f.Paper, {{0, 100}, {400, 100}}, false);
  TVqPaperRectangle r(&f.Owner, &f.Paper, 10, 10, 50, 30, false);
  r.SetMovingLine(&wire);
  // The position is a fraction of the line's length: 0.5 of the 400 pixels from x 0 gives the
  // centre (200, 100).
  r.PosOnLine = 0.5;
  testing::RenderHost host({.Width = 640, .Height = 480, .Record = false});
  // The rectangle takes its place on the line while it is drawn, so the centre is right only after
  // Draw. Until then it is where it was made, around (30, 20).
  r.Draw(*host.DirectX, f.Paper.GetClientArea(), false);
  EXPECT_EQ(r.BoundCenter(), (TPoint{200, 100}));
  EXPECT_DOUBLE_EQ(r.PosOnLine, 0.5);
}

TEST(DrawingShapesThresholdDirection, AnglesAndArms) {
  PaperFixture f;
  // The numbers are the start point, the length of 100, the direction of 0 degrees, which points
  // right, and the tolerance of 30 degrees to either side.
  TVqPaperThresholdDirection d(&f.Owner, &f.Paper, 200, 200, 100, 0, 30, true);
  EXPECT_EQ(d.EndPoint(), (TPoint{300, 200}));
  EXPECT_NEAR(d.GetDirectionInDegress(), 0, 1e-4);
  EXPECT_NEAR(d.GetDirectionTresholdInDegress(), 30, 1e-3);
  d.SetDirectionInDegress(90);
  // Angles run anticlockwise as seen, while y grows downwards, so 90 degrees lowers y from 200 to
  // 100.
  EXPECT_EQ(d.EndPoint(), (TPoint{200, 100}));  // up on the screen
  // Dragging arm A more than 90 degrees away resets the tolerance to 90.
  TVqPaperThresholdDirection e(&f.Owner, &f.Paper, 200, 200, 100, 0, 30, true);
  const D3DXVECTOR2 arm = e.TresholdDirA();
  // The arm is a vector from the start point, so adding half of it gives a press in the middle of
  // the arm, away from the main direction.
  e.OnMouseDown(TVqMouseButton::mbLeft, 0, 200 + int(arm.x / 2), 200 + int(arm.y / 2));
  ASSERT_EQ(e.SelectedDir(), TVqSelectedDir::sdTreshA);
  ASSERT_EQ(e.Mode(), 4);
  // The mouse stays on the arm's own side, at an offset of -50 across and 80 up or down. That is
  // about 122 degrees from the main direction, beyond the limit of 90.
  e.OnMouseMove(0, 150, 200 + (arm.y > 0 ? 80 : -80));
  EXPECT_NEAR(e.GetDirectionTresholdInDegress(), 90, 1e-3);
  // Turning the main tip keeps the arms symmetric about it.
  TVqPaperThresholdDirection g(&f.Owner, &f.Paper, 200, 200, 100, 0, 30, true);
  // The press is 10 pixels short of the tip at (300, 200), on the main line, and still takes hold
  // of the main direction.
  g.OnMouseDown(TVqMouseButton::mbLeft, 0, 290, 200);
  ASSERT_EQ(g.SelectedDir(), TVqSelectedDir::sdMain);
  g.OnMouseMove(0, 200, 100);
  EXPECT_NEAR(g.GetDirectionInDegress(), 90, 1e-3);
  const double a = std::atan2(g.TresholdDirA().y, g.TresholdDirA().x), b = std::atan2(g.TresholdDirB().y, g.TresholdDirB().x);
  // In screen coordinates up is -pi/2, so adding pi/2 gives each arm's angle from the main
  // direction. The signs differ between the two sides, hence the absolute values.
  EXPECT_NEAR(std::fabs(a + 3.14159265 / 2), std::fabs(b + 3.14159265 / 2), 1e-3);
}

TEST(DrawingShapesArrow, PointsFromTheLowerToTheUpperEdge) {
  PaperFixture f;
  TVqPaperArrow a(&f.Owner, &f.Paper, 0, 0, 200, 100, false);
  // The direction and outline are derived from the corners by this call, so it has to come before
  // they are read.
  a.UpdateArrowPoints();
  // Points 2-3 are the lower edge (y 100), 0-1 the upper (y 0).
  EXPECT_EQ(a.Dir().x, 0);
  // The direction runs from the middle of the lower edge, (100, 100), to the middle of the upper
  // one, (100, 0), and keeps its length of 100.
  EXPECT_EQ(a.Dir().y, -100);
  ASSERT_EQ(a.ArrowPoints().size(), 8u);
  // The outline is closed by repeating its first point at the end, so the eight entries describe
  // seven corners.
  EXPECT_EQ(a.ArrowPoints()[7], a.ArrowPoints()[0]);
  const std::vector<TPoint> before = a.GetPointList(false);
  a.SetEndPoint(100, 100);  // 0 px from the lower edge's middle: nothing changes
  // An arrow of no length would have no direction, so the request is dropped and the corners stay
  // untouched.
  EXPECT_EQ(a.GetPointList(false), before);
}

}  // namespace
}  // namespace vq
