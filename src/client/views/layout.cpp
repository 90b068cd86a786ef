/*
 * Holds the panels of a camera layout, turns them into documents and back, chooses the next spot
 * to fill and edits the panel grid. Panels and layouts are copied by saving them to a document and
 * loading it again, so a field left out of SaveToVqData or LoadFromVqData is lost in every copy.
 * FItems owns the panels; FSpots holds panel indices that the spot queries read as positions in
 * FItems, which is why new panels are created with the position they are about to take. DoChange
 * runs at the end of a document load and in SetItemIDs; the other edits leave notification to the
 * caller.
 */
#include "client/views/layout.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "containers/list_types.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// Documents hold coordinates as doubles; a value beyond the float range becomes an infinity
// (as the hardware narrows it) instead of an undefined conversion.
float NarrowToFloat(double value) {
  // NaN fails both comparisons and reaches the cast, which keeps it NaN.
  if (value > FLT_MAX) return INFINITY;
  if (value < -FLT_MAX) return -INFINITY;
  return static_cast<float>(value);
}

void CheckItemIndex(int32_t index, size_t count) {
  // The sign is tested first because a negative index cast to size_t would turn into a huge
  // position.
  if (index < 0 || static_cast<size_t>(index) >= count) RaiseListIndexError(index);
}

// Widening to double before subtracting keeps float rounding out of the size comparison. A
// rectangle inverted on one axis gives a negative area.
double Area(const TVqDisplayPanelRect& r) {
  return (double{r.Right} - r.Left) * (double{r.Bottom} - r.Top);
}

}  // namespace

bool LayoutEdgesEqual(const TVqLayoutEdge& a, const TVqLayoutEdge& b) {
  // The tolerance absorbs rounding from repeated division of panels. Two equal infinities subtract
  // to NaN, which is not below 0.001, so an edge with an infinite coordinate equals nothing, not
  // even itself.
  auto near = [](float x, float y) { return std::fabs(double{x} - double{y}) < 0.001; };
  return near(a.StartX, b.StartX) && near(a.StartY, b.StartY) && near(a.EndX, b.EndX) && near(a.EndY, b.EndY);
}

// ---- TVqLayoutItem ------------------------------------------------------------------------

TVqLayoutItem::TVqLayoutItem(TVqLayout* layout, const IVqDataPtr& data, int32_t panel_index) {
  // The document carries neither the owning layout nor the panel index, so both come from the
  // arguments. With null data the member initialisers stay in force, which leaves
  // SpotPrevPanelIndex at 0 rather than the -1 that a document without that item gives.
  LoadFromVqData(data);
  FLayout = layout;
  FPanelIndex = panel_index;
}

IVqDataPtr TVqLayoutItem::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("SiteID", FSiteID);
  data->WriteGUID("CameraID", FCameraID);
  data->WriteDouble("Left", FRect.Left);
  data->WriteDouble("Top", FRect.Top);
  data->WriteDouble("Right", FRect.Right);
  data->WriteDouble("Bottom", FRect.Bottom);
  data->WriteBoolean("Empty", FEmpty);
  // The item is left out when there is no information document, so its absence stands for null.
  if (FInfo) data->WriteVqData("AdditionalInfo", FInfo);
  data->WriteBoolean("Spot", FSpotData.Spot);
  data->WriteInteger("SpotShow", FSpotData.SpotShow);
  data->WriteBoolean("SpotEnabled", FSpotData.SpotEnable);
  data->WriteInteger("SpotPrevPanelIndex", FSpotData.SpotPrevPanelIndex);
  data->WriteInteger("ExtensionPanelIndex", FExtensionPanelIndex);
  return data;
}

void TVqLayoutItem::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  FSiteID = data->ReadGUID("SiteID");
  FCameraID = data->ReadGUID("CameraID");
  // Coordinates are written as doubles from floats, so a saved panel gets exactly its old values
  // back; narrowing only alters numbers that came from elsewhere.
  FRect.Left = NarrowToFloat(data->ReadDouble("Left"));
  FRect.Top = NarrowToFloat(data->ReadDouble("Top"));
  FRect.Right = NarrowToFloat(data->ReadDouble("Right"));
  FRect.Bottom = NarrowToFloat(data->ReadDouble("Bottom"));
  FEmpty = data->ReadBoolean("Empty");
  FInfo = data->ReadVqData("AdditionalInfo");
  FSpotData.Spot = data->ReadBoolean("Spot");
  FSpotData.SpotShow = data->ReadInteger("SpotShow", -1);
  FSpotData.SpotEnable = data->ReadBoolean("SpotEnabled");
  // The default matters to GetNextSpot, which takes -1 to mean that the spot has no previous panel
  // and prefers such spots.
  FSpotData.SpotPrevPanelIndex = data->ReadInteger("SpotPrevPanelIndex", -1);
  FExtensionPanelIndex = data->ReadInteger("ExtensionPanelIndex", -1);
}

