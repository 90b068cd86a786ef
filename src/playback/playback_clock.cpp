/*
 * Runs playback time on its own thread: Execute asks the engine for the next time to show, lets
 * the speed adapter react to how much data lies ahead, waits until that time is due and hands the
 * reached time back. Playback time is a reference time plus or minus the elapsed milliseconds
 * multiplied by the speed, so the reference is set before the thread starts and again at a speed
 * change. Engine work goes through CallOnEngine, which blocks until it is done or the clock is
 * terminated. FLock guards the reference pair and the hand-over counters, and FWake ends both
 * kinds of wait.
 */
#include "playback/playback_clock.h"

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {

namespace {

constexpr double kUserChangeDelta = 0.01;
constexpr double kSpeedChangeDelta = 0.001;
constexpr double kStepDown = 0.8;
constexpr double kStepUp = 1.15;
constexpr double kNearlyFull = 0.15;
constexpr double kRestoredDelta = 0.1;

}  // namespace

// ---- Speed adaptation ----

double TVqPlaybackSpeedAdapter::MeanShortfall(uint64_t now, int64_t shortfall) {
  // The sample is stored before old ones are dropped, so the current shortfall is part of the
  // result even after a long pause.
  FSamples.emplace_back(now, shortfall);
  while (!FSamples.empty() && now - FSamples.front().first >= kMeterWindowMs) FSamples.pop_front();
  if (FSamples.empty()) return static_cast<double>(shortfall);
  double sum = 0;
  for (const auto& s : FSamples) sum += static_cast<double>(s.second);
  return sum / static_cast<double>(FSamples.size());
}

bool TVqPlaybackSpeedAdapter::Adapt(IVqPlaybackClockHost& host, uint64_t now, TNoMoreData& no_more,
                                    TUTCTime last_frame, TUTCTime next_time) {
  const double speed = host.GetSpeedMultipler();
  const TVqPlayingMode mode = host.GetPlayingState();
  if (host.HasAudio()) return true;  // audio sets the pace: nothing is adapted
  // A bandwidth stop reported by the engine is withdrawn here and stands again only if the check
  // at normal speed below confirms it. With audio the method has already returned and the report
  // is kept.
  if (no_more == nmdDueBandwidth) no_more = nmdHasData;
  if (FAdaptedSpeed > 0 && std::fabs(speed - FAdaptedSpeed) > kUserChangeDelta) {
    // The user changed the speed: start over from it.
    FSavedSpeed = -1;
    FSavedTarget = -1;
    FAdaptedSpeed = speed;
    FSamples.clear();
  }
  if (FAdapted && now - FLastAdaptTick <= kAdaptIntervalMs) return true;
  // While the speed is lowered, the target saved at the first step down stays in force, so slowing
  // and recovering are measured against the same amount.
  const int64_t target = FSavedTarget >= 0 ? FSavedTarget : host.GetPreloadTimeForSpeed();
  // The whole target counts as missing unless both times are valid and the last frame lies ahead.
  // With a target of 4000 and data 3000 ahead the shortfall is 1000: too little to slow down (over
  // 2000), too much to speed up again (under 600).
  int64_t shortfall = target;
  if (mode == pmForward) {
    if (TimeValid(last_frame) && TimeValid(next_time) && last_frame > next_time) shortfall = target - (last_frame - next_time);
  } else if (mode == pmBackward) {
    if (TimeValid(last_frame) && TimeValid(next_time) && last_frame < next_time) shortfall = target - (next_time - last_frame);
  } else {
    // In any other playing state false tells Execute to leave its loop.
    return false;
  }
  const double mean = MeanShortfall(now, shortfall);
  if (mean > static_cast<double>(target) / 2) {
    if (speed > 1) {
      if (FSavedSpeed < 0) {
        FSavedSpeed = speed;
        FSavedTarget = target;
      }
      // The speed never drops below 1 here: 4 becomes 3.2, while 1.1 becomes 1 rather than 0.88.
      FAdaptedSpeed = std::max(1.0, speed * kStepDown);
      host.SetAdaptedSpeed(FAdaptedSpeed);
    } else {
      const TUTCTime half = target / 2;
      // At speed 1 or less there is nothing left to slow down, so playback stops for bandwidth
      // once the next time is more than half the target past the last frame.
      const bool beyond = TimeValid(last_frame) && TimeValid(next_time) &&
                          (mode == pmForward ? next_time > last_frame + half : next_time < last_frame - half);
      if (beyond) no_more = nmdDueBandwidth;
    }
  } else if (FSavedSpeed > 0 && mean < static_cast<double>(target) * kNearlyFull) {
    // Recovery stops at the saved speed: from 3.2 towards 4 it goes to 3.68, then 4.232 is capped
    // to 4. Coming within 0.1 ends the adaptation and forgets the saved values.
    FAdaptedSpeed = std::min(speed * kStepUp, FSavedSpeed);
    if (std::fabs(FAdaptedSpeed - FSavedSpeed) < kRestoredDelta) {
      FAdaptedSpeed = FSavedSpeed;
      FSavedSpeed = -1;
      FSavedTarget = -1;
    }
    host.SetAdaptedSpeed(FAdaptedSpeed);
  }
  FAdapted = true;
  FLastAdaptTick = now;
  return true;
}

// ---- The clock ----

std::shared_ptr<TVqPlaybackClock> TVqPlaybackClock::Start(IVqPlaybackClockHost* host) {
  std::shared_ptr<TVqPlaybackClock> clock(new TVqPlaybackClock(host));
  // Real time counts from here, not from when the thread first runs.
  clock->SetReferenceTime();
  // The thread holds its own reference, so the clock stays alive until Execute has returned, even
  // if the caller lets go of it.
  clock->FThread = std::thread([clock] { clock->Execute(); });
  return clock;
}

TVqPlaybackClock::TVqPlaybackClock(IVqPlaybackClockHost* host) : FHost(host) {}

TVqPlaybackClock::~TVqPlaybackClock() {
  Terminate();
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) {
      FThread.detach();  // the thread dropped the last reference on its way out
    } else {
      FThread.join();
    }
  }
}

