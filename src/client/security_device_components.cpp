/*
 * Enters and removes the factories that make the security, device and camera managers for a site
 * connection. Registration creates no manager; each factory runs later with the parameters of the
 * connection it serves. The camera manager's factory also fetches that connection's device
 * manager, so the device manager has to exist by then.
 */
#include "client/security_device_components.h"

#include "client/devices/camera_manager.h"
#include "client/devices/device_manager.h"
#include "client/security/security_manager.h"
#include "site/site_connection_intf.h"

namespace vq {

void RegisterSecurityAndDeviceComponents() {
  RegisterClientComponentFactory(TVqClientComponentOrder::SecurityManager, TVqClientSecurityManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientSecurityManager>(params);
                                 });
  RegisterClientComponentFactory(TVqClientComponentOrder::DeviceManager, TVqClientDeviceManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientDeviceManager>(params);
                                 });
  // Made after the device manager, whose refreshes it follows.
  RegisterClientComponentFactory(
      TVqClientComponentOrder::CameraManager, TVqClientCameraManager::kComponentID,
      [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
        // Looked up when the factory runs, so each camera manager gets the device manager of its
        // own connection. The pointer is null without a site connection, or when the component
        // found is not a TVqClientDeviceManager, and is passed on as it is.
        auto devices = params.FSiteConnection ? std::dynamic_pointer_cast<TVqClientDeviceManager>(
                                                    params.FSiteConnection->GetComponent(TVqClientDeviceManager::kComponentID))
                                              : nullptr;
        return CreateClientSiteComponent<TVqClientCameraManager>(params, devices);
      });
}

// Removal goes by component ID alone, so a factory added above needs its ID here too.
void UnregisterSecurityAndDeviceComponents() {
  UnregisterClientComponentFactory(TVqClientSecurityManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientDeviceManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientCameraManager::kComponentID);
}

}  // namespace vq
