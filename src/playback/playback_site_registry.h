// The site and server bookkeeping of one playback engine: its site items in subscription order,
// and which site plays each subscribed sub-device, of which category.
//
// Ownership: the registry owns the site items; the raw pointers it hands out stay valid until
// the item is removed, which only the engine's thread does (Remove, Clear). A server item is
// handed out as a shared pointer, so a thread other than the engine's (the helper's) never
// touches a freed one.
//
// Threading: every call locks the registry and may run on any thread; none calls back into the
// engine, and a site item is destroyed outside the lock. ForEachLocked runs its procedure under
// the lock (it must not call back into the registry).
//
// Failures: none raise, but for an allocation failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/guid.h"
#include "playback/site_item.h"

namespace vq {

class TVqPlaybackSiteRegistry {
 public:
  TVqPlaybackSiteRegistry() = default;
  TVqPlaybackSiteRegistry(const TVqPlaybackSiteRegistry&) = delete;
  TVqPlaybackSiteRegistry& operator=(const TVqPlaybackSiteRegistry&) = delete;

  // ---- Sites ----
  TVqPlaybackSiteItem* Find(const TGUID& site_id) const;
  bool Has(const TGUID& site_id) const { return Find(site_id) != nullptr; }
  // Every site item, in subscription order.
  std::vector<TVqPlaybackSiteItem*> Items() const;
  TVqPlaybackSiteItem* Add(std::unique_ptr<TVqPlaybackSiteItem> site);
  // Forgets the site item and destroys it (after the lock is let go); a stranger is ignored.
  void Remove(const TVqPlaybackSiteItem* site);
  // Runs proc on every site item under the lock.
  void ForEachLocked(const std::function<void(TVqPlaybackSiteItem&)>& proc) const;
  // Forgets every sub-device and destroys every site item (under the lock).
  void Clear();

  // ---- Servers ----
  // The server item, kept alive by its own reference.
  TVqPlaybackServerItemPtr FindServer(const TGUID& site_id, const TGUID& server_id) const;

  // ---- Sub-devices ----
  void MapDevice(const TGUID& subdevice_id, TVqPlaybackSiteItem* site, const std::string& category);
  // Forgets the sub-device; its site, or null when it was not mapped.
  TVqPlaybackSiteItem* UnmapDevice(const TGUID& subdevice_id);
  TVqPlaybackSiteItem* SiteOfDevice(const TGUID& subdevice_id) const;
  bool HasDevices() const;
  bool IsSubscribed(const TGUID& subdevice_id) const;
  std::vector<TGUID> DevicesOfCategory(std::string_view category) const;
  bool DeviceEnabled(const TGUID& subdevice_id) const;
  // Every mapped sub-device with whether it is enabled.
  std::map<TGUID, bool> DeviceStates() const;

 private:
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TVqPlaybackSiteItem>> FSites;
  std::map<TGUID, TVqPlaybackSiteItem*> FDevices;
  std::map<TGUID, std::string> FDeviceCategories;
};

// Every site shows, on screen, the picture of each sub-device nearest to t (outside the lock:
// the sub-devices' read events run here).
void ShowNearestOnEverySite(const TVqPlaybackSiteRegistry& sites, TUTCTime t, TVqNearestType near_type,
                            TVqUpDateType source, bool force);

}  // namespace vq
