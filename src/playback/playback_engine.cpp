/*
 * Implements the transport of the playback engine and the window thread that hosts it. A play asks
 * the sites to preload and leaves the clock off; once the sites report their preload done,
 * StartPlayingAfterPreload starts the clock, whose times come back through SetCurrentTime and
 * ApplyTime to load further ahead and show pictures. Step and Locate share one pattern:
 * InternalStop records the running state in FStateBeforeStop, the work is done, and
 * ResumeAfterOperation plays on from that record. Timers and posted tasks hold the engine weakly
 * and run on its own thread, so transport state such as FNeedToPreLoadatPlay is kept without a
 * lock.
 */
#include "playback/playback_engine.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

#include "audio/audio_player.h"
#include "audio/sound_output.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "platform/os_thread.h"
#include "data/vq_data.h"
#include "video/frame/video_frame_record.h"

namespace vq {

namespace {


// Drops the sign and rounds to the nearest tenth: 1.26 gives floor(12.6 + 0.5) = 13, so 1.3. The
// product can miss the exact decimal by a tiny amount, so compare results with a tolerance.
double RoundSpeed(double speed) { return std::floor(std::fabs(speed) / 0.1 + 0.5) * 0.1; }

std::string SpeedText(double speed) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", speed);
  return text;
}

}  // namespace

// ---- Creation ----

