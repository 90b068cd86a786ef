/*
 * Turns view documents into per-monitor records and audio states, answers questions about them,
 * and writes them back. A view built from a document is loaded first and then has its target
 * monitors checked; a later reload through LoadFromVqData only loads. The view's fields share one
 * mutex that is not recursive, so a method holding it must not call another that takes it. Parsing
 * and layout copying are done before the lock is taken, which keeps readers from waiting on them.
 */
#include "client/views/display_view.h"

#include <algorithm>
#include <array>
#include <utility>

#include "containers/list_types.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// A null document is read as an empty one, so callers get the default of each item instead of
// dereferencing null.
IVqDataPtr OrEmpty(const IVqDataPtr& data) { return data ? data : CreateVqData(); }

}  // namespace

// ---- TVqDisplayView -------------------------------------------------------------------------

TVqDisplayView::TVqDisplayView(bool enabled, const TVqLayout* layout, int32_t target_monitor, bool loadable)
    : FLayout(std::make_unique<TVqLayout>(layout)),
      FEnabled(enabled),
      FLoadable(loadable),
      FTargetMonitor(target_monitor) {}

TVqDisplayView::TVqDisplayView(const IVqDataPtr& data) {
  const IVqDataPtr source = OrEmpty(data);
  FLayout = std::make_unique<TVqLayout>(source->ReadVqData("Layout"));
  FEnabled = source->ReadBoolean("Enabled");
  // Unlike "Enabled", a missing "Loadable" reads as true, so a document without the item still
  // yields a loadable record.
  FLoadable = source->ReadBoolean("Loadable", true);
  FTargetMonitor = source->ReadInteger("TargetMonitor");
}

IVqDataPtr TVqDisplayView::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("Enabled", FEnabled);
  data->WriteInteger("TargetMonitor", FTargetMonitor);
  data->WriteBoolean("Loadable", FLoadable);
  data->WriteVqData("Layout", FLayout->SaveToVqData());
  return data;
}

// ---- TVqDisplayViewList ---------------------------------------------------------------------

TVqDisplayViewList::TVqDisplayViewList(int32_t monitor_count, TVqViewType view_type, const std::string& display_name,
                                       const TGUID& site_id)
    : FSiteID(site_id),
      FViewID(CreateGUID()),
      FViewType(view_type),
      FDisplayName(display_name),
      FMonitorCount(monitor_count) {}

TVqDisplayViewList::TVqDisplayViewList(const IVqDataPtr& data, const TGUID& site_id) {
  LoadFromVqData(data, site_id);
  // This has to follow the load, because the load takes the target monitors as stored. Each of the
  // two calls takes the lock for itself, so the constructor must not hold it around them.
  NormalizeTargetMonitors();
}

int32_t TVqDisplayViewList::GetTag() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTag;
}

TGUID TVqDisplayViewList::GetSiteID() const {
  std::lock_guard<std::mutex> g(FLock);
  return FSiteID;
}

TGUID TVqDisplayViewList::GetViewID() const {
  std::lock_guard<std::mutex> g(FLock);
  return FViewID;
}

int32_t TVqDisplayViewList::GetVersion() const {
  std::lock_guard<std::mutex> g(FLock);
  return FVersion;
}

TVqViewType TVqDisplayViewList::GetViewType() const {
  std::lock_guard<std::mutex> g(FLock);
  return FViewType;
}

std::string TVqDisplayViewList::GetDisplayName() const {
  std::lock_guard<std::mutex> g(FLock);
  // The string is copied while the lock is held. Returning a reference would let the caller read
  // it while SetDisplayName or a reload rewrites it.
  return FDisplayName;
}

int32_t TVqDisplayViewList::GetMonitorCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FMonitorCount;
}

TVqDisplayViewPtr TVqDisplayViewList::GetView(int32_t index) const {
  std::lock_guard<std::mutex> g(FLock);
  if (index < 0 || static_cast<size_t>(index) >= FViewList.size()) RaiseListIndexError(index);
  return FViewList[static_cast<size_t>(index)];
}

int32_t TVqDisplayViewList::GetViewCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int32_t>(FViewList.size());
}

void TVqDisplayViewList::SetTag(int32_t tag) {
  std::lock_guard<std::mutex> g(FLock);
  FTag = tag;
}

void TVqDisplayViewList::SetSiteID(const TGUID& site_id) {
  std::lock_guard<std::mutex> g(FLock);
  FSiteID = site_id;
}

