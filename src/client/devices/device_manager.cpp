/*
 * Holds a map from device ID to shared device object and feeds it in two ways: a full list fetched
 * from the site on connect or after a list-changed notification, and single status updates pushed
 * in between. RefreshDevices does the full merge, and RefreshDevicesAsync runs that same method
 * later on the delayed-process thread. Lookups copy pointers out under FDevicesLock, so callers
 * work on the shared devices without holding it. Subscribers run after the lock is released.
 * Sub-device managers hook into the refresh through a small link object that can outlive its
 * owner.
 */
#include "client/devices/device_manager.h"

#include <algorithm>

#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "data/vq_data.h"

namespace vq {

IVqDataPtr TVqClientDeviceManager::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  IVqDataPtr devices = data->WriteVqData("Devices");
  for (const IVqDevicePtr& device : GetDevices()) {
    IVqDataPtr entry = devices->WriteVqData(GUIDToName(device->GetDeviceID()));
    entry->WriteString("ClassName", "TVqDevice");
    entry->WriteVqData("Data", device->SaveToVqData());
  }
  return data;
}

void TVqClientDeviceManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  // A failure of the list call is not caught here, so it leaves OnSiteConnect as an exception.
  RefreshDevices();
}

void TVqClientDeviceManager::OnSiteDisconnect() {
  FDeviceRefreshEvents.Clear();
  FDeviceStateChangeEvents.Clear();
  TVqClientSiteComponent::OnSiteDisconnect();
}

void TVqClientDeviceManager::OnNotify(const std::string& command, const IVqDataPtr& data) {
  if (command == "DeviceStatusChanged") {
    OnDeviceStatusChanged(data);
  } else if (command == "DeviceListChanged") {
    // The notification's data is not used: the whole list is fetched again. Three notifications
    // within the 2000 ms delay cause one call.
    RefreshDevicesAsync();
  }
}

void TVqClientDeviceManager::OnDeviceStatusChanged(const IVqDataPtr& data) {
  if (!data) return;
  IVqDevicePtr device = GetDevice(data->ReadGUID("DeviceID"));
  if (!device) return;
  device->SetStatus(data->ReadVqData("Status"));
  // The status is set before anyone is told, so a subscriber reading the device finds the new one.
  // FDevicesLock is not held during these calls.
  for (const TVqDeviceStateChangeEvent& subscriber : FDeviceStateChangeEvents.Snapshot()) (*subscriber)(device);
}

