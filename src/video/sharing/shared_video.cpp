/*
 * Hands out shared decode and encode state for live cameras and recorded runs, made on request and
 * reused while a caller still holds it. The directories keep weak references, so callers own what
 * they get and dead entries are swept on a later lookup. Tables and runs made here are given one
 * lazily made pool. The pool lock is taken inside a directory lock, never the reverse.
 */
#include "video/sharing/shared_video.h"

#include <atomic>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "core/utc_time.h"

namespace vq {
namespace {

// The scope's object while one lives; read on any thread, changed by main alone.
std::atomic<TVqSharedVideo*> g_scoped{nullptr};

}  // namespace

TVqSharedVideo::~TVqSharedVideo() {
  std::unique_ptr<TVqEncodePool> pool;
  {
    std::lock_guard<std::mutex> g(FPoolLock);
    // Moved out so that the pool lock is free while the workers are joined and the directories
    // counted. With nothing in use, the local pointer frees the stopped pool on return.
    pool = std::move(FPool);
  }
  if (!pool) return;
  pool->Stop();
  if (const size_t held = InUse(); held > 0) {
    // Their groups still name the pool: it stays, stopped (they encode on their own threads),
    // to the process's end.
    DebugPrintFmt("Shared video: %zu cameras and runs still in use at its end; their encode pool is stopped", held);
    static std::mutex lock;
    // Allocated and never freed, so no static destructor takes the pools away at exit while groups
    // still point to them.
    static auto* kept = new std::vector<std::unique_ptr<TVqEncodePool>>;
    std::lock_guard<std::mutex> g(lock);
    kept->push_back(std::move(pool));
  }
}

TVqEncodePool& TVqSharedVideo::Pool() {
  std::lock_guard<std::mutex> g(FPoolLock);
  if (!FPool) FPool = MakeSharedEncodePool();
  return *FPool;
}

size_t TVqSharedVideo::InUse() {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> g(FCameraLock);
    for (const auto& item : FCameras) n += item.second.expired() ? 0 : 1;
  }
  std::lock_guard<std::mutex> g(FRunLock);
  for (const TRunEntry& e : FRuns) n += e.Run.expired() ? 0 : 1;
  return n;
}

TVqEncodeGroupTablePtr TVqSharedVideo::UseCamera(const TGUID& site_id, const TGUID& camera_id, int32_t sub_stream) {
  std::lock_guard<std::mutex> g(FCameraLock);
  std::erase_if(FCameras, [](const auto& item) { return item.second.expired(); });
  // The lock spans lookup and creation, so two callers with one key can't both start a decode. A
  // new key gives an empty weak pointer, which fails to lock just as an expired one does.
  auto& slot = FCameras[{site_id, camera_id, sub_stream}];
  if (TVqEncodeGroupTablePtr table = slot.lock()) return table;
  DebugPrintFmt("Shared decode started for camera %s (sub-stream %d)", GUIDToString(camera_id).c_str(), sub_stream);
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), camera_id, &Pool());
  table->SetShedding(true);
  table->SetShedTurns(FShedTurns);
  slot = table;
  return table;
}

std::vector<TVqSharedCameraStats> TVqSharedVideo::GetCameraStats() {
  // Strong references taken under the lock keep the tables alive while their counters are read
  // after its release, so a slow read doesn't hold up UseCamera.
  std::vector<std::pair<TCameraKey, TVqEncodeGroupTablePtr>> tables;
  {
    std::lock_guard<std::mutex> g(FCameraLock);
    std::erase_if(FCameras, [](const auto& item) { return item.second.expired(); });
    for (const auto& [key, weak] : FCameras) {
      if (TVqEncodeGroupTablePtr table = weak.lock()) tables.emplace_back(key, std::move(table));
    }
  }
  std::vector<TVqSharedCameraStats> stats;
  for (const auto& [key, table] : tables) {
    stats.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), table->GetGroupCount(),
                     table->GetEncodeCount(), table->GetHub()->GetStats()});
  }
  return stats;
}

