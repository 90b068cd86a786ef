// A layout: the arrangement of camera panels on one monitor. Each panel (TVqLayoutItem) is a
// rectangle in fractions of the monitor's display area (x from 0 at the left edge to 1 at the
// right, y from 0 at the top to 1 at the bottom) showing one camera of one site or nothing;
// some panels are spots, which GetNextSpot hands out in turn. Layouts travel as documents
// inside saved display views and remote monitors, and carry the edit operations of a layout
// editor (divide a panel into a grid, collapse a 2 x 2 block, swap panels).
//
// Threading: a layout has no lock. One owner uses it at a time; owners that share one between
// threads guard it themselves.
//
// Panel indices: a panel's PanelIndex is its position in the item list when it was created.
// The spot list holds panel indices and GetSpotItem reads them as positions; deleting,
// collapsing and swapping renumber neither, so an entry may name a position that no longer
// holds its panel (the spot queries skip entries that name no panel).
//
// Hostile documents: a layout holds at most kMaxItemCount panels; a document with more, or an
// edit that would make more, raises EVqLayout before anything changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/component/client_errors.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/geometry/geometry_types.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqLayout, EVqClientComponent);

class TVqLayout;

// One side of a panel as a directed segment from (StartX, StartY) to (EndX, EndY).
struct TVqLayoutEdge {
  float EndX = 0;
  float EndY = 0;
  float StartX = 0;
  float StartY = 0;
};

// Two edges are equal when each coordinate differs by strictly less than 0.001.
bool LayoutEdgesEqual(const TVqLayoutEdge& a, const TVqLayoutEdge& b);

// A mask picture for TVqLayout::CreateFromBitmap: Width x Height pixels of three bytes each
// (red, green, blue), rows from the top, no padding between rows.
struct TVqLayoutBitmap {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Rgb;
};

// One panel; owned by its layout's item list.
class TVqLayoutItem {
 public:
  struct TVqLayoutSpotData {
    bool Spot = false;
    int32_t SpotShow = 0;
    bool SpotEnable = false;
    int32_t SpotPrevPanelIndex = 0;
  };

  // Loads from the document when there is one (otherwise every field is zero, false or null);
  // does not add itself to the layout.
  TVqLayoutItem(TVqLayout* layout, const IVqDataPtr& data, int32_t panel_index);

  // The panel's document: "SiteID", "CameraID", "Left", "Top", "Right", "Bottom", "Empty",
  // "AdditionalInfo" (the same document, when there is one), "Spot", "SpotShow",
  // "SpotEnabled", "SpotPrevPanelIndex", "ExtensionPanelIndex".
  IVqDataPtr SaveToVqData() const;
  // Nothing for null; otherwise every field from the document, absent items as their
  // defaults. Spot is set directly: the spot list learns of it when the layout adds the panel.
  void LoadFromVqData(const IVqDataPtr& data);
  void Assign(const TVqLayoutItem& source);

  const IVqDataPtr& GetInfo() const { return FInfo; }
  void SetInfo(IVqDataPtr info) { FInfo = std::move(info); }
  const TVqDisplayPanelRect& GetRect() const { return FRect; }
  void SetRect(const TVqDisplayPanelRect& rect) { FRect = rect; }
  bool GetEmpty() const { return FEmpty; }
  void SetEmpty(bool empty) { FEmpty = empty; }
  const TGUID& GetSiteID() const { return FSiteID; }
  void SetSiteID(const TGUID& id) { FSiteID = id; }
  const TGUID& GetCameraID() const { return FCameraID; }
  void SetCameraID(const TGUID& id) { FCameraID = id; }
  int32_t GetPanelIndex() const { return FPanelIndex; }
  void SetPanelIndex(int32_t index) { FPanelIndex = index; }
  bool GetSpot() const { return FSpotData.Spot; }
  // True adds the panel index to the layout's spot list unless it is there; false removes its
  // first occurrence.
  void SetSpot(bool value);
  bool GetSpotEnable() const { return FSpotData.SpotEnable; }
  void SetSpotEnable(bool value) { FSpotData.SpotEnable = value; }
  int32_t GetSpotShowIndex() const { return FSpotData.SpotShow; }
  void SetSpotShowIndex(int32_t value) { FSpotData.SpotShow = value; }
  int32_t GetSpotPrevPanelIndex() const { return FSpotData.SpotPrevPanelIndex; }
  void SetSpotPrevPanelIndex(int32_t value) { FSpotData.SpotPrevPanelIndex = value; }
  int32_t GetExtensionPanelIndex() const { return FExtensionPanelIndex; }
  void SetExtensionPanelIndex(int32_t value) { FExtensionPanelIndex = value; }
  TVqLayout* GetLayout() const { return FLayout; }

