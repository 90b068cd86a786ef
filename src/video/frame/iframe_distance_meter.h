// The counter a camera sub-stream keeps of the frames between key frames, to notice cameras
// whose key frames come too rarely: a group that reaches 105 frames is improper, and the
// stream reports when, over a period of more than 60 s and more than 100 groups, more than
// 30 % of the groups were improper. No lock: its owner calls it under its own lock. Time
// comes from the process clock (core/clock.h).
#pragma once

#include <cstdint>

#include "core/utc_time.h"

namespace vq {

struct TIFrameDistanceMeter {
  static constexpr int32_t kImproperDistance = 105;
  static constexpr int32_t kMaxCountedDistance = 1000;
  static constexpr uint32_t kPeriodMs = 60000;
  static constexpr int32_t kMinGroupsInPeriod = 100;

  int32_t FIFrameDistance = 0;  // frames of the current group, 1 at its key frame
  TUTCTime FIFrameTime = 0;
  uint32_t FFirstFrameTick = 0;
  int32_t FCorrectIFramesDistanceCounter = 0;
  int32_t FIncorrectIFrameDistanceCounter = 0;
  bool FImproperIFrameDistanceLogged = false;

  // Starts a statistics period; no group open.
  void Create();
  bool HasIFrame() const { return FIFrameDistance > 0; }
  void AddIFrame(TUTCTime frame_time);
  void AddLostFrame();
  // Counts one frame that is not a key frame; true when the improper distance must be
  // reported now (a new period starts then).
  bool AddNonIFrameAndGetLogImproperIFrameIsRequired(TUTCTime frame_time);

 private:
  void CloseGroup();
};

}  // namespace vq
