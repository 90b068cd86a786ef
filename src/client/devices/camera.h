// One camera of the site's camera list ("CameraManager"."GetCameraList" entry): identity,
// device, servers, resolution, sub-features, PTZ settings and privacy zones. The record loads
// from the entry and saves back in the same layout; the gateway's camera-list rewriting reads
// that same layout (CameraID, ServerID, Config/PrivacyZones/Zones/<zone ID>/Masks).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/devices/motion_detector_settings.h"
#include "client/ptz/ptz_settings.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "site/site_connection_intf.h"
#include "video/fill/camera_display_settings.h"

namespace vq {

// The detector ID under which a frame carries the privacy masks its viewer must fill.
inline constexpr const char* kPrivacyMaskDetectorID = "{260F0651-F471-4558-958D-349A9ACA2897}";
inline constexpr const char* kPrivacyMaskDetectorClass = "AlarmDetectorPrivacyMask";

// GetCameraPrivacyZoneAccessRight (the right to see through one privacy zone of one camera) is
// the video layer's (video/fill/camera_display_settings.h): one definition for every program
// that links both.

struct TVqCameraResolution {
  int32_t Width = 0;
  int32_t Height = 0;
  bool operator==(const TVqCameraResolution&) const = default;
};

class TVqClientPTZControllerBase;
using IVqClientPTZControllerBasePtr = std::shared_ptr<TVqClientPTZControllerBase>;

class TVqCamera final {
 public:
  TVqCamera() = default;
  explicit TVqCamera(const IVqDataPtr& entry) { LoadFromVqData(entry); }

  // Every member replaced from the entry; missing items give their defaults.
  void LoadFromVqData(const IVqDataPtr& entry);
  // The ten top-level items in list order; "Config" holds Resolution, SubFeatures,
  // PTZSettings, PrivacyZones.
  IVqDataPtr SaveToVqData() const;

  TGUID GetCameraID() const;
  TGUID GetDeviceID() const;
  bool GetEnabled() const;
  bool GetExplicitDisabled() const;
  std::string GetDeviceClass() const;
  std::string GetDisplayName() const;
  std::string GetDescription() const;
  TGUID GetRegisteredServerID() const;
  // The server that serves the camera now ("ServerID"): PTZ commands and snapshots go there.
  TGUID GetCurrentServerID() const;
  TVqCameraResolution GetResolution() const;
  // Case of A-Z ignored.
  bool IsFeatureSupported(const std::string& feature) const;
  // Copies of the documents.
  IVqDataPtr GetPTZSettings() const;
  IVqDataPtr GetPrivacyZones() const;
  // Some zone has at least one item in its "Masks".
  bool HasPrivacyZones() const;

  // The privacy-mask record ({"Zones": zone documents}) of the zones the site connection's user
  // may not see through, or null when there is none. A zone whose name is not a GUID cannot be
  // checked and is included (shown blanked rather than open).
  IVqDataPtr GetClientPrivacyMaskData(IVqSiteConnection& site) const;
  // "CameraManager"."GetCalibration3D" for this camera on the primary; null on any failure.
  IVqDataPtr GetCalibration(IVqSiteConnection& site) const;
  // The settings of one of the camera's built-in detectors ("CameraManager"."GetMotionDetector"
  // with the camera and detector IDs, on the primary; the reply's "Data" record, with
  // "AlarmDetectorMotion" when it names no class); null on any failure, which is not logged:
  // a camera without that detector is a normal answer.
  IVqMotionDetectorSettingsPtr GetDefaultDetector(IVqSiteConnection& site, const TGUID& detector_id) const;

  // The PTZ controller made by the last CreatePTZController, or null.
  IVqClientPTZControllerBasePtr GetPTZController() const;
  // A new controller bound to the camera's current "ServerID", loaded from its "PTZSettings",
  // replaces the one held. Returns the replaced one, so that a caller holding locks can let it
  // go after them (its release waits for a move in flight).
  IVqClientPTZControllerBasePtr CreatePTZController(const IVqSiteConnectionPtr& site, TPTZSettingsPresetMode mode);

 private:
  mutable std::mutex FLock;
  TGUID FCameraID{}, FDeviceID{};
  bool FEnabled = false, FExplicitDisabled = false;
  std::string FDeviceClass, FDisplayName, FDescription;
  TGUID FRegisteredServerID{}, FCurrentServerID{};
  TVqCameraResolution FResolution;
  IVqDataPtr FSubFeatures, FPTZSettings, FPrivacyZones;
  IVqClientPTZControllerBasePtr FPTZController;
};
using IVqCameraPtr = std::shared_ptr<TVqCamera>;

}  // namespace vq
