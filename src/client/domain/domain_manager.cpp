/*
 * Loads the site tree on connect and publishes it through one atomic pointer, FDomainTree. Each
 * refresh builds a complete new tree before storing it, so a reader that loaded the old root can
 * go on using it.
 */
#include "client/domain/domain_manager.h"

#include "client/domain/site_manager.h"
#include "core/debug_log.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq {

IVqDataPtr TVqClientDomainManager::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  // Before the first refresh there is no root, and "DomainTree" is left out.
  if (IVqClientDomainSitePtr root = GetRootSite()) data->WriteVqData("DomainTree", root->SaveToVqData(true));
  return data;
}

void TVqClientDomainManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  RefreshDomainTree(TVqDomainMode::dmDomain);
}

IVqClientDomainSitePtr TVqClientDomainManager::GetVerifiedRootSite() const {
  IVqClientDomainSitePtr root = GetRootSite();
  if (!root) throw EVqClientDomainManager("Invalid root site.");
  return root;
}

const TVqClientDomainSite* TVqClientDomainManager::GetOwnSite(IVqClientDomainSitePtr& root) {
  root = GetVerifiedRootSite();
  return root->GetSite(GetSiteID());
}

const TVqClientDomainSite* TVqClientDomainManager::GetVerifiedOwnSite(IVqClientDomainSitePtr& root) {
  const TVqClientDomainSite* own = GetOwnSite(root);
  if (!own) throw EVqClientDomainManager("Invalid own site.");
  return own;
}

void TVqClientDomainManager::RefreshDomainTree(TVqDomainMode mode) {
  switch (mode) {
    case TVqDomainMode::dmDomain:
      try {
        IVqDataPtr reply = CallRegisteredProc("GetSites", nullptr, kClientCallTimeoutS);
        // Thrown to the handler just below, so a missing reply takes the same fallback as a failed
        // call.
        if (!reply) throw EVqClientDomainManager("GetSites gave no reply.");
        // Parsing finishes before the store, so a malformed reply never replaces the current tree.
        FDomainTree.store(TVqClientDomainSite::FromVqData(*reply));
        return;
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
      // Outside the try block: if this fails too, the exception reaches the caller and the
      // previous tree stays.
      FDomainTree.store(BuildSiteTree());
      return;
    case TVqDomainMode::dmSite:
      FDomainTree.store(BuildSiteTree());
      return;
  }
  throw EVqClientDomainManager("Invalid DomainMode");
}

IVqClientDomainSitePtr TVqClientDomainManager::BuildSiteTree() {
  auto site_manager =
      std::dynamic_pointer_cast<TVqClientSiteManager>(GetSiteConnection()->GetVerifiedComponent("SiteManager"));
  // The cast gives null when the component is of another type.
  if (!site_manager) throw EVqClientDomainManager("The site has no site manager.");
  // The single node has a null parent ID.
  return std::make_shared<const TVqClientDomainSite>(site_manager->GetSiteID(), TGUID{}, site_manager->GetSiteName(),
                                                     site_manager->GetSiteDescription());
}

}  // namespace vq
