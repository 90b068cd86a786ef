/*
 * Keeps a bounded, strictly rising list of recorded times beside one encode group table; its two
 * ends decide which phones may join.
 */
#include "video/sharing/recorded_video.h"

#include <string>
#include <utility>

#include "core/debug_log.h"
#include "core/utc_time.h"
#include "video/sharing/encode_pool.h"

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
  // Equal or older times change nothing, so the ends stay the window's bounds: with 10 and 20
  // held, 15 is ignored and 30 is appended.
  if (!FTimes.empty() && time <= FTimes.back()) return;
  if (FTimes.size() >= kEncodeGroupKeptOutputs) FTimes.pop_front();
  FTimes.push_back(time);
}

TUTCTime TVqRecordedRun::GetNewest() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTimes.empty() ? 0 : FTimes.back();
}

}  // namespace vq
