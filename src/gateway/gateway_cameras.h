// The cameras as one gateway client listed them: what the client's components need of them
// (their privacy masks and recording servers) and the client's "CameraManager" calls. The
// client owns the one object behind it, made by the factory a component registered in the
// dispatch table (components/gateway_camera_procs.h); components reach it through their
// context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/areas/areas.h"

namespace vq {

// The privacy masks a consumer of the client's video (live relay, playback) must fill.
class IVqGetCameraPrivacyZones {
 public:
  virtual ~IVqGetCameraPrivacyZones() = default;
  virtual TVqMaskArray GetCameraPrivacyZones(const TGUID& camera_id) = 0;
};

// Every method may be called from any thread, several at once.
class IVqGatewayCameras : public IVqGetCameraPrivacyZones {
 public:
  // The client's "CameraManager" calls; timeout_s 0: the session's default. All but the list
  // need data with a non-null "CameraID" (otherwise null, nothing sent).
  // "GetCameraList": the site's list rewritten for the gateway (its server ID in each camera).
  virtual IVqDataPtr GetCameraList(const IVqDataPtr& data, int32_t timeout_s) = 0;
  // "SetPTZCommand" and "GetImage": to the camera's own server (null when it is not known);
  // the snapshot re-encoded for the phone with the hidden zones filled.
  virtual IVqDataPtr SetPTZCommand(const IVqDataPtr& data, int32_t timeout_s) = 0;
  virtual IVqDataPtr GetImage(const IVqDataPtr& data, int32_t timeout_s) = 0;
  // Any other procedure: to the site's primary server as it is.
  virtual IVqDataPtr CallCameraProc(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) = 0;
  // The camera's masks as this client last listed it; nullopt when it has not listed the
  // camera (never asks the site).
  virtual std::optional<TVqMaskArray> GetListedCameraPrivacyZones(const TGUID& camera_id) const = 0;
  // The camera's masks now, under the user's rights now; nullopt when the client knows no list
  // with the camera. Never waits for the site once the user's role is known.
  virtual std::optional<TVqMaskArray> GetCurrentCameraPrivacyZones(const TGUID& camera_id) = 0;
  // The camera's recording server as last listed, or the null GUID.
  virtual TGUID GetCameraServerID(const TGUID& camera_id) const = 0;
};

}  // namespace vq