void TVqDisplayViewList::SetViewID(const TGUID& view_id) {
  std::lock_guard<std::mutex> g(FLock);
  FViewID = view_id;
}

void TVqDisplayViewList::SetViewType(TVqViewType view_type) {
  std::lock_guard<std::mutex> g(FLock);
  FViewType = view_type;
}

void TVqDisplayViewList::SetDisplayName(const std::string& display_name) {
  std::lock_guard<std::mutex> g(FLock);
  FDisplayName = display_name;
}

TBoolArray TVqDisplayViewList::GetLoadableList() const {
  std::lock_guard<std::mutex> g(FLock);
  TBoolArray loadable;
  loadable.reserve(FViewList.size());
  for (const auto& view : FViewList) loadable.push_back(view->GetLoadable());
  return loadable;
}

int32_t TVqDisplayViewList::GetLoadableCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return static_cast<int32_t>(
      std::count_if(FViewList.begin(), FViewList.end(), [](const auto& view) { return view->GetLoadable(); }));
}

// Whether a record counts is decided by the caller's table at the record's target monitor, not by
// the record's own Enabled flag. With enabled_monitors {true, false} and records aimed at 0 and 1,
// only the first record's layout is tested.
bool TVqDisplayViewList::IsUsableAtBandwidth(int32_t bandwidth_kbps, int32_t monitor_count,
                                             const TBoolArray& enabled_monitors) const {
  std::lock_guard<std::mutex> g(FLock);
  // A stored monitor count may exceed the records; only records that exist are looked at.
  const int64_t count = std::min<int64_t>({monitor_count, FMonitorCount, static_cast<int64_t>(FViewList.size())});
  // With a monitor_count of 4, a stored count of 9 and 2 records, two records are examined. A zero
  // or negative count skips the loop, and the view is reported usable.
  for (int64_t i = 0; i < count; ++i) {
    const TVqDisplayView& view = *FViewList[static_cast<size_t>(i)];
    const int32_t target = view.GetTargetMonitor();
    // The negative test must come before the cast and the size test before the lookup, since a
    // target may have been loaded or added without any range check.
    const bool enabled = target >= 0 && static_cast<size_t>(target) < enabled_monitors.size() &&
                         enabled_monitors[static_cast<size_t>(target)];
    if (enabled && !view.GetLayout()->IsUsableAtBandwidth(bandwidth_kbps)) return false;
  }
  return true;
}

TVqDisplayViewPtr TVqDisplayViewList::GetViewByTargetMonitor(int32_t index) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& view : FViewList) {
    if (view->GetTargetMonitor() == index) return view;
  }
  return nullptr;
}

bool TVqDisplayViewList::CreatedBeforeCorvane5() const {
  std::lock_guard<std::mutex> g(FLock);
  // A document without "Version" is loaded as version 1, so it gives true here (1 < 3), while a
  // view built without a document starts at 3 and gives false.
  return FVersion < kCurrentVersion;
}

IVqDataPtr TVqDisplayViewList::SaveToVqData() const {
  std::lock_guard<std::mutex> g(FLock);
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("ViewID", FViewID);
  data->WriteString("ViewType", FViewType == vtLocal ? "Local" : "Global");
  data->WriteText("DisplayName", FDisplayName);
  // The record count is written rather than FMonitorCount: a view loaded with a stored count of 9
  // and 2 records is saved with 2.
  data->WriteInteger("MonitorCount", static_cast<int32_t>(FViewList.size()));
  // The version is written back as it was loaded, so saving an older view does not make it count
  // as current.
  data->WriteInteger("Version", FVersion);
  IVqDataPtr monitors = data->WriteVqData("Monitors");
  for (const auto& view : FViewList) monitors->AddVqData(view->SaveToVqData());
  IVqDataPtr audio = data->WriteVqData("AudioStates");
  for (const TVqAudioState& state : FAudioStates) {
    IVqDataPtr entry = audio->AddVqData();
    entry->WriteGUID("AudioSourceID", state.AudioSourceID);
    entry->WriteInteger("Volume", state.Volume);
  }
  return data;
}

IVqDataPtr TVqDisplayViewList::SaveToVqDataAsGlobal() const {
  // No lock is taken here because SaveToVqData takes it, and locking the same mutex twice on one
  // thread is undefined. The type is changed in the finished document only, so the view keeps its
  // own type.
  IVqDataPtr data = SaveToVqData();
  data->WriteString("ViewType", "Global");
  return data;
}

