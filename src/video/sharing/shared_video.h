// The shared camera video of a process: one decode hub and one table of encode groups per
// camera sub-stream (site, camera, sub-stream), the runs of recorded video being played
// (recorded_video.h), and the encode pool their groups share. Tables and runs are held by the
// clients that use them and gone with the last of them; the directories only find them. Every
// gateway client's relay finds its camera here, whichever user's subscription delivers the
// frames.
//
// Ownership: TVqSharedVideo owns its directories and its pool (made on first use). The gateway's
// main makes one for the service's life (TVqSharedVideoScope) and destroys it after the service
// has stopped, which joins the pool's workers; a program or test that makes none gets one made
// on first use and kept to the process's end.
//
// Threading: any thread. One lock per directory, held only while a camera or run is looked up
// or made; the pool is made under its own. Failure: a table or run still held when the object
// goes keeps working without the pool (its groups encode on their own threads), and the pool's
// memory stays for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/guid.h"
#include "video/sharing/encode_group.h"
#include "video/sharing/encode_pool.h"
#include "video/sharing/recorded_video.h"
#include "video/sharing/shed_turns.h"

namespace vq {

struct TVqSharedCameraStats {
  TGUID SiteID;
  TGUID CameraID;
  int32_t SubStream = 0;
  size_t Groups = 0;
  uint64_t Encodes = 0;  // made by those groups
  TVqDecodeHubStats Decode;
};

class TVqSharedVideo {
 public:
  TVqSharedVideo() = default;
  // Joins the pool's workers.
  ~TVqSharedVideo();
  TVqSharedVideo(const TVqSharedVideo&) = delete;
  TVqSharedVideo& operator=(const TVqSharedVideo&) = delete;

  // The camera's shared video, made on first use; the caller holds it while it relays.
  TVqEncodeGroupTablePtr UseCamera(const TGUID& site_id, const TGUID& camera_id, int32_t sub_stream);
  std::vector<TVqSharedCameraStats> GetCameraStats();
  // As UseRecordedRun (recorded_video.h).
  TVqRecordedRunPtr UseRecordedRun(const TGUID& site_id, const TGUID& camera_id, TUTCTime time, bool alone);
  std::vector<TVqRecordedRunStats> GetRecordedRunStats();

 private:
  using TCameraKey = std::tuple<TGUID, TGUID, int32_t>;
  struct TRunEntry {
    TGUID SiteID;
    TGUID CameraID;
    std::weak_ptr<TVqRecordedRun> Run;
  };

  TVqEncodePool& Pool();
  size_t InUse();

  std::mutex FPoolLock;  // FPool
  std::unique_ptr<TVqEncodePool> FPool;
  std::mutex FCameraLock;  // FCameras
  std::map<TCameraKey, std::weak_ptr<TVqEncodeGroupTable>> FCameras;
  // The live cameras' turns to step back up after shedding.
  const TVqShedTurnsPtr FShedTurns = std::make_shared<TVqShedTurns>();
  std::mutex FRunLock;  // FRuns
  std::vector<TRunEntry> FRuns;  // in the order made
};

// Makes a shared video the process's own while it lives; main makes one around the service.
// The one made before it (if any) comes back after it. Made and destroyed on one thread, while
// nothing else uses the shared video (before the service starts and after it has stopped).
class TVqSharedVideoScope {
 public:
  TVqSharedVideoScope();
  ~TVqSharedVideoScope();
  TVqSharedVideoScope(const TVqSharedVideoScope&) = delete;
  TVqSharedVideoScope& operator=(const TVqSharedVideoScope&) = delete;

  TVqSharedVideo& Get() { return *FVideo; }

 private:
  std::unique_ptr<TVqSharedVideo> FVideo;
  TVqSharedVideo* FBefore;
};

// The process's shared video: the scope's while one lives, else one made on first use.
TVqSharedVideo& SharedVideo();

// SharedVideo().UseCamera: the camera's shared video.
TVqEncodeGroupTablePtr UseSharedCameraVideo(const TGUID& site_id, const TGUID& camera_id, int32_t sub_stream);
// Every camera in use now.
std::vector<TVqSharedCameraStats> GetSharedCameraVideoStats();

}  // namespace vq
