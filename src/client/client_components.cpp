/*
 * Ties a manager's ID and its place in the creation order to a factory, a callback that builds the
 * manager from the parameters of one site connection. What a callback needs from the host's
 * configuration travels in its capture, since the configuration itself is only borrowed during
 * registration. The managers listed here, apart from the sound manager, are built through
 * CreateClientSiteComponent, which also enters the new object in the connection's registry.
 * Removal goes by the same IDs, so the two functions have to be kept in step.
 */
#include "client/client_components.h"

#include "client/component/client_notify.h"
#include "client/domain/domain_manager.h"
#include "client/domain/site_manager.h"
#include "client/events/event_query_manager.h"
#include "client/events/plate_recog_manager.h"
#include "client/files/file_repository.h"
#include "client/files/sound_manager.h"
#include "client/model_components.h"
#include "client/security_device_components.h"
#include "client/view_components.h"
#include "site/site_connection_intf.h"

namespace vq {
namespace {
// The sound manager is no component and has no component ID: its factory goes by this key.
constexpr const char* kSoundManagerFactoryID = "ClientSoundManager";
}  // namespace

void RegisterClientComponents(const TVqClientComponentsConfig& config) {
  RegisterClientComponentFactory(TVqClientComponentOrder::SiteManager, TVqClientSiteManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientSiteManager>(params);
                                 });
  RegisterClientComponentFactory(TVqClientComponentOrder::DomainManager, TVqClientDomainManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientDomainManager>(params);
                                 });
  // The folders are captured by value because the factory outlives this call, while `config` may
  // be the temporary made for the default argument. A captured reference would dangle by the time
  // a site connection asks for its file repository.
  RegisterClientComponentFactory(TVqClientComponentOrder::FileRepository, TVqClientFileRepository::kComponentID,
                                 [folders = config.FileRepositoryFolders](
                                     const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientFileRepository>(params, folders);
                                 });
  // The program's sound folder is read once, here: sounds put there later are seen at the next
  // start.
  const std::vector<std::string>& sound_folders = config.FileRepositoryFolders.SoundFolders;
  // Only the first sound folder is loaded, and an empty list gives an empty set of sounds instead
  // of a call to front() on nothing. The result is const and shared, so each sound manager made by
  // this factory is handed the same loaded set.
  auto local_sounds = std::make_shared<const TVqLocalSounds>(
      sound_folders.empty() ? TVqLocalSounds() : TVqLocalSounds::Load(sound_folders.front()));
  RegisterClientComponentFactory(TVqClientComponentOrder::SoundManager, kSoundManagerFactoryID,
                                 [local_sounds](const TVqClientSiteComponentCreateParams& params)
                                     -> IVqClientSiteComponentPtr {
                                   return CreateClientSoundManager(params.FSiteConnection, local_sounds);
                                 });
  RegisterClientComponentFactory(TVqClientComponentOrder::PlateRecogManager, TVqClientPlateRecogManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientPlateRecogManager>(params);
                                 });
  RegisterClientComponentFactory(
      TVqClientComponentOrder::ClientNotify, TVqClientNotify::kComponentID,
      [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
        // The site connection doubles as the receiver of notifications. If it does not implement
        // that interface the cast gives null, which the component accepts: it still queues
        // datagrams but drops them on delivery.
        return CreateClientSiteComponent<TVqClientNotify>(
            params, std::dynamic_pointer_cast<IVqClientNotifyEvents>(params.FSiteConnection));
      });
  RegisterClientComponentFactory(TVqClientComponentOrder::EventQueryManager, TVqClientEventQueryManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientEventQueryManager>(params);
                                 });
  RegisterSecurityAndDeviceComponents();
  RegisterViewComponents();
  RegisterModelComponents();
}

// Has to mirror RegisterClientComponents: a factory added there needs its ID removed here, or its
// callback and whatever it captured stay in the list.
void UnregisterClientComponents() {
  UnregisterClientComponentFactory(TVqClientSiteManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientDomainManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientFileRepository::kComponentID);
  // The key has to be the constant used at registration, as there is no kComponentID to go by
  // here.
  UnregisterClientComponentFactory(kSoundManagerFactoryID);
  UnregisterClientComponentFactory(TVqClientPlateRecogManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientNotify::kComponentID);
  UnregisterClientComponentFactory(TVqClientEventQueryManager::kComponentID);
  UnregisterSecurityAndDeviceComponents();
  UnregisterViewComponents();
  UnregisterModelComponents();
}

}  // namespace vq
