#include "site/connection_components.h"

#include <algorithm>
#include <iterator>

namespace vq {

void TVqSiteConnectionComponents::RegisterComponent(const IVqClientSiteComponentPtr& component) {
  std::lock_guard<std::mutex> g(lock_);
  // A component that registered itself while its factory ran is entered once.
  if (std::find(components_.begin(), components_.end(), component) != components_.end()) return;
  components_.push_back(component);
}

IVqClientSiteComponentPtr TVqSiteConnectionComponents::Find(const std::string& component_id) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& component : components_) {
    if (component->GetComponentID() == component_id) return component;
  }
  return nullptr;
}

IVqClientSiteComponentPtr TVqSiteConnectionComponents::GetManager(TVqClientComponentOrder order) const {
  const int index = static_cast<int>(order);
  if (index < 0 || index >= kClientComponentCount) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  return managers_[static_cast<size_t>(index)];
}

std::vector<IVqClientSiteComponentPtr> TVqSiteConnectionComponents::All() const {
  std::lock_guard<std::mutex> g(lock_);
  return components_;
}

void TVqSiteConnectionComponents::Create(const IVqSiteConnectionPtr& site_connection) {
  TVqClientSiteComponentCreateParams params;
  params.FSiteConnection = site_connection;
  params.FComponentRegistry = this;
  for (const TVqClientComponentFactoryEntry& entry : GetClientComponentFactories()) {
    const int index = static_cast<int>(entry.Order);
    if (index < 0 || index >= kClientComponentCount) continue;
    IVqClientSiteComponentPtr component = entry.Factory(params);
    if (!component) continue;
    // The sound manager works for the site connection but is no site component: it is kept
    // in its holder and told nothing.
    if (entry.Order != TVqClientComponentOrder::SoundManager) RegisterComponent(component);
    std::lock_guard<std::mutex> g(lock_);
    managers_[static_cast<size_t>(index)] = component;
  }
}

void TVqSiteConnectionComponents::Release() {
  std::vector<IVqClientSiteComponentPtr> released;
  std::array<IVqClientSiteComponentPtr, kClientComponentCount> managers;
  {
    std::lock_guard<std::mutex> g(lock_);
    released.swap(components_);
    managers.swap(managers_);
  }
  released.clear();
  // The holders keep the last references: the managers go in the reverse of their
  // dependencies, those that use the device and alarm managers before them.
  using O = TVqClientComponentOrder;
  static constexpr O kReleaseOrder[] = {
      O::ClipStorageManager, O::IntelligentLiveViewManager, O::AudioSourceManager, O::ClientNotify,
      O::PlateRecogManager,  O::ViewManager,                O::MonitorModuleManager, O::EventQueryManager,
      O::DeviceIOManager,    O::ExternalAlarmManager,       O::AlarmManager,       O::CameraManager,
      O::DeviceManager,      O::DomainManager,              O::SecurityManager,    O::SiteManager,
      O::FileRepository,     O::SoundManager,               O::MapManager};
  static_assert(std::size(kReleaseOrder) == kClientComponentCount);
  for (O order : kReleaseOrder) managers[static_cast<size_t>(order)].reset();
}

}  // namespace vq
