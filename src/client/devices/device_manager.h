// The "DeviceManager" component: the site's device list, one TVqDevice per device, merged in
// place on every refresh so that references held by other managers stay valid; the servers'
// device-status notifications; and the list-changed notification, which becomes one delayed
// refresh however many arrive while it is pending.
//
// TVqClientSubDeviceManager is the base of the managers of sub-devices (cameras, I/O, audio
// sources): it is called after every completed device-list refresh until the site disconnects.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/component/client_component.h"
#include "client/component/subscriber_list.h"
#include "client/devices/device.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientDeviceManager, EVqClientSiteComponent);

// The delay between a "DeviceListChanged" and the refresh it causes.
inline constexpr uint32_t kDeviceListRefreshDelayMs = 2000;

class TVqClientDeviceManager;

// "ExecuteDirectCommand" of the component (the device manager or a sub-device manager) on the
// named server: {"Command", "DeviceID", "Data"} (an empty "Data" for null); the reply unchanged.
IVqDataPtr ExecuteDirectCommandOf(TVqClientSiteComponent& component, const TGUID& server_id, const TGUID& device_id,
                                  const std::string& command, const IVqDataPtr& data);

class IVqDeviceListRefreshCallback {
 public:
  virtual ~IVqDeviceListRefreshCallback() = default;
  virtual void OnDeviceListRefresh(TVqClientDeviceManager& device_manager) = 0;
};
using IVqDeviceListRefreshCallbackPtr = std::shared_ptr<IVqDeviceListRefreshCallback>;

// A status subscriber; equal subscribers are the same holder (unsubscribe by the pointer).
using TVqDeviceStateChangeEvent = std::shared_ptr<std::function<void(const IVqDevicePtr& device)>>;

class TVqClientDeviceManager final : public TVqClientSiteComponent,
                                     public std::enable_shared_from_this<TVqClientDeviceManager> {
 public:
  static constexpr const char* kComponentID = "DeviceManager";

  using TVqClientSiteComponent::TVqClientSiteComponent;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientDeviceManager"; }
  IVqDataPtr GetDebugData() override;
  void OnSiteConnect() override;
  // Drops every subscriber.
  void OnSiteDisconnect() override;
  void OnNotify(const std::string& command, const IVqDataPtr& data) override;

  // "GetDeviceList" merged into the list, then every refresh subscriber. Nothing on a virtual
  // site. A failing call changes nothing and reaches the caller.
  void RefreshDevices();
  // One refresh kDeviceListRefreshDelayMs from now unless one is already pending or running.
  void RefreshDevicesAsync();
  // A delayed refresh is queued or running (a change now is served by it).
  bool RefreshPendingForTesting() const { return FRefreshDevicesAsyncPending.load(); }

  TVqDeviceArray GetDevices() const;
  IVqDevicePtr GetDevice(const TGUID& device_id) const;
  // EVqClientDeviceManager "Invalid DeviceID." for an unknown device.
  IVqDevicePtr GetVerifiedDevice(const TGUID& device_id) const;
  // The first device in device-ID order that lists the camera.
  IVqDevicePtr GetDeviceByCameraID(const TGUID& camera_id) const;
  IVqDataPtr ExecuteDirectCommand(const TGUID& server_id, const TGUID& device_id, const std::string& command,
                                  const IVqDataPtr& data);

  void SubscribeDeviceStateChange(const TVqDeviceStateChangeEvent& event);
  void UnSubscribeDeviceStateChange(const TVqDeviceStateChangeEvent& event);
  void SubscribeRefreshDevices(const IVqDeviceListRefreshCallbackPtr& callback);
  void UnSubscribeRefreshDevices(const IVqDeviceListRefreshCallbackPtr& callback);

 private:
  void OnDeviceStatusChanged(const IVqDataPtr& data);

  mutable std::recursive_mutex FDevicesLock;
  std::map<TGUID, IVqDevicePtr> FDevices;  // ordered by device ID (bytes in memory order)
  TSubscriberList<IVqDeviceListRefreshCallbackPtr> FDeviceRefreshEvents;
  TSubscriberList<TVqDeviceStateChangeEvent> FDeviceStateChangeEvents;
  std::atomic<bool> FRefreshDevicesAsyncPending{false};
};
using IVqClientDeviceManagerPtr = std::shared_ptr<TVqClientDeviceManager>;

class TVqClientSubDeviceManager : public TVqClientSiteComponent,
                                  public std::enable_shared_from_this<TVqClientSubDeviceManager> {
 public:
  // Subscribes to the device manager's refreshes at once.
  TVqClientSubDeviceManager(const TVqClientSiteComponentCreateParams& params,
                            const IVqClientDeviceManagerPtr& device_manager);
  ~TVqClientSubDeviceManager() override;

  // Ends the subscription (also done at destruction).
  void OnSiteDisconnect() override;
  // Called after every completed device-list refresh; derived managers reload here.
  virtual void OnDeviceListRefresh() {}

 protected:
  const IVqClientDeviceManagerPtr FDeviceManager;

 private:
  // The subscription's holder: it reaches this object only while it is subscribed, and only
  // through a reference taken for the call.
  class RefreshLink;
  std::shared_ptr<RefreshLink> FRefreshLink;
};

}  // namespace vq
