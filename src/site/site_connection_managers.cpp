/*
 * Looks up a site connection's managers by their place in the component order and hands them out
 * by interface. An empty place raises the not-connected error; a manager of another class has an
 * error of its own.
 */
#include <string>

#include "data/messages/comm_errors.h"
#include "site/site_connection_intf.h"
#include "site/site_errors.h"

namespace vq {

IVqClientSiteComponentPtr IVqSiteManagers::VerifiedManager(TVqClientComponentOrder order) const {
  IVqClientSiteComponentPtr manager = GetManager(order);
  // Past this check the manager is non-null, so callers need no test.
  if (!manager) RaiseVqCommNotConnected();
  return manager;
}

void IVqSiteManagers::RaiseWrongManagerClass(TVqClientComponentOrder order) {
  throw EVqSiteConnection("The site connection's manager " + std::string(ClientComponentID(order)) + " (place " +
                          std::to_string(static_cast<int>(order)) + ") is not of the class asked for.");
}

IVqClientSiteManagerPtr IVqSiteManagers::SiteMgr() const {
  return ManagerAs<IVqClientSiteManager>(TVqClientComponentOrder::SiteManager);
}

IVqClientRightsCheckPtr IVqSiteManagers::SecurityMgr() const {
  return ManagerAs<IVqClientRightsCheck>(TVqClientComponentOrder::SecurityManager);
}

}  // namespace vq
