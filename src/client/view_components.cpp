/*
 * Enters the view manager's factory under its component ID and withdraws it by that same ID. Each
 * site component is built only when the factory is called with its creation parameters.
 */
#include "client/view_components.h"

#include "client/views/view_manager.h"
#include "site/site_connection_intf.h"

namespace vq {

void RegisterViewComponents() {
  RegisterClientComponentFactory(TVqClientComponentOrder::ViewManager, TVqClientViewMgr::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   return CreateClientSiteComponent<TVqClientViewMgr>(params);
                                 });
}

void UnregisterViewComponents() { UnregisterClientComponentFactory(TVqClientViewMgr::kComponentID); }

}  // namespace vq
