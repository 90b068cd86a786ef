/*
 * Counts frames from one key frame to the next, and counts a group as correct when it closes or as
 * improper as soon as it grows too long. Create comes first; AddIFrame opens a group and
 * AddLostFrame closes it, after which other frames are ignored until the next key frame.
 */
#include "video/frame/iframe_distance_meter.h"

#include "core/clock.h"

namespace vq {

void TIFrameDistanceMeter::Create() {
  FFirstFrameTick = GetTickCount();
  FCorrectIFramesDistanceCounter = FIncorrectIFrameDistanceCounter = 0;
  FIFrameDistance = 0;
  FImproperIFrameDistanceLogged = false;
}

void TIFrameDistanceMeter::CloseGroup() {
  // A group already counted as improper must not count as correct too.
  if (HasIFrame() && !FImproperIFrameDistanceLogged) ++FCorrectIFramesDistanceCounter;
  FIFrameDistance = 0;
  FImproperIFrameDistanceLogged = false;
}

void TIFrameDistanceMeter::AddIFrame(TUTCTime frame_time) {
  CloseGroup();
  FIFrameDistance = 1;
  FIFrameTime = frame_time;
}

void TIFrameDistanceMeter::AddLostFrame() { CloseGroup(); }

bool TIFrameDistanceMeter::AddNonIFrameAndGetLogImproperIFrameIsRequired(TUTCTime) {
  if (!HasIFrame() || FIFrameDistance > kMaxCountedDistance) return false;
  ++FIFrameDistance;
  if (FIFrameDistance < kImproperDistance || FImproperIFrameDistanceLogged) return false;
  FImproperIFrameDistanceLogged = true;
  ++FIncorrectIFrameDistanceCounter;
  if (GetTickCount() - FFirstFrameTick <= kPeriodMs ||
      FCorrectIFramesDistanceCounter + FIncorrectIFrameDistanceCounter <= kMinGroupsInPeriod) {
    return false;
  }
  // With 70 correct and 31 improper groups, 3100 > 3030 reports; with 71 and 30, 3000 does not.
  const bool report = int64_t{FIncorrectIFrameDistanceCounter} * 100 >
                      (int64_t{FCorrectIFramesDistanceCounter} + FIncorrectIFrameDistanceCounter) * 30;
  FFirstFrameTick = GetTickCount();  // a new statistics period; the group stays open
  FCorrectIFramesDistanceCounter = FIncorrectIFrameDistanceCounter = 0;
  return report;
}

}  // namespace vq
