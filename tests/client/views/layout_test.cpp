// The layout's geometry and edit operations: loading defaults, divide and collapse, swaps,
// the spot rotation, the bandwidth rule, the mask picture, and documents that try to make a
// layout too large or break its edits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/views/layout.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

// Takes the four edges in the order top, left, bottom, right, not x, y, width, height. The tests
// place panels in fractions, so Rect(0, 0.5f, 1, 1) is the right half.
TVqDisplayPanelRect Rect(float top, float left, float bottom, float right) {
  TVqDisplayPanelRect r;
  r.Top = top;
  r.Left = left;
  r.Bottom = bottom;
  r.Right = right;
  return r;
}

// Compares floats exactly, so expected values must be rounded the same way as the layout rounds
// them. The ASSERT ends only this helper; the calling test carries on after a null item.
void ExpectRect(const TVqLayoutItem* item, float top, float left, float bottom, float right) {
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->GetRect().Top, top);
  EXPECT_EQ(item->GetRect().Left, left);
  EXPECT_EQ(item->GetRect().Bottom, bottom);
  EXPECT_EQ(item->GetRect().Right, right);
}

// A layout of panels with the given rectangles, each empty or showing camera n + 1.
std::unique_ptr<TVqLayout> LayoutOf(const std::vector<TVqDisplayPanelRect>& rects, bool empty = true) {
  auto layout = std::make_unique<TVqLayout>(4.0f / 3.0f, false);
  for (const TVqDisplayPanelRect& rect : rects) {
    // The count is read before AddItem, so the panel index handed to the constructor is the
    // position the item is about to take.
    auto item = std::make_unique<TVqLayoutItem>(layout.get(), nullptr, layout->GetItemCount());
    item->SetRect(rect);
    item->SetEmpty(empty);
    // Also read before AddItem: the first panel gets camera 1, the second camera 2. Tests rely on
    // this numbering through Camera(n).
    if (!empty) item->SetCameraID(TGUID{static_cast<uint32_t>(layout->GetItemCount() + 1)});
    layout->AddItem(std::move(item));
  }
  return layout;
}

TGUID Camera(uint32_t n) { return TGUID{n}; }

TEST(LayoutTest, AnEmptyDocumentLoadsTheDefaults) {
  int changes = 0;
  TVqLayout layout;
  // Counts announcements, so the check below shows that a whole load fires the event once, not
  // once per field.
  layout.SetOnChange([&](TVqLayout* sender) {
    EXPECT_EQ(sender, &layout);
    ++changes;
  });
  layout.LoadFromVqData(CreateVqData());
  EXPECT_FALSE(layout.GetID().IsNull());
  EXPECT_EQ(layout.GetName(), "");
  EXPECT_EQ(layout.GetCurrentSpot(), -1);
  EXPECT_FALSE(layout.GetVertical());
  EXPECT_EQ(layout.GetAspect(), static_cast<float>(4.0 / 3.0));
  EXPECT_EQ(layout.GetItemCount(), 0);
  EXPECT_FALSE(layout.GetHasPreviousLayout());
  EXPECT_EQ(layout.GetPreviousLayout(), nullptr);
  EXPECT_TRUE(layout.GetEmpty());
  EXPECT_EQ(changes, 1);
  // A second empty document gets another random ID.
  const TGUID first = layout.GetID();
  layout.LoadFromVqData(CreateVqData());
  EXPECT_NE(layout.GetID(), first);
}

