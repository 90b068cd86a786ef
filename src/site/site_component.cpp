/*
 * Keeps the process-wide list of component factories and the table that turns a creation place
 * into a component ID. Registering and unregistering edit the list under one lock; reading returns
 * a sorted copy, so a caller can run the factories without holding that lock.
 */
#include "site/site_component.h"

#include <algorithm>
#include <mutex>

namespace vq {
namespace {

std::mutex g_component_lock;
std::vector<TVqClientComponentFactoryEntry>& Factories() {
  // Built on first use, so a registration during another source's static start-up finds a
  // constructed list.
  static std::vector<TVqClientComponentFactoryEntry> factories;
  return factories;
}

}  // namespace

const char* ClientComponentID(TVqClientComponentOrder order) {
  // In creation order; each manager names itself with the ID of its server-side component.
  static const char* const kIDs[kClientComponentCount] = {
      "SiteManager",       "SecurityManager",       "DomainManager",      "DeviceManager",
      "CameraManager",     "FileRepository",        "",                   "AlarmManager",
      "ExternalAlarmManager", "IOSubDeviceManager", "EventQueryManager",  "MonitorModuleMgr",
      "DisplayViewManager", "PlateRecogMgr",        "ClientNotifyMgr",    "AudioSourceManager",
      "IntelligentLiveViewMgr", "ClipStorageMgr",   "MapManager"};
  // The table is indexed by the enum's value, so both must keep the same order: DeviceIOManager is
  // 9 and gives "IOSubDeviceManager". A value outside 0 to 18 gives the empty string.
  const int index = static_cast<int>(order);
  return index >= 0 && index < kClientComponentCount ? kIDs[index] : "";
}

void RegisterClientComponentFactory(TVqClientComponentOrder order, const std::string& component_id,
                                    TVqClientComponentFactory factory) {
  std::lock_guard<std::mutex> g(g_component_lock);
  auto& list = Factories();
  // Erase and append: a component registered again moves behind others of the same order.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.ComponentID == component_id; }),
             list.end());
  list.push_back({order, component_id, std::move(factory)});
}

void UnregisterClientComponentFactory(const std::string& component_id) {
  std::lock_guard<std::mutex> g(g_component_lock);
  auto& list = Factories();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.ComponentID == component_id; }),
             list.end());
}

std::vector<TVqClientComponentFactoryEntry> GetClientComponentFactories() {
  std::vector<TVqClientComponentFactoryEntry> copy;
  {
    std::lock_guard<std::mutex> g(g_component_lock);
    copy = Factories();
  }
  std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.Order < b.Order; });
  return copy;
}

}  // namespace vq
