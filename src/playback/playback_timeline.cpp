/*
 * Holds the times and speeds that a playback clock runs on, each method being one step under one
 * of two locks. StartLoading sets the load, reload and timeline marks for a new play. While it
 * runs, LoadedTo and PostponeReload push the reload mark on, and ReloadDue compares that mark with
 * the clock's time. The current time moves in two calls, PrepareMove and then TakeMove, so a
 * caller can act on the landing time before Now reports it. The two speeds have their own lock and
 * do not touch the times.
 */
#include "playback/playback_timeline.h"

#include <algorithm>
#include <cmath>

namespace vq {

TVqPlaybackTimeline::TVqPlaybackTimeline(TUTCTime now) : FTime(now), FLastLoadedTime(now) {}

TUTCTime TVqPlaybackTimeline::Now() const {
  std::lock_guard<std::mutex> g(FLock);
  return FTime;
}

void TVqPlaybackTimeline::SetNow(TUTCTime time) {
  std::lock_guard<std::mutex> g(FLock);
  FTime = time;
}

TUTCTime TVqPlaybackTimeline::LastLoaded() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLastLoadedTime;
}

void TVqPlaybackTimeline::SetLastLoaded(TUTCTime time) {
  std::lock_guard<std::mutex> g(FLock);
  FLastLoadedTime = time;
}

TUTCTime TVqPlaybackTimeline::LastFrame() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLastFrameTime;
}

void TVqPlaybackTimeline::SetLastFrame(TUTCTime time) {
  std::lock_guard<std::mutex> g(FLock);
  FLastFrameTime = time;
}

void TVqPlaybackTimeline::UpdateLastFrame(TUTCTime time, TVqPlayingMode mode) {
  std::lock_guard<std::mutex> g(FLock);
  // kMinUTCTime stands for "no frame yet" and has to be tested apart: playing backward, no time is
  // below it, so the first frame would never be taken. A stopped mode changes nothing.
  if (mode == pmForward && (FLastFrameTime == kMinUTCTime || time > FLastFrameTime)) FLastFrameTime = time;
  if (mode == pmBackward && (FLastFrameTime == kMinUTCTime || time < FLastFrameTime)) FLastFrameTime = time;
}

void TVqPlaybackTimeline::StartLoading(TUTCTime time, TVqPlayingMode direction) {
  std::lock_guard<std::mutex> g(FLock);
  FLastLoadedTime = time;
  FNextReloadTime = time;
  // Cuts to the whole second: 12345 gives 12000, so the timeline mark becomes 13000 forward or
  // 11000 backward.
  const TUTCTime second = time - time % 1000;
  FNextTimeLineTime = direction == pmForward ? second + 1000 : second - 1000;
}

void TVqPlaybackTimeline::LoadedTo(TUTCTime load_time, TVqPlayingMode mode) {
  std::lock_guard<std::mutex> g(FLock);
  FLastLoadedTime = load_time;
  // The mark moves by a fixed second, however far load_time lies from the last one.
  if (mode == pmForward) FNextReloadTime += 1000;
  if (mode == pmBackward) FNextReloadTime -= 1000;
}

void TVqPlaybackTimeline::PostponeReload(int64_t span, TVqPlayingMode mode) {
  std::lock_guard<std::mutex> g(FLock);
  FNextReloadTime += mode == pmBackward ? -span : span;
}

void TVqPlaybackTimeline::SettleAtNow() {
  std::lock_guard<std::mutex> g(FLock);
  FLastFrameTime = FTime;
  FLastLoadedTime = FTime;
}

TVqPlaybackTimeline::TMove TVqPlaybackTimeline::PrepareMove(TUTCTime time) {
  std::lock_guard<std::mutex> g(FLock);
  // PastLoop is judged by the time asked for, before the loop's start replaces it. A second
  // PrepareMove before TakeMove overwrites the first.
  TMove move{time, FLoopData.IsReachEnd(time)};
  if (move.PastLoop) move.Time = FLoopData.StartTime;
  FSafeTime = move.Time;
  return move;
}