TEST(LayoutTest, ACopyKeepsEverythingAndPanelIndicesBecomePositions) {
  auto layout = LayoutOf({Rect(0, 0, 1, 0.5f), Rect(0, 0.5f, 1, 1)}, false);
  layout->SetName("Lobby");
  layout->SetCurrentSpot(0);
  // An index that differs from the position 1 makes the renumbering in the copy visible.
  layout->GetItem(1)->SetPanelIndex(7);
  layout->GetItem(1)->SetSpot(true);
  layout->GetItem(0)->SetInfo(CreateVqData());
  layout->GetItem(0)->GetInfo()->WriteInteger("Zoom", 3);
  TVqLayout previous(2.0f, true);
  previous.SetName("Before");
  layout->SetPreviuseLayout(&previous);

  TVqLayout copy(layout.get());
  EXPECT_EQ(copy.GetID(), layout->GetID());
  EXPECT_EQ(copy.GetName(), "Lobby");
  EXPECT_EQ(copy.GetCurrentSpot(), 0);
  EXPECT_EQ(copy.GetAspect(), 4.0f / 3.0f);
  ASSERT_EQ(copy.GetItemCount(), 2);
  ExpectRect(copy.GetItem(1), 0, 0.5f, 1, 1);
  EXPECT_EQ(copy.GetItem(1)->GetCameraID(), Camera(2));
  EXPECT_EQ(copy.GetItem(1)->GetPanelIndex(), 1);  // its position, not the 7 it had
  EXPECT_EQ(copy.GetSpotCount(), 1);
  // Compares pointers: the copy's spot list has to lead to the copy's own panel, not to the
  // source's, which would dangle once the source is gone.
  EXPECT_EQ(copy.GetSpotItem(0), copy.GetItem(1));
  // The additional information is shared, not copied.
  EXPECT_EQ(copy.GetItem(0)->GetInfo(), layout->GetItem(0)->GetInfo());
  ASSERT_TRUE(copy.GetHasPreviousLayout());
  EXPECT_EQ(copy.GetPreviousLayout()->GetName(), "Before");
  EXPECT_TRUE(copy.GetPreviousLayout()->GetVertical());

  layout->SetPreviuseLayout(nullptr);
  EXPECT_FALSE(layout->GetHasPreviousLayout());
  EXPECT_EQ(layout->GetPreviousLayout(), nullptr);
  // A layout may take a copy of itself as its previous layout.
  layout->SetPreviuseLayout(layout.get());
  ASSERT_NE(layout->GetPreviousLayout(), nullptr);
  EXPECT_EQ(layout->GetPreviousLayout()->GetItemCount(), 2);
}

// Cells are numbered down each column before moving right: after a 2 x 2 division panel 1 lies
// below panel 0, panel 2 to its right and panel 3 diagonally opposite. Collapsing panel 0 needs
// exactly these three neighbours.
TEST(LayoutTest, DivideIntoFourThenCollapseBack) {
  auto layout = LayoutOf({Rect(0, 0, 1, 1)}, false);
  layout->GetItem(0)->SetSpot(true);
  // Gives the panel a real document, so the pointer comparison in the loop cannot pass merely
  // because both sides are null.
  layout->GetItem(0)->SetInfo(CreateVqData());
  layout->DivideItem(0, 2, 2);
  ASSERT_EQ(layout->GetItemCount(), 4);
  ExpectRect(layout->GetItem(0), 0, 0, 0.5f, 0.5f);
  ExpectRect(layout->GetItem(1), 0.5f, 0, 1, 0.5f);
  ExpectRect(layout->GetItem(2), 0, 0.5f, 0.5f, 1);
  ExpectRect(layout->GetItem(3), 0.5f, 0.5f, 1, 1);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(layout->GetItem(i)->GetPanelIndex(), i);
    EXPECT_EQ(layout->GetItem(i)->GetCameraID(), Camera(1));
    EXPECT_FALSE(layout->GetItem(i)->GetSpot());
    EXPECT_EQ(layout->GetItem(i)->GetInfo(), layout->GetItem(0)->GetInfo());
  }
  EXPECT_EQ(layout->GetSpotCount(), 0);  // the divided panel left the spots

  layout->CollapseItem(0);
  ASSERT_EQ(layout->GetItemCount(), 1);
  ExpectRect(layout->GetItem(0), 0, 0, 1, 1);
}

