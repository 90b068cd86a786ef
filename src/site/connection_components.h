// The client components of one site connection: the registry every component enters (in
// registration order, told of notifications, connects and disconnects) and the managers the
// registered factories made, by creation order.
//
// Ownership: it holds the components and managers until Release, which lets go of the
// managers in the reverse of their dependencies; the components hold the site connection only
// as their factories' parameters say.
// Threading: any thread; its lock is held for its own steps only, never across a call into a
// component.
// Failures: a factory that raises fails Create (the site connection's open then fails and
// disconnects); a factory that returns nothing is skipped.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "site/site_component.h"
#include "site/site_connection_intf.h"

namespace vq {

class TVqSiteConnectionComponents final : public IVqSiteComponentRegistry {
 public:
  void RegisterComponent(const IVqClientSiteComponentPtr& component) override;
  IVqClientSiteComponentPtr Find(const std::string& component_id) const;
  IVqClientSiteComponentPtr GetManager(TVqClientComponentOrder order) const;
  // The components in registration order.
  std::vector<IVqClientSiteComponentPtr> All() const;
  // Makes the registered client managers for the site connection.
  void Create(const IVqSiteConnectionPtr& site_connection);
  // Lets go of every component and manager.
  void Release();

 private:
  mutable std::mutex lock_;
  std::vector<IVqClientSiteComponentPtr> components_;  // registration order
  std::array<IVqClientSiteComponentPtr, kClientComponentCount> managers_;  // by creation order
};

}  // namespace vq
