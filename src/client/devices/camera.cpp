/*
 * Holds what the site reports about one camera, hands out copies of it, and sends the camera's own
 * requests through a site connection the caller passes in. A load replaces the reported values in
 * one hold of FLock. The mask and request methods read their inputs through the locking getters
 * and keep no lock while they work or wait for the site. FLock is not recursive, so code that
 * holds it must not call a getter. The PTZ controller is not part of the loaded values and changes
 * only through CreatePTZController.
 */
#include "client/devices/camera.h"

#include <algorithm>

#include "client/ptz/ptz_controller.h"
#include "data/vq_data.h"

namespace vq {
namespace {

// Only the bytes A to Z change, whatever the locale, so the UTF-8 bytes of other letters pass
// through untouched: "PTZ" becomes "ptz".
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A camera that was never loaded holds null documents; they come out as empty ones, so readers
// need no null check.
IVqDataPtr CopyOf(const IVqDataPtr& data) { return data ? data->Clone() : CreateVqData(); }

}  // namespace

void TVqCamera::LoadFromVqData(const IVqDataPtr& entry) {
  // A null entry is read as an empty document, so it resets the record instead of failing.
  const IVqDataPtr source = entry ? entry : CreateVqData();
  const IVqDataPtr config = source->ReadVqData("Config");
  const IVqDataPtr resolution = config->ReadVqData("Resolution");
  std::lock_guard<std::mutex> g(FLock);
  FCameraID = source->ReadGUID("CameraID");
  FDeviceID = source->ReadGUID("DeviceID");
  FEnabled = source->ReadBoolean("Enabled");
  FExplicitDisabled = source->ReadBoolean("ExplicitDisabled");
  FDeviceClass = source->ReadString("DeviceClass");
  FDisplayName = source->ReadText("Name");
  FDescription = source->ReadText("Description");
  FRegisteredServerID = source->ReadGUID("RegisteredServerID");
  FCurrentServerID = source->ReadGUID("ServerID");
  FResolution = {resolution->ReadInteger("Width"), resolution->ReadInteger("Height")};
  // The three documents are cloned so that the record does not share them with the list entry it
  // came from.
  FSubFeatures = config->ReadVqData("SubFeatures")->Clone();
  FPTZSettings = config->ReadVqData("PTZSettings")->Clone();
  FPrivacyZones = config->ReadVqData("PrivacyZones")->Clone();
}

IVqDataPtr TVqCamera::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  std::lock_guard<std::mutex> g(FLock);
  data->WriteGUID("CameraID", FCameraID);
  data->WriteGUID("DeviceID", FDeviceID);
  data->WriteBoolean("Enabled", FEnabled);
  data->WriteBoolean("ExplicitDisabled", FExplicitDisabled);
  data->WriteString("DeviceClass", FDeviceClass);
  data->WriteText("Name", FDisplayName);
  data->WriteText("Description", FDescription);
  data->WriteGUID("RegisteredServerID", FRegisteredServerID);
  data->WriteGUID("ServerID", FCurrentServerID);
  IVqDataPtr config = data->WriteVqData("Config");
  IVqDataPtr resolution = config->WriteVqData("Resolution");
  resolution->WriteInteger("Width", FResolution.Width);
  resolution->WriteInteger("Height", FResolution.Height);
  config->WriteVqData("SubFeatures", CopyOf(FSubFeatures));
  config->WriteVqData("PTZSettings", CopyOf(FPTZSettings));
  config->WriteVqData("PrivacyZones", CopyOf(FPrivacyZones));
  return data;
}

TGUID TVqCamera::GetCameraID() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCameraID;
}
TGUID TVqCamera::GetDeviceID() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDeviceID;
}
bool TVqCamera::GetEnabled() const {
  std::lock_guard<std::mutex> g(FLock);
  return FEnabled;
}
bool TVqCamera::GetExplicitDisabled() const {
  std::lock_guard<std::mutex> g(FLock);
  return FExplicitDisabled;
}
std::string TVqCamera::GetDeviceClass() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDeviceClass;
}
std::string TVqCamera::GetDisplayName() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDisplayName;
}
std::string TVqCamera::GetDescription() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDescription;
}
TGUID TVqCamera::GetRegisteredServerID() const {
  std::lock_guard<std::mutex> g(FLock);
  return FRegisteredServerID;
}
TGUID TVqCamera::GetCurrentServerID() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCurrentServerID;
}
TVqCameraResolution TVqCamera::GetResolution() const {
  std::lock_guard<std::mutex> g(FLock);
  return FResolution;
}
IVqDataPtr TVqCamera::GetPTZSettings() const {
  std::lock_guard<std::mutex> g(FLock);
  return CopyOf(FPTZSettings);
}
IVqDataPtr TVqCamera::GetPrivacyZones() const {
  std::lock_guard<std::mutex> g(FLock);
  return CopyOf(FPrivacyZones);
}

