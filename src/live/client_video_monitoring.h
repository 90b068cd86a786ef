// The live video monitoring engine bound to one user's connection manager: each sub-stream
// takes its camera's frames from the server that records the camera now (the site's camera
// list), over a "Stream" session bound to a fresh stream ID, and asks that server with
// "VideoMonitoringManager"."StartVideoMonitoringTCP" to send them. A server that cannot be
// reached, or answers that it does not record the camera, makes the site's camera list reload
// (at most once per 5 s per site, on a worker of its own), so a camera that moved is found
// on its new server at the next start. Every request to a server has a time-out of at most
// 10 s and runs on the process pool, outside every lock of the engine.
//
// It also reports the resolution its subscribers need and its bandwidth share to the servers
// ("ReportCamerasResolutionAndBandwidth", at most one pending, about a second after the
// request), and logs client actions on them ("LogEvent"). An unlimited bandwidth (-1, the
// gateway's) also stops the process's compressed calls from asking for compressed replies:
// video is the bulk of the traffic and zlib on every reply would cost more than it saves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/video_monitoring.h"
#include "site/connection_manager.h"

namespace vq {

// Called after a site's camera list was reloaded.
using TVqRefreshSiteCameraListProc = std::function<void(const TGUID& site_id)>;

class IVqClientVideoMonitoring {
 public:
  virtual ~IVqClientVideoMonitoring() = default;
  virtual TVqRefreshSiteCameraListProc GetRefreshSiteCameraListProc() = 0;
  virtual void SetRefreshSiteCameraListProc(TVqRefreshSiteCameraListProc proc) = 0;
};

class TVqClientVideoMonitoring : public TVqVideoMonitoring, public IVqClientVideoMonitoring {
 public:
  // Requests to a server wait at most this long.
  static constexpr int32_t kServerRequestTimeoutS = 10;
  // Camera-list reloads of one site are at least this far apart.
  static constexpr uint32_t kRefreshIntervalMs = 5000;

  TVqClientVideoMonitoring(IVqConnectionManagerPtr connection_manager, const TGUID& host_id);
  ~TVqClientVideoMonitoring() override;

  // The engine's hooks (video_monitoring_hooks.h).
  TVqCameraSessionPtr CreateCameraSession(const TVqCameraSubItemPtr& sub_item) override;
  void ResolutionOrBandwidthChanged(bool force) override;
  void SetBandwidthInKbps(int32_t value) override;

  TVqRefreshSiteCameraListProc GetRefreshSiteCameraListProc() override;
  void SetRefreshSiteCameraListProc(TVqRefreshSiteCameraListProc proc) override;

  // Asks for a reload of the site's camera list (dropped when one ran in the last 5 s).
  void InitiateRefreshCameraList(const TGUID& site_id);
  // Sends "LogEvent" with `data` to every server of the primary site; errors are logged.
  void LogEvent(const IVqDataPtr& data);
  // The client actions the servers keep in their logs, each one "LogEvent".
  void LogFrameExport(const std::string& camera_name, TUTCTime frame_time);
  void LogVideoExportStart(const std::vector<std::string>& camera_names, TUTCTime start_time);
  void LogVideoExportCancelled(const std::vector<std::string>& camera_names, TUTCTime time);
  void LogVideoExported(const std::vector<std::string>& camera_names, TUTCTime start_time, TUTCTime end_time);
  // "ReportCamerasResolutionAndBandwidth" to every server of every connected site, now.
  void ReportCamerasResolutionAndBandwidth();

  // True when no site waits for a camera-list reload and no reload pass runs.
  bool IsRefreshIdle();

  const IVqConnectionManagerPtr& ConnectionManager() const { return FConnectionManager; }
  const TGUID& HostID() const { return FHostID; }

 protected:
  void OnSecondTick() override;

 private:
  void DoRefreshCameraList();

  const IVqConnectionManagerPtr FConnectionManager;
  const TGUID FHostID;
  std::mutex FRefreshLock;
  std::vector<TGUID> FRefreshSiteIDList;
  std::map<TGUID, uint64_t> FLastRefreshSiteIDTick;  // the worker's alone
  bool FRefreshRunning = false;
  TVqRefreshSiteCameraListProc FRefreshCameraListProc;
  std::atomic<bool> FReportPending{false};
};

// Made started, with the bandwidth the gateway uses (-1: unlimited).
std::shared_ptr<TVqClientVideoMonitoring> CreateClientVideoMonitoring(const IVqConnectionManagerPtr& connection_manager,
                                                                      const TGUID& host_id);

}  // namespace vq
