// The process-wide directory of shared camera video: one decode hub and one table of encode
// groups per camera sub-stream (site, camera, sub-stream), held by the clients that use it and
// gone with the last of them. Every gateway client's relay finds its camera here, whichever
// user's subscription delivers the frames.
//
// Threading: one lock over the directory, held only while a camera is looked up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/guid.h"
#include "video/sharing/encode_group.h"

namespace vq {

struct TVqSharedCameraStats {
  TGUID SiteID;
  TGUID CameraID;
  int32_t SubStream = 0;
  size_t Groups = 0;
  uint64_t Encodes = 0;  // made by those groups
  TVqDecodeHubStats Decode;
};

// The camera's shared video, made on first use; the caller holds it while it relays the camera.
TVqEncodeGroupTablePtr UseSharedCameraVideo(const TGUID& site_id, const TGUID& camera_id, int32_t sub_stream);
// Every camera in use now.
std::vector<TVqSharedCameraStats> GetSharedCameraVideoStats();

}  // namespace vq