// The layout pointer and panel index of this panel survive, as neither is in the document. The
// Spot flag is copied without touching the spot list of the layout.
void TVqLayoutItem::Assign(const TVqLayoutItem& source) { LoadFromVqData(source.SaveToVqData()); }

void TVqLayoutItem::SetSpot(bool value) {
  FSpotData.Spot = value;
  if (!FLayout) return;
  // The spot list is keyed by the panel index given at creation, not by the current position, so
  // this finds the entry even after the panel has moved in the list. Without a layout only the
  // flag changes.
  std::vector<int32_t>& spots = FLayout->FSpots;
  auto it = std::find(spots.begin(), spots.end(), FPanelIndex);
  if (value && it == spots.end()) spots.push_back(FPanelIndex);
  if (!value && it != spots.end()) spots.erase(it);
}

// Opposite sides run in the same direction, so the shared border of two neighbours compares equal
// without reversing either. With panels spanning x 0 to 0.5 and 0.5 to 1 over the same y range,
// side 1 of the first equals side 3 of the second.
TVqLayoutEdge TVqLayoutItem::GetRectEdge(int side) const {
  const TVqDisplayPanelRect& r = FRect;
  switch (side) {
    case 0:
      return {.EndX = r.Right, .EndY = r.Top, .StartX = r.Left, .StartY = r.Top};
    case 1:
      return {.EndX = r.Right, .EndY = r.Bottom, .StartX = r.Right, .StartY = r.Top};
    case 2:
      return {.EndX = r.Right, .EndY = r.Bottom, .StartX = r.Left, .StartY = r.Bottom};
    default:
      return {.EndX = r.Left, .EndY = r.Bottom, .StartX = r.Left, .StartY = r.Top};
  }
}

// ---- TVqLayoutEnumerator ------------------------------------------------------------------

bool TVqLayoutEnumerator::MoveNext() {
  // The index starts at -1, so MoveNext must come before the first GetCurrent, which otherwise
  // returns null. The count is read afresh on each step: deleting a panel during enumeration
  // shifts the later ones down, and one can be skipped.
  if (FIndex >= FLayout->GetItemCount() - 1) return false;
  ++FIndex;
  return true;
}

TVqLayoutItem* TVqLayoutEnumerator::GetCurrent() const { return FLayout->GetItem(FIndex); }

// ---- TVqLayout: construction and copying ---------------------------------------------------

TVqLayout::TVqLayout() = default;

TVqLayout::TVqLayout(const IVqDataPtr& data) {
  if (data) LoadFromVqData(data);
}

TVqLayout::TVqLayout(const TVqLayout* layout) {
  if (layout) Assign(*layout);
}

TVqLayout::TVqLayout(float aspect, bool vertical) : FID(CreateGUID()), FAspect(aspect), FVertical(vertical) {}

TVqLayout::~TVqLayout() = default;

