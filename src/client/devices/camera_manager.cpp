/*
 * Keeps the site's cameras in a map by camera ID and passes camera status notifications on.
 * Connecting and each device-list refresh lead to RefreshCameraList, which fetches first and then,
 * under FCamerasLock, prunes, reloads and adds records. Look-ups take that lock only to copy
 * pointers, so a caller may go on using a record that a later refresh drops. A refresh takes the
 * list lock before a camera's own lock, and new code must keep that order.
 */
#include "client/devices/camera_manager.h"

#include <algorithm>
#include <set>
#include <vector>

#include "client/ptz/ptz_controller.h"
#include "data/vq_data.h"

namespace vq {

IVqDataPtr TVqClientCameraManager::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  IVqDataPtr cameras = data->WriteVqData("Cameras");
  // GetCameras returns a snapshot, so the records are saved without the list lock.
  for (const IVqCameraPtr& camera : GetCameras()) {
    cameras->WriteVqData(GUIDToName(camera->GetCameraID()), camera->SaveToVqData());
  }
  return data;
}

void TVqClientCameraManager::OnSiteConnect() {
  TVqClientSubDeviceManager::OnSiteConnect();
  RefreshCameraList();
}

void TVqClientCameraManager::OnDeviceListRefresh() {
  TVqClientSubDeviceManager::OnDeviceListRefresh();
  RefreshCameraList();
}

void TVqClientCameraManager::OnNotify(const std::string& command, const IVqDataPtr& data) {
  if (command != "CameraStatus") return;
  // Runs on a snapshot of the subscribers; an exception from one reaches the caller and the rest
  // are not told.
  for (const TVqCameraStatusChangeEvent& subscriber : FCameraStatusChangeEvents.Snapshot()) (*subscriber)(data);
}

void TVqClientCameraManager::RefreshCameraList() {
  if (GetVirtualSite()) return;
  IVqDataPtr reply = CallCompressedRegisteredProc("GetCameraList", nullptr, kClientCallTimeoutS);
  const std::vector<IVqDataPtr> entries =
      reply ? reply->ReadVqData("Cameras")->ReadVqDatas() : std::vector<IVqDataPtr>{};
  std::set<TGUID> listed;
  for (const IVqDataPtr& entry : entries) listed.insert(entry->ReadGUID("CameraID"));
  // Dropped records and replaced controllers are let go after the list lock: releasing a
  // controller waits for a move it is sending.
  std::vector<IVqCameraPtr> dropped;
  // Both vectors must stay declared before the guard: locals are destroyed in reverse order, so
  // the lock goes first and the released objects after it.
  std::vector<IVqClientPTZControllerBasePtr> replaced;
  std::lock_guard<std::recursive_mutex> g(FCamerasLock);
  // With A and B held and B and C listed, A moves to dropped, B is reloaded in its existing object
  // and C is created below.
  std::erase_if(FCameras, [&](const auto& entry) {
    if (listed.contains(entry.first)) return false;
    dropped.push_back(entry.second);
    return true;
  });
  for (const IVqDataPtr& entry : entries) {
    // operator[] inserts a null pointer for a new ID, which marks it as one to create; an ID
    // listed twice reloads the same record, and the later entry wins.
    IVqCameraPtr& camera = FCameras[entry->ReadGUID("CameraID")];
    if (camera) {
      camera->LoadFromVqData(entry);
    } else {
      camera = std::make_shared<TVqCamera>(entry);
    }
    // Every refresh gives a PTZ camera a new controller on its current server and settings;
    // one that lost the feature keeps the controller it had.
    if (camera->IsFeatureSupported("PTZ")) {
      replaced.push_back(camera->CreatePTZController(
          GetSiteConnection(), GetPTZSettingsPresetModeByDeviceClass(camera->GetDeviceClass())));
    }
  }
}

IVqCameraPtr TVqClientCameraManager::GetCamera(const TGUID& camera_id) const {
  std::lock_guard<std::recursive_mutex> g(FCamerasLock);
  // Unlike operator[], find adds no empty entry for an unknown ID.
  auto it = FCameras.find(camera_id);
  return it == FCameras.end() ? nullptr : it->second;
}

TVqCameraArray TVqClientCameraManager::GetCameras() const {
  std::lock_guard<std::recursive_mutex> g(FCamerasLock);
  TVqCameraArray result;
  result.reserve(FCameras.size());
  for (const auto& entry : FCameras) result.push_back(entry.second);
  return result;
}

IVqCameraPtr TVqClientCameraManager::GetVerifiedCamera(const TGUID& camera_id) const {
  IVqCameraPtr camera = GetCamera(camera_id);
  if (!camera) throw EVqClientCameraManager("Invalid CameraID.");
  return camera;
}

TVqCameraArray TVqClientCameraManager::GetCamerasByDeviceID(const TGUID& device_id) const {
  TVqCameraArray result;
  for (const IVqCameraPtr& camera : GetCameras()) {
    if (camera->GetDeviceID() == device_id) result.push_back(camera);
  }
  return result;
}

std::string TVqClientCameraManager::GetCameraName(const TGUID& camera_id) const {
  IVqCameraPtr camera = GetCamera(camera_id);
  // Empty for an unknown camera, as for one without a name.
  return camera ? camera->GetDisplayName() : std::string();
}

void TVqClientCameraManager::SubscribeCameraStatusChange(const TVqCameraStatusChangeEvent& event) {
  FCameraStatusChangeEvents.Add(event);
}

void TVqClientCameraManager::UnsubscribeCameraStatusChange(const TVqCameraStatusChangeEvent& event) {
  FCameraStatusChangeEvents.Remove(event);
}

}  // namespace vq
