// What a client and a site server tell each other about themselves: the server's feature
// record, the server's connection state, the client type a client announces when it joins,
// and the request document of a registered-procedure call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/vq_data_fwd.h"

namespace vq {

// A server announces the highest value it supports and supports every value up to it.
enum TVqServerSupportedSmallFeature : uint8_t {
  ssfNone = 0,
  ssfSystemDocumentationWithoutPasswordsRight = 1,
  ssfMeteredExternalConnection = 2,
  ssfFileRepositoryAndAlarmSoundManager = 3,
  ssfRTSPUserRights = 4,
  ssfSetGlobalAlarmSounds = 5,
  ssfSSL = 6,
  ssfSetCamerasEnabled = 7,
  ssfAlarmGroups = 8,
  ssfPTZControlEnableRights = 9,
  ssfAlarmGeneralMuteRights = 10,
  ssfSmartSearch = 11,
  ssfOstrelRTSPPort = 12,
  ssfDeviceMgrGetDevice = 13,
  ssfVIVuriroz = 14,
  ssfHikvision = 15,
  ssfReserved16 = 16,
  ssfExternalAlarmManager = 17,
  ssfOnboardPlayback = 18,
};

// A site server's features, loaded from the "Features" document of its server-list entry.
// A plain value; copy freely.
struct TVqServerFeatures {
  // Kept as received: a newer server's higher value compares above every known feature.
  TVqServerSupportedSmallFeature FMaxSupportedSmallFeature = ssfNone;
  std::string ProgramVersion;
  bool Version2 = false;
  bool CameraNavigation = false;
  bool SetPartitionArmedStateSupported = false;
  bool CarmenANPRDirectionAdvancedModeSupported = false;
  bool RTSPGatewaySupported = false;
  bool AlarmActionDetectorFilterSupported = false;
  bool ServerCameraImageCache = false;
  bool DeviceOnboardStorageSupported = false;
  bool SmartSearchSupported = false;

  // Every field to its zero value.
  void Clear();
  // Sets the eight flags and the highest small feature; ProgramVersion and Version2 stay.
  void InitFixedServerFeatures(bool camera_navigation, bool set_partition_armed_state_supported,
                               bool carmen_anpr_direction_advanced_mode_supported, bool rtsp_gateway_supported,
                               bool alarm_action_detector_filter_supported, bool server_camera_image_cache,
                               bool device_onboard_storage_supported, bool smart_search_supported,
                               TVqServerSupportedSmallFeature max_supported_small_feature);
  // Every field from the document; a missing item (or one of another type) gives the zero
  // value. The highest small feature is the low 8 bits of the integer, not range-checked.
  void LoadFromVqData(const IVqData& data);
  // A new document (default pool) holding the record; "Version2" is always written True.
  IVqDataPtr SaveToVqData() const;
  // True when the server supports `feature` (unsigned byte comparison).
  bool IsSmallFeatureSupported(TVqServerSupportedSmallFeature feature) const {
    return static_cast<uint8_t>(FMaxSupportedSmallFeature) >= static_cast<uint8_t>(feature);
  }
};

enum TVqSiteServerState : uint8_t { ssDisconnected = 0, ssConnecting = 1, ssConnected = 2 };

enum TVqClientType : uint8_t {
  ctUnknown = 0,
  ctDesktop = 1,
  ctMobile = 2,
  ctGateway = 3,
  ctGatewayNotification = 4,
  ctDownloadGateway = 5,
  ctMonitorModule = 6,
  ctSDK = 7,
  ctRTSPGateway = 8,
};

// The wire name of a client type ("Gateway", "RTSPGateway", ...); "Unknown" above 8.
std::string GetClientTypeName(int client_type);

// The request document of a registered-procedure call: ComponentID and ProcName (8-bit
// strings), Data (the document itself, left out when nullptr) and Timeout (seconds).
IVqDataPtr CreateCallRegProcRequestData(std::string_view component_id, std::string_view proc_name,
                                        const IVqDataPtr& data, int32_t timeout_in_seconds);

}  // namespace vq
