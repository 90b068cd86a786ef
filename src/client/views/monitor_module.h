// A remote monitor ("far monitor") of a monitor module: a display client of the site whose
// monitors other clients drive. The monitor keeps its current layout and the intelligent live
// view running on it; any change of its layout ends that live view and announces the zero
// live view through its change event.
//
// Threading: a monitor has no lock of its own; its manager's list lock guards it (callers
// hold the manager's Lock while they use a monitor).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/geometry/geometry_types.h"

namespace vq {

class TVqLayout;
class TVqLayoutItem;

// Told when a monitor's active live view changes: the monitor module (client) and the view.
using TVqOnILVChange = std::function<void(const TGUID& client_id, const TGUID& ilv_id)>;

class TVqFarMonitor {
 public:
  // Site and server are the caller's; everything else comes from the monitor's document. The
  // event is set first, so it already hears of the live view the document names.
  TVqFarMonitor(const IVqDataPtr& data, const TGUID& site_id, const TGUID& server_id, TVqOnILVChange on_ilv_change);
  virtual ~TVqFarMonitor();
  TVqFarMonitor(const TVqFarMonitor&) = delete;
  TVqFarMonitor& operator=(const TVqFarMonitor&) = delete;

  // Nothing for null; otherwise "Name", "ClientID", "MonitorID", the layout from "Layout" and
  // the live view from "ActiveIntelligentLiveID" (announced).
  void Update(const IVqDataPtr& data);
  // The layout becomes a copy of the given one / is loaded from the document; either ends the
  // live view.
  virtual void SetLayout(const TVqLayout& layout);
  virtual void SetLayout(const IVqDataPtr& data);
  // The panel at that position takes the item's values and the live view ends. Raises
  // EVqMonitorModule for a position that is not in the layout.
  void SetLayoutItem(int32_t panel_index, const TVqLayoutItem& display_item);
  // A live view started on the monitor's module; not announced.
  void SetILV(const TGUID& id) { SetActiveILV(id, false); }
  // Null outside the layout.
  TVqLayoutItem* GetLayoutPanel(int32_t index) const;
  // The position of the layout's panel under the point (relative to the rectangle's top-left
  // corner) with the layout drawn into the rectangle, or -1. A layout whose aspect is not a
  // positive number cannot be drawn: -1.
  int32_t IsSelected(const TRect& panel, int32_t x, int32_t y) const;

  const std::string& GetName() const { return FName; }
  const TVqLayout& GetLayout() const { return *FLayout; }
  const TGUID& GetServerID() const { return FServerID; }
  const TGUID& GetMonitorID() const { return FMonitorID; }
  const TGUID& GetSiteID() const { return FSiteID; }
  const TGUID& GetActiveILVID() const { return FActiveILVID; }
  const TGUID& GetClientID() const { return FClientID; }

 private:
  void SetActiveILV(const TGUID& id, bool notify);

  std::string FName;
  TGUID FSiteID{};
  std::unique_ptr<TVqLayout> FLayout;
  TGUID FClientID{};
  TGUID FServerID{};
  TGUID FMonitorID{};
  TGUID FActiveILVID{};
  TVqOnILVChange FOnILVChange;
};
using TVqFarMonitorPtr = std::shared_ptr<TVqFarMonitor>;

}  // namespace vq