std::unique_ptr<TVqLayout> TVqLayout::CreateFromBitmap(const TVqLayoutBitmap& bitmap) {
  const int64_t width = bitmap.Width, height = bitmap.Height;
  if (width <= 0 || height <= 0 || static_cast<uint64_t>(width * height * 3) != bitmap.Rgb.size()) {
    throw EVqLayout("A layout picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels needs " +
                    std::to_string(std::max<int64_t>(width * height * 3, 0)) + " bytes of RGB, not " +
                    std::to_string(bitmap.Rgb.size()) + ".");
  }
  auto white = [&](int64_t x, int64_t y) {
    // Rows follow one another without padding, so pixel (x, y) starts at byte (y * width + x) * 3;
    // in a picture 4 wide, pixel (2, 1) starts at byte 18.
    const uint8_t* p = &bitmap.Rgb[static_cast<size_t>((y * width + x) * 3)];
    return p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF;
  };
  auto layout = std::make_unique<TVqLayout>(NarrowToFloat(static_cast<double>(width) / height), false);
  // White pixels are counted in a separate pass so that an oversized picture is refused before a
  // single panel is allocated.
  int64_t whites = 0;
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) whites += white(x, y) ? 1 : 0;
  }
  layout->CheckRoomFor(whites);
  // Both steps derive from the width: in a picture 4 pixels wide a cell is 0.25 wide and 0.1875
  // high, so pixel (2, 1) covers x 0.5 to 0.75 and y 0.1875 to 0.375.
  const double a = 1.0 / width, b = 0.75 / width;
  // The column loop is outermost, which fixes the panel order: white pixels at (0, 1) and (1, 0)
  // become panels 0 and 1 in that order.
  for (int64_t x = 0; x < width; ++x) {
    for (int64_t y = 0; y < height; ++y) {
      if (!white(x, y)) continue;
      auto item = std::make_unique<TVqLayoutItem>(layout.get(), nullptr, layout->GetItemCount());
      item->SetEmpty(true);
      item->SetSpotEnable(true);
      item->SetSpotShowIndex(-1);
      // A panel built without a document starts at 0 here, which GetNextSpot would read as having
      // a previous panel; -1 marks it as having none.
      item->SetSpotPrevPanelIndex(-1);
      TVqDisplayPanelRect rect;
      rect.Left = NarrowToFloat(x * a);
      rect.Right = NarrowToFloat((x + 1) * a);
      rect.Top = NarrowToFloat(y * b);
      rect.Bottom = NarrowToFloat((y + 1) * b);
      item->SetRect(rect);
      layout->AddItem(std::move(item));
    }
  }
  return layout;
}

// Takes the total number of panels the layout would hold, not the number being added. The 64-bit
// parameter lets callers pass sums and products that would overflow int32_t.
void TVqLayout::CheckRoomFor(int64_t count) const {
  if (count > kMaxItemCount) {
    throw EVqLayout("A layout of " + std::to_string(count) + " panels is refused; at most " +
                    std::to_string(kMaxItemCount) + " are allowed.");
  }
}

IVqDataPtr TVqLayout::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("ID", FID);
  data->WriteInteger("CurrentSpot", FCurrentSpot);
  data->WriteString("Name", FName);
  IVqDataPtr params = data->WriteVqData("Params");
  params->WriteBoolean("Vertical", FVertical);
  params->WriteDouble("Aspect", FAspect);
  IVqDataPtr items = data->WriteVqData("Items");
  for (const auto& item : FItems) items->AddVqData(item->SaveToVqData());
  // The site's documents spell these two items so.
  data->WriteBoolean("HasPreviusLayout", FHasPreviousLayout);
  if (FHasPreviousLayout) {
    // LoadFromVqData builds a previous layout whenever the flag is true, so a document is written
    // here even if the pointer is null. Previous layouts nest, each saving its own.
    data->WriteVqData("PreviusLayout", FPreviousLayout ? FPreviousLayout->SaveToVqData() : TVqLayout().SaveToVqData());
  }
  return data;
}

void TVqLayout::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  IVqDataPtr items = data->ReadVqData("Items");
  CheckRoomFor(items->GetCount());
  // The previous layout is built before anything changes, so a refused one leaves this
  // layout as it was.
  const bool has_previous = data->ReadBoolean("HasPreviusLayout");
  std::unique_ptr<TVqLayout> previous = has_previous ? std::make_unique<TVqLayout>(data->ReadVqData("PreviusLayout")) : nullptr;

  Clear();
  // Presence is tested explicitly so that a stored ID, even a zero one, is kept, and only a
  // document without the item gets a new ID.
  FID = data->IndexOf("ID") >= 0 ? data->ReadGUID("ID") : CreateGUID();
  FName = data->ReadString("Name");
  FCurrentSpot = data->ReadInteger("CurrentSpot", -1);
  IVqDataPtr params = data->ReadVqData("Params");
  FVertical = params->ReadBoolean("Vertical");
  FAspect = NarrowToFloat(params->ReadDouble("Aspect", kDefaultAspect));
  for (int i = 0; i < items->GetCount(); ++i) {
    // Clear has emptied the list, so i is both the panel index and the position the panel takes.
    // AddItem rebuilds the spot list from the loaded Spot flags.
    AddItem(std::make_unique<TVqLayoutItem>(this, items->ReadVqData(i), i));
  }
  FPreviousLayout = std::move(previous);
  FHasPreviousLayout = has_previous;
  // Called last so that the handler sees the complete new state, previous layout included.
  DoChange();
}