bool TVqCamera::IsFeatureSupported(const std::string& feature) const {
  const std::string wanted = LowerAscii(feature);
  std::lock_guard<std::mutex> g(FLock);
  if (!FSubFeatures) return false;
  for (int i = 0; i < FSubFeatures->GetCount(); ++i) {
    if (LowerAscii(FSubFeatures->ReadText(i)) == wanted) return true;
  }
  return false;
}

bool TVqCamera::HasPrivacyZones() const {
  // Works on a copy, so a reload during the loop cannot change the zones being counted.
  const IVqDataPtr zones = GetPrivacyZones()->ReadVqData("Zones");
  for (int i = 0; i < zones->GetCount(); ++i) {
    if (zones->ReadVqData(i)->ReadVqData("Masks")->GetCount() > 0) return true;
  }
  return false;
}

IVqDataPtr TVqCamera::GetClientPrivacyMaskData(IVqSiteConnection& site) const {
  if (!HasPrivacyZones()) return nullptr;
  const TGUID camera_id = GetCameraID();
  const IVqDataPtr zones = GetPrivacyZones()->ReadVqData("Zones");
  IVqDataPtr record = CreateVqData();
  IVqDataPtr masked = record->WriteVqData("Zones");
  // With zones A, B and one named "x", and a right to A only, the record gets B under its ID and
  // the zone "x" appended without that name. A zone with empty masks is copied too, since only the
  // right is checked here.
  for (int i = 0; i < zones->GetCount(); ++i) {
    TGUID zone_id{};
    const bool named = TryNameToGUID(zones->GetName(i), zone_id);
    if (named && site.CheckRight(GetCameraPrivacyZoneAccessRight(camera_id, zone_id))) continue;
    if (named) {
      masked->WriteVqData(GUIDToName(zone_id), zones->ReadVqData(i)->Clone());
    } else {
      masked->AddVqData(zones->ReadVqData(i)->Clone());
    }
  }
  // A user with the right to every zone gets null, the same answer as for a camera without masks.
  if (masked->GetCount() == 0) return nullptr;
  IVqDataPtr entry = CreateVqData();
  entry->WriteString("Class", kPrivacyMaskDetectorClass);
  entry->WriteVqData("Data", record);
  return entry;
}

IVqDataPtr TVqCamera::GetCalibration(IVqSiteConnection& site) const {
  IVqDataPtr request = CreateVqData();
  // GetCameraID lets go of the lock before the call, so a slow site does not block readers of the
  // record.
  request->WriteGUID("CameraID", GetCameraID());
  try {
    return site.CallRegisteredProc("CameraManager", "GetCalibration3D", request, 300);
  } catch (const std::exception&) {
    return nullptr;  // no calibration is a normal answer for most cameras
  }
}

IVqMotionDetectorSettingsPtr TVqCamera::GetDefaultDetector(IVqSiteConnection& site, const TGUID& detector_id) const {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("CameraID", GetCameraID());
  request->WriteGUID("DetectorID", detector_id);
  try {
    IVqDataPtr reply = site.CallRegisteredProc("CameraManager", "GetMotionDetector", request, 300);
    if (!reply) return nullptr;
    // Still inside the try, so an exception while the settings are built also ends as null.
    return CreateMotionDetectorSettings(reply->ReadVqData("Data"), kMotionDetectorClass);
  } catch (const std::exception&) {
    return nullptr;
  }
}

IVqClientPTZControllerBasePtr TVqCamera::GetPTZController() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPTZController;
}

IVqClientPTZControllerBasePtr TVqCamera::CreatePTZController(const IVqSiteConnectionPtr& site,
                                                             TPTZSettingsPresetMode mode) {
  // Built and loaded before the lock is taken: the getters used here lock FLock themselves, and
  // GetPTZController must not hand out a controller that has not loaded its settings.
  auto controller = std::make_shared<TVqClientPTZControllerBase>(site, GetCurrentServerID(), GetCameraID(), mode);
  controller->LoadPTZSettings(GetPTZSettings());
  std::lock_guard<std::mutex> g(FLock);
  // After the swap the local variable holds the previous controller, null the first time, and
  // returning it passes its release to the caller.
  std::swap(FPTZController, controller);
  return controller;
}

}  // namespace vq
