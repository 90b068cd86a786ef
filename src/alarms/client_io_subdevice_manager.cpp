/*
 * Keeps the site's I/O sub-devices as one list of immutable objects parsed from the site's reply.
 * Connecting and a device-list refresh both run the base class's step first and then reload that
 * list. The look-ups share one lock with the reload and return shared pointers, so a caller's
 * object outlives a later swap. Direct commands go to the site without touching the list.
 */
#include "alarms/client_io_subdevice_manager.h"

#include "data/vq_data.h"

namespace vq {
namespace {

// Disabled ports are kept too, in reply order, so a port's position here is its position in the
// site's list.
std::vector<TVqIOPort> PortsOf(const IVqDataPtr& list) {
  std::vector<TVqIOPort> ports;
  for (const IVqDataPtr& item : list->ReadVqDatas()) {
    ports.push_back({item->ReadTextW("FactoryName"), item->ReadTextW("Description"), item->ReadBoolean("Enabled")});
  }
  return ports;
}

}  // namespace

std::shared_ptr<const TVqIOSubDevice> TVqIOSubDevice::CreateFromVqData(const IVqData& data) {
  auto device = std::make_shared<TVqIOSubDevice>();
  device->sub_device_id_ = data.ReadGUID("SubDeviceID");
  device->device_id_ = data.ReadGUID("DeviceID");
  device->server_id_ = data.ReadGUID("ServerID");
  device->registered_server_id_ = data.ReadGUID("RegisteredServerID");
  device->sub_device_index_ = data.ReadInteger("SubDeviceIndex", 0);
  device->device_class_ = data.ReadStringRaw("DeviceClass");
  device->display_name_ = data.ReadTextW("DisplayName");
  device->description_ = data.ReadTextW("Description");
  device->enabled_ = data.ReadBoolean("Enabled", false);
  device->inputs_ = PortsOf(data.ReadVqData("Inputs"));
  device->outputs_ = PortsOf(data.ReadVqData("Outputs"));
  return device;
}

void TVqClientIOSubDeviceManager::OnSiteConnect() {
  TVqClientSubDeviceManager::OnSiteConnect();
  RefreshIOSubDevices();
}

void TVqClientIOSubDeviceManager::OnDeviceListRefresh() {
  TVqClientSubDeviceManager::OnDeviceListRefresh();
  RefreshIOSubDevices();
}

void TVqClientIOSubDeviceManager::RefreshIOSubDevices() {
  if (GetVirtualSite()) return;
  IVqDataPtr reply = CallRegisteredProc("GetIOSubDeviceList", nullptr, kClientCallTimeoutS);
  std::vector<IVqIOSubDevicePtr> devices;
  // A null reply counts as an empty list and clears the old one, whereas an exception from the
  // call or the parsing never reaches the swap.
  if (reply) {
    for (const IVqDataPtr& item : reply->ReadVqData("IOSubDevices")->ReadVqDatas()) {
      devices.push_back(TVqIOSubDevice::CreateFromVqData(*item));
    }
  }
  // Taken only now, so readers never wait for the site. The guard is destroyed before devices, so
  // the old list is freed after the lock is released.
  std::lock_guard<std::mutex> g(lock_);
  sub_devices_.swap(devices);
}

IVqIOSubDevicePtr TVqClientIOSubDeviceManager::GetSubDeviceByDeviceID(const TGUID& device_id) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const IVqIOSubDevicePtr& device : sub_devices_) {
    if (device->GetDeviceID() == device_id) return device;
  }
  return nullptr;
}

IVqIOSubDevicePtr TVqClientIOSubDeviceManager::GetVerifiedSubDeviceByDeviceID(const TGUID& device_id) const {
  IVqIOSubDevicePtr device = GetSubDeviceByDeviceID(device_id);
  if (!device) throw EVqClientIOSubDeviceManager("Invalid DeviceID.");
  return device;
}

std::vector<IVqIOSubDevicePtr> TVqClientIOSubDeviceManager::GetIOSubDevices() const {
  std::lock_guard<std::mutex> g(lock_);
  return sub_devices_;
}

IVqDataPtr TVqClientIOSubDeviceManager::ExecuteDirectCommand(const TGUID& server_id, const TGUID& device_id,
                                                             const std::string& command, const IVqDataPtr& data) {
  // The device is not looked up in sub_devices_ first, so an ID missing from the list is still
  // sent.
  return ExecuteDirectCommandOf(*this, server_id, device_id, command, data);
}

}  // namespace vq