void TVqPlaybackClock::Terminate() {
  {
    // The flag is set under the lock so that a waiter cannot test it, miss the notification and
    // then sleep on.
    std::lock_guard<std::mutex> g(FLock);
    FTerminated = true;
  }
  FWake.notify_all();
}

void TVqPlaybackClock::Stop() {
  Terminate();
  // A call from the clock's own thread must not join, as it would wait for itself.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
  DebugPrint("Playback Thread terminated.");
}

void TVqPlaybackClock::SetReferenceTime() {
  const TUTCTime time = FHost->GetTime();
  std::lock_guard<std::mutex> g(FLock);
  FReferenceTime = time;
  FReferenceTick = Clock().TickMs();
}

TUTCTime TVqPlaybackClock::PlaybackTimeAt(uint64_t tick, double speed, TVqPlayingMode mode) const {
  std::lock_guard<std::mutex> g(FLock);
  // With 500 ms elapsed at speed 2 the time moves by 1000. The tick must not lie before the
  // reference tick, because the unsigned difference would wrap to a huge value.
  const double elapsed = static_cast<double>(tick - FReferenceTick) * speed;
  if (mode == pmForward) return FReferenceTime + static_cast<TUTCTime>(std::nearbyint(elapsed));
  if (mode == pmBackward) return FReferenceTime - static_cast<TUTCTime>(std::nearbyint(elapsed));
  return 0;
}

uint64_t TVqPlaybackClock::WaitMs(int64_t distance, double speed) {
  if (distance <= 0 || speed <= 0) return 0;
  // Half a millisecond is added before rounding, which favours waking late over early: a distance
  // of 1000 at speed 3 gives 334 ms, not 333.
  return static_cast<uint64_t>(std::nearbyint((static_cast<double>(distance) + speed / 2) / speed));
}

bool TVqPlaybackClock::WaitForTime(TUTCTime target, double speed, TVqPlayingMode mode) {
  // The deadline counts from the tick the distance was measured at: a second reading of the
  // tick would push the frame back by whatever time passed between the two.
  const uint64_t tick = Clock().TickMs();
  const TUTCTime now = PlaybackTimeAt(tick, speed, mode);
  const int64_t distance = mode == pmForward ? target - now : mode == pmBackward ? now - target : 0;
  const uint64_t wait = WaitMs(distance, speed);
  std::unique_lock<std::mutex> lock(FLock);
  if (wait > kShortestWaitMs) Clock().WaitUntil(FWake, lock, tick + wait, [this] { return FTerminated.load(); });
  return !FTerminated;
}