// The first count is the number of columns, the second the number of rows, so 3 x 1 gives three
// cells side by side.
TEST(LayoutTest, DivideRoundsEachCellToFloat) {
  auto layout = LayoutOf({Rect(0.1f, 0.1f, 0.7f, 0.8f)});
  layout->DivideItem(0, 3, 1);
  ASSERT_EQ(layout->GetItemCount(), 3);
  // The step is kept in double, about 0.2333, while each stored edge is narrowed to float. The
  // right edge is then derived from the already narrowed left edge, not from the panel's original
  // right edge, and an exact comparison fails if that order changes.
  const double dx = (double{0.8f} - double{0.1f}) / 3;
  const float left2 = static_cast<float>(double{0.1f} + 2 * dx);
  ExpectRect(layout->GetItem(2), 0.1f, left2, 0.7f, static_cast<float>(double{left2} + dx));
}

// A collapse that finds no complete block does nothing and raises nothing. In the first case the
// right-hand panel spans the full height 0 to 1, while panel 0 ends at 0.5.
TEST(LayoutTest, CollapseNeedsAWholeTwoByTwoBlock) {
  struct Case {
    const char* name;
    std::vector<TVqDisplayPanelRect> rects;
  };
  const std::vector<Case> cases = {
      {"no right neighbour of equal height", {Rect(0, 0, 0.5f, 0.5f), Rect(0, 0.5f, 1, 1), Rect(0.5f, 0, 1, 0.5f)}},
      {"no neighbour below", {Rect(0, 0, 0.5f, 0.5f), Rect(0, 0.5f, 0.5f, 1)}},
      {"no corner panel", {Rect(0, 0, 0.5f, 0.5f), Rect(0, 0.5f, 0.5f, 1), Rect(0.5f, 0, 1, 0.5f)}},
      // Zero-sized panels whose sides all coincide: one panel would stand for two corners.
      {"degenerate panels", {Rect(0, 0, 0, 0), Rect(0, 0, 0, 0), Rect(0, 0, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = LayoutOf(c.rects);
    // The saved text covers every field the layout writes out, so a half-done collapse shows even
    // when the panel count is unchanged.
    const std::string before = VqDataToText(layout->SaveToVqData());
    layout->CollapseItem(0);
    EXPECT_EQ(layout->GetItemCount(), static_cast<int32_t>(c.rects.size()));
    EXPECT_EQ(VqDataToText(layout->SaveToVqData()), before);
  }
}

TEST(LayoutTest, DivideRefusesCountsBelowOneAndGridsTooLarge) {
  // Each pair aims at a different check: -1 x -1 has the acceptable product 1, 65536 x 65536 is
  // 2^32 and would wrap to 0 in 32 bits, and 4097 x 1 is one panel over the limit.
  for (auto [x, y] : std::vector<std::pair<int32_t, int32_t>>{{0, 2}, {2, 0}, {-1, -1}, {65536, 65536}, {4097, 1}}) {
    SCOPED_TRACE(std::to_string(x) + " x " + std::to_string(y));
    auto layout = LayoutOf({Rect(0, 0, 1, 1)});
    // The init captures give the lambda copies of x and y, because C++17 does not let a lambda
    // capture structured bindings by name.
    EXPECT_TRUE(Raises<EVqLayout>([&, x = x, y = y] { layout->DivideItem(0, x, y); }));
    EXPECT_EQ(layout->GetItemCount(), 1);
    ExpectRect(layout->GetItem(0), 0, 0, 1, 1);
  }
  auto layout = LayoutOf({Rect(0, 0, 1, 1)});
  // A bad panel index raises the list's error, whereas a bad grid raises EVqLayout.
  EXPECT_TRUE(Raises<EListError>([&] { layout->DivideItem(1, 2, 2); }));
  EXPECT_TRUE(Raises<EListError>([&] { layout->CollapseItem(-1); }));
  // 64 x 64 is 4096, exactly the limit, which is still allowed. The cells take the place of the
  // divided panel, so that one does not count in addition.
  layout->DivideItem(0, 64, 64);
  EXPECT_EQ(layout->GetItemCount(), TVqLayout::kMaxItemCount);
}

TEST(LayoutTest, SwapExchangesTwoPanelsEitherWay) {
  // Spells the order as letters, 'A' for panel index 0. The rectangles are all equal, so the panel
  // index, which travels with its panel in a swap, is what tells them apart.
  auto names = [](const TVqLayout& layout) {
    std::string s;
    for (int i = 0; i < layout.GetItemCount(); ++i) s += static_cast<char>('A' + layout.GetItem(i)->GetPanelIndex());
    return s;
  };
  auto layout = LayoutOf({Rect(0, 0, 1, 1), Rect(0, 0, 1, 1), Rect(0, 0, 1, 1), Rect(0, 0, 1, 1)});
  layout->SwapItems(3, 1);
  EXPECT_EQ(names(*layout), "ADCB");
  layout->SwapItems(1, 3);
  EXPECT_EQ(names(*layout), "ABCD");
  layout->SwapItems(2, 2);
  EXPECT_EQ(names(*layout), "ABCD");
  layout->SwapItems(0, 3);
  EXPECT_EQ(names(*layout), "DBCA");
  EXPECT_TRUE(Raises<EListError>([&] { layout->SwapItems(0, 4); }));
  EXPECT_TRUE(Raises<EListError>([&] { layout->DeleteItem(4); }));
}

TEST(LayoutTest, BiggestEmptyPanelNeedsFivePercentMore) {
  struct Case {
    float second_width;
    int32_t expected;
  };
  // Both panels have height 1, so area equals width. 0.26 is 4% more than 0.25 and the earlier
  // panel keeps its place; 0.27 is 8% more and wins.
  for (const Case& c : std::vector<Case>{{0.26f, 0}, {0.27f, 1}}) {
    auto layout = LayoutOf({Rect(0, 0, 1, 0.25f), Rect(0, 0, 1, c.second_width)});
    const TVqLayout::TEmptyArea best = layout->GetBigestEmptyItemArea();
    EXPECT_EQ(best.ItemIndex, c.expected);
  }
  auto full = LayoutOf({Rect(0, 0, 1, 1)}, false);
  EXPECT_EQ(full->GetBigestEmptyItemArea().ItemIndex, -1);
  EXPECT_EQ(full->GetBigestEmptyItemArea().Area, 0);
  EXPECT_EQ(full->FindEmptyItem(), -1);
}

TEST(LayoutTest, BandwidthIsThirtyKBpsPerPanel) {
  struct Case {
    int panels;
    int32_t kbps;
    bool usable;
  };
  // Four panels need 4 * 30 = 120. A single panel passes even at 0, and -1 passes for any of the
  // panel counts tried here, but -2 gets no such exception.
  const std::vector<Case> cases = {{4, 120, true}, {4, 119, false}, {1, 0, true},    {4, -1, true},
                                   {9, -1, true},  {9, 269, false}, {9, 270, true},  {0, 0, true},
                                   {2, 59, false}, {2, 60, true},   {4, -2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.panels) + " panels at " + std::to_string(c.kbps));
    auto layout = LayoutOf(std::vector<TVqDisplayPanelRect>(static_cast<size_t>(c.panels), Rect(0, 0, 1, 1)));
    EXPECT_EQ(layout->IsUsableAtBandwidth(c.kbps), c.usable);
  }
}

TEST(LayoutTest, CamerasAndSpots) {
  auto layout = LayoutOf({Rect(0, 0, 1, 0.5f), Rect(0, 0.5f, 1, 1), Rect(0, 0, 1, 1)}, false);
  // Puts camera 1 on a second panel besides panel 0, so the lookups and the removal below have to
  // deal with a duplicate.
  layout->SetItemIDs(2, false, TGUID{9}, Camera(1));
  EXPECT_EQ(layout->GetPanelIndicesByCamera(Camera(1)), (std::vector<int32_t>{0, 2}));
  EXPECT_TRUE(layout->IsCameraOnLayout(Camera(2)));
  EXPECT_FALSE(layout->IsCameraInSpot(Camera(1)));
  layout->GetItem(2)->SetSpot(true);
  // One spot panel showing the camera is enough; panel 0 shows it too and is no spot.
  EXPECT_TRUE(layout->IsCameraInSpot(Camera(1)));
  // Clears the camera from both panels in one call, leaving two empty ones. The result tells
  // whether anything was removed, hence false the second time.
  EXPECT_TRUE(layout->RemoveCameraFromLayout(Camera(1)));
  EXPECT_FALSE(layout->IsCameraOnLayout(Camera(1)));
  EXPECT_FALSE(layout->RemoveCameraFromLayout(Camera(1)));
  EXPECT_EQ(layout->GetEmptyItemCount(), 2);
  EXPECT_EQ(layout->FindEmptyItem(), 0);
  // An index past the end is reported by false here, not by the EListError that SwapItems raises.
  EXPECT_FALSE(layout->SetItemIDs(3, false, {}, Camera(4)));
  layout->SetAllItemToEmpty();
  EXPECT_TRUE(layout->GetEmpty());
}

TEST(LayoutTest, NextSpotPrefersEmptyThenFreshThenRoundRobin) {
  auto layout = LayoutOf({Rect(0, 0, 1, 1), Rect(0, 0, 1, 1), Rect(0, 0, 1, 1)}, false);
  EXPECT_EQ(layout->GetNextSpot(), -1);  // no spots
  for (int i = 0; i < 3; ++i) {
    layout->GetItem(i)->SetSpot(true);
    // A previous panel index of 5 marks the spot as already used. Left at -1 the spots would count
    // as fresh, and that rule comes before the round robin tested first.
    layout->GetItem(i)->SetSpotPrevPanelIndex(5);
  }
  EXPECT_EQ(layout->GetNextSpot(), -1);  // no spot enabled
  EXPECT_EQ(layout->GetEnabledSpotCount(), 0);
  layout->GetItem(0)->SetSpotEnable(true);
  layout->GetItem(2)->SetSpotEnable(true);
  EXPECT_EQ(layout->GetEnabledSpotCount(), 2);
  // Round robin over the enabled spots 0 and 2.
  EXPECT_EQ(layout->GetNextSpot(), 0);
  EXPECT_EQ(layout->GetNextSpot(), 2);
  EXPECT_EQ(layout->GetNextSpot(), 0);
  // A stored position beyond the spot list starts the round afresh.
  layout->SetCurrentSpot(40);
  EXPECT_EQ(layout->GetNextSpot(), 0);
  layout->GetItem(2)->SetSpotPrevPanelIndex(-1);
  EXPECT_EQ(layout->GetNextSpot(), 2);
  layout->GetItem(2)->SetEmpty(true);
  // Now both enabled spots are empty, and the first in the spot list is chosen although panel 2
  // was emptied earlier.
  layout->GetItem(0)->SetEmpty(true);
  EXPECT_EQ(layout->GetNextSpot(), 0);
  EXPECT_EQ(layout->GetCurrentSpot(), 0);
  // Spot entries that no longer name a panel are skipped.
  layout->DeleteItem(2);
  // The higher index goes first, since deleting panel 0 would shift the others down.
  layout->DeleteItem(0);
  // Deleting panels does not shorten the spot list, so code walking it must expect stale entries.
  // The one panel left was never enabled, which makes the enabled count 0.
  EXPECT_EQ(layout->GetSpotCount(), 3);
  EXPECT_EQ(layout->GetEnabledSpotCount(), 0);
  EXPECT_EQ(layout->GetNextSpot(), -1);
}

TEST(LayoutTest, EdgesMatchWithinAThousandth) {
  // The second panel starts at 0.5005 where the first ends at 0.5; the gap of 0.0005 is within the
  // tolerance.
  auto layout = LayoutOf({Rect(0, 0, 0.5f, 0.5f), Rect(0, 0.5005f, 0.5f, 1), Rect(0.5f, 0, 1, 0.5f)});
  int32_t index = 99;
  EXPECT_EQ(layout->FindItemByEdge(0, layout->GetItem(0)->GetRectEdge(1), index), layout->GetItem(1));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(layout->FindItemByEdge(0, layout->GetItem(0)->GetRectEdge(2), index), layout->GetItem(2));
  EXPECT_EQ(index, 2);
  // A failed search overwrites the index with -1 and does not leave the 2 from the previous hit.
  EXPECT_EQ(layout->FindItemByEdge(0, TVqLayoutEdge{0.9f, 0.9f, 0.8f, 0.8f}, index), nullptr);
  EXPECT_EQ(index, -1);
}

TEST(LayoutTest, MaskPictureMakesOnePanelPerWhitePixel) {
  // 4 x 3 pixels, white at (0,0), (3,0) and (1,2); a column is 1/4 wide and a row 0.75/4 high.
  TVqLayoutBitmap bitmap{4, 3, std::vector<uint8_t>(4 * 3 * 3, 0)};
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {3, 0}, {1, 2}}) {
    // Pixels are stored row by row with three bytes each: (1,2) starts at byte (2 * 4 + 1) * 3 =
    // 27.
    std::fill_n(bitmap.Rgb.begin() + (y * 4 + x) * 3, 3, uint8_t{0xFF});
  }
  bitmap.Rgb[(1 * 4 + 2) * 3] = 0xFF;  // red alone is not white
  auto layout = TVqLayout::CreateFromBitmap(bitmap);
  EXPECT_EQ(layout->GetAspect(), 4.0f / 3.0f);
  ASSERT_EQ(layout->GetItemCount(), 3);
  ExpectRect(layout->GetItem(0), 0, 0, 0.1875f, 0.25f);
  // Row 2 starts at 2 * 0.1875 = 0.375. The picture is scanned column by column, so this panel
  // precedes the one at (3,0) although its row is lower.
  ExpectRect(layout->GetItem(1), 0.375f, 0.25f, 0.5625f, 0.5f);  // column 1 comes before column 3
  ExpectRect(layout->GetItem(2), 0, 0.75f, 0.1875f, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(layout->GetItem(i)->GetEmpty());
    EXPECT_TRUE(layout->GetItem(i)->GetSpotEnable());
    EXPECT_FALSE(layout->GetItem(i)->GetSpot());
    EXPECT_EQ(layout->GetItem(i)->GetSpotPrevPanelIndex(), -1);
    EXPECT_EQ(layout->GetItem(i)->GetPanelIndex(), i);
  }

  // In order: no width; 11 bytes where 2 x 2 pixels need 12; a size whose 32-bit product wraps to
  // 0 and would match the empty buffer; negative sides whose product 4 * 3 matches the 12 bytes;
  // and a well-formed picture with one white pixel too many.
  for (TVqLayoutBitmap bad : {TVqLayoutBitmap{0, 3, {}}, TVqLayoutBitmap{2, 2, std::vector<uint8_t>(11)},
                              TVqLayoutBitmap{65536, 65536, {}}, TVqLayoutBitmap{-2, -2, std::vector<uint8_t>(12)},
                              TVqLayoutBitmap{4097, 1, std::vector<uint8_t>(4097 * 3, 0xFF)}}) {
    EXPECT_TRUE(Raises<EVqLayout>([&] { TVqLayout::CreateFromBitmap(bad); }));
  }
}

