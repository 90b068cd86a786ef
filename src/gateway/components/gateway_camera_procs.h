// The "CameraManager" procedures of one gateway client. Towards its client the gateway stands
// in for every server of the site: a camera list comes back with the gateway's own server ID in
// each camera, while the real server is remembered for the calls that must reach it (PTZ
// commands and snapshots go there as "CallRegisteredProcLocal"). Each listing also works out,
// for this user, the privacy zones the user may not see through ("HasRight" is written into
// every zone) and keeps their masks for the client's video.
//
// Privacy fails closed: a zone whose name cannot be read, whose right cannot be checked or
// whose mask is missing or too short masks the whole picture; a camera this client has not
// listed yet is looked up on the site on demand before any answer about it, and a camera the
// site does not list for this user is wholly masked. A snapshot is re-encoded to the size and
// codec the phone asks for, with the hidden zones filled; when that fails, the site's own
// picture goes only for a camera with no zone hidden from the user, and is refused otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/guid.h"
#include "core/mem.h"
#include "data/messages/message_code.h"
#include "data/vq_data_fwd.h"
#include "gateway/gateway_cameras.h"
#include "site/site_connection_intf.h"
#include "video/areas/areas.h"

namespace vq {

// Refusal of a snapshot of a camera with zones hidden from the user that could not be masked.
inline constexpr TMessageCode kMsgGatewaySnapshotMasked = 0xF0A10;  // "... camera %s ..."
// A site's picture larger than this is not decoded for re-encoding.
inline constexpr size_t kMaxSnapshotBytes = 16 * 1024 * 1024;
// Feature strings read from one snapshot request at most.
inline constexpr size_t kMaxSnapshotFeatures = 64;

class TVqGatewayCameraProcs final : public IVqGatewayCameras {
 public:
  // site: the client's current site connection (null while not connected).
  TVqGatewayCameraProcs(const TGUID& own_server_id, std::function<IVqSiteConnectionPtr()> site);

  // IVqGatewayCameras: the "CameraManager" calls.
  IVqDataPtr GetCameraList(const IVqDataPtr& data, int32_t timeout_s) override {
    return CameraManager_GetCameraList(data, timeout_s);
  }
  IVqDataPtr SetPTZCommand(const IVqDataPtr& data, int32_t timeout_s) override;
  IVqDataPtr GetImage(const IVqDataPtr& data, int32_t timeout_s) override;
  IVqDataPtr CallCameraProc(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override;

  // The camera's masks; computed on demand when this client has not listed the camera yet.
  TVqMaskArray GetCameraPrivacyZones(const TGUID& camera_id) override;
  // The camera's masks as this client last listed it; nullopt when it has not listed the camera
  // (never asks the site: for the video relay's per-key-frame look).
  std::optional<TVqMaskArray> GetListedCameraPrivacyZones(const TGUID& camera_id) const override;
  // The camera's masks now: its zones as the client's camera list has them (the site's
  // list-change notices refresh that list) under the user's rights now (the role the rights
  // check caches); the masks of this client's last listing when the client's list lacks the
  // camera; nullopt when neither knows it. Never waits for the site once the role is cached
  // (for the video relay's per-key-frame look).
  std::optional<TVqMaskArray> GetCurrentCameraPrivacyZones(const TGUID& camera_id) override;
  // The camera's recording server as last listed, or the null GUID.
  TGUID GetCameraServerID(const TGUID& camera_id) const override;

  // Rewrites a (decompressed) camera list in place: server IDs remembered and replaced,
  // "HasRight" written into every zone, the hidden zones' masks kept.
  void UpdateCameraList(const IVqDataPtr& reply);
  // The masks of the zones of privacy_zones the user may not see; writes "HasRight".
  TVqMaskArray GetPrivacyZones(const TGUID& camera_id, const IVqDataPtr& privacy_zones);

 private:
  IVqDataPtr CameraManager_GetCameraList(const IVqDataPtr& data, int32_t timeout_s);
  IVqDataPtr CameraManager_SetPTZCommand(const TGUID& server_id, const IVqDataPtr& data, int32_t timeout_s);
  IVqDataPtr CameraManager_GetImage(const TGUID& server_id, const IVqDataPtr& data, int32_t timeout_s);
  // {Image} re-encoded from the site's picture for the request's "Width", "Height", "Codec"
  // and "ClientFeatures", masks filled; null when it cannot be.
  IVqDataPtr RecompressSnapshot(const TGUID& camera_id, const IVqData& request, const IVqMemPtr& image,
                                const TVqMaskArray& masks);
  // The camera's server; lists the cameras on the site first when it is not known yet.
  TGUID FindCameraServerID(const TGUID& camera_id);
  // Lists the cameras on the site for this client (as a "GetCameraList" of its own would).
  void ListCamerasOnSite();
  // The call's camera ID; null when the data has none.
  static TGUID CallCameraID(const IVqDataPtr& data);

  const TGUID FOwnServerID;
  const std::function<IVqSiteConnectionPtr()> FSite;
  mutable std::mutex FCameraServerLock;
  std::map<TGUID, TGUID> FCameraServerList;
  mutable std::mutex FPrivacyLock;
  std::map<TGUID, TVqMaskArray> FPrivacyZones;
  std::set<TGUID> FListedCameras;  // cameras whose masks have been worked out
};

class TVqGatewayDispatchTable;
// "CameraManager": "GetCameraList", "SetPTZCommand", "GetImage", and every other procedure
// forwarded, answered from the client's cameras.
void RegisterGatewayCameraProcs(TVqGatewayDispatchTable& table);

}  // namespace vq