std::shared_ptr<TVqClientPlaybackManagerBase> TVqClientPlaybackManagerBase::Create(
    const IVqConnectionManagerPtr& connections, int32_t events_in_cache, int32_t key_groups_in_cache, bool play_audio,
    const std::string& sound_device) {
  // Sound is optional here: a null or throwing device creation is logged and the engine is still
  // made, without audio.
  IVqDirectSoundPtr sound;
  if (play_audio) {
    try {
      sound = CreateConfiguredDirectSound(sound_device);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    if (!sound) DebugPrint("DirectSound not initialized so AudioPlayer is not created");
  }
  return Create(connections, events_in_cache, key_groups_in_cache, sound);
}

std::shared_ptr<TVqClientPlaybackManagerBase> TVqClientPlaybackManagerBase::Create(
    const IVqConnectionManagerPtr& connections, int32_t events_in_cache, int32_t key_groups_in_cache,
    const IVqDirectSoundPtr& sound) {
  // The constructor is private, so make_shared cannot be used. Until this shared_ptr owns the
  // object weak_from_this() is empty and a PostSelf task would be dropped, so the constructor must
  // not rely on posting.
  std::shared_ptr<TVqClientPlaybackManagerBase> engine(
      new TVqClientPlaybackManagerBase(connections, events_in_cache, key_groups_in_cache));
  engine->FSound.Open(sound);
  return engine;
}

TVqClientPlaybackManagerBase::TVqClientPlaybackManagerBase(const IVqConnectionManagerPtr& connections,
                                                           int32_t events_in_cache, int32_t key_groups_in_cache)
    : FConnectionManager(connections),
      FSettings(events_in_cache, key_groups_in_cache),
      FTimeline(Clock().UTCNow()),
      FClock(
          {.Post = FPostTask,
           .ApplyTime = [this](TUTCTime time) { SetCurrentTime(time, true, true); },
           .Ended = [this](TNoMoreData no_more) { OnClockEnded(no_more); },
           .Jump = [this](TUTCTime next_time) { OnClockJump(next_time); },
           .LoopEnd =
               [this] {
                 // The clock is halted before the jump back. Locate then stops the play with
                 // reason 3, moves to the loop's start and resumes through ResumeAfterOperation.
                 FClock.Stop();
                 Locate(FTimeline.Loop().StartTime, false, true);
               }},
          FTimeline, FSites, FState.Playing, FSound),
      FExport(FTimeline, FSites, FState.Playing, FSettings, FState.PreloadTime,
              [this](TUTCTime load_time) { PlaybackStepTo(load_time); }),
      FView({.Post = FPostTask,
             .StartPlayingAfterPreload = [this] { StartPlayingAfterPreload(); },
             .UpdateDisconnectedState = [this](bool stop) { UpdateDisconnectedState(stop); }},
            {FConnectionManager, FTimeline, FState, FSettings, FSound, FSites, FClock, FExport}),
      FSubscriptions(
          FView,
          {.AroundStop = [this](bool resume, const std::function<void()>& change) { AroundStop(resume, change); },
           .AroundOperation = [this](const std::function<void()>& change) { AroundOperation(change); },
           .Relocate = [this] { Locate(GetTime(), true, true); },
           .CheckDisconnected = [this] { UpdateDisconnectedState(true); }},
          FSites, FSound, FSettings) {
  // The notification only posts, so DispatchHelperResults runs on the engine's thread and not
  // inside the helper's callback.
  FHelper = std::make_unique<TVqPlaybackHelperQueue>(FView, FSites, [this] {
    PostSelf([](TVqClientPlaybackManagerBase& e) { e.FHelper->DispatchHelperResults(); });
  });
  FView.SetHelper(FHelper.get());
}

TVqClientPlaybackManagerBase::~TVqClientPlaybackManagerBase() {
  // First, while every part is whole: a session event holds its server item, which may have
  // left its site already, so the engine cuts its one way in rather than looking items up.
  FView.CutEventLink();
  StopDelayedResume();
  // Moves the slot past the number a pending speed change was armed with, which makes that change
  // stale.
  FSpeedTimer.fetch_add(1);
  try {
    // An exception leaving a destructor would end the process, so a failing stop is logged and the
    // rest of the teardown still runs.
    InternalStop(0, true);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  // Needed although InternalStop also stops the clock: that call returns early when nothing plays
  // and may throw before it gets that far.
  FClock.Stop();
  DebugPrint("Playback Helper Thread Destroying...");
  // The helper works with FView and FSites, so it has to end before the sites are cleared below.
  FHelper->Stop();
  DebugPrint("Playback Helper Thread Destroy");
  DeallocateWindow();
  FSites.Clear();
}

// The queued task owns no engine, so a waiting message does not prolong its life. While the task
// runs the locked pointer keeps the engine alive, even if the last outside owner lets go
// meanwhile.
void TVqClientPlaybackManagerBase::PostSelf(std::function<void(TVqClientPlaybackManagerBase&)> task) {
  std::weak_ptr<TVqWindowBase> weak = weak_from_this();
  Queue([weak, task = std::move(task)] {
    if (std::shared_ptr<TVqWindowBase> self = weak.lock()) task(static_cast<TVqClientPlaybackManagerBase&>(*self));
  });
}

// The slot is a generation counter. With the slot at 4, arming makes it 5 and remembers 5; a newer
// arm or a cancel makes it 6, and the old task then finds 6 instead of 5 and does nothing. The
// comparison is made on the engine's thread, so a cancel there still works after the delay has run
// out but before the task runs.
void TVqClientPlaybackManagerBase::ArmTimer(std::atomic<uint64_t>& slot, uint32_t delay_ms,
                                            std::function<void(TVqClientPlaybackManagerBase&)> task) {
  const uint64_t armed = slot.fetch_add(1) + 1;
  std::weak_ptr<TVqWindowBase> weak = weak_from_this();
  // A raw pointer into the engine, read only inside PostSelf's task, where the engine is held
  // alive.
  std::atomic<uint64_t>* slot_ptr = &slot;
  auto fire = [weak, armed, slot_ptr, task = std::move(task)] {
    std::shared_ptr<TVqWindowBase> self = weak.lock();
    if (!self) return;
    auto& engine = static_cast<TVqClientPlaybackManagerBase&>(*self);
    engine.PostSelf([armed, slot_ptr, task](TVqClientPlaybackManagerBase& e) {
      if (slot_ptr->load() == armed) task(e);
    });
  };
  if (TVqDelayedProcessThread* delayed = DelayedProcessThread()) delayed->AddAnonymProc(delay_ms, std::move(fire));
}

// ---- Times ----

void TVqClientPlaybackManagerBase::SetLoop(bool loop, TUTCTime start_time, TUTCTime end_time, bool just_in_cache) {
  // The loop can change only while stopped; during a play the call is ignored without an error.
  if (FState.Playing != pmStopped) return;
  FTimeline.SetLoop(TVqPlaybackLoop{loop, end_time, start_time, just_in_cache});
}

void TVqClientPlaybackManagerBase::SetDelayedResumeAfterStep(bool value) {
  // ResumeAfterOperation reads this after a step or a locate: true waits kDelayedResumeMs before
  // playing on, false plays on at once.
  FDelayedResumeAfterStep = value;
  FResumeTimerActive = false;
}

// ---- Speed and bandwidth ----

TVqPlayingMode TVqClientPlaybackManagerBase::SetSpeedMultipler(double speed, bool only_direction) {
  // The sign gives the direction and the rounded size the speed: -1.26 yields pmBackward and 1.3.
  // NaN and infinity are refused before any arithmetic, and a size above kMaxSpeed is cut down to
  // it.
  if (!std::isfinite(speed)) throw EVqPlaybackBadRequest("Playback speed is not a number.");
  const double magnitude = std::min(RoundSpeed(speed), kMaxSpeed);
  // The check uses the rounded value: 0.06 becomes 0.1 and passes, 0.04 becomes 0 and is refused.
  // The 1e-9 absorbs the floating-point error of RoundSpeed.
  if (!only_direction && magnitude < kMinSpeed - 1e-9) {
    throw EVqPlaybackBadRequest("Playback speed " + SpeedText(speed) + " is below the lowest speed, 0.1.");
  }
  const TVqPlayingMode direction = std::fabs(speed) < 0.001 ? pmStopped : speed <= 0.001 ? pmBackward : pmForward;
  const double old = FTimeline.SetSpeed(magnitude, only_direction);
  if (only_direction) return direction;
  const TVqPlayingMode playing = FState.Playing;
  // The sites hear of a new speed only if it matches the direction being played. Each change
  // rearms the timer, so a quick series of changes sends one update, with the speed read when the
  // timer fires.
  if (playing != pmStopped && direction == playing && std::fabs(magnitude - old) > 0.001) {
    ArmTimer(FSpeedTimer, kSpeedChangeDelayMs, [](TVqClientPlaybackManagerBase& e) {
      const double s = e.GetSpeedMultipler();
      e.FSites.ForEachLocked([s](TVqPlaybackSiteItem& site) { site.SetSpeedMultipler(s); });
    });
  }
  // Sound only at normal speed. While the preload runs there is no clock yet, and its end
  // starts the sound.
  if (playing != pmStopped && direction == playing) {
    if (!TVqPlaybackSound::AtNormalSpeed(magnitude)) {
      FSound.Stop();
    } else if (FClock.Running()) {
      FSound.Start(GetTime(), playing);
    }
  }
  return direction;
}

void TVqClientPlaybackManagerBase::SetBandwithLimitInbps(int32_t limit) {
  limit = FSettings.KeepBandwithLimitInbps(limit);
  // 8000 bits make one KB of 1000 bytes, so 1000000 becomes 125; -1 is passed on as it is. The
  // division drops any remainder.
  const int32_t kb = limit == -1 ? -1 : limit / 8000;
  FSites.ForEachLocked([kb](TVqPlaybackSiteItem& site) { site.SetBandwithLimitInKB(kb); });
  FSites.ForEachLocked([](TVqPlaybackSiteItem& site) { site.ClearDeviceCaches(true); });
}

void TVqClientPlaybackManagerBase::SetBandwithLimitInKB(int32_t limit) {
  // Multiplies in 64 bits because a large limit would overflow: 300000 gives 2400000000, which is
  // held at INT32_MAX. Negative values other than -1 become 0.
  SetBandwithLimitInbps(limit == -1 ? -1 : static_cast<int32_t>(std::clamp<int64_t>(int64_t{limit} * 8000, 0, INT32_MAX)));
}

// ---- Sites ----

void TVqClientPlaybackManagerBase::UpdateDisconnectedState(bool stop) {
  // One connected site is enough to count as connected. With no sites all_of is true, so the
  // engine then counts as disconnected.
  const std::vector<TVqPlaybackSiteItem*> sites = FSites.Items();
  const bool disconnected = std::all_of(sites.begin(), sites.end(), [](auto* s) { return s->CheckDisconnected(); });
  FDisconnected = disconnected;
  if (disconnected && stop) InternalStop(2, false);
}

// ---- Transport ----

TVqPlayingState TVqClientPlaybackManagerBase::Playback_GetState() {
  return TVqPlayingState::Create(FState.Playing, FTimeline.ServerSpeed());
}

void TVqClientPlaybackManagerBase::InternalPlay(TVqPlayingMode direction, bool kill_delayed_resume) {
  FStateBeforeStop.Clear();
  // If the clock ran out of data, loading has to start afresh at the current time and not go on
  // from the last loaded time.
  if (FClock.TakeDataRanOut()) FNeedToPreLoadatPlay = true;
  if (direction == pmStopped || !FSites.HasDevices() || FState.Playing == direction) return;
  // Reached only when playing the other way: that play is brought to a full stop before the
  // direction is reversed.
  if (FState.Playing != pmStopped) InternalStop(0, true);
  if (kill_delayed_resume) StopDelayedResume();
  FView.SetStatusText("Starting playback...");
  FTimeline.EnsurePlayableSpeed();
  const TUTCTime time = GetTime();
  FTimeline.SetLastFrame(time);
  // The sound's timeline starts at the play's start; the sound itself starts with the clock.
  FSound.ResetTimeline(time);
  // Set before StartPreloading, which reads it to choose the side on which to load.
  FState.Playing = direction;
  for (TVqPlaybackSiteItem* site : FSites.Items()) {
    if (direction == pmForward) {
      site->PlayForward(time);
    } else {
      site->PlayBackward(time);
    }
  }
  // FLastPlayDir starts as pmStopped and is updated by InternalStop, so the first play and each
  // change of direction start loading at the current time.
  if (FNeedToPreLoadatPlay || FLastPlayDir != direction) {
    FTimeline.StartLoading(time, direction);
    FNeedToPreLoadatPlay = false;
  }
  StartPreloading();
  FView.SetStatusText("Buffering (0.0% completed)...");
}

// Asks for one preload span beyond what is loaded: from 50000 with a span of 3000, up to 53000
// forward or down to 47000 backward. The event states are reset first, so that IsPreloadDone
// speaks of this preload.
void TVqClientPlaybackManagerBase::StartPreloading() {
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->ResetPreloadEventStates();
  const int64_t span = FClock.GetPreloadTimeForSpeed();
  FState.PreloadTime = span;
  const TUTCTime loaded = GetLastLoadedTime();
  PlaybackStepTo(FState.Playing == pmBackward ? loaded - span : loaded + span);
}

void TVqClientPlaybackManagerBase::PlaybackStepTo(TUTCTime load_time) {
  FTimeline.LoadedTo(load_time, FState.Playing.load());
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->PlaybackStep(load_time);
}

// Loads another 1000 and adapts to a changed preload span. If the span grew from 3000 to 5000, the
// step is 1000 + 2000 = 3000, so the lead over the clock grows with it.
void TVqClientPlaybackManagerBase::ReloadStep() {
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->ResetPreloadEventStates();
  int64_t step = 1000;
  const int64_t span = FClock.GetPreloadTimeForSpeed();
  const int64_t preload = FState.PreloadTime;
  const TVqPlayingMode playing = FState.Playing;
  if (span >= preload) {
    if (span > preload) {
      step += span - preload;
      FState.PreloadTime = span;
    }
    if (playing != pmStopped) {
      const TUTCTime loaded = GetLastLoadedTime();
      PlaybackStepTo(playing == pmForward ? loaded + step : loaded - step);
    }
  } else {
    // The span shrank, so more is loaded than needed: going from 3000 to 2000 asks for nothing now
    // and puts the next reload off by 1000.
    FTimeline.PostponeReload(preload - span, playing);
    FState.PreloadTime = span;
  }
}

// Can be called repeatedly: it does nothing while the clock runs, while stopped, while a site
// still lacks its preload, or during an export. It also restarts a play that OnClockEnded put back
// to buffering.
void TVqClientPlaybackManagerBase::StartPlayingAfterPreload() {
  if (FClock.Running() || FState.Playing == pmStopped) return;
  const std::vector<TVqPlaybackSiteItem*> sites = FSites.Items();
  if (!std::all_of(sites.begin(), sites.end(), [](auto* s) { return s->IsPreloadDone(); })) return;
  if (FExport.IsExportInProgress()) return;
  FClock.Start();
  if (TVqPlaybackSound::AtNormalSpeed(FTimeline.ServerSpeed())) FSound.Start(GetTime(), FState.Playing.load());
  FView.SetStatusText("Buffering (100.0% completed)...");
}

void TVqClientPlaybackManagerBase::InternalStop(int reason, bool) {
  // An end of records (1) and a stop around an operation (3) leave an armed delayed resume alone;
  // an asked stop and a lost connection cancel it.
  if (reason != 1 && reason != 3) StopDelayedResume();
  const TVqPlayingMode playing = FState.Playing;
  // Recorded before the early return, so after stopping an idle engine the record says pmStopped
  // and Playback_Continue has nothing to resume.
  FStateBeforeStop = TVqPlayingState::Create(playing, FTimeline.ServerSpeed());
  if (playing == pmStopped) return;
  FState.StopInProgress = true;
  // Runs on every way out, also when a site throws, so StopInProgress cannot stay set and the next
  // play loads afresh.
  struct TEnd {
    TVqClientPlaybackManagerBase& e;
    ~TEnd() {
      e.FState.StopInProgress = false;
      e.FNeedToPreLoadatPlay = true;
    }
  } end{*this};
  FView.SetStatusText(reason == 1 ? "Stopping playback... End of records or may have run out of network bandwidth."
                                  : "Stopping playback...");
  FLastPlayDir = playing;
  // The clock is stopped first, so no time moves while the servers stop.
  FState.Playing = pmStopped;
  FSound.Stop();
  FClock.Stop();
  const std::vector<TVqPlaybackSiteItem*> sites = FSites.Items();
  // Finds the furthest picture shown in the play's direction: with sites at 100 and 120, forward
  // takes 120 and backward 100. If no site has a valid time the start value stays, which TimeValid
  // rejects below.
  TUTCTime last_display = playing == pmForward ? kMinUTCTime : kMaxUTCTime;
  for (TVqPlaybackSiteItem* site : sites) {
    const TUTCTime t = site->GetLastDisplayTime(playing);
    if (!TimeValid(t)) continue;
    last_display = playing == pmForward ? std::max(last_display, t) : std::min(last_display, t);
  }
  const TUTCTime time = GetTime();
  for (TVqPlaybackSiteItem* site : sites) site->Stop(time);
  FTimeline.SettleAtNow();
  ShowNearestOnEverySite(FSites, time, ntBigest, utLocate, true);
  ClearAllDeviceCaches();
  // Only an asked stop moves the time to the last picture shown; Step and Locate set their own
  // time afterwards.
  if (reason == 0 && TimeValid(last_display)) SetCurrentTime(last_display, false, true);
  FView.SetStatusText(reason == 1   ? "Playback stopped. End of records."
                      : reason == 2 ? "Connection lost. Please re-enter to playback mode to reconnect."
                                    : "");
}

void TVqClientPlaybackManagerBase::Playback_Continue(const TVqPlayingState* state) {
  TVqPlayingState resume;
  if (state) {
    resume = *state;
  } else {
    // Taken and cleared, so a second call without a state does not start the play again.
    resume = FStateBeforeStop;
    FStateBeforeStop.Clear();
  }
  if (resume.PlayingState == pmStopped) return;
  // A lower speed would make SetSpeedMultipler throw, so it is skipped and the current speed
  // stays. The direction comes from PlayingState, not from this call's result.
  if (resume.SpeedMultipler >= kMinSpeed) SetSpeedMultipler(resume.SpeedMultipler, false);
  Playback_Play(resume.PlayingState);
}

void TVqClientPlaybackManagerBase::StartDelayedResume() {
  if (FStateBeforeStop.PlayingState == pmStopped) {
    StopDelayedResume();
    return;
  }
  FResumeTimerActive = true;
  ArmTimer(FResumeTimer, kDelayedResumeMs, [](TVqClientPlaybackManagerBase& e) {
    e.FResumeTimerActive = false;
    e.Playback_Continue(nullptr);
  });
}

void TVqClientPlaybackManagerBase::StopDelayedResume() {
  if (!FResumeTimerActive) return;
  // The timer itself is not withdrawn; its task finds a newer number in the slot and does nothing.
  FResumeTimer.fetch_add(1);
  FResumeTimerActive = false;
}

void TVqClientPlaybackManagerBase::ResumeAfterOperation() {
  if (FDelayedResumeAfterStep) {
    StartDelayedResume();
  } else {
    Playback_Continue(nullptr);
  }
}

// Each site names its next frame and the nearest one wins, so no site's frame is skipped: forward
// with 1040 and 1100 goes to 1040. Every site then shows its picture for that common time.
void TVqClientPlaybackManagerBase::Step(bool forward) {
  const TVqPlayingMode was = FState.Playing;
  StopDelayedResume();
  InternalStop(3, true);
  struct TResume {
    TVqClientPlaybackManagerBase& e;
    const bool was_playing;
    // Resumes on every exit, including the early return when no frame is found. Exceptions are
    // caught because this is a destructor.
    ~TResume() {
      try {
        if (was_playing) e.ClearAllDeviceCaches();
        e.ResumeAfterOperation();
      } catch (const std::exception& ex) {
        DebugPrintProcException(ex);  // the play stays stopped
      }
    }
  } resume{*this, was != pmStopped};
  const bool was_stopped = FStateBeforeStop.PlayingState == pmStopped;
  TUTCTime t = forward ? kMaxUTCTime : kMinUTCTime;
  for (TVqPlaybackSiteItem* site : FSites.Items()) {
    const TUTCTime s = forward ? site->StepForward(true, was_stopped) : site->StepBackward(was_stopped);
    if (!TimeValid(s)) continue;
    t = forward ? std::min(t, s) : std::max(t, s);
  }
  if (!TimeValid(t)) return;  // no frame on any site: the time stays
  for (TVqPlaybackSiteItem* site : FSites.Items()) {
    site->UpdateChannelImages(ntSmallest, t, forward ? ccmCheckBegin : ccmCheckEnd);
    site->ShowNearestCameras(t, ntBigest, forward ? utStepForwad : utStepBackward, true, false);
  }
  SetCurrentTime(t, false, true);
  // InternalStop sets this only if something was playing, but a step from standstill moves the
  // time too. It is set before the guard above resumes the play.
  FNeedToPreLoadatPlay = true;
}

void TVqClientPlaybackManagerBase::Locate(TUTCTime target, bool locate_for_disabled_devices,
                                          bool clear_disabled_devices) {
  // The time is set only after every site has located. If one throws, the time stays where it was,
  // the earlier play is resumed and the exception goes on to the caller.
  StopDelayedResume();
  InternalStop(3, true);
  FView.SetStatusText("Locating...");
  try {
    for (TVqPlaybackSiteItem* site : FSites.Items()) {
      site->Locate(target, locate_for_disabled_devices, clear_disabled_devices);
    }
    FNeedToPreLoadatPlay = true;
    SetTime(target);
  } catch (...) {
    FView.SetStatusText("");
    ResumeAfterOperation();
    throw;
  }
  FView.SetStatusText("");
  ResumeAfterOperation();
}

void TVqClientPlaybackManagerBase::LocateTime(TUTCTime target, bool, bool locate_for_disabled_devices) {
  // The time moves before Locate stops a running play, so that stop already works with the target,
  // and the target stays even if a site then fails.
  SetTime(target);
  Locate(target, locate_for_disabled_devices, true);
}

void TVqClientPlaybackManagerBase::SetCurrentTime(TUTCTime time, bool from_clock, bool skip_if_same) {
  // PrepareMove and the TakeMove in ApplyTime form a pair. The clock gets its new reference only
  // after the move is complete.
  if (skip_if_same && time == GetTime()) return;
  const bool past_loop = FTimeline.PrepareMove(time).PastLoop;
  ApplyTime(from_clock);
  if (past_loop) FClock.SetReferenceTime();
}

void TVqClientPlaybackManagerBase::ApplyTime(bool from_clock) {
  // The move is taken even when not from the clock or when stopped; only loading and showing
  // depend on those.
  const TUTCTime time = FTimeline.TakeMove();
  if (!from_clock) return;
  const TVqPlayingMode playing = FState.Playing;
  if (playing == pmStopped) return;
  const bool forward = playing == pmForward;
  FTimeline.FollowTimeLine(time, forward);
  // Asked again after each step because one ReloadStep may add just 1000 while the clock has moved
  // further.
  for (int steps = 0; FTimeline.ReloadDue(time, forward, steps); ++steps) ReloadStep();
  for (TVqPlaybackSiteItem* site : FSites.Items()) {
    site->UpdateChannelImages(forward ? ntSmallest : ntBigest, time, forward ? ccmCheckBegin : ccmCheckEnd);
    site->ShowNearestCameras(time, ntBigest, forward ? utPlayForwad : utPlayBackward, true, false);
  }
}

// ---- The clock's commands ----

void TVqClientPlaybackManagerBase::OnClockEnded(TNoMoreData no_more) {
  // At the end of records the play really stops. When data runs short FState.Playing stays set,
  // which lets StartPlayingAfterPreload start the clock again.
  if (no_more == nmdDueEndOfRecords) {
    InternalStop(1, true);
  } else if (no_more == nmdDueBandwidth) {
    // Back to preloading: the sound waits for the data as the pictures do, and the preload's
    // end starts both again.
    FView.SetStatusText("Buffering (0.0% completed)...");
    FSound.Stop();
    FClock.Stop();
  }
}

void TVqClientPlaybackManagerBase::OnClockJump(TUTCTime) {
  // The step finds the next frame itself, so the announced time is not used, and its resume
  // carries the play on from there.
  FClock.Stop();
  if (FState.Playing == pmForward) StepForward();
  if (FState.Playing == pmBackward) StepBackward();
}

// ---- Around a change ----

void TVqClientPlaybackManagerBase::AroundStop(bool resume, const std::function<void()>& change) {
  // Without resume the play stays stopped, but FStateBeforeStop is kept, so a later
  // Playback_Continue without a state can still restart it.
  InternalStop(0, true);
  struct TResume {
    TVqClientPlaybackManagerBase& e;
    const bool resume;
    ~TResume() {
      try {
        if (resume) e.Playback_Continue(nullptr);
      } catch (const std::exception& ex) {
        DebugPrintProcException(ex);  // the play stays stopped
      }
    }
  } after{*this, resume};
  change();
}

void TVqClientPlaybackManagerBase::AroundOperation(const std::function<void()>& change) {
  // Restarts with InternalPlay instead of the record, so a failure to restart reaches the caller.
  // If nothing played, InternalPlay returns without starting anything.
  const TVqPlayingMode was = FState.Playing;
  InternalStop(3, true);
  try {
    change();
  } catch (...) {
    InternalPlay(was, true);
    throw;
  }
  InternalPlay(was, true);
}

// ---- The hosting thread ----

TVqPlaybackEngineThread::TVqPlaybackEngineThread(std::string name, TMaker maker)
    : TVqWindowThread(std::move(name), true), FMaker(std::move(maker)) {
  // The message carries the address of a function on the sender's stack, which stays valid because
  // SendMessage returns only after the handler has run.
  RegisterHandler(kRunMessage, [](TMessage& m) { (*reinterpret_cast<std::function<void()>*>(m.LParam))(); });
}

// Stops the thread here, while FEngine and this class's AfterMessageLoop still exist.
TVqPlaybackEngineThread::~TVqPlaybackEngineThread() { StopThread(); }

void TVqPlaybackEngineThread::BeforeMessageLoop() {
  TVqWindowThread::BeforeMessageLoop();
  try {
    FEngine = FMaker ? FMaker() : nullptr;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  FHasEngine = FEngine != nullptr;
  // Signalled even when the maker failed, or AfterConstruction would wait forever.
  FMadeEvent->SetEvent();
}

void TVqPlaybackEngineThread::AfterMessageLoop() {
  FHasEngine = false;
  FEngine.reset();
  TVqWindowThread::AfterMessageLoop();
}

void TVqPlaybackEngineThread::AfterConstruction() {
  TVqWindowThread::AfterConstruction();
  // If the thread did not start, nobody would set the event, so there is no wait.
  if (Started()) FMadeEvent->WaitForEver();
}

bool TVqPlaybackEngineThread::DoProc(const TEngineProc& proc) {
  if (!FHasEngine) return false;
  bool ran = false;
  std::exception_ptr refusal;
  std::function<void()> call = [&] {
    // A release sent while proc waits modally (an export serves the thread's windows) runs
    // inside it: the engine then lives on until proc has returned.
    const TVqClientPlaybackManagerBasePtr engine = FEngine;
    if (!engine) return;
    // Set before proc runs, so the result is true even when proc throws and the exception is only
    // logged.
    ran = true;
    try {
      proc(*engine);
    } catch (const EVqPlaybackBadRequest&) {
      refusal = std::current_exception();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  };
  SendMessage(kRunMessage, 0, reinterpret_cast<intptr_t>(&call));
  // The refusal is carried over in an exception_ptr and thrown again on the caller's thread.
  if (refusal) std::rethrow_exception(refusal);
  return ran;
}

void TVqPlaybackEngineThread::Shutdown() {
  if (FHasEngine) {
    // Sent before Terminate, while the loop still handles messages, so this reference is dropped
    // on the engine's own thread.
    std::function<void()> release = [this] {
      FHasEngine = false;
      FEngine.reset();
    };
    SendMessage(kRunMessage, 0, reinterpret_cast<intptr_t>(&release));
  }
  Terminate();
  // The thread must not wait for its own end, which would never come.
  if (platform::CurrentThreadId() != ThreadID()) WaitFor();
}

}  // namespace vq
