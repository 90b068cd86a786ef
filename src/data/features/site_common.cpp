/*
 * Converts a set of server feature flags to and from a named-value container, and builds two small
 * pieces of client traffic: a client type's display name and the envelope of a procedure call. The
 * flags are filled either from fixed arguments or from received data, and saving writes the same
 * names that loading reads. A new flag therefore has to be added to the fixed initialiser, the
 * loader and the saver alike, or it gets lost on one of these ways.
 */
#include "data/features/site_common.h"

#include "data/vq_data.h"

namespace vq {

// Assigning a fresh object returns every field to its default, including fields added later.
void TVqServerFeatures::Clear() { *this = TVqServerFeatures(); }

// Leaves ProgramVersion and Version2 as they were; a caller reusing an object calls Clear first if
// they should not carry over. The seven bools in a row convert silently into one another, so the
// argument order matters.
void TVqServerFeatures::InitFixedServerFeatures(
    bool camera_navigation, bool set_partition_armed_state_supported,
    bool carmen_anpr_direction_advanced_mode_supported, bool rtsp_gateway_supported,
    bool alarm_action_detector_filter_supported, bool server_camera_image_cache,
    bool device_onboard_storage_supported, bool smart_search_supported,
    TVqServerSupportedSmallFeature max_supported_small_feature) {
  CameraNavigation = camera_navigation;
  SetPartitionArmedStateSupported = set_partition_armed_state_supported;
  CarmenANPRDirectionAdvancedModeSupported = carmen_anpr_direction_advanced_mode_supported;
  RTSPGatewaySupported = rtsp_gateway_supported;
  AlarmActionDetectorFilterSupported = alarm_action_detector_filter_supported;
  ServerCameraImageCache = server_camera_image_cache;
  DeviceOnboardStorageSupported = device_onboard_storage_supported;
  SmartSearchSupported = smart_search_supported;
  FMaxSupportedSmallFeature = max_supported_small_feature;
}

void TVqServerFeatures::LoadFromVqData(const IVqData& data) {
  ProgramVersion = data.ReadText("ProgramVersion");
  Version2 = data.ReadBoolean("Version2", false);
  CameraNavigation = data.ReadBoolean("CameraNavigation", false);
  SetPartitionArmedStateSupported = data.ReadBoolean("SetPartitionArmedStateSupported", false);
  CarmenANPRDirectionAdvancedModeSupported = data.ReadBoolean("CarmenANPRDirectionAdvancedModeSupported", false);
  RTSPGatewaySupported = data.ReadBoolean("RTSPGatewaySupported", false);
  AlarmActionDetectorFilterSupported = data.ReadBoolean("AlarmActionDetectorFilterSupported", false);
  ServerCameraImageCache = data.ReadBoolean("ServerCameraImageCache", false);
  DeviceOnboardStorageSupported = data.ReadBoolean("DeviceOnboardStorageSupported", false);
  SmartSearchSupported = data.ReadBoolean("SmartSearchSupported", false);
  // Only the low 8 bits of the integer are kept before it becomes the enum: 258 turns into 2 and
  // -1 into 255. No check against the known enumerators follows, so code using the value must cope
  // with one it does not know.
  FMaxSupportedSmallFeature =
      static_cast<TVqServerSupportedSmallFeature>(static_cast<uint8_t>(data.ReadInteger("MaxSupportedSmallFeature", 0)));
}

IVqDataPtr TVqServerFeatures::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteText("ProgramVersion", ProgramVersion);
  // Written as true whatever the field holds, so a set that was loaded with Version2 false does
  // not keep that through a save.
  data->WriteBoolean("Version2", true);
  data->WriteBoolean("CameraNavigation", CameraNavigation);
  data->WriteBoolean("SetPartitionArmedStateSupported", SetPartitionArmedStateSupported);
  data->WriteBoolean("CarmenANPRDirectionAdvancedModeSupported", CarmenANPRDirectionAdvancedModeSupported);
  data->WriteBoolean("RTSPGatewaySupported", RTSPGatewaySupported);
  data->WriteBoolean("AlarmActionDetectorFilterSupported", AlarmActionDetectorFilterSupported);
  data->WriteBoolean("ServerCameraImageCache", ServerCameraImageCache);
  data->WriteBoolean("DeviceOnboardStorageSupported", DeviceOnboardStorageSupported);
  data->WriteBoolean("SmartSearchSupported", SmartSearchSupported);
  data->WriteInteger("MaxSupportedSmallFeature", static_cast<int32_t>(FMaxSupportedSmallFeature));
  return data;
}

std::string GetClientTypeName(int client_type) {
  // Indexed by the client type, so the order must follow the ct constants. A new type needs its
  // name here and the upper bound below moved along with it.
  static constexpr const char* kNames[] = {"Unknown", "Desktop",       "Mobile", "Gateway",    "GatewayNotification",
                                           "DownloadGateway", "MonitorModule", "SDK", "RTSPGateway"};
  // Negative numbers and those past the last constant give "Unknown" and never reach the array.
  if (client_type < 0 || client_type > ctRTSPGateway) return kNames[ctUnknown];
  return kNames[client_type];
}

IVqDataPtr CreateCallRegProcRequestData(std::string_view component_id, std::string_view proc_name,
                                        const IVqDataPtr& data, int32_t timeout_in_seconds) {
  IVqDataPtr request = CreateVqData();
  request->WriteString("ComponentID", component_id);
  request->WriteString("ProcName", proc_name);
  // A call without arguments has no "Data" entry at all, rather than an empty one.
  if (data) request->WriteVqData("Data", data);
  request->WriteInteger("Timeout", timeout_in_seconds);
  return request;
}

}  // namespace vq
