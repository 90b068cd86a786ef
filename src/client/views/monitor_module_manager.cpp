/*
 * Keeps the list of a site's remote monitors in step with the server and sends commands to them.
 * Server data either rebuilds the list or updates the monitors in it. A command builds its
 * request, waits for the reply without taking the lock, and then takes it to apply the accepted
 * change locally. A changed layout announces the zero live view, which returns through the change
 * event to OnMonitorILVChange and on to the other monitors of the same client. That handler locks
 * again on the same thread, so the lock must be reentrant.
 */
#include "client/views/monitor_module_manager.h"

#include "client/views/display_view.h"
#include "client/views/layout.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq {

namespace {

// Indexed by TVqMonitorModuleUpdateType, so both orders must agree. An unknown or missing name is
// read as 0, utNone, and the update does nothing.
constexpr std::string_view kUpdateTypeNames[] = {"utNone", "utView", "utMonitors"};

// A monitor entry the manager takes: it names its monitor and is not disabled.
bool IsUsableEntry(const IVqDataPtr& entry) {
  // An entry without "Enabled" counts as enabled; one without "MonitorID" is refused whatever else
  // it holds.
  return entry->Exists("MonitorID") && entry->ReadBoolean("Enabled", true);
}

// The nested documents of a list; other items are not monitor entries.
std::vector<IVqDataPtr> DocumentEntries(const IVqDataPtr& list) {
  std::vector<IVqDataPtr> entries;
  // The null test is part of the loop condition, so a null list gives an empty result.
  for (int i = 0; list && i < list->GetCount(); ++i) {
    if (list->GetDataType(i) == dtVqData) entries.push_back(list->ReadVqData(i));
  }
  return entries;
}

}  // namespace

TVqMonitorModuleManager::~TVqMonitorModuleManager() {
  // Monitors that others still hold live on after this; their change event then finds no manager
  // and does nothing.
  std::lock_guard<std::recursive_mutex> g(FLock);
  FOnCreateMonitor = nullptr;
  FMonitorList.clear();
}

void TVqMonitorModuleManager::OnNotify(const std::string& command, const IVqDataPtr& data) {
  TVqOnMMClientNotify receiver;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // The receiver is copied under the lock and called after its release, so its work does not
    // hold up the list, and replacing the receiver meanwhile does not disturb the running call.
    receiver = FOnClientNotify;
  }
  if (receiver) receiver(command, data);
}

void TVqMonitorModuleManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  Refresh();
}

TVqFarMonitorPtr TVqMonitorModuleManager::GetMonitorByID(const TGUID& monitor_id) const {
  for (const TVqFarMonitorPtr& monitor : FMonitorList) {
    if (monitor->GetMonitorID() == monitor_id) return monitor;
  }
  return nullptr;
}

TVqFarMonitorPtr TVqMonitorModuleManager::GetFarMonitorByIndex(int32_t index) const {
  // Tested while the index is still signed: cast to size_t, -1 would become a huge position.
  if (index < 0 || index >= GetFarMonitorCount()) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return FMonitorList[static_cast<size_t>(index)];
}

std::string TVqMonitorModuleManager::GetSiteDisplayName() const { return GetSiteConnection()->GetDisplayName(); }

bool TVqMonitorModuleManager::IsCameraOnMonitor(const TGUID& camera_id) const {
  for (const TVqFarMonitorPtr& monitor : FMonitorList) {
    if (monitor->GetLayout().IsCameraOnLayout(camera_id)) return true;
  }
  return false;
}

void TVqMonitorModuleManager::SetCreateMonitorEvent(TVqOnCreateMonitor on_create_monitor) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FOnCreateMonitor = std::move(on_create_monitor);
}

void TVqMonitorModuleManager::SetClientNotifyEvent(TVqOnMMClientNotify notify_event) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  FOnClientNotify = std::move(notify_event);
}

TVqOnILVChange TVqMonitorModuleManager::MakeILVChangeEvent() {
  // A shared pointer here would form a ring of manager, list, monitor and event that never frees
  // itself. The manager must itself be owned by a shared_ptr, or this pointer is empty and the
  // events do nothing.
  std::weak_ptr<TVqMonitorModuleManager> self = weak_from_this();
  return [self](const TGUID& client_id, const TGUID& ilv_id) {
    if (auto manager = self.lock()) manager->OnMonitorILVChange(client_id, ilv_id);
  };
}

