// TVqConnectionManagerDescs: the connection manager's first layer, its site-connection
// descriptors (IVqSiteConnectionDescs). It owns the list of descriptors in the order they
// were added and the default descriptor ID; the connected descriptor's ID stays all-zero, as
// nothing in the gateway selects one. The layers above (connection_manager_notifier.h, then
// the manager in connection_manager.cpp) add the rest of IVqConnectionManager.
//
// Threads: any; its own lock guards the list and the default ID, is held for its own steps
// only, and a descriptor is let go outside it.
// Failure: adding no descriptor raises EVqConnectionManager, and so does asking for the
// verified descriptor of an ID that none has; nothing else raises.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "site/connection_manager.h"

namespace vq {

class TVqConnectionManagerDescs : public IVqConnectionManager {
 public:
  TGUID GetDefaultConnectionDescID() const override;
  void SetDefaultConnectionDescID(const TGUID& desc_id) override;
  TGUID GetConnectedSiteConnectionDescID() const override { return FConnectedSiteConnectionDescID; }
  void Save() override {}
  IVqSiteConnectionDescPtr GetSiteConnectionDesc(const TGUID& desc_id) const override;
  IVqSiteConnectionDescPtr GetVerifiedSiteConnectionDesc(const TGUID& desc_id) const override;
  TVqSiteConnectionDescArray GetSiteConnectionDescs() const override;
  void AddNewSiteConnectionDesc(const IVqSiteConnectionDescPtr& desc) override;
  void DeleteSiteConnectionDesc(const TGUID& desc_id) override;

 private:
  const TGUID FConnectedSiteConnectionDescID;
  mutable std::mutex FDescLock;  // the descriptors and the default descriptor ID
  TGUID FDefaultConnectionDescID;
  std::vector<std::pair<TGUID, IVqSiteConnectionDescPtr>> FSiteConnectionDescs;
};

}  // namespace vq