void TVqLayout::Assign(const TVqLayout& source) {
  // Clear would otherwise empty the source before it is saved.
  if (&source == this) return;
  Clear();
  LoadFromVqData(source.SaveToVqData());
}

void TVqLayout::Clear() {
  // The spot list goes together with the panels because its entries are positions in that list.
  FName.clear();
  FSpots.clear();
  FItems.clear();
}

void TVqLayout::CreateNewID() { FID = CreateGUID(); }

void TVqLayout::SetPreviuseLayout(const TVqLayout* previous_layout) {
  if (!previous_layout) {
    FHasPreviousLayout = false;
    FPreviousLayout.reset();
    return;
  }
  // The argument is the layout already held, so copying it would change nothing.
  if (previous_layout == FPreviousLayout.get()) {
    FHasPreviousLayout = true;
    return;
  }
  // A copy first: the argument may be this layout or hang below the old previous layout.
  auto copy = std::make_unique<TVqLayout>(previous_layout);
  FPreviousLayout = std::move(copy);
  FHasPreviousLayout = true;
}

void TVqLayout::DoChange() {
  if (FOnChange) FOnChange(this);
}

// ---- Panels --------------------------------------------------------------------------------

TVqLayoutItem* TVqLayout::GetItem(int32_t item_index) const {
  if (item_index < 0 || static_cast<size_t>(item_index) >= FItems.size()) return nullptr;
  return FItems[static_cast<size_t>(item_index)].get();
}

TVqLayoutItem* TVqLayout::GetSpotItem(int32_t spot_index) const {
  CheckItemIndex(spot_index, FSpots.size());
  return GetItem(FSpots[static_cast<size_t>(spot_index)]);
}

void TVqLayout::AddItem(std::unique_ptr<TVqLayoutItem> item) {
  if (!item) throw EVqLayout("A layout cannot take a null panel.");
  CheckRoomFor(GetItemCount() + int64_t{1});
  // The index is read before the move on the next line, which leaves item null.
  if (item->GetSpot()) FSpots.push_back(item->GetPanelIndex());
  FItems.push_back(std::move(item));
}

void TVqLayout::DeleteItem(int32_t item_index) {
  CheckItemIndex(item_index, FItems.size());
  FItems.erase(FItems.begin() + item_index);
}

bool TVqLayout::SetItemIDs(int32_t item_index, bool empty, const TGUID& site_id, const TGUID& camera_id) {
  TVqLayoutItem* item = GetItem(item_index);
  if (!item) return false;
  item->SetEmpty(empty);
  item->SetSiteID(site_id);
  item->SetCameraID(camera_id);
  DoChange();
  return true;
}

// Does not call DoChange, and neither does RemoveCameraFromLayout; a caller that wants the change
// announced does so itself.
void TVqLayout::SetAllItemToEmpty() {
  for (const auto& item : FItems) {
    item->SetEmpty(true);
    item->SetSiteID({});
    item->SetCameraID({});
  }
}

// ---- Queries -------------------------------------------------------------------------------

bool TVqLayout::GetEmpty() const {
  return std::all_of(FItems.begin(), FItems.end(), [](const auto& item) { return item->GetEmpty(); });
}

int32_t TVqLayout::FindEmptyItem() const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i]->GetEmpty()) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t TVqLayout::GetEmptyItemCount() const {
  return static_cast<int32_t>(
      std::count_if(FItems.begin(), FItems.end(), [](const auto& item) { return item->GetEmpty(); }));
}

TVqLayout::TEmptyArea TVqLayout::GetBigestEmptyItemArea() const {
  TEmptyArea best;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (!FItems[i]->GetEmpty()) continue;
    const double area = Area(FItems[i]->GetRect());
    // The best area starts at 0, so empty panels without a positive area are never chosen and the
    // index can stay -1. With areas 0.25, 0.26 and 0.27 the second loses to the threshold 0.2625
    // and the third wins; the margin keeps near-equal panels in list order.
    if (area > 1.05 * best.Area) best = {area, static_cast<int32_t>(i)};
  }
  return best;
}

bool TVqLayout::IsCameraOnLayout(const TGUID& camera_id) const {
  return std::any_of(FItems.begin(), FItems.end(),
                     [&](const auto& item) { return !item->GetEmpty() && item->GetCameraID() == camera_id; });
}

