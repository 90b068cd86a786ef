/*
 * Enters and removes the factories of four client managers, each under its component ID and with a
 * place in the creation order. Registering makes no manager: each lambda makes one when it is
 * called with a site connection's parameters. Three factories just pass those parameters on; the
 * audio source factory also looks up the device manager on the same connection, so it depends on
 * running after that one.
 */
#include "client/model_components.h"

#include "client/devices/audio_source_manager.h"
#include "client/views/ilv_manager.h"
#include "client/views/map_manager.h"
#include "client/views/monitor_module_manager.h"
#include "site/site_connection_intf.h"

namespace vq {

void RegisterModelComponents() {
  // The lambdas name the base pointer as their return type, so factories of different managers
  // share one signature.
  RegisterClientComponentFactory(TVqClientComponentOrder::MonitorModuleManager, TVqMonitorModuleManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqMonitorModuleManager>(params);
                                 });
  RegisterClientComponentFactory(TVqClientComponentOrder::AudioSourceManager, TVqClientAudioSourceManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   // Made after the device manager, whose refreshes it follows.
                                   auto devices = params.FSiteConnection
                                                      ? std::dynamic_pointer_cast<TVqClientDeviceManager>(
                                                            params.FSiteConnection->GetComponent(
                                                                TVqClientDeviceManager::kComponentID))
                                                      : nullptr;
                                   // The device manager is null here when there is no connection,
                                   // no such component or one of another type; the audio source
                                   // manager is still made and receives that null.
                                   return CreateClientSiteComponent<TVqClientAudioSourceManager>(params, devices);
                                 });
  RegisterClientComponentFactory(TVqClientComponentOrder::IntelligentLiveViewManager,
                                 TVqClientIntelligentLiveViewMgr::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientIntelligentLiveViewMgr>(params);
                                 });
  RegisterClientComponentFactory(TVqClientComponentOrder::MapManager, TVqClientMapMgr::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientMapMgr>(params);
                                 });
}

// Removal goes by component ID alone. A manager added to RegisterModelComponents needs its ID here
// too, or its factory stays registered.
void UnregisterModelComponents() {
  UnregisterClientComponentFactory(TVqMonitorModuleManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientAudioSourceManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientIntelligentLiveViewMgr::kComponentID);
  UnregisterClientComponentFactory(TVqClientMapMgr::kComponentID);
}

}  // namespace vq
