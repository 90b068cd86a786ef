/*
 * Picks the next time for the clock to show and ferries the clock's commands to the engine's
 * thread. GetNextSyncData folds the sites' event times together with the timeline's own stops and
 * decides whether a gap is to be jumped. Commands pass one gate, PostFromClock, which stamps them
 * with FGeneration when posted and compares the stamp when they run. Start and Stop advance that
 * number, so a change to either must keep the stamp and FClock in step.
 */
#include "playback/playback_clock_host.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "playback/site_item.h"

namespace vq {

TVqPlaybackClockHost::TVqPlaybackClockHost(TEngineSide engine, TVqPlaybackTimeline& timeline,
                                           const TVqPlaybackSiteRegistry& sites,
                                           const std::atomic<TVqPlayingMode>& playing, const TVqPlaybackSound& sound)
    : FEngine(std::move(engine)), FTimeline(timeline), FSites(sites), FPlaying(playing), FSound(sound) {}

TVqPlaybackClockHost::~TVqPlaybackClockHost() { Stop(); }

int64_t TVqPlaybackClockHost::PreloadTimeForSpeed(double m) {
  m = std::clamp(m, 0.0, TVqPlaybackTimeline::kMaxSpeed);
  if (m <= 1) return 4000;
  if (m <= 2) return 6000;
  if (m <= 4) return 8000;
  // Speeds above 4 and up to 8 get 8000 ms; beyond that it is one second per started unit of
  // speed, so 8.5 gives 9000.
  return 1000 * static_cast<int64_t>(std::ceil(std::max(m, 8.0)));
}

int64_t TVqPlaybackClockHost::GetPreloadTimeForSpeed() { return PreloadTimeForSpeed(FTimeline.ServerSpeed()); }

void TVqPlaybackClockHost::Start() {
  Stop();
  // Stop has already advanced the number, but the old clock may still post between that and its
  // join. With 5 before, Stop makes 6, a late post carries 6, and this step makes 7, so the late
  // post cannot run under the new clock.
  FGeneration.fetch_add(1);
  TVqPlaybackClockPtr clock = TVqPlaybackClock::Start(this);
  std::lock_guard<std::mutex> g(FLock);
  FClock = std::move(clock);
}

void TVqPlaybackClockHost::Stop() {
  TVqPlaybackClockPtr clock;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Moving the pointer out makes Running false at once and lets the join below happen without
    // FLock held.
    clock = std::move(FClock);
  }
  FGeneration.fetch_add(1);  // hand-overs still queued from it are dropped
  if (clock) clock->Stop();
}

bool TVqPlaybackClockHost::Running() const {
  std::lock_guard<std::mutex> g(FLock);
  return FClock != nullptr;
}

void TVqPlaybackClockHost::SetReferenceTime() {
  TVqPlaybackClockPtr clock;
  {
    std::lock_guard<std::mutex> g(FLock);
    clock = FClock;
  }
  if (clock) clock->SetReferenceTime();
}

bool TVqPlaybackClockHost::TakeDataRanOut() { return std::exchange(FDataRanOut, false); }

void TVqPlaybackClockHost::GetNextSyncData(TVqPlaybackSyncData& rec) {
  rec = TVqPlaybackSyncData{};
  const TVqPlayingMode playing = FPlaying;
  if (playing == pmStopped) {
    rec.NextTime = 0;
    return;
  }
  const std::vector<TVqPlaybackSiteItem*> sites = FSites.Items();
  const bool forward = playing == pmForward;
  // The far bound is neutral for min and max, and it stays in place when no site has a valid time.
  TUTCTime event = forward ? kMaxUTCTime : kMinUTCTime;
  bool any_data = false;
  bool any_bandwidth = false;
  for (TVqPlaybackSiteItem* site : sites) {
    TNoMoreData no_more = nmdHasData;
    const TUTCTime t = forward ? site->GetNextEventTime(no_more) : site->GetPrevEventTime(no_more);
    if (TimeValid(t)) event = forward ? std::min(event, t) : std::max(event, t);
    if (no_more == nmdHasData) any_data = true;
    if (no_more == nmdDueBandwidth) any_bandwidth = true;
  }
  // One site with data is enough to go on; a bandwidth shortage outranks the end of records. With
  // no sites at all the result is the end of records.
  rec.NoMore = any_data ? nmdHasData : any_bandwidth ? nmdDueBandwidth : nmdDueEndOfRecords;
  if (rec.NoMore != nmdHasData) FDataRanOut = true;
  const TVqPlaybackTimeline::TClockTimes times = FTimeline.ClockTimes();
  rec.LastFrameTime = times.LastFrame;
  TUTCTime next = event;
  if (forward) {
    if (TimeValid(times.NextReload)) next = std::min(next, times.NextReload);
    if (TimeValid(times.NextTimeLine)) next = std::min(next, times.NextTimeLine);
  } else {
    if (TimeValid(times.NextReload)) next = std::max(next, times.NextReload);
    if (TimeValid(times.NextTimeLine)) next = std::max(next, times.NextTimeLine);
  }
  rec.NextTime = next;
  // A jump is considered only once the current time has passed the last frame in the direction of
  // play.
  if (GetSpeedMultipler() < kJumpBelowSpeed && TimeValid(times.LastFrame) &&
      (forward ? times.LastFrame < times.Now : times.Now < times.LastFrame)) {
    TUTCTime after = forward ? kMaxUTCTime : kMinUTCTime;
    for (TVqPlaybackSiteItem* site : sites) {
      const TUTCTime t = forward ? site->GetNextTimeAfterReload() : site->GetPrevTimeAfterReload();
      if (TimeValid(t)) after = forward ? std::min(after, t) : std::max(after, t);
    }
    // The gap must exceed the limit: from 100000, a frame at 105000 is not jumped to, one at
    // 105001 is.
    if (TimeValid(after) && (forward ? after - times.Now : times.Now - after) > kJumpGapMs) {
      rec.Jump = true;
      rec.NextTime = after;
    }
  }
}

void TVqPlaybackClockHost::ApplyClockTime(TUTCTime time) { FEngine.ApplyTime(time); }

void TVqPlaybackClockHost::PostFromClock(std::function<void()> command) {
  const uint64_t generation = FGeneration.load();
  FEngine.Post([this, generation, command = std::move(command)] {
    // Work of a clock stopped meanwhile moves no time.
    if (generation == FGeneration.load() && Running()) command();
  });
}

void TVqPlaybackClockHost::RunOnEngine(std::function<void()> task, std::function<void()> done) {
  PostFromClock([task = std::move(task), done = std::move(done)] {
    try {
      task();
    } catch (const std::exception& ex) {
      DebugPrintProcException(ex);
      DebugPrint("Cannot set time");
    }
    // Runs after a caught exception too, since the clock waits for it and would otherwise stay
    // blocked until terminated.
    done();
  });
}

void TVqPlaybackClockHost::PostClockEnded(TNoMoreData no_more) {
  PostFromClock([this, no_more] { FEngine.Ended(no_more); });
}

void TVqPlaybackClockHost::PostClockJump(TUTCTime next_time) {
  PostFromClock([this, next_time] { FEngine.Jump(next_time); });
}

void TVqPlaybackClockHost::PostLoopEnd() {
  PostFromClock([this] { FEngine.LoopEnd(); });
}

}  // namespace vq
