#include "video/sharing/recorded_video.h"

#include <string>
#include <utility>

#include "core/debug_log.h"
#include "core/utc_time.h"
#include "video/sharing/encode_pool.h"
#include "video/sharing/shared_video.h"

namespace vq {

TVqRecordedRun::TVqRecordedRun(const TGUID& camera_id, TVqEncodePool* pool)
    : FTable(std::make_shared<TVqEncodeGroupTable>(
          std::make_shared<TVqDecodeHub>(TVqSharedFrameNumbers::Recorded), camera_id, pool)) {}

bool TVqRecordedRun::Covers(TUTCTime time) const {
  std::lock_guard<std::mutex> g(FLock);
  return !FTimes.empty() && time >= FTimes.front() && time <= FTimes.back();
}

void TVqRecordedRun::Note(TUTCTime time) {
  std::lock_guard<std::mutex> g(FLock);
  if (!FTimes.empty() && time <= FTimes.back()) return;
  if (FTimes.size() >= kEncodeGroupKeptOutputs) FTimes.pop_front();
  FTimes.push_back(time);
}

TUTCTime TVqRecordedRun::GetNewest() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTimes.empty() ? 0 : FTimes.back();
}

TVqRecordedRunPtr TVqSharedVideo::UseRecordedRun(const TGUID& site_id, const TGUID& camera_id, TUTCTime time,
                                                 bool alone) {
  std::lock_guard<std::mutex> g(FRunLock);
  std::erase_if(FRuns, [](const TRunEntry& e) { return e.Run.expired(); });
  if (!alone) {
    for (const TRunEntry& e : FRuns) {
      if (e.SiteID != site_id || e.CameraID != camera_id) continue;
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
  run->Note(time);
  FRuns.push_back({site_id, camera_id, run});
  return run;
}

std::vector<TVqRecordedRunStats> TVqSharedVideo::GetRecordedRunStats() {
  std::vector<std::pair<TRunEntry, TVqRecordedRunPtr>> runs;
  {
    std::lock_guard<std::mutex> g(FRunLock);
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
