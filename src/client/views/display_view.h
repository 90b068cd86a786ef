// Display views: the saved arrangement of a whole workstation. A view holds one record per
// monitor (TVqDisplayView: that monitor's layout, whether its part is enabled and may be
// loaded, and the monitor it is meant for) and the volume of each audio source. The views a
// site stores are global; the view manager keeps them as shared view objects, and a remote
// monitor module is switched to a view with the same document.
//
// Threading: a view object guards its own fields, so the view manager may reload a view that
// callers hold while they read it. Records are handed out as shared pointers: one a caller
// holds stays valid after a reload replaced it, though it is no longer part of the view. A
// record's layout has no lock (see layout.h).
//
// Hostile documents: "MonitorCount" is kept as stored but never used to index the records, and
// target monitors outside 0..7 make the view renumber its records when it is built.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/views/layout.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

enum TVqViewType : int32_t { vtLocal, vtGlobal };

using TBoolArray = std::vector<bool>;

// The volume of one audio source in a view.
struct TVqAudioState {
  int32_t Volume = 0;
  TGUID AudioSourceID{};
  bool operator==(const TVqAudioState&) const = default;
};

// The part of a view for one monitor.
class TVqDisplayView {
 public:
  // A record with its own copy of the layout (null: an empty layout).
  TVqDisplayView(bool enabled, const TVqLayout* layout, int32_t target_monitor, bool loadable);
  // The record from its document: "Enabled" (false), "TargetMonitor" (0), "Loadable" (true) and
  // "Layout" (absent: the layout of an empty document).
  explicit TVqDisplayView(const IVqDataPtr& data);

  IVqDataPtr SaveToVqData() const;

  TVqLayout* GetLayout() const { return FLayout.get(); }
  bool GetEnabled() const { return FEnabled; }
  bool GetLoadable() const { return FLoadable; }
  int32_t GetTargetMonitor() const { return FTargetMonitor; }
  void SetTargetMonitor(int32_t value) { FTargetMonitor = value; }

 private:
  TVqLayoutPtr FLayout;
  bool FEnabled = false;
  bool FLoadable = true;
  int32_t FTargetMonitor = 0;
};

using TVqDisplayViewPtr = std::shared_ptr<TVqDisplayView>;

// One view. Every method may be called from any thread.
class IVqDisplayViewList {
 public:
  virtual ~IVqDisplayViewList() = default;
  // The caller's own value, never stored.
  virtual int32_t GetTag() const = 0;
  virtual TGUID GetSiteID() const = 0;
  virtual TGUID GetViewID() const = 0;
  virtual int32_t GetVersion() const = 0;
  virtual TVqViewType GetViewType() const = 0;
  // UTF-8.
  virtual std::string GetDisplayName() const = 0;
  // The number of monitors the view was made for, as stored (it may differ from GetViewCount).
  virtual int32_t GetMonitorCount() const = 0;
  // The record at that position; the list-index error outside the records.
  virtual TVqDisplayViewPtr GetView(int32_t index) const = 0;
  virtual int32_t GetViewCount() const = 0;
  virtual void SetTag(int32_t tag) = 0;
  virtual void SetSiteID(const TGUID& site_id) = 0;
  virtual void SetViewID(const TGUID& view_id) = 0;
  virtual void SetViewType(TVqViewType view_type) = 0;
  virtual void SetDisplayName(const std::string& display_name) = 0;
  // Each record's Loadable, in record order.
  virtual TBoolArray GetLoadableList() const = 0;
  virtual int32_t GetLoadableCount() const = 0;
  // False when a record among the first monitor_count ones (and within the view's own monitor
  // count) is enabled, its target monitor being true in enabled_monitors, and its layout is
  // not usable at the bandwidth. Target monitors outside enabled_monitors count as disabled.
  virtual bool IsUsableAtBandwidth(int32_t bandwidth_kbps, int32_t monitor_count,
                                   const TBoolArray& enabled_monitors) const = 0;
  // The first record meant for that monitor; null when none.
  virtual TVqDisplayViewPtr GetViewByTargetMonitor(int32_t index) const = 0;
  // Stored in a format before version 3.
  virtual bool CreatedBeforeCorvane5() const = 0;
  // "ViewID", "ViewType", "DisplayName", "MonitorCount" (the number of records), "Version",
  // "Monitors", "AudioStates".
  virtual IVqDataPtr SaveToVqData() const = 0;
  // The same with "ViewType" "Global" whatever the view's type.
  virtual IVqDataPtr SaveToVqDataAsGlobal() const = 0;
  // Replaces everything but the tag from the document (absent items as their defaults); the
  // target monitors are taken as they stand. Raises EVqLayout, leaving the view as it was,
  // when a record's layout is refused.
  virtual void LoadFromVqData(const IVqDataPtr& data, const TGUID& site_id) = 0;
  // Appends a record with its own copy of the layout.
  virtual void AddView(bool enabled, const TVqLayout* layout, int32_t target_monitor, bool loadable) = 0;
  virtual std::vector<TVqAudioState> GetAudioStates() const = 0;
  // Replaces the audio states.
  virtual void AddAudiosStates(const std::vector<TVqAudioState>& audio_states) = 0;
};

