// The "DomainManager" component: the domain tree of the logged-in site, from "GetSites" or,
// when that is not wanted or fails, one node made from the site manager's own information.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/component/client_component.h"
#include "client/domain/domain_model.h"

namespace vq {

enum class TVqDomainMode : int { dmDomain = 0, dmSite = 1 };

class TVqClientDomainManager : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "DomainManager";

  using TVqClientSiteComponent::TVqClientSiteComponent;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientDomainManager"; }
  IVqDataPtr GetDebugData() override;
  // Loads the whole domain tree.
  void OnSiteConnect() override;

  // Null before the first refresh.
  IVqClientDomainSitePtr GetRootSite() const { return FDomainTree.load(); }
  // EVqClientDomainManager "Invalid root site." before the first refresh.
  IVqClientDomainSitePtr GetVerifiedRootSite() const;
  // The logged-in site's node, or null when the tree does not hold it. The node lives as long
  // as the returned root does: keep the root while using it.
  const TVqClientDomainSite* GetOwnSite(IVqClientDomainSitePtr& root);
  // As GetOwnSite; EVqClientDomainManager "Invalid own site." instead of null.
  const TVqClientDomainSite* GetVerifiedOwnSite(IVqClientDomainSitePtr& root);

  // dmDomain: "GetSites" (300 s); any failure is logged and the one-node tree is built
  // instead. dmSite: the one-node tree, without a call. Other values: "Invalid DomainMode".
  void RefreshDomainTree(TVqDomainMode mode);

 private:
  IVqClientDomainSitePtr BuildSiteTree();

  // Swapped whole: a reader never sees a half-built tree.
  std::atomic<IVqClientDomainSitePtr> FDomainTree;
};

}  // namespace vq