// Monitors of one module share a client ID. With monitors of clients A, A and B, a change
// announced for A sets the first two. SetILV does not announce, so the handler is not entered
// again.
void TVqMonitorModuleManager::OnMonitorILVChange(const TGUID& client_id, const TGUID& ilv_id) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  for (const TVqFarMonitorPtr& monitor : FMonitorList) {
    if (monitor->GetClientID() == client_id) monitor->SetILV(ilv_id);
  }
}

void TVqMonitorModuleManager::Refresh() {
  if (GetVirtualSite()) return;
  // The reply is complete before RefreshFromData takes the lock, so waiting for the server does
  // not by itself block users of the list.
  RefreshFromData(CallRegisteredProc("GetMonitors", nullptr, kClientCallTimeoutS));
}

void TVqMonitorModuleManager::RefreshFromData(const IVqDataPtr& monitors_data) {
  // This first pass only counts, so a list that is too long is refused while the old monitors are
  // still in place: 1024 usable entries pass, 1025 raise.
  size_t usable = 0;
  for (int i = 0; monitors_data && i < monitors_data->GetCount(); ++i) {
    if (monitors_data->GetDataType(i) != dtVqData) continue;
    for (const IVqDataPtr& entry : DocumentEntries(monitors_data->ReadVqData(i))) usable += IsUsableEntry(entry);
  }
  if (usable > kMaxFarMonitors) {
    throw EVqMonitorModule("The site sent " + std::to_string(usable) + " monitors; at most " +
                           std::to_string(kMaxFarMonitors) + " are kept.");
  }
  std::lock_guard<std::recursive_mutex> g(FLock);
  FMonitorList.clear();
  // Tested after the clearing, so null data empties the list.
  if (!monitors_data) return;
  const TGUID site_id = GetSiteID();
  for (int i = 0; i < monitors_data->GetCount(); ++i) {
    // The name is converted before the type is tested, so a bad server name raises even when its
    // item is not a document.
    const TGUID server_id = NameToGUID(monitors_data->GetName(i));
    if (monitors_data->GetDataType(i) != dtVqData) continue;
    for (const IVqDataPtr& entry : DocumentEntries(monitors_data->ReadVqData(i))) {
      if (!IsUsableEntry(entry)) continue;
      // The monitor announces its live view while it is being constructed, before it is in the
      // list, so the event reaches only monitors added earlier. If two monitors of one client name
      // views X and then Y, making the second sets the first to Y as well.
      TVqFarMonitorPtr monitor =
          FOnCreateMonitor ? FOnCreateMonitor(entry, site_id, server_id, MakeILVChangeEvent())
                           : std::make_shared<TVqFarMonitor>(entry, site_id, server_id, MakeILVChangeEvent());
      if (monitor) FMonitorList.push_back(std::move(monitor));
    }
  }
}

// The caller holds the lock. Entries for monitors that are not in the list are skipped, not added;
// Update announces the live view, so the other monitors of that client take it too.
void TVqMonitorModuleManager::UpdateFromView(const IVqDataPtr& entries) {
  for (const IVqDataPtr& entry : DocumentEntries(entries)) {
    if (!IsUsableEntry(entry)) continue;
    if (TVqFarMonitorPtr monitor = GetMonitorByID(entry->ReadGUID("MonitorID"))) monitor->Update(entry);
  }
}

void TVqMonitorModuleManager::RefreshFromUpdateData(const IVqDataPtr& update_data) {
  if (!update_data) return;
  IVqDataPtr update = update_data->ReadVqData("Update");
  const int type = update->ReadEnumDef("Type", kUpdateTypeNames, 0);
  // Held across the whole update, so other threads that use Lock do not see it half done;
  // RefreshFromData takes the same lock again inside.
  std::lock_guard<std::recursive_mutex> g(FLock);
  switch (static_cast<TVqMonitorModuleUpdateType>(type)) {
    case TVqMonitorModuleUpdateType::utView:
      UpdateFromView(update->ReadVqData("Data"));
      break;
    case TVqMonitorModuleUpdateType::utMonitors:
      RefreshFromData(update->ReadVqData("Data"));
      break;
    case TVqMonitorModuleUpdateType::utNone:
      break;
  }
}

IVqDataPtr TVqMonitorModuleManager::CommandRequest(const TVqFarMonitorPtr& target, const std::string& proc_name) {
  if (!target) throw EVqMonitorModule(proc_name + ": no target monitor");
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("MonitorID", target->GetMonitorID());
  return request;
}