  // Side 0 top, 1 right, 2 bottom, 3 left, each from its top or left end.
  TVqLayoutEdge GetRectEdge(int side) const;

 private:
  IVqDataPtr FInfo;
  TVqDisplayPanelRect FRect;
  bool FEmpty = false;
  TGUID FSiteID{};
  TVqLayout* FLayout = nullptr;
  TGUID FCameraID{};
  TVqLayoutSpotData FSpotData;
  int32_t FPanelIndex = 0;
  int32_t FExtensionPanelIndex = 0;
};

class TVqLayoutEnumerator {
 public:
  explicit TVqLayoutEnumerator(const TVqLayout* layout) : FLayout(layout) {}
  bool MoveNext();
  TVqLayoutItem* GetCurrent() const;

 private:
  int32_t FIndex = -1;
  const TVqLayout* FLayout;
};

class TVqLayout {
 public:
  static constexpr int32_t kMaxItemCount = 4096;
  // The aspect of a layout document without one: 4/3, held as a 32-bit float.
  static constexpr double kDefaultAspect = 4.0 / 3.0;
  // A panel's share of the bandwidth that IsUsableAtBandwidth asks for.
  static constexpr double kKBpsPerPanel = 30;
  // IsUsableAtBandwidth's "no limit".
  static constexpr int32_t kUnlimitedBandwidth = -1;

  using TOnChange = std::function<void(TVqLayout* sender)>;

  // No panels, zero ID, empty name, aspect 0, not vertical, no current spot.
  TVqLayout();
  // Loads the document when there is one.
  explicit TVqLayout(const IVqDataPtr& data);
  // A copy of the layout when there is one (sharing its additional-information documents).
  explicit TVqLayout(const TVqLayout* layout);
  // A new random ID with the given aspect and orientation.
  TVqLayout(float aspect, bool vertical);
  // One empty spot-enabled panel per white (0xFFFFFF) pixel, visited column by column; the
  // picture's width maps to 1 and each row is 0.75 / width high. Raises EVqLayout for a
  // picture whose size does not match its buffer or with more than kMaxItemCount white pixels.
  static std::unique_ptr<TVqLayout> CreateFromBitmap(const TVqLayoutBitmap& bitmap);
  ~TVqLayout();
  TVqLayout(const TVqLayout&) = delete;
  TVqLayout& operator=(const TVqLayout&) = delete;

  // The layout document: "ID", "CurrentSpot", "Name", "Params" {"Vertical", "Aspect"},
  // "Items", "HasPreviusLayout" and, when that is true, "PreviusLayout".
  IVqDataPtr SaveToVqData() const;
  // Replaces everything but OnChange from the document (absent items as their defaults; no
  // "ID" gives a new random one), then calls DoChange. Nothing for null. Raises EVqLayout,
  // leaving the layout as it was, for a document with more than kMaxItemCount panels.
  void LoadFromVqData(const IVqDataPtr& data);
  // Nothing when source is this layout; otherwise a copy through the document.
  void Assign(const TVqLayout& source);
  // Empties the name, the spot list and the panels; the rest stays.
  void Clear();
  void CreateNewID();
  // Null drops the previous layout; otherwise it becomes a copy of the argument.
  void SetPreviuseLayout(const TVqLayout* previous_layout);
  void DoChange();

  const TGUID& GetID() const { return FID; }
  const std::string& GetName() const { return FName; }
  void SetName(std::string name) { FName = std::move(name); }
  float GetAspect() const { return FAspect; }
  bool GetVertical() const { return FVertical; }
  int32_t GetCurrentSpot() const { return FCurrentSpot; }
  void SetCurrentSpot(int32_t value) { FCurrentSpot = value; }
  const TVqLayout* GetPreviousLayout() const { return FPreviousLayout.get(); }
  bool GetHasPreviousLayout() const { return FHasPreviousLayout; }
  const TOnChange& GetOnChange() const { return FOnChange; }
  void SetOnChange(TOnChange on_change) { FOnChange = std::move(on_change); }

