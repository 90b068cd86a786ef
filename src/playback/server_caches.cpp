/*
 * Keeps one server's caches in a list and answers questions across all of them. Each method that
 * works on the caches first copies their pointers with GetDevices, under the lock, and then calls
 * them with the lock free. The time queries fold the caches' answers into one, starting from an
 * extreme value that also serves as the answer when no cache has a time. The copied pointers do
 * not keep a cache alive, so nothing may remove one while such a call runs.
 */
#include "playback/server_caches.h"

#include <algorithm>
#include <functional>

#include "data/vq_data.h"
#include "playback/camera_cache.h"

namespace vq {

bool TVqPlaybackServerCaches::AddDevice(const TGUID& subdevice_id, TVqPlaybackSubdeviceItemPtr cache) {
  std::lock_guard<std::mutex> g(FLock);
  // The search and the insertion share one hold of the lock, so two calls cannot both add the same
  // sub-device.
  for (const auto& d : FDevices) {
    if (d.first == subdevice_id) return false;
  }
  FDevices.emplace_back(subdevice_id, std::move(cache));
  return true;
}

void TVqPlaybackServerCaches::RemoveDevice(const TGUID& subdevice_id) {
  std::lock_guard<std::mutex> g(FLock);
  // remove_if keeps the order of the remaining caches, on which the camera numbering rests. An
  // unknown ID removes nothing.
  FDevices.erase(
      std::remove_if(FDevices.begin(), FDevices.end(), [&](const auto& d) { return d.first == subdevice_id; }),
      FDevices.end());
}

TVqPlaybackSubdeviceItem* TVqPlaybackServerCaches::GetDeviceByID(const TGUID& subdevice_id) const {
  std::lock_guard<std::mutex> g(FLock);
  for (const auto& d : FDevices) {
    if (d.first == subdevice_id) return d.second.get();
  }
  return nullptr;
}

std::vector<TVqPlaybackSubdeviceItem*> TVqPlaybackServerCaches::GetDevices() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TVqPlaybackSubdeviceItem*> caches;
  for (const auto& d : FDevices) caches.push_back(d.second.get());
  return caches;
}

std::vector<TGUID> TVqPlaybackServerCaches::GetDeviceIDsByEnabled(bool enabled) const {
  std::vector<TGUID> ids;
  for (TVqPlaybackSubdeviceItem* cache : GetDevices()) {
    if (cache->GetEnabled() == enabled) ids.push_back(cache->GetSubDeviceID());
  }
  return ids;
}

std::vector<TGUID> TVqPlaybackServerCaches::GetEventDeviceIDs() const {
  std::vector<TGUID> ids;
  for (TVqPlaybackSubdeviceItem* cache : GetDevices()) {
    if (cache->GetCategory() == kPlaybackCategoryDetector) ids.push_back(cache->GetSubDeviceID());
  }
  return ids;
}

void TVqPlaybackServerCaches::RenumberCameraItems() {
  int32_t index = 0;
  for (TVqPlaybackSubdeviceItem* cache : GetDevices()) {
    // Only cameras use up a number: camera, detector, camera gives the cameras 0 and 1. After a
    // removal the numbers have gaps until this runs again.
    if (auto* camera = dynamic_cast<TVqPlaybackCameraItem*>(cache)) camera->SetIndex(index++);
  }
}

IVqDataPtr TVqPlaybackServerCaches::CollectCachedItems(TVqUpDateType update_type) const {
  const std::vector<TVqPlaybackSubdeviceItem*> caches = GetDevices();
  // Null rather than an empty document lets the step requests leave out their ItemsInCache entry.
  if (caches.empty()) return nullptr;
  IVqDataPtr items = CreateVqData();
  for (TVqPlaybackSubdeviceItem* cache : caches) {
    items->WriteVqData(cache->GetSubDeviceID(), cache->GetCachedItems(update_type));
  }
  return items;
}

void TVqPlaybackServerCaches::UpdateChannelImages(TVqNearestType near_type, TUTCTime target,
                                                  TVqCheckCacheMode mode) {
  for (TVqPlaybackSubdeviceItem* cache : GetDevices()) {
    // The item found is not used here; the call is made for its effect on the cache, and the size
    // check follows once the cache has been placed at target.
    cache->GetClosestItem(target, near_type, true);
    cache->CheckCacheSize(mode);
  }
}

void TVqPlaybackServerCaches::ClearDeviceCaches(bool create_empty) {
  for (TVqPlaybackSubdeviceItem* cache : GetDevices()) cache->Clear(create_empty);
}

void TVqPlaybackServerCaches::ClearDeviceCachesWithoutActive() {
  for (TVqPlaybackSubdeviceItem* cache : GetDevices()) cache->ClearWithoutActive();
}

namespace {

// The time of the caches that better() prefers, start when none has one.
template <class Time, class Better>
TUTCTime BestTime(const std::vector<TVqPlaybackSubdeviceItem*>& caches, TUTCTime start, Time time, Better better) {
  // An invalid time is skipped, so a cache with nothing to offer cannot win. With the earliest
  // wanted, 300, none and 200 give 200.
  TUTCTime result = start;
  for (TVqPlaybackSubdeviceItem* cache : caches) {
    const TUTCTime t = time(*cache);
    if (TimeValid(t) && better(t, result)) result = t;
  }
  return result;
}

}  // namespace

TUTCTime TVqPlaybackServerCaches::NextTime() const {
  return BestTime(GetDevices(), kMaxUTCTime, [](auto& c) { return c.NextTime(); }, std::less<>());
}

TUTCTime TVqPlaybackServerCaches::PrevTime() const {
  return BestTime(GetDevices(), kMinUTCTime, [](auto& c) { return c.PrevTime(); }, std::greater<>());
}

TUTCTime TVqPlaybackServerCaches::ActiveTime() const {
  return BestTime(GetDevices(), kMinUTCTime, [](auto& c) { return c.ActiveTime(); }, std::greater<>());
}

TUTCTime TVqPlaybackServerCaches::GetLastDisplayTime(TVqPlayingMode playing) const {
  if (playing == pmStopped) return kMaxUTCTime;
  // Starting from the opposite extreme makes the first valid time win. Cameras at 100 and 140 give
  // 140 forward and 100 backward; when no camera has shown a frame the extreme itself is returned.
  // Detectors and audio do not count.
  TUTCTime result = playing == pmForward ? kMinUTCTime : kMaxUTCTime;
  for (TVqPlaybackSubdeviceItem* cache : GetDevices()) {
    const auto* camera = dynamic_cast<const TVqPlaybackCameraItem*>(cache);
    if (!camera || !TimeValid(camera->GetLastVisibleFrameTime())) continue;
    const TUTCTime t = camera->GetLastVisibleFrameTime();
    result = playing == pmForward ? std::max(result, t) : std::min(result, t);
  }
  return result;
}

}  // namespace vq
