/*
 * Keeps the site items of a playback and two maps keyed by sub-device, one to the site that plays
 * it and one to its category. The methods share one mutex that is not recursive, so code run under
 * it would deadlock by calling back in. Both maps change together, which keeps IsSubscribed and
 * SiteOfDevice in agreement. The device map holds plain pointers, so a site's sub-devices must be
 * unmapped before the site is removed.
 */
#include "playback/playback_site_registry.h"

#include <algorithm>

namespace vq {

TVqPlaybackSiteItem* TVqPlaybackSiteRegistry::Find(const TGUID& site_id) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& site : FSites) {
    if (site->GetSiteID() == site_id) return site.get();
  }
  return nullptr;
}

// Returns a copy of the pointers, so a caller can loop over the sites and wait on servers without
// holding the lock.
std::vector<TVqPlaybackSiteItem*> TVqPlaybackSiteRegistry::Items() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TVqPlaybackSiteItem*> sites;
  sites.reserve(FSites.size());
  for (const auto& site : FSites) sites.push_back(site.get());
  return sites;
}

TVqPlaybackSiteItem* TVqPlaybackSiteRegistry::Add(std::unique_ptr<TVqPlaybackSiteItem> site) {
  // Taken before the move below, which leaves site null.
  TVqPlaybackSiteItem* added = site.get();
  std::lock_guard<std::mutex> g(FLock);
  FSites.push_back(std::move(site));
  return added;
}

void TVqPlaybackSiteRegistry::Remove(const TVqPlaybackSiteItem* site) {
  std::unique_ptr<TVqPlaybackSiteItem> gone;  // destroyed after the lock is let go
  // Locals are destroyed in reverse order, so this guard, declared after gone, unlocks before the
  // site item is destroyed. Swapping the two lines would run the destructor under the lock.
  std::lock_guard<std::mutex> g(FLock);
  auto it = std::find_if(FSites.begin(), FSites.end(), [&](const auto& s) { return s.get() == site; });
  if (it == FSites.end()) return;
  // Moved out first, because erasing a filled entry would destroy the item right here, still
  // locked.
  gone = std::move(*it);
  FSites.erase(it);
}

void TVqPlaybackSiteRegistry::ForEachLocked(const std::function<void(TVqPlaybackSiteItem&)>& proc) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& site : FSites) proc(*site);
}

void TVqPlaybackSiteRegistry::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  // The device map points into FSites, so it is emptied before the items go.
  FDevices.clear();
  FDeviceCategories.clear();
  FSites.clear();
}

TVqPlaybackServerItemPtr TVqPlaybackSiteRegistry::FindServer(const TGUID& site_id, const TGUID& server_id) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& site : FSites) {
    if (site->GetSiteID() != site_id) continue;
    // The shared reference is taken while the lock still keeps the site from being removed, so the
    // server cannot vanish between finding it and holding it.
    if (TVqPlaybackServerItem* server = site->GetServerByID(server_id)) return server->shared_from_this();
  }
  return nullptr;
}

void TVqPlaybackSiteRegistry::MapDevice(const TGUID& subdevice_id, TVqPlaybackSiteItem* site,
                                        const std::string& category) {
  std::lock_guard<std::mutex> g(FLock);
  // Mapping a sub-device again overwrites its entry, so it belongs to one site at a time.
  FDevices[subdevice_id] = site;
  FDeviceCategories[subdevice_id] = category;
}

TVqPlaybackSiteItem* TVqPlaybackSiteRegistry::UnmapDevice(const TGUID& subdevice_id) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FDevices.find(subdevice_id);
  if (it == FDevices.end()) return nullptr;
  TVqPlaybackSiteItem* site = it->second;
  FDevices.erase(it);
  FDeviceCategories.erase(subdevice_id);
  return site;
}

TVqPlaybackSiteItem* TVqPlaybackSiteRegistry::SiteOfDevice(const TGUID& subdevice_id) const {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FDevices.find(subdevice_id);
  return it == FDevices.end() ? nullptr : it->second;
}

bool TVqPlaybackSiteRegistry::HasDevices() const {
  std::lock_guard<std::mutex> g(FLock);
  return !FDevices.empty();
}

bool TVqPlaybackSiteRegistry::IsSubscribed(const TGUID& subdevice_id) const {
  std::lock_guard<std::mutex> g(FLock);
  return FDeviceCategories.count(subdevice_id) > 0;
}

// The IDs come in the map's key order, not in the order of subscription.
std::vector<TGUID> TVqPlaybackSiteRegistry::DevicesOfCategory(std::string_view category) const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TGUID> ids;
  for (const auto& [id, kind] : FDeviceCategories) {
    if (kind == category) ids.push_back(id);
  }
  return ids;
}

bool TVqPlaybackSiteRegistry::DeviceEnabled(const TGUID& subdevice_id) const {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FDevices.find(subdevice_id);
  // A sub-device that is not mapped counts as not enabled.
  return it != FDevices.end() && it->second->GetDeviceEnabled(subdevice_id);
}

std::map<TGUID, bool> TVqPlaybackSiteRegistry::DeviceStates() const {
  std::lock_guard<std::mutex> g(FLock);
  std::map<TGUID, bool> states;
  for (const auto& [id, site] : FDevices) states[id] = site->GetDeviceEnabled(id);
  return states;
}

void ShowNearestOnEverySite(const TVqPlaybackSiteRegistry& sites, TUTCTime t, TVqNearestType near_type,
                            TVqUpDateType source, bool force) {
  for (TVqPlaybackSiteItem* site : sites.Items()) site->ShowNearestCameras(t, near_type, source, true, force);
}

}  // namespace vq