bool TVqLayout::IsCameraInSpot(const TGUID& camera_id) const {
  return std::any_of(FSpots.begin(), FSpots.end(), [&](int32_t panel) {
    const TVqLayoutItem* item = GetItem(panel);
    // The Spot flag is checked again because, after a deletion or swap, the position in the spot
    // list may hold a panel that is not a spot.
    return item && item->GetSpot() && !item->GetEmpty() && item->GetCameraID() == camera_id;
  });
}

// The results are current positions in the item list, usable with GetItem, not PanelIndex values.
// An empty panel is ignored even if it still carries the camera's ID.
std::vector<int32_t> TVqLayout::GetPanelIndicesByCamera(const TGUID& camera_id) const {
  std::vector<int32_t> positions;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (!FItems[i]->GetEmpty() && FItems[i]->GetCameraID() == camera_id) positions.push_back(static_cast<int32_t>(i));
  }
  return positions;
}

bool TVqLayout::RemoveCameraFromLayout(const TGUID& camera_id) {
  const std::vector<int32_t> positions = GetPanelIndicesByCamera(camera_id);
  for (int32_t position : positions) {
    TVqLayoutItem* item = FItems[static_cast<size_t>(position)].get();
    item->SetEmpty(true);
    item->SetSiteID({});
    item->SetCameraID({});
  }
  return !positions.empty();
}

// Callers must pass an index within the spot list, as it is not checked here. True also guarantees
// that GetSpotItem returns a panel for this index, which GetNextSpot relies on when it
// dereferences the result.
bool TVqLayout::SpotEnabledAt(int32_t spot_index) const {
  const TVqLayoutItem* item = GetItem(FSpots[static_cast<size_t>(spot_index)]);
  return item && item->GetSpot() && item->GetSpotEnable();
}

int32_t TVqLayout::GetEnabledSpotCount() const {
  int32_t count = 0;
  for (int32_t i = 0; i < GetSpotCount(); ++i) count += SpotEnabledAt(i) ? 1 : 0;
  return count;
}

int32_t TVqLayout::GetNextSpot() {
  const int32_t count = GetSpotCount();
  bool any_enabled = false;
  for (int32_t i = 0; i < count; ++i) {
    if (!SpotEnabledAt(i)) continue;
    any_enabled = true;
    if (GetSpotItem(i)->GetEmpty()) return FCurrentSpot = i;
  }
  // Leaves CurrentSpot untouched, and guarantees that the round robin below finds a spot to stop
  // at.
  if (!any_enabled) return -1;
  for (int32_t i = 0; i < count; ++i) {
    if (SpotEnabledAt(i) && GetSpotItem(i)->GetSpotPrevPanelIndex() == -1) return FCurrentSpot = i;
  }
  // A stored CurrentSpot may lie anywhere; one outside the list starts the round afresh.
  if (FCurrentSpot < -1 || FCurrentSpot >= count) FCurrentSpot = -1;
  // At most count steps, so the search can come back to the current spot when it is the only
  // enabled one. With three enabled spots and CurrentSpot 2, the increment reaches 3, wraps to 0
  // and stops there; from -1 it also starts at 0.
  for (int32_t n = 0; n < count; ++n) {
    if (++FCurrentSpot == count) FCurrentSpot = 0;
    if (SpotEnabledAt(FCurrentSpot)) break;
  }
  return FCurrentSpot;
}

bool TVqLayout::IsUsableAtBandwidth(int32_t bandwidth_kbps) const {
  const int32_t count = GetItemCount();
  // The no-limit value is handled before the division, where -1 would count as too little. Four
  // panels need 120: 120 / 4 is 30 and passes, 119 / 4 is 29.75 and does not.
  if (count <= 1 || bandwidth_kbps == kUnlimitedBandwidth) return true;
  return static_cast<double>(bandwidth_kbps) / count >= kKBpsPerPanel;
}

// ---- Editing -------------------------------------------------------------------------------