void TVqDisplayViewList::LoadFromVqData(const IVqDataPtr& data, const TGUID& site_id) {
  const IVqDataPtr source = OrEmpty(data);
  // Everything is read aside first, so a refused layout leaves the view as it was.
  std::vector<TVqDisplayViewPtr> views;
  IVqDataPtr monitors = source->ReadVqData("Monitors");
  views.reserve(static_cast<size_t>(monitors->GetCount()));
  for (int i = 0; i < monitors->GetCount(); ++i) views.push_back(std::make_shared<TVqDisplayView>(monitors->ReadVqData(i)));
  std::vector<TVqAudioState> states;
  IVqDataPtr audio = source->ReadVqData("AudioStates");
  states.reserve(static_cast<size_t>(audio->GetCount()));
  for (int i = 0; i < audio->GetCount(); ++i) {
    IVqDataPtr entry = audio->ReadVqData(i);
    // The values are listed in the order of the struct's members, volume first, which is the
    // reverse of the order in which SaveToVqData writes them.
    states.push_back({entry->ReadInteger("Volume"), entry->ReadGUID("AudioSourceID")});
  }

  // The new content goes in under a single hold of the lock, so no getter runs between two of
  // these assignments. A caller that makes several getter calls in a row can still see the old
  // view in one and the new view in the next.
  std::lock_guard<std::mutex> g(FLock);
  FSiteID = site_id;
  FViewID = source->ReadGUID("ViewID");
  // Only the exact text "Local" gives a local view; a missing or different text gives a global
  // one.
  FViewType = source->ReadString("ViewType") == "Local" ? vtLocal : vtGlobal;
  FDisplayName = source->ReadText("DisplayName");
  FMonitorCount = source->ReadInteger("MonitorCount");
  FVersion = source->ReadInteger("Version", 1);
  FViewList = std::move(views);
  FAudioStates = std::move(states);
}

void TVqDisplayViewList::AddView(bool enabled, const TVqLayout* layout, int32_t target_monitor, bool loadable) {
  // The record, with its copy of the layout, is built before locking. The stored monitor count
  // does not grow with it: in a view made for 1 monitor that receives two records,
  // IsUsableAtBandwidth still looks at the first one only.
  auto view = std::make_shared<TVqDisplayView>(enabled, layout, target_monitor, loadable);
  std::lock_guard<std::mutex> g(FLock);
  FViewList.push_back(std::move(view));
}

std::vector<TVqAudioState> TVqDisplayViewList::GetAudioStates() const {
  std::lock_guard<std::mutex> g(FLock);
  return FAudioStates;
}

void TVqDisplayViewList::AddAudiosStates(const std::vector<TVqAudioState>& audio_states) {
  std::lock_guard<std::mutex> g(FLock);
  FAudioStates = audio_states;
}

// Either leaves all the target monitors alone or replaces every one of them by the record's
// position; single records are not repaired, since a new number could collide with one already in
// use.
void TVqDisplayViewList::NormalizeTargetMonitors() {
  std::lock_guard<std::mutex> g(FLock);
  // Target monitors index per-monitor tables of eight: one outside 0..7 (a negative one
  // included, and also in a view of one record) is never used as an index; the view is
  // renumbered instead.
  bool renumber = std::any_of(FViewList.begin(), FViewList.end(), [](const auto& view) {
    return view->GetTargetMonitor() < 0 || view->GetTargetMonitor() > kMaxTargetMonitor;
  });
  // Counting is only reached when every target lies in 0..7, because the targets index the
  // counters directly. A lone record cannot clash with another, so it keeps its target.
  if (!renumber && FViewList.size() >= 2) {
    std::array<int, kMaxTargetMonitor + 1> counters{};
    for (const auto& view : FViewList) ++counters[static_cast<size_t>(view->GetTargetMonitor())];
    const size_t examined = std::min(FViewList.size(), counters.size());
    renumber = std::any_of(counters.begin(), counters.begin() + static_cast<std::ptrdiff_t>(examined),
                           [](int n) { return n > 1; });
  }
  if (!renumber) return;
  // Targets 1, 1, 0 give the counters 1, 2, 0, and the records are renumbered 0, 1, 2 in their
  // stored order.
  for (size_t i = 0; i < FViewList.size(); ++i) FViewList[i]->SetTargetMonitor(static_cast<int32_t>(i));
}

IVqDisplayViewListPtr CreateVqDisplayViewList(const IVqDataPtr& data, const TGUID& site_id) {
  // Using the document constructor means that the target monitors are checked before the caller
  // sees the view.
  return std::make_shared<TVqDisplayViewList>(data, site_id);
}

}  // namespace vq
