// The "MonitorModuleMgr" component: the site's remote monitors (one TVqFarMonitor each, with
// its layout and active live view), fetched when the site connects, and the commands that set
// a monitor's layout, one panel, a whole display view or an intelligent live view on the
// server that hosts the monitor. A live view is shared by all monitors of one module: when one
// monitor announces a change, every monitor of that module takes it.
//
// Threading: one reentrant list lock, which Lock/UnLock expose; the getters take no lock, so
// callers hold Lock while they walk the monitors or use one. Monitors are shared: one that a
// refresh drops stays valid for whoever still holds it. Commands run on the caller's thread and
// wait up to 300 s, outside the lock; their local effects are applied under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/component/client_component.h"
#include "client/views/monitor_module.h"
#include "client/views/monitor_module_errors.h"

namespace vq {

class IVqDisplayViewList;

enum class TVqMonitorModuleUpdateType { utNone, utView, utMonitors };

// Receives the component's server notifications.
using TVqOnMMClientNotify = std::function<void(const std::string& command, const IVqDataPtr& data)>;
// Makes the caller's own kind of monitor (null: none for this entry).
using TVqOnCreateMonitor = std::function<TVqFarMonitorPtr(const IVqDataPtr& data, const TGUID& site_id,
                                                          const TGUID& server_id, TVqOnILVChange on_ilv_change)>;

class TVqMonitorModuleManager final : public TVqClientSiteComponent,
                                      public std::enable_shared_from_this<TVqMonitorModuleManager> {
 public:
  static constexpr const char* kComponentID = "MonitorModuleMgr";
  // Each monitor carries a layout of up to TVqLayout::kMaxItemCount panels: a monitor list
  // longer than this is refused whole.
  static constexpr size_t kMaxFarMonitors = 1024;

  using TVqClientSiteComponent::TVqClientSiteComponent;
  ~TVqMonitorModuleManager() override;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqMonitorModuleManager"; }
  // To the client-notify receiver when one is set; dropped otherwise.
  void OnNotify(const std::string& command, const IVqDataPtr& data) override;
  // Fetches the monitors; a failure reaches the site connection, which logs it.
  void OnSiteConnect() override;

  void Lock() { FLock.lock(); }
  void UnLock() { FLock.unlock(); }
  // No lock (see above). The first monitor with that ID, or null.
  TVqFarMonitorPtr GetMonitorByID(const TGUID& monitor_id) const;
  // EListError outside the list.
  TVqFarMonitorPtr GetFarMonitorByIndex(int32_t index) const;
  int32_t GetFarMonitorCount() const { return static_cast<int32_t>(FMonitorList.size()); }
  std::string GetSiteDisplayName() const;
  bool IsCameraOnMonitor(const TGUID& camera_id) const;
  void SetCreateMonitorEvent(TVqOnCreateMonitor on_create_monitor);
  void SetClientNotifyEvent(TVqOnMMClientNotify notify_event);

  // "GetMonitors" into RefreshFromData; nothing on a virtual site. Failures reach the caller.
  void Refresh();
  // Rebuilds the list: per server (named by its braced ID) its enabled monitor entries with a
  // "MonitorID". A server name that is not a GUID raises EConvertError; the monitors made
  // before it stay. More than kMaxFarMonitors usable entries raise EVqMonitorModule before
  // anything changes.
  void RefreshFromData(const IVqDataPtr& monitors_data);
  // {"Update": {"Type": utView | utMonitors, "Data": ...}}: monitors updated in place, or the
  // list rebuilt.
  void RefreshFromUpdateData(const IVqDataPtr& update_data);

  // The commands go to the target's server; when it answers "Result" true the local monitors
  // follow. Failures of the call reach the caller; a false or missing "Result" changes nothing.
  void SetFarLayout(const TVqFarMonitorPtr& target, const TVqLayout& layout);
  // The caller's panel takes the site and camera when the server accepts. Raises
  // EVqMonitorModule, before anything is sent, for a panel index outside the target's layout.
  void SetFarLayoutPanel(const TVqFarMonitorPtr& target, TVqLayoutItem& panel, int32_t panel_index,
                         const TGUID& site_id, const TGUID& camera_id);
  void SetFarView(const TVqFarMonitorPtr& target, const IVqDisplayViewList& view);
  void SetFarILV(const TVqFarMonitorPtr& target, const TGUID& id);
  // "AcknowledgeAlarm" on the primary; the reply is ignored.
  void AcknowledgeRemoteAlarm();

 private:
  // The change event of every monitor this manager makes: reaches the manager only while it
  // lives.
  TVqOnILVChange MakeILVChangeEvent();
  void OnMonitorILVChange(const TGUID& client_id, const TGUID& ilv_id);
  // A command's request, "MonitorID" first; EVqMonitorModule without a target.
  IVqDataPtr CommandRequest(const TVqFarMonitorPtr& target, const std::string& proc_name);
  // The command on the target's server: its reply when that says "Result" true, else null.
  IVqDataPtr SendCommand(const TVqFarMonitorPtr& target, const std::string& proc_name, const IVqDataPtr& request);
  void UpdateFromView(const IVqDataPtr& entries);

  mutable std::recursive_mutex FLock;
  std::vector<TVqFarMonitorPtr> FMonitorList;
  TVqOnMMClientNotify FOnClientNotify;
  TVqOnCreateMonitor FOnCreateMonitor;
};
using IVqMonitorModuleManagerPtr = std::shared_ptr<TVqMonitorModuleManager>;

}  // namespace vq
