// The caches of the sub-devices one recording server plays, in the order they were added: the
// server item hands each received item to the cache it names, and the engine asks them, across
// the server, for the next, previous, active and last shown times, the pictures at a time, and
// what they hold for a step.
//
// Ownership: owned by its server item; it owns the caches. A cache handed out by pointer stays
//   valid until it is removed, which only the engine's thread does.
// Threading: the list has a lock of its own, taken for each call and never held while a cache
//   is called; the caches themselves are read and changed on the engine's thread only (and its
//   site item's fan-out, while the engine's thread waits).
// Failures: none raise but for what a cache raises.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "core/utc_time.h"
#include "data/vq_data_fwd.h"
#include "playback/playback_cache.h"

namespace vq {

class TVqPlaybackServerCaches {
 public:
  // ---- The list ----
  // False, keeping the cache it has, when the sub-device has one.
  bool AddDevice(const TGUID& subdevice_id, TVqPlaybackSubdeviceItemPtr cache);
  void RemoveDevice(const TGUID& subdevice_id);
  TVqPlaybackSubdeviceItem* GetDeviceByID(const TGUID& subdevice_id) const;
  // In the order of addition.
  std::vector<TVqPlaybackSubdeviceItem*> GetDevices() const;
  std::vector<TGUID> GetDeviceIDsByEnabled(bool enabled) const;
  std::vector<TGUID> GetEventDeviceIDs() const;
  // Each camera's place among the server's cameras, in the order of addition.
  void RenumberCameraItems();

  // ---- Across the caches ----
  // What each cache holds for a step, under its sub-device's ID; null without caches.
  IVqDataPtr CollectCachedItems(TVqUpDateType update_type) const;
  void UpdateChannelImages(TVqNearestType near_type, TUTCTime target, TVqCheckCacheMode mode);
  void ClearDeviceCaches(bool create_empty);
  void ClearDeviceCachesWithoutActive();
  // The earliest next time, the latest previous and the latest active time of any cache.
  TUTCTime NextTime() const;
  TUTCTime PrevTime() const;
  TUTCTime ActiveTime() const;
  // The last frame a camera showed, furthest in the playing direction; kMaxUTCTime when stopped.
  TUTCTime GetLastDisplayTime(TVqPlayingMode playing) const;

 private:
  mutable std::mutex FLock;
  std::vector<std::pair<TGUID, TVqPlaybackSubdeviceItemPtr>> FDevices;
};

}  // namespace vq