void TVqLayout::DivideItem(int32_t item_index, int32_t count_x, int32_t count_y) {
  if (count_x < 1 || count_y < 1) {
    throw EVqLayout("Cannot divide a panel into " + std::to_string(count_x) + " x " + std::to_string(count_y) +
                    " cells.");
  }
  CheckItemIndex(item_index, FItems.size());
  // One is subtracted because the divided panel is reused for the first cell: 4090 panels and a 3
  // x 3 grid would give 4098, which is refused. The product is taken in 64 bits so large counts
  // cannot wrap past the limit.
  CheckRoomFor(GetItemCount() + int64_t{count_x} * count_y - 1);
  TVqLayoutItem* item = FItems[static_cast<size_t>(item_index)].get();
  // Must precede the saving of the model below; otherwise each copy would carry the Spot flag and
  // AddItem would enter it in the spot list.
  item->SetSpot(false);
  // Held by value because the first cell shrinks the panel's own rectangle while later cells still
  // need the original corner.
  const TVqDisplayPanelRect rect = item->GetRect();
  const double dx = (double{rect.Right} - rect.Left) / count_x;
  const double dy = (double{rect.Bottom} - rect.Top) / count_y;
  const IVqDataPtr model = item->SaveToVqData();
  for (int32_t i = 0; i < count_x; ++i) {
    for (int32_t j = 0; j < count_y; ++j) {
      TVqDisplayPanelRect cell;
      cell.Left = NarrowToFloat(rect.Left + i * dx);
      cell.Top = NarrowToFloat(rect.Top + j * dy);
      // The right edge may differ in its last bits from the left edge computed for the next
      // column; LayoutEdgesEqual tolerates this, so the cells can still be collapsed.
      cell.Right = NarrowToFloat(cell.Left + dx);
      cell.Bottom = NarrowToFloat(cell.Top + dy);
      if (i == 0 && j == 0) {
        item->SetRect(cell);
        continue;
      }
      // For a 2 x 2 division of a lone panel, the bottom-left, top-right and bottom-right cells
      // become panels 1, 2 and 3.
      auto copy = std::make_unique<TVqLayoutItem>(this, model, GetItemCount());
      copy->SetRect(cell);
      AddItem(std::move(copy));
    }
  }
}

// Walks the block by shared borders: right from the top-left panel, down from it, then right from
// the bottom-left one. Nothing changes until all three neighbours are found, so an incomplete
// block is left alone.
void TVqLayout::CollapseItem(int32_t item_index) {
  CheckItemIndex(item_index, FItems.size());
  TVqLayoutItem* top_left = FItems[static_cast<size_t>(item_index)].get();
  int32_t right = -1, below = -1, diagonal = -1;
  if (!FindItemByEdge(item_index, top_left->GetRectEdge(1), right)) return;
  TVqLayoutItem* bottom_left = FindItemByEdge(item_index, top_left->GetRectEdge(2), below);
  if (!bottom_left) return;
  // This search skips only the bottom-left panel, so it can return the top-left one itself; the
  // check below catches that.
  TVqLayoutItem* bottom_right = FindItemByEdge(below, bottom_left->GetRectEdge(1), diagonal);
  if (!bottom_right) return;
  // Degenerate rectangles can make one panel stand for two corners; deleting it twice would
  // take a neighbour (or the merged panel itself) with it.
  std::vector<int32_t> doomed{right, below, diagonal};
  std::sort(doomed.begin(), doomed.end());
  if (std::adjacent_find(doomed.begin(), doomed.end()) != doomed.end() ||
      std::find(doomed.begin(), doomed.end(), item_index) != doomed.end()) {
    return;
  }
  TVqDisplayPanelRect rect = top_left->GetRect();
  rect.Bottom = bottom_right->GetRect().Bottom;
  rect.Right = bottom_right->GetRect().Right;
  top_left->SetRect(rect);
  // Erasing from the highest position down keeps the remaining positions valid, since each erase
  // shifts only the panels after it.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) FItems.erase(FItems.begin() + *it);
}

void TVqLayout::SwapItems(int32_t source_index, int32_t dest_index) {
  if (source_index == dest_index) return;
  CheckItemIndex(source_index, FItems.size());
  CheckItemIndex(dest_index, FItems.size());
  // Only the owning pointers trade places, so pointers to either panel stay valid, while a spot
  // entry for one of these positions now leads to the other panel.
  std::swap(FItems[static_cast<size_t>(source_index)], FItems[static_cast<size_t>(dest_index)]);
}

TVqLayoutItem* TVqLayout::FindItemByEdge(int32_t source_item, const TVqLayoutEdge& edge, int32_t& index) const {
  index = -1;
  for (size_t i = 0; i < FItems.size(); ++i) {
    // The source panel owns the edge being looked for, so it would match itself.
    if (static_cast<int32_t>(i) == source_item) continue;
    for (int side = 0; side < 4; ++side) {
      if (LayoutEdgesEqual(FItems[i]->GetRectEdge(side), edge)) {
        index = static_cast<int32_t>(i);
        return FItems[i].get();
      }
    }
  }
  return nullptr;
}

}  // namespace vq