TUTCTime TVqPlaybackTimeline::TakeMove() {
  std::lock_guard<std::mutex> g(FLock);
  FTime = FSafeTime;
  return FTime;
}

void TVqPlaybackTimeline::FollowTimeLine(TUTCTime time, bool forward) {
  std::lock_guard<std::mutex> g(FLock);
  if (forward ? FNextTimeLineTime >= time : FNextTimeLineTime <= time) return;
  // Adding 1000 before the second remainder keeps the offset between 0 and 999 for negative times
  // too.
  const TUTCTime ms = ((FNextTimeLineTime % 1000) + 1000) % 1000;
  // Forward, mark 5250 and time 9700: the offset 250 gives 9250, which is not past 9700, so the
  // mark becomes 10250. Backward, mark 9250 and time 5100 gives 5250, then 4250.
  TUTCTime next = time - ((time % 1000) + 1000) % 1000 + ms;
  if (forward && next <= time) next += 1000;
  if (!forward && next >= time) next -= 1000;
  FNextTimeLineTime = next;
}

bool TVqPlaybackTimeline::ReloadDue(TUTCTime time, bool forward, int steps) {
  std::lock_guard<std::mutex> g(FLock);
  // Tested before the mark itself, so a caller that counts its steps up always comes to an end.
  // Forward at time 100000 the mark becomes 101000.
  if (steps >= kMaxReloadSteps) {
    // The clock moved further than the preload reaches: reload from here on.
    FNextReloadTime = forward ? time + 1000 : time - 1000;
    return false;
  }
  return forward ? FNextReloadTime <= time : FNextReloadTime >= time;
}

TVqPlaybackTimeline::TClockTimes TVqPlaybackTimeline::ClockTimes() const {
  std::lock_guard<std::mutex> g(FLock);
  return TClockTimes{FTime, FLastFrameTime, FNextReloadTime, FNextTimeLineTime};
}

TVqPlaybackLoop TVqPlaybackTimeline::Loop() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLoopData;
}

void TVqPlaybackTimeline::SetLoop(const TVqPlaybackLoop& loop) {
  std::lock_guard<std::mutex> g(FLock);
  FLoopData = loop;
}

double TVqPlaybackTimeline::Speed() const {
  std::lock_guard<std::mutex> g(FSpeedLock);
  return FSpeedMultipler;
}

double TVqPlaybackTimeline::ServerSpeed() const {
  std::lock_guard<std::mutex> g(FSpeedLock);
  return FServerSpeedMultipler;
}

void TVqPlaybackTimeline::SetAdaptedSpeed(double speed) {
  // Kept unrounded: the clock compares it with what it set to tell its own changes from the
  // user's.
  std::lock_guard<std::mutex> g(FSpeedLock);
  FSpeedMultipler = std::clamp(std::fabs(speed), kMinSpeed, kMaxSpeed);
}

double TVqPlaybackTimeline::SetSpeed(double magnitude, bool only_direction) {
  std::lock_guard<std::mutex> g(FSpeedLock);
  const double old = FSpeedMultipler;
  // The small tolerance lets a magnitude through that rounding left just under kMinSpeed. A lower
  // one leaves the speed as it was, and the servers' speed then follows that kept value.
  if (magnitude >= kMinSpeed - 1e-9) FSpeedMultipler = magnitude;
  if (!only_direction) FServerSpeedMultipler = FSpeedMultipler;
  return old;
}

void TVqPlaybackTimeline::EnsurePlayableSpeed() {
  std::lock_guard<std::mutex> g(FSpeedLock);
  if (FSpeedMultipler >= kMinSpeed) return;
  FSpeedMultipler = FServerSpeedMultipler = 1.0;
}

}  // namespace vq