  // The panel at that position; null outside the list.
  TVqLayoutItem* GetItem(int32_t item_index) const;
  int32_t GetItemCount() const { return static_cast<int32_t>(FItems.size()); }
  int32_t GetSpotCount() const { return static_cast<int32_t>(FSpots.size()); }
  // GetItem of the panel index at that position of the spot list (list-index error outside).
  TVqLayoutItem* GetSpotItem(int32_t spot_index) const;
  TVqLayoutEnumerator GetEnumerator() const { return TVqLayoutEnumerator(this); }
  // Appends the panel (taking it); a spot's panel index goes to the spot list. Raises
  // EVqLayout when the layout already holds kMaxItemCount panels.
  void AddItem(std::unique_ptr<TVqLayoutItem> item);
  // Removes and frees the panel (list-index error outside the list); spots stay.
  void DeleteItem(int32_t item_index);
  // False without a panel there; otherwise sets the three fields and calls DoChange.
  bool SetItemIDs(int32_t item_index, bool empty, const TGUID& site_id, const TGUID& camera_id);
  void SetAllItemToEmpty();

  // True when no panel shows a camera (also without panels).
  bool GetEmpty() const;
  int32_t FindEmptyItem() const;
  int32_t GetEmptyItemCount() const;
  struct TEmptyArea {
    double Area = 0;
    int32_t ItemIndex = -1;
  };
  // The largest empty panel; a later one wins only when more than 5 % larger.
  TEmptyArea GetBigestEmptyItemArea() const;
  bool IsCameraOnLayout(const TGUID& camera_id) const;
  bool IsCameraInSpot(const TGUID& camera_id) const;
  std::vector<int32_t> GetPanelIndicesByCamera(const TGUID& camera_id) const;
  // Empties every panel showing the camera; whether there was one.
  bool RemoveCameraFromLayout(const TGUID& camera_id);
  int32_t GetEnabledSpotCount() const;
  // The position in the spot list of the next spot to fill (also stored as CurrentSpot), or
  // -1 when no spot is enabled: the first enabled empty spot, else the first enabled spot
  // without a previous panel, else the next enabled spot after CurrentSpot, round robin (a
  // CurrentSpot outside the spot list starts the round from the beginning).
  int32_t GetNextSpot();
  // One panel, no limit (-1), or at least kKBpsPerPanel per panel; a layout without panels
  // needs no bandwidth.
  bool IsUsableAtBandwidth(int32_t bandwidth_kbps) const;

  // Splits the panel into a grid of count_x columns and count_y rows: the panel keeps the
  // top-left cell and leaves the spots; the other cells are appended as copies of it in
  // column-major order. Raises EVqLayout for a count below 1 or a grid that would exceed
  // kMaxItemCount panels, and the list-index error for a position outside the list.
  void DivideItem(int32_t item_index, int32_t count_x, int32_t count_y);
  // Merges the 2 x 2 block whose top-left panel is at that position into it; nothing when the
  // block is not there (or its panels are not four distinct panels).
  void CollapseItem(int32_t item_index);
  // Exchanges the two panels (list-index error outside the list); panel indices stay.
  void SwapItems(int32_t source_index, int32_t dest_index);
  // The first panel other than source_item with a side equal to the edge, and its position in
  // index (-1 and null when none).
  TVqLayoutItem* FindItemByEdge(int32_t source_item, const TVqLayoutEdge& edge, int32_t& index) const;

 private:
  friend class TVqLayoutItem;
  bool SpotEnabledAt(int32_t spot_index) const;
  void CheckRoomFor(int64_t count) const;

  TGUID FID{};
  std::string FName;
  std::vector<std::unique_ptr<TVqLayoutItem>> FItems;
  std::vector<int32_t> FSpots;
  float FAspect = 0;
  bool FVertical = false;
  TOnChange FOnChange;
  int32_t FCurrentSpot = -1;
  std::unique_ptr<TVqLayout> FPreviousLayout;
  bool FHasPreviousLayout = false;
};

using TVqLayoutPtr = std::unique_ptr<TVqLayout>;

}  // namespace vq