// The initializer of FBefore reads FVideo, so FVideo has to be declared first in the class.
TVqSharedVideoScope::TVqSharedVideoScope()
    : FVideo(std::make_unique<TVqSharedVideo>()), FBefore(g_scoped.exchange(FVideo.get())) {}

TVqSharedVideoScope::~TVqSharedVideoScope() {
  // The outer object goes back before this one is destroyed, so later lookups don't reach a dying
  // object. Nested scopes must end in reverse order for this to hold.
  g_scoped.store(FBefore);
  FVideo.reset();
}

TVqSharedVideo& SharedVideo() {
  if (TVqSharedVideo* scoped = g_scoped.load()) return *scoped;
  // Programs and tests without a scope: kept to the process's end, as a relay may end after
  // exit starts there.
  static TVqSharedVideo* unscoped = new TVqSharedVideo;
  return *unscoped;
}

TVqEncodeGroupTablePtr UseSharedCameraVideo(const TGUID& site_id, const TGUID& camera_id, int32_t sub_stream) {
  return SharedVideo().UseCamera(site_id, camera_id, sub_stream);
}

std::vector<TVqSharedCameraStats> GetSharedCameraVideoStats() { return SharedVideo().GetCameraStats(); }

// The runs of recorded video live here, beside the cameras, so that recorded_video.cpp needs
// nothing of the directory that holds its runs.
TVqRecordedRunPtr TVqSharedVideo::UseRecordedRun(const TGUID& site_id, const TGUID& camera_id, TUTCTime time,
                                                 bool alone) {
  std::lock_guard<std::mutex> g(FRunLock);
  std::erase_if(FRuns, [](const TRunEntry& e) { return e.Run.expired(); });
  if (!alone) {
    for (const TRunEntry& e : FRuns) {
      if (e.SiteID != site_id || e.CameraID != camera_id) continue;
      // A run can expire after the sweep above, as its holders let go without this lock; hence the
      // null test.
      TVqRecordedRunPtr run = e.Run.lock();
      if (run && run->Covers(time)) {
        run->Note(time);
        return run;
      }
    }
  }
  DebugPrintFmt("Shared decode of recorded video started for camera %s at %s", GUIDToString(camera_id).c_str(),
                UTCTimeToStrEx(time).c_str());
  auto run = std::make_shared<TVqRecordedRun>(camera_id, &Pool());
  // Noted before the run is listed, since an empty window covers nothing. Made at time 100, the
  // window is 100 to 100: a phone at 100 can join, one at 140 gets another run.
  run->Note(time);
  FRuns.push_back({site_id, camera_id, run});
  return run;
}

std::vector<TVqRecordedRunStats> TVqSharedVideo::GetRecordedRunStats() {
  std::vector<std::pair<TRunEntry, TVqRecordedRunPtr>> runs;
  {
    std::lock_guard<std::mutex> g(FRunLock);
    // Expired runs are skipped here and left for UseRecordedRun to remove.
    for (const TRunEntry& e : FRuns) {
      if (TVqRecordedRunPtr run = e.Run.lock()) runs.emplace_back(e, std::move(run));
    }
  }
  std::vector<TVqRecordedRunStats> stats;
  for (const auto& [entry, run] : runs) {
    const TVqEncodeGroupTablePtr& table = run->GetTable();
    TVqRecordedRunStats s;
    s.SiteID = entry.SiteID;
    s.CameraID = entry.CameraID;
    s.Newest = run->GetNewest();
    s.Groups = table->GetGroupCount();
    s.Encodes = table->GetEncodeCount();
    s.Decode = table->GetHub()->GetStats();
    stats.push_back(s);
  }
  return stats;
}

TVqRecordedRunPtr UseRecordedRun(const TGUID& site_id, const TGUID& camera_id, TUTCTime time, bool alone) {
  return SharedVideo().UseRecordedRun(site_id, camera_id, time, alone);
}

std::vector<TVqRecordedRunStats> GetRecordedRunStats() { return SharedVideo().GetRecordedRunStats(); }

}  // namespace vq