using IVqDisplayViewListPtr = std::shared_ptr<IVqDisplayViewList>;

class TVqDisplayViewList final : public IVqDisplayViewList {
 public:
  // The format version this program writes.
  static constexpr int32_t kCurrentVersion = 3;
  // Target monitors a view may name without being renumbered.
  static constexpr int32_t kMaxTargetMonitor = 7;

  // No records, a new random view ID, the current version.
  TVqDisplayViewList(int32_t monitor_count, TVqViewType view_type, const std::string& display_name,
                     const TGUID& site_id);
  // Loads the document, then renumbers the records' target monitors when they are not unique
  // among 0..7 (NormalizeTargetMonitors).
  TVqDisplayViewList(const IVqDataPtr& data, const TGUID& site_id);

  int32_t GetTag() const override;
  TGUID GetSiteID() const override;
  TGUID GetViewID() const override;
  int32_t GetVersion() const override;
  TVqViewType GetViewType() const override;
  std::string GetDisplayName() const override;
  int32_t GetMonitorCount() const override;
  TVqDisplayViewPtr GetView(int32_t index) const override;
  int32_t GetViewCount() const override;
  void SetTag(int32_t tag) override;
  void SetSiteID(const TGUID& site_id) override;
  void SetViewID(const TGUID& view_id) override;
  void SetViewType(TVqViewType view_type) override;
  void SetDisplayName(const std::string& display_name) override;
  TBoolArray GetLoadableList() const override;
  int32_t GetLoadableCount() const override;
  bool IsUsableAtBandwidth(int32_t bandwidth_kbps, int32_t monitor_count,
                           const TBoolArray& enabled_monitors) const override;
  TVqDisplayViewPtr GetViewByTargetMonitor(int32_t index) const override;
  bool CreatedBeforeCorvane5() const override;
  IVqDataPtr SaveToVqData() const override;
  IVqDataPtr SaveToVqDataAsGlobal() const override;
  void LoadFromVqData(const IVqDataPtr& data, const TGUID& site_id) override;
  void AddView(bool enabled, const TVqLayout* layout, int32_t target_monitor, bool loadable) override;
  std::vector<TVqAudioState> GetAudioStates() const override;
  void AddAudiosStates(const std::vector<TVqAudioState>& audio_states) override;

 private:
  void NormalizeTargetMonitors();

  mutable std::mutex FLock;
  int32_t FTag = 0;
  TGUID FSiteID{};
  TGUID FViewID{};
  int32_t FVersion = kCurrentVersion;
  TVqViewType FViewType = vtGlobal;
  std::vector<TVqDisplayViewPtr> FViewList;
  std::string FDisplayName;
  std::vector<TVqAudioState> FAudioStates;
  int32_t FMonitorCount = 0;
};

// The view of a document as the view manager builds every view it receives.
IVqDisplayViewListPtr CreateVqDisplayViewList(const IVqDataPtr& data, const TGUID& site_id);

}  // namespace vq
