// The "CameraManager" component: one TVqCamera per camera of the site's list, refreshed in
// place (a record keeps its identity while its camera is listed) at connect and after every
// device-list refresh, camera look-ups, and the site's "CameraStatus" notifications passed to
// subscribers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/component/subscriber_list.h"
#include "client/devices/camera.h"
#include "client/devices/device_manager.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientCameraManager, EVqClientSiteComponent);

using TVqCameraArray = std::vector<IVqCameraPtr>;
// A status subscriber; equal subscribers are the same holder.
using TVqCameraStatusChangeEvent = std::shared_ptr<std::function<void(const IVqDataPtr& notify_data)>>;

class TVqClientCameraManager final : public TVqClientSubDeviceManager {
 public:
  static constexpr const char* kComponentID = "CameraManager";

  TVqClientCameraManager(const TVqClientSiteComponentCreateParams& params,
                         const IVqClientDeviceManagerPtr& device_manager)
      : TVqClientSubDeviceManager(params, device_manager) {}

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientCameraManager"; }
  IVqDataPtr GetDebugData() override;
  void OnSiteConnect() override;
  void OnDeviceListRefresh() override;
  void OnNotify(const std::string& command, const IVqDataPtr& data) override;

  IVqCameraPtr GetCamera(const TGUID& camera_id) const;
  // In camera-ID order.
  TVqCameraArray GetCameras() const;
  // EVqClientCameraManager "Invalid CameraID." for an unknown camera.
  IVqCameraPtr GetVerifiedCamera(const TGUID& camera_id) const;
  TVqCameraArray GetCamerasByDeviceID(const TGUID& device_id) const;
  std::string GetCameraName(const TGUID& camera_id) const;
  // "GetCameraList" (compressed) pruned and merged into the list as one step; nothing on a
  // virtual site; a failing call leaves the list as it was and reaches the caller.
  void RefreshCameraList();

  void SubscribeCameraStatusChange(const TVqCameraStatusChangeEvent& event);
  void UnsubscribeCameraStatusChange(const TVqCameraStatusChangeEvent& event);

 private:
  mutable std::recursive_mutex FCamerasLock;
  std::map<TGUID, IVqCameraPtr> FCameras;
  TSubscriberList<TVqCameraStatusChangeEvent> FCameraStatusChangeEvents;
};
using IVqClientCameraManagerPtr = std::shared_ptr<TVqClientCameraManager>;

}  // namespace vq
