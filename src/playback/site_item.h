// One site in a playback: the site's recording servers, each with its own playback session
// (TVqPlaybackServerItem), opened in parallel when the item is made. From then on the item
// stands for the whole site: every sub-device is added to every server, every command goes to
// all servers at once (on the process pool while the caller waits, so the servers work in
// parallel and each server item is driven by one thread at a time), and the servers' answers
// are merged: nearest step times, next event times, no-more-data states, preload completion,
// last display times, images by time and event lists.
//
// The server list is fixed at creation: a server unreachable then is left out; one whose
// session is lost later stays and reopens through the engine's helper.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/network_address.h"
#include "playback/server_item.h"
#include "site/site_connection_intf.h"

namespace vq {

inline constexpr const char* kPlaybackRight = "AllAccess/CameraMgr/View/Playback";

class TVqPlaybackSiteItem {
 public:
  // fail_to_connect: no connection to the site, or the right to replay missing. Servers that
  // could not be opened are listed in the log (and by GetFailedServers).
  TVqPlaybackSiteItem(IVqPlaybackEngine* engine, const TGUID& site_id, bool show_connection_errors,
                      bool& fail_to_connect);
  ~TVqPlaybackSiteItem();
  TVqPlaybackSiteItem(const TVqPlaybackSiteItem&) = delete;
  TVqPlaybackSiteItem& operator=(const TVqPlaybackSiteItem&) = delete;

  static bool IsSiteAccessible(const IVqConnectionManagerPtr& connections, const TGUID& site_id);

  const TGUID& GetSiteID() const { return FSiteID; }
  const IVqSiteConnectionPtr& GetSiteConnection() const { return FSiteConnection; }
  int32_t GetServerCount() const { return static_cast<int32_t>(FServers.size()); }
  TVqPlaybackServerItem* GetServer(int32_t index) const;
  TVqPlaybackServerItem* GetServerByID(const TGUID& server_id) const;
  std::vector<TVqNetworkAddress> GetFailedServers() const { return FFailedServers; }
  int32_t GetDeviceCount() const { return FDeviceCount.load(); }

  void AddDevice(const std::string& category, const std::string& device_class, const TGUID& subdevice_id,
                 const TVqPlaybackStreamReadEvent& on_read, bool add_async);
  // The new device count, or -1 while an asynchronous removal awaits the servers.
  int32_t RemoveDevice(const TGUID& subdevice_id, bool remove_async);
  // One server has finished an asynchronous removal; the device count.
  int32_t DeviceRemoved(const TGUID& subdevice_id);
  bool GetDeviceEnabled(const TGUID& subdevice_id) const;
  void SetDeviceEnabled(const TGUID& subdevice_id, bool enabled, bool clear_cache);

  TUTCTime StepForward(bool first_step, bool send_cache);
  TUTCTime StepBackward(bool send_cache);
  void PlayForward(TUTCTime target);
  void PlayBackward(TUTCTime target);
  void Stop(TUTCTime target);
  void PlaybackStep(TUTCTime load_time);
  void Locate(TUTCTime target, bool locate_for_disabled_devices, bool clear_disabled_devices);
  void UpDateFromLocate(TUTCTime target, bool clear_no_more);
  void SetMotionInfo(const TGUID& subdevice_id, const TGUID& detector_id, bool state);
  void SetBandwithLimitInKB(int32_t limit);
  void SetSpeedMultipler(double speed);
  void ShowNearestCameras(TUTCTime target, TVqNearestType near_type, TVqUpDateType source, bool on_screen,
                          bool force_show_all);
  void UpdateChannelImages(TVqNearestType near_type, TUTCTime target, TVqCheckCacheMode mode);
  void ClearDeviceCaches(bool create_empty);
  void ClearDeviceCachesWithoutActive();
  void ResetPreloadEventStates();
  void CollectPreloadEventHandles(std::vector<IEventPtr>& handles) const;
  bool IsPreloadDone() const;
  bool CheckDisconnected() const;
  TUTCTime GetNextEventTime(TNoMoreData& no_more);
  TUTCTime GetPrevEventTime(TNoMoreData& no_more);
  TUTCTime GetBigestActualTime(TNoMoreData& no_more);
  TUTCTime GetNextTimeAfterReload() const;
  TUTCTime GetPrevTimeAfterReload() const;
  TUTCTime GetLastDisplayTime(TVqPlayingMode playing);
  // The server holding the latest picture of the camera at or before the target.
  void GetImageByTime(const TGUID& camera_id, TUTCTime target, TGUID& server_id, TUTCTime& image_time);
  std::unique_ptr<std::vector<IVqEventPtr>> GetEventList(TUTCTime target, int32_t count, bool before);
  IVqDataPtr GetEventInfo(const IVqDataPtr& request);
  bool IsAllServerSupportFeature(const std::string& feature) const;
  bool IsAnyServerSupportFeature(const std::string& feature) const;

  // A site's no-more-data state merged with one server's.
  static void ProcessNoMoreFlag(TNoMoreData server, TUTCTime running_result, TNoMoreData& no_more);

 private:
  using TServerAction = std::function<void(TVqPlaybackServerItem&)>;
  // No server: nothing; one: on this thread; more: on the pool, waiting for all of them.
  void ForEachServer(const TServerAction& action);
  void RunServerAsyncAction(const TServerAction& action, bool wait);
  static void CreateServerSession(TVqPlaybackServerItem& server);

  IVqPlaybackEngine* const FClientPlaybackMgr;
  const TGUID FSiteID;
  std::vector<std::pair<TGUID, TVqPlaybackServerItemPtr>> FServers;
  std::atomic<int32_t> FDeviceCount{0};
  mutable std::mutex FWaitForRemoveLock;
  std::map<TGUID, int32_t> FWaitForRemove;
  IVqSiteConnectionPtr FSiteConnection;
  std::vector<TVqNetworkAddress> FFailedServers;
};

}  // namespace vq