void TVqClientDeviceManager::RefreshDevices() {
  if (GetVirtualSite()) return;
  // Called before FDevicesLock is taken, so readers of the list are not held up while the site
  // answers.
  IVqDataPtr reply = CallCompressedRegisteredProc("GetDeviceList", nullptr, kClientCallTimeoutS);
  // A null reply counts as an empty document, not as a failure: with no devices listed, the erase
  // below removes every known device.
  if (!reply) reply = CreateVqData();
  const IVqDataPtr status = reply->ReadVqData("Status");
  const IVqDataPtr devices = reply->ReadVqData("Devices");
  // Device ID to the position of its document.
  std::map<TGUID, int> listed;
  // emplace ignores an ID it already holds, so the first document of a duplicate wins: IDs A, B, A
  // at positions 0, 1, 2 give A=0 and B=1.
  for (int i = 0; i < devices->GetCount(); ++i) listed.emplace(devices->ReadVqData(i)->ReadGUID("DeviceID"), i);
  {
    std::lock_guard<std::recursive_mutex> g(FDevicesLock);
    std::erase_if(FDevices, [&](const auto& entry) { return !listed.contains(entry.first); });
    for (const auto& [id, position] : listed) {
      try {
        // A known ID keeps its device object and only has it reloaded. The try block is per
        // device, so one unreadable document is logged and the rest still load.
        IVqDevicePtr& device = FDevices[id];
        if (!device) device = std::make_shared<TVqDevice>();
        device->LoadFromVqData(devices->ReadVqData(position));
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
    // Statuses are nested two deep: groups outside, and inside each group entries named by device
    // ID. This must follow the merge, since a device new in this reply is found only once it is in
    // FDevices.
    for (const IVqDataPtr& group : status->ReadVqDatas()) {
      for (int i = 0; i < group->GetCount(); ++i) {
        TGUID id{};
        // A name that is no GUID and an ID that is not in the list both end up as end(), and are
        // logged and skipped.
        auto it = TryNameToGUID(group->GetName(i), id) ? FDevices.find(id) : FDevices.end();
        if (it == FDevices.end()) {
          DebugPrintProcMsg("Invalid DeviceID.");
          continue;
        }
        it->second->SetStatus(group->ReadVqData(i));
      }
    }
  }
  for (const IVqDeviceListRefreshCallbackPtr& subscriber : FDeviceRefreshEvents.Snapshot()) {
    subscriber->OnDeviceListRefresh(*this);
  }
}

void TVqClientDeviceManager::RefreshDevicesAsync() {
  // exchange returns the old value, so of several threads arriving together only one sees false
  // and queues the refresh.
  if (FRefreshDevicesAsyncPending.exchange(true)) return;  // the pending refresh serves this one too
  std::shared_ptr<TVqClientDeviceManager> self = shared_from_this();
  TVqDelayedProcessThread* thread = DelayedProcessThread();
  const bool queued = thread && thread->AddAnonymProc(kDeviceListRefreshDelayMs, [self] {
    // An exception must not skip the store below: with the flag left set, every later call would
    // return at the exchange.
    try {
      self->RefreshDevices();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    self->FRefreshDevicesAsyncPending.store(false);
  });
  // Refused only while the runtime shuts down: nothing will refresh again.
  if (!queued) DebugPrintProcMsg("The delayed refresh was refused.");
}

TVqDeviceArray TVqClientDeviceManager::GetDevices() const {
  std::lock_guard<std::recursive_mutex> g(FDevicesLock);
  // The array is the caller's own but its devices are shared, so it can be walked without the lock
  // while a refresh changes the map.
  TVqDeviceArray result;
  result.reserve(FDevices.size());
  for (const auto& entry : FDevices) result.push_back(entry.second);
  return result;
}

IVqDevicePtr TVqClientDeviceManager::GetDevice(const TGUID& device_id) const {
  std::lock_guard<std::recursive_mutex> g(FDevicesLock);
  auto it = FDevices.find(device_id);
  return it == FDevices.end() ? nullptr : it->second;
}

IVqDevicePtr TVqClientDeviceManager::GetVerifiedDevice(const TGUID& device_id) const {
  IVqDevicePtr device = GetDevice(device_id);
  if (!device) throw EVqClientDeviceManager("Invalid DeviceID.");
  return device;
}

IVqDevicePtr TVqClientDeviceManager::GetDeviceByCameraID(const TGUID& camera_id) const {
  for (const IVqDevicePtr& device : GetDevices()) {
    if (device->ContainsCamera(camera_id)) return device;
  }
  return nullptr;
}

IVqDataPtr ExecuteDirectCommandOf(TVqClientSiteComponent& component, const TGUID& server_id, const TGUID& device_id,
                                  const std::string& command, const IVqDataPtr& data) {
  IVqDataPtr request = CreateVqData();
  request->WriteString("Command", command);
  request->WriteGUID("DeviceID", device_id);
  request->WriteVqData("Data", data ? data : CreateVqData());
  return component.CallRegisteredProcLocal(server_id, "ExecuteDirectCommand", request, kClientCallTimeoutS);
}

IVqDataPtr TVqClientDeviceManager::ExecuteDirectCommand(const TGUID& server_id, const TGUID& device_id,
                                                        const std::string& command, const IVqDataPtr& data) {
  return ExecuteDirectCommandOf(*this, server_id, device_id, command, data);
}

void TVqClientDeviceManager::SubscribeDeviceStateChange(const TVqDeviceStateChangeEvent& event) {
  FDeviceStateChangeEvents.Add(event);
}
void TVqClientDeviceManager::UnSubscribeDeviceStateChange(const TVqDeviceStateChangeEvent& event) {
  FDeviceStateChangeEvents.Remove(event);
}
void TVqClientDeviceManager::SubscribeRefreshDevices(const IVqDeviceListRefreshCallbackPtr& callback) {
  FDeviceRefreshEvents.Add(callback);
}
void TVqClientDeviceManager::UnSubscribeRefreshDevices(const IVqDeviceListRefreshCallbackPtr& callback) {
  FDeviceRefreshEvents.Remove(callback);
}

// ---- Sub-device manager base -----------------------------------------------------------

class TVqClientSubDeviceManager::RefreshLink final : public IVqDeviceListRefreshCallback {
 public:
  explicit RefreshLink(TVqClientSubDeviceManager* owner) : owner_(owner) {}
  // The call runs on a reference of its own and with no lock held: the manager cannot be
  // destroyed under it, and the lock is not held across a site call, whose locks a thread
  // that drops the manager's last reference may hold. A manager already on its way out (no
  // reference left) is skipped.
  void OnDeviceListRefresh(TVqClientDeviceManager&) override {
    // Declared outside the locked block on purpose. If this turns out to be the last reference,
    // the manager is destroyed when the function returns, and its destructor calls Cut, which
    // needs lock_, a mutex that is not recursive.
    std::shared_ptr<TVqClientSubDeviceManager> owner;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (owner_) owner = owner_->weak_from_this().lock();
    }
    if (owner) owner->OnDeviceListRefresh();
  }
  void Cut() {
    std::lock_guard<std::mutex> g(lock_);
    owner_ = nullptr;
  }

 private:
  std::mutex lock_;
  // Not owning; read and cleared only under lock_ once constructed.
  TVqClientSubDeviceManager* owner_;
};

TVqClientSubDeviceManager::TVqClientSubDeviceManager(const TVqClientSiteComponentCreateParams& params,
                                                     const IVqClientDeviceManagerPtr& device_manager)
    : TVqClientSiteComponent(params),
      FDeviceManager(device_manager),
      FRefreshLink(std::make_shared<RefreshLink>(this)) {
  // The link is subscribed instead of the manager itself, because shared_from_this does not work
  // inside a constructor. Until a shared_ptr owns the manager, the link skips its calls.
  if (FDeviceManager) FDeviceManager->SubscribeRefreshDevices(FRefreshLink);
}

TVqClientSubDeviceManager::~TVqClientSubDeviceManager() {
  if (FDeviceManager) FDeviceManager->UnSubscribeRefreshDevices(FRefreshLink);
  // Unsubscribing is not enough: a RefreshDevices already walking its snapshot may still call the
  // link, which after Cut finds no owner.
  FRefreshLink->Cut();
}

void TVqClientSubDeviceManager::OnSiteDisconnect() {
  if (FDeviceManager) FDeviceManager->UnSubscribeRefreshDevices(FRefreshLink);
  TVqClientSiteComponent::OnSiteDisconnect();
}

}  // namespace vq