IVqDataPtr TVqMonitorModuleManager::SendCommand(const TVqFarMonitorPtr& target, const std::string& proc_name,
                                                const IVqDataPtr& request) {
  IVqDataPtr reply = CallRegisteredProcLocal(target->GetServerID(), proc_name, request, kClientCallTimeoutS);
  return reply && reply->ReadBoolean("Result", false) ? reply : nullptr;
}

void TVqMonitorModuleManager::SetFarLayout(const TVqFarMonitorPtr& target, const TVqLayout& layout) {
  IVqDataPtr request = CommandRequest(target, "SetLayout");
  request->WriteVqData("Layout", layout.SaveToVqData());
  if (!SendCommand(target, "SetLayout", request)) return;
  std::lock_guard<std::recursive_mutex> g(FLock);
  // A refresh may have dropped the target from the list during the call; the caller's shared
  // pointer keeps it valid here.
  target->SetLayout(layout);
}

void TVqMonitorModuleManager::SetFarLayoutPanel(const TVqFarMonitorPtr& target, TVqLayoutItem& panel,
                                                int32_t panel_index, const TGUID& site_id, const TGUID& camera_id) {
  {
    // Held only for the check and released before the command, which may wait for the server.
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (!target) throw EVqMonitorModule("SetLayoutPanel: no target monitor");
    if (!target->GetLayoutPanel(panel_index)) {
      throw EVqMonitorModule("SetLayoutPanel: monitor " + GUIDToName(target->GetMonitorID()) + " has no panel " +
                             std::to_string(panel_index));
    }
  }
  IVqDataPtr request = CommandRequest(target, "SetLayoutPanel");
  request->WriteGUID("CameraID", camera_id);
  request->WriteGUID("CameraSiteID", site_id);
  request->WriteInteger("PanelIndex", panel_index);
  if (!SendCommand(target, "SetLayoutPanel", request)) return;
  // Set before the copy below, so the monitor's panel receives the new site and camera together
  // with the other values of the caller's panel. A refused command leaves the caller's panel as it
  // was.
  panel.SetSiteID(site_id);
  panel.SetCameraID(camera_id);
  std::lock_guard<std::recursive_mutex> g(FLock);
  // The position is checked again inside, since the layout may have changed while the command ran;
  // this can raise even though the server accepted.
  target->SetLayoutItem(panel_index, panel);
}

void TVqMonitorModuleManager::SetFarView(const TVqFarMonitorPtr& target, const IVqDisplayViewList& view) {
  IVqDataPtr request = CommandRequest(target, "SetView");
  request->WriteVqData("View", view.SaveToVqData());
  IVqDataPtr reply = SendCommand(target, "SetView", request);
  if (!reply) return;
  std::lock_guard<std::recursive_mutex> g(FLock);
  // The reply, not the request, decides what changes: each entry names its monitor, which need not
  // be the target. One without "Layout" is passed over, so its monitor keeps its layout and live
  // view.
  for (const IVqDataPtr& entry : DocumentEntries(reply->ReadVqData("View"))) {
    if (!entry->Exists("Layout")) continue;
    if (TVqFarMonitorPtr monitor = GetMonitorByID(entry->ReadGUID("MonitorID"))) {
      monitor->SetLayout(entry->ReadVqData("Layout"));
    }
  }
}

void TVqMonitorModuleManager::SetFarILV(const TVqFarMonitorPtr& target, const TGUID& id) {
  IVqDataPtr request = CommandRequest(target, "SetILV");
  request->WriteGUID("ID", id);
  IVqDataPtr reply = SendCommand(target, "SetILV", request);
  if (!reply) return;
  IVqDataPtr used = reply->ReadVqData("UsedMonitors");
  std::lock_guard<std::recursive_mutex> g(FLock);
  for (int i = 0; i < used->GetCount(); ++i) {
    if (used->GetDataType(i) != dtGUID) continue;
    // The server lists the monitors that show the view. Each is set directly, without an
    // announcement, and IDs no longer in the list are skipped.
    if (TVqFarMonitorPtr monitor = GetMonitorByID(used->ReadGUID(i))) monitor->SetILV(id);
  }
}

void TVqMonitorModuleManager::AcknowledgeRemoteAlarm() {
  // Changes no local state and takes no lock; a failure of the call reaches the caller.
  CallRegisteredProc("AcknowledgeAlarm", nullptr, kClientCallTimeoutS);
}

}  // namespace vq
