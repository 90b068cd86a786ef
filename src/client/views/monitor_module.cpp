/*
 * Holds the state of one remote monitor and finds the layout panel under a point. Each change of
 * layout is made first and then passes through SetActiveILV, which stores the live view's ID
 * before it calls the change event, so a receiver finds the new state in place. The hit test only
 * reads: it rebuilds the area the layout is drawn in and compares the point with each panel.
 */
#include "client/views/monitor_module.h"

#include <cmath>

#include "client/views/layout.h"
#include "client/views/monitor_module_errors.h"
#include "data/vq_data.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

TVqFarMonitor::TVqFarMonitor(const IVqDataPtr& data, const TGUID& site_id, const TGUID& server_id,
                             TVqOnILVChange on_ilv_change)
    : FSiteID(site_id),
      FLayout(std::make_unique<TVqLayout>()),
      FServerID(server_id),
      FOnILVChange(std::move(on_ilv_change)) {
  Update(data);
}

// Defined here because the unique_ptr needs the complete TVqLayout to delete it, and the header
// only declares that class.
TVqFarMonitor::~TVqFarMonitor() = default;

void TVqFarMonitor::Update(const IVqDataPtr& data) {
  if (!data) return;
  FName = data->ReadText("Name");
  FClientID = data->ReadGUID("ClientID");
  FMonitorID = data->ReadGUID("MonitorID");
  FLayout->LoadFromVqData(data->ReadVqData("Layout"));
  SetActiveILV(data->ReadGUID("ActiveIntelligentLiveID"), true);
}

// SetILV passes false because the manager calls it from its own handler of this event; announcing
// there would call the handler again without end.
void TVqFarMonitor::SetActiveILV(const TGUID& id, bool notify) {
  FActiveILVID = id;
  if (notify && FOnILVChange) FOnILVChange(FClientID, FActiveILVID);
}

void TVqFarMonitor::SetLayout(const TVqLayout& layout) {
  FLayout->Assign(layout);
  SetActiveILV(TGUID{}, true);
}

void TVqFarMonitor::SetLayout(const IVqDataPtr& data) {
  FLayout->LoadFromVqData(data);
  SetActiveILV(TGUID{}, true);
}

void TVqFarMonitor::SetLayoutItem(int32_t panel_index, const TVqLayoutItem& display_item) {
  // Checked before anything is written, so a bad position leaves both the layout and the live view
  // as they were.
  TVqLayoutItem* panel = FLayout->GetItem(panel_index);
  if (!panel) {
    throw EVqMonitorModule("Monitor " + GUIDToName(FMonitorID) + " has no panel " + std::to_string(panel_index) +
                           " (" + std::to_string(FLayout->GetItemCount()) + " panels)");
  }
  panel->Assign(display_item);
  SetActiveILV(TGUID{}, true);
}

TVqLayoutItem* TVqFarMonitor::GetLayoutPanel(int32_t index) const { return FLayout->GetItem(index); }

int32_t TVqFarMonitor::IsSelected(const TRect& panel, int32_t x, int32_t y) const {
  const double aspect = FLayout->GetAspect();
  // A layout that was never given an aspect (or got a hostile one) has no drawn size.
  if (!std::isfinite(aspect) || aspect <= 0) return -1;
  // Widened before the subtraction, so rectangles with extreme coordinates do not overflow 32
  // bits.
  const int64_t w = int64_t{panel.Right} - panel.Left;
  const int64_t h = int64_t{panel.Bottom} - panel.Top;
  // The margins are 32-bit floats, as the drawing code keeps them.
  const float mw = static_cast<float>(static_cast<double>(w) * 0.05);
  const float mh = static_cast<float>(static_cast<double>(h) * 0.05);
  int64_t dw = RoundHalfEven(static_cast<double>(w) - mw);
  int64_t dh = RoundHalfEven(static_cast<double>(h) - mh);
  // One side keeps its margin and the other follows from the aspect. For a 200 by 100 rectangle
  // the sides start as 190 and 95; a horizontal layout of aspect 2 keeps 190 and gets 190 / 2 =
  // 95, while a vertical one of aspect 0.5 keeps 95 and gets 47.5, rounded to 48.
  if (FLayout->GetVertical()) {
    dw = RoundHalfEven(static_cast<double>(dh) * aspect);
  } else {
    dh = RoundHalfEven(static_cast<double>(dw) / aspect);
  }
  // Centres the area: 190 by 95 in 200 by 100 starts at 5, 2, as the division drops the half.
  const int64_t offset_x = (w - dw) / 2;
  const int64_t offset_y = (h - dh) / 2;
  for (int32_t k = 0; k < FLayout->GetItemCount(); ++k) {
    const TVqDisplayPanelRect& fraction = FLayout->GetItem(k)->GetRect();
    const TRect scaled = VqDisplayPanelRectToDisplayRect(fraction, static_cast<int32_t>(dw), static_cast<int32_t>(dh));
    const int64_t left = scaled.Left + offset_x;
    const int64_t top = scaled.Top + offset_y;
    const int64_t right = scaled.Right + offset_x;
    const int64_t bottom = scaled.Bottom + offset_y;
    // The edges do not belong to a panel, so a point exactly on a border misses it. Where panels
    // overlap, the lowest position wins.
    if (left < x && x < right && top < y && y < bottom) return k;
  }
  return -1;
}

}  // namespace vq