bool TVqPlaybackClock::SetTimeSync(TUTCTime time) {
  // An invalid time is skipped and true returned, so the clock keeps running.
  if (!TimeValid(time)) return true;
  const TVqPlaybackLoop loop = FHost->GetLoop();
  if (!loop.JustInCache && loop.IsReachEnd(time)) {
    Terminate();
    FHost->PostLoopEnd();
    return false;
  }
  IVqPlaybackClockHost* host = FHost;
  return CallOnEngine([host, time] { host->ApplyClockTime(time); });
}

bool TVqPlaybackClock::CallOnEngine(std::function<void()> task) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FTerminated) return false;
    ticket = ++FHandOverSent;
  }
  // The engine may finish the task after the clock is gone, so the completion holds only a weak
  // reference.
  std::weak_ptr<TVqPlaybackClock> weak = weak_from_this();
  FHost->RunOnEngine(std::move(task), [weak, ticket] {
    if (std::shared_ptr<TVqPlaybackClock> self = weak.lock()) {
      {
        std::lock_guard<std::mutex> g(self->FLock);
        self->FHandOverDone = std::max(self->FHandOverDone, ticket);
      }
      self->FWake.notify_all();
    }
  });
  std::unique_lock<std::mutex> lock(FLock);
  // Termination also ends this wait, while the task may still be pending. A task must therefore
  // own what it writes to, and a false return says nothing about whether it ran.
  FWake.wait(lock, [&] { return FHandOverDone >= ticket || FTerminated.load(); });
  return !FTerminated;
}

void TVqPlaybackClock::Execute() {
  SetCurrentThreadName("TVqClientPlaybackManager.TPlaybackThread");
  TVqPlaybackSpeedAdapter adapter(FHost->GetSpeedMultipler(), FHost->GetServerSpeedMultipler());
  TNoMoreData no_more = nmdHasData;
  double last_speed = FHost->GetSpeedMultipler();
  while (!FTerminated) {
    try {
      // Shared with the task, which may still write to it after a terminated CallOnEngine has
      // returned.
      auto next = std::make_shared<TVqPlaybackSyncData>();
      IVqPlaybackClockHost* host = FHost;
      if (!CallOnEngine([host, next] { host->GetNextSyncData(*next); })) break;
      const TVqPlaybackSyncData rec = *next;
      no_more = rec.NoMore;
      if (no_more != nmdDueEndOfRecords &&
          !adapter.Adapt(*FHost, Clock().TickMs(), no_more, rec.LastFrameTime, rec.NextTime)) {
        break;
      }
      const double speed = FHost->GetSpeedMultipler();
      const TVqPlayingMode mode = FHost->GetPlayingState();
      if (std::fabs(speed - last_speed) > kSpeedChangeDelta) {
        // Re-base at the time reached with the old speed, so the new speed counts from now.
        const uint64_t tick = Clock().TickMs();
        const TUTCTime reached = PlaybackTimeAt(tick, last_speed, mode);
        std::lock_guard<std::mutex> g(FLock);
        FReferenceTime = reached;
        FReferenceTick = tick;
        last_speed = speed;
      }
      const TVqPlaybackLoop loop = FHost->GetLoop();
      if (no_more != nmdDueEndOfRecords && rec.Jump && !loop.Enable) {
        Terminate();
        FHost->PostClockJump(rec.NextTime);
        return;
      }
      bool go_on = false;
      if (no_more == nmdHasData) {
        if (WaitForTime(rec.NextTime, speed, mode)) {
          // A wait too short to make, or one that woke early, still reaches the frame.
          const TUTCTime now = PlaybackTimeAt(Clock().TickMs(), speed, mode);
          // Going forward to 5000, waking at 4990 gives 5000 and waking at 5012 gives 5012; going
          // backward the smaller of the two is taken.
          const TUTCTime at = !TimeValid(rec.NextTime) ? now
                              : mode == pmBackward    ? std::min(now, rec.NextTime)
                                                      : std::max(now, rec.NextTime);
          if (!SetTimeSync(at)) return;
          go_on = true;
        }
      }
      if (!go_on) {
        if (no_more != nmdHasData && loop.Enable && !FTerminated) {
          // A time just past the loop's end lets SetTimeSync detect the end and post it, which
          // returns false and leaves the loop. If the time is applied instead, the next data is
          // requested.
          if (SetTimeSync(loop.EndTime + 1)) continue;
        }
        break;
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      DebugPrint("Cannot set time");
    }
  }
  // Only a clock that ran out of data reports its end here; after a jump, a loop end or Stop the
  // terminated flag keeps it silent.
  if (no_more != nmdHasData && !FTerminated) FHost->PostClockEnded(no_more);
}

}  // namespace vq