TEST(LayoutTest, HostileDocumentsAreRefusedWhole) {
  // Too many panels: refused before the layout changes.
  auto layout = LayoutOf({Rect(0, 0, 1, 1)});
  layout->SetName("Kept");
  IVqDataPtr huge = CreateVqData();
  IVqDataPtr items = huge->WriteVqData("Items");
  // The <= adds one entry more than the limit, 4097 in all.
  for (int i = 0; i <= TVqLayout::kMaxItemCount; ++i) items->AddVqData();
  EXPECT_TRUE(Raises<EVqLayout>([&] { layout->LoadFromVqData(huge); }, [](const EVqLayout& e) {
    EXPECT_EQ(e.Message(), "A layout of 4097 panels is refused; at most 4096 are allowed.");
  }));
  // The refused document has no name, so a load that had begun to assign fields would have
  // replaced this one.
  EXPECT_EQ(layout->GetName(), "Kept");
  EXPECT_EQ(layout->GetItemCount(), 1);
  // The same refusal one level down, in the previous layout.
  IVqDataPtr nested = CreateVqData();
  nested->WriteBoolean("HasPreviusLayout", true);
  nested->WriteVqData("PreviusLayout", huge);
  // The outer document is acceptable by itself, so the nested layout must be checked before any
  // outer field is assigned.
  EXPECT_TRUE(Raises<EVqLayout>([&] { layout->LoadFromVqData(nested); }));
  EXPECT_EQ(layout->GetName(), "Kept");

  // Coordinates beyond float, NaN and entries of the wrong type load without harm.
  IVqDataPtr odd = CreateVqData();
  IVqDataPtr odd_items = odd->WriteVqData("Items");
  IVqDataPtr panel = odd_items->AddVqData();
  // Far beyond the largest float, about 3.4e38, so narrowing gives infinity.
  panel->WriteDouble("Left", 1e300);
  panel->WriteDouble("Right", -1e300);
  panel->WriteDouble("Top", std::nan(""));
  panel->WriteString("Bottom", "not a number");
  // An entry that is no document still becomes a panel, filled with defaults, which is why two
  // panels are expected.
  odd_items->AddInteger(7);
  odd->WriteBoolean("HasPreviusLayout", true);  // with no "PreviusLayout": the defaults
  layout->LoadFromVqData(odd);
  ASSERT_EQ(layout->GetItemCount(), 2);
  EXPECT_TRUE(std::isinf(layout->GetItem(0)->GetRect().Left));
  EXPECT_TRUE(std::isnan(layout->GetItem(0)->GetRect().Top));
  EXPECT_EQ(layout->GetItem(1)->GetSpotShowIndex(), -1);
  ASSERT_NE(layout->GetPreviousLayout(), nullptr);
  EXPECT_EQ(layout->GetPreviousLayout()->GetItemCount(), 0);
  // Edges that are NaN or infinite go through the arithmetic and the edge matching here. No result
  // is checked; the calls only have to return without raising.
  layout->DivideItem(0, 2, 2);
  layout->CollapseItem(0);
  (void)layout->GetBigestEmptyItemArea();
  (void)layout->SaveToVqData();
}

TEST(LayoutTest, EnumeratorVisitsEveryPanelInOrder) {
  auto layout = LayoutOf({Rect(0, 0, 1, 1), Rect(0, 0, 1, 1)});
  // The enumerator starts before the first panel, so MoveNext must return true before GetCurrent
  // is used. On an empty layout the first MoveNext already returns false.
  TVqLayoutEnumerator e = layout->GetEnumerator();
  std::vector<TVqLayoutItem*> seen;
  while (e.MoveNext()) seen.push_back(e.GetCurrent());
  EXPECT_EQ(seen, (std::vector<TVqLayoutItem*>{layout->GetItem(0), layout->GetItem(1)}));
  TVqLayout none;
  EXPECT_FALSE(none.GetEnumerator().MoveNext());
}

}  // namespace
}  // namespace vq::testing
