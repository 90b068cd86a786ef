// Recorded video shared by playing phones. A camera's recorded frames, played forward from the
// same position by several users' playback engines (each its own frame objects of the same
// bytes), are decoded once and encoded once per distinct output, as live video is
// (shared_video.h).
//
// A recorded frame has no FrameID: one recorded time of one camera is one picture, so recorded
// video numbers its frames by that time (TVqSharedFrameNumbers::Recorded). A run is one
// position of the camera's recordings being played: a decode hub and a table of encode groups
// of its own, and the window of recorded times it still serves (the times of its last
// kEncodeGroupKeptOutputs frames, the outputs its groups keep). A phone joins a run whose
// window holds its frame's time; a phone at another position plays in a run of its own, so a
// run's decoder and encoders follow one position forward and never hop between positions.
// Runs are kept apart from live video's tables: a live and a recorded frame of equal number
// are different pictures.
//
// Ownership: the phones' transcoders hold the runs they play in; a run ends with the last. The
// directory of runs is the process's shared video's (shared_video.h).
//
// Threading: any thread. One lock over the directory, held while a run is looked up or made;
// each run's window has a lock of its own, taken inside the directory's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/guid.h"
#include "video/sharing/encode_group.h"

namespace vq {

class TVqRecordedRun {
 public:
  // camera_id names the camera in log lines; pool (may be null) as for TVqEncodeGroupTable.
  TVqRecordedRun(const TGUID& camera_id, TVqEncodePool* pool);
  TVqRecordedRun(const TVqRecordedRun&) = delete;
  TVqRecordedRun& operator=(const TVqRecordedRun&) = delete;

  const TVqEncodeGroupTablePtr& GetTable() const { return FTable; }
  // Whether a phone whose frame has this recorded time may join: the time lies within the
  // run's window. Locks.
  bool Covers(TUTCTime time) const;
  // A phone of the run brought a frame of this time; a newer one moves the window on. Locks.
  void Note(TUTCTime time);
  // The newest time noted. Locks.
  TUTCTime GetNewest() const;

 private:
  const TVqEncodeGroupTablePtr FTable;
  mutable std::mutex FLock;
  std::deque<TUTCTime> FTimes;  // the run's last times, oldest first
};
using TVqRecordedRunPtr = std::shared_ptr<TVqRecordedRun>;

// A run of the camera's recorded video whose window holds the time, or a new one (always a new
// one when alone: the caller needs a run where its frame is the first). The time is noted in
// the run it gives; the caller holds the run while it plays in it.
TVqRecordedRunPtr UseRecordedRun(const TGUID& site_id, const TGUID& camera_id, TUTCTime time, bool alone);

struct TVqRecordedRunStats {
  TGUID SiteID;
  TGUID CameraID;
  TUTCTime Newest = 0;  // the newest time the run has served
  size_t Groups = 0;
  uint64_t Encodes = 0;  // by the run's groups with members now
  TVqDecodeHubStats Decode;
};
// Every run in use now, in the order they were made.
std::vector<TVqRecordedRunStats> GetRecordedRunStats();

}  // namespace vq
