// The settings of one playback engine that its caller chooses and its caches and server
// sessions read: how much each cache keeps, the bandwidth limit the servers are asked for, the
// key-frame distance of a fast play, and what a locate or a subscription shows.
//
// Ownership: a plain value owned by the engine (or a test's stand-in of it).
// Threading: every call on any thread; each value is one atomic, no lock, no call-out.
// Failures: none raise.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace vq {

class TVqPlaybackSettings {
 public:
  // The lowest bandwidth limit a server is asked for, in bits per second.
  static constexpr int32_t kMinBandwithLimitInbps = 32000;

  TVqPlaybackSettings(int32_t events_in_cache, int32_t key_groups_in_cache)
      : FEventsInCache(std::max(1, events_in_cache)), FKeyGroupsInCache(std::max(1, key_groups_in_cache)) {}

  int32_t GetEventsInCache() const { return FEventsInCache.load(); }
  int32_t GetKeyGroupsInCache() const { return FKeyGroupsInCache.load(); }
  void SetKeyGroupsInCache(int32_t groups) { FKeyGroupsInCache = std::max(1, groups); }

  // -1: no limit. The engine's SetBandwithLimitInbps keeps it here and tells the servers; this
  // only keeps it (raised to the lowest limit, any negative one read as none) and returns it.
  int32_t KeepBandwithLimitInbps(int32_t limit) {
    if (limit > 0 && limit < kMinBandwithLimitInbps) limit = kMinBandwithLimitInbps;
    if (limit < 0) limit = -1;
    FBandwithLimitInbps = limit;
    return limit;
  }
  int32_t GetBandwithLimitInbps() const { return FBandwithLimitInbps.load(); }
  int32_t GetBandwithLimitInKB() const {
    const int32_t limit = FBandwithLimitInbps.load();
    return limit == -1 ? -1 : limit / 8000;
  }

  bool GetLocateWithNoBandwidthLimit() const { return FLocateWithNoBandwidthLimit.load(); }
  void SetLocateWithNoBandwidthLimit(bool value) { FLocateWithNoBandwidthLimit = value; }
  bool GetEnableLocateOnAddSubdevice() const { return FEnableLocateOnAddSubdevice.load(); }
  void SetEnableLocateOnAddSubdevice(bool value) { FEnableLocateOnAddSubdevice = value; }
  // Seconds between the key frames a fast play asks for; 0: every frame.
  int32_t GetHighSpeedPlaybackKeyDistance() const { return FHighSpeedPlaybackKeyDistance.load(); }
  void SetHighSpeedPlaybackKeyDistance(int32_t distance) { FHighSpeedPlaybackKeyDistance = distance; }
  // Whether a locate leaves the pictures shown as they are.
  bool GetIgnoreLocateImages() const { return FIgnoreLocateImages.load(); }
  void SetIgnoreLocateImages(bool value) { FIgnoreLocateImages = value; }
  // Whether a sub-device subscribed shows its picture at the current time at once.
  bool GetShowImagesOnSubscrible() const { return FShowImagesOnSubscrible.load(); }
  void DisableShowImagesOnSubscrible() { FShowImagesOnSubscrible = false; }

 private:
  std::atomic<int32_t> FEventsInCache;
  std::atomic<int32_t> FKeyGroupsInCache;
  std::atomic<int32_t> FBandwithLimitInbps{-1};
  std::atomic<bool> FLocateWithNoBandwidthLimit{false};
  std::atomic<bool> FEnableLocateOnAddSubdevice{true};
  std::atomic<int32_t> FHighSpeedPlaybackKeyDistance{0};
  std::atomic<bool> FIgnoreLocateImages{false};
  std::atomic<bool> FShowImagesOnSubscrible{true};
};

}  // namespace vq
