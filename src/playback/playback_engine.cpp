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
  std::shared_ptr<TVqClientPlaybackManagerBase> engine(
      new TVqClientPlaybackManagerBase(connections, events_in_cache, key_groups_in_cache));
  engine->FSound.Open(sound);
  return engine;
}

TVqClientPlaybackManagerBase::TVqClientPlaybackManagerBase(const IVqConnectionManagerPtr& connections,
                                                           int32_t events_in_cache, int32_t key_groups_in_cache)
    : FConnectionManager(connections),
      FEventsInCache(std::max(1, events_in_cache)),
      FKeyGroupsInCache(std::max(1, key_groups_in_cache)),
      FTimeline(Clock().UTCNow()) {
  FHelper = std::make_unique<TVqPlaybackHelperQueue>(*this, FSites, [this] {
    PostSelf([](TVqClientPlaybackManagerBase& e) { e.DispatchHelperResults(); });
  });
}

TVqClientPlaybackManagerBase::~TVqClientPlaybackManagerBase() {
  FSites.DetachServerItems();
  StopDelayedResume();
  FSpeedTimer.fetch_add(1);
  try {
    InternalStop(0, true);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  StopClock();
  DebugPrint("Playback Helper Thread Destroying...");
  FHelper->Stop();
  DebugPrint("Playback Helper Thread Destroy");
  DeallocateWindow();
  FSites.Clear();
}

bool TVqClientPlaybackManagerBase::OnEngineThread() const { return OwnerThreadID() == platform::CurrentThreadId(); }

void TVqClientPlaybackManagerBase::PostSelf(std::function<void(TVqClientPlaybackManagerBase&)> task) {
  std::weak_ptr<TVqWindowBase> weak = weak_from_this();
  Queue([weak, task = std::move(task)] {
    if (std::shared_ptr<TVqWindowBase> self = weak.lock()) task(static_cast<TVqClientPlaybackManagerBase&>(*self));
  });
}

void TVqClientPlaybackManagerBase::PostToEngineThread(std::function<void()> task) {
  PostSelf([task = std::move(task)](TVqClientPlaybackManagerBase&) { task(); });
}

void TVqClientPlaybackManagerBase::ArmTimer(std::atomic<uint64_t>& slot, uint32_t delay_ms,
                                            std::function<void(TVqClientPlaybackManagerBase&)> task) {
  const uint64_t armed = slot.fetch_add(1) + 1;
  std::weak_ptr<TVqWindowBase> weak = weak_from_this();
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

TUTCTime TVqClientPlaybackManagerBase::GetTime() { return FTimeline.Now(); }

void TVqClientPlaybackManagerBase::SetTime(TUTCTime time) { FTimeline.SetNow(time); }

TUTCTime TVqClientPlaybackManagerBase::GetLastLoadedTime() { return FTimeline.LastLoaded(); }

void TVqClientPlaybackManagerBase::SetLastLoadedTime(TUTCTime time) { FTimeline.SetLastLoaded(time); }

void TVqClientPlaybackManagerBase::UpdateLastFrameTime(TUTCTime time) { FTimeline.UpdateLastFrame(time, FPlaying.load()); }

TVqPlaybackLoop TVqClientPlaybackManagerBase::GetLoop() { return FTimeline.Loop(); }

void TVqClientPlaybackManagerBase::SetLoop(bool loop, TUTCTime start_time, TUTCTime end_time, bool just_in_cache) {
  if (FPlaying != pmStopped) return;
  FTimeline.SetLoop(TVqPlaybackLoop{loop, end_time, start_time, just_in_cache});
}

void TVqClientPlaybackManagerBase::SetDelayedResumeAfterStep(bool value) {
  FDelayedResumeAfterStep = value;
  FResumeTimerActive = false;
}

// ---- Speed and bandwidth ----

double TVqClientPlaybackManagerBase::GetSpeedMultipler() { return FTimeline.Speed(); }

double TVqClientPlaybackManagerBase::GetServerSpeedMultipler() { return FTimeline.ServerSpeed(); }

void TVqClientPlaybackManagerBase::SetAdaptedSpeed(double speed) { FTimeline.SetAdaptedSpeed(speed); }

TVqPlayingMode TVqClientPlaybackManagerBase::SetSpeedMultipler(double speed, bool only_direction) {
  if (!std::isfinite(speed)) throw EVqPlaybackBadRequest("Playback speed is not a number.");
  const double magnitude = std::min(RoundSpeed(speed), kMaxSpeed);
  if (!only_direction && magnitude < kMinSpeed - 1e-9) {
    throw EVqPlaybackBadRequest("Playback speed " + SpeedText(speed) + " is below the lowest speed, 0.1.");
  }
  const TVqPlayingMode direction = std::fabs(speed) < 0.001 ? pmStopped : speed <= 0.001 ? pmBackward : pmForward;
  const double old = FTimeline.SetSpeed(magnitude, only_direction);
  if (only_direction) return direction;
  if (FPlaying != pmStopped && direction == FPlaying && std::fabs(magnitude - old) > 0.001) {
    ArmTimer(FSpeedTimer, kSpeedChangeDelayMs, [](TVqClientPlaybackManagerBase& e) {
      const double s = e.GetSpeedMultipler();
      e.FSites.ForEachLocked([s](TVqPlaybackSiteItem& site) { site.SetSpeedMultipler(s); });
    });
  }
  // Sound only at normal speed. While the preload runs there is no clock yet, and its end
  // starts the sound.
  if (FPlaying != pmStopped && direction == FPlaying) {
    if (!TVqPlaybackSound::AtNormalSpeed(magnitude)) {
      FSound.Stop();
    } else if (FClock) {
      FSound.Start(GetTime(), FPlaying.load());
    }
  }
  return direction;
}

int64_t TVqClientPlaybackManagerBase::PreloadTimeForSpeed(double m) {
  m = std::clamp(m, 0.0, kMaxSpeed);
  if (m <= 1) return 4000;
  if (m <= 2) return 6000;
  if (m <= 4) return 8000;
  return 1000 * static_cast<int64_t>(std::ceil(std::max(m, 8.0)));
}

int64_t TVqClientPlaybackManagerBase::GetPreloadTimeForSpeed() { return PreloadTimeForSpeed(GetServerSpeedMultipler()); }

void TVqClientPlaybackManagerBase::SetBandwithLimitInbps(int32_t limit) {
  if (limit > 0 && limit < 32000) limit = 32000;
  if (limit < 0) limit = -1;
  FBandwithLimitInbps = limit;
  const int32_t kb = limit == -1 ? -1 : limit / 8000;
  FSites.ForEachLocked([kb](TVqPlaybackSiteItem& site) { site.SetBandwithLimitInKB(kb); });
  FSites.ForEachLocked([](TVqPlaybackSiteItem& site) { site.ClearDeviceCaches(true); });
}

void TVqClientPlaybackManagerBase::SetBandwithLimitInKB(int32_t limit) {
  SetBandwithLimitInbps(limit == -1 ? -1 : static_cast<int32_t>(std::clamp<int64_t>(int64_t{limit} * 8000, 0, INT32_MAX)));
}

int32_t TVqClientPlaybackManagerBase::GetBandwithLimitInKB() {
  const int32_t limit = FBandwithLimitInbps;
  return limit == -1 ? -1 : limit / 8000;
}

// ---- Status ----

void TVqClientPlaybackManagerBase::SetStatusText(const std::string& text) {
  // No user interface in this program: the texts go to the debug log once each.
  if (!OnEngineThread()) {
    PostSelf([text](TVqClientPlaybackManagerBase& e) { e.SetStatusText(text); });
    return;
  }
  if (text == FPrevStatusStr) return;
  FPrevStatusStr = text;
}

// ---- Sites ----

void TVqClientPlaybackManagerBase::ClearAllDeviceCaches() {
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->ClearDeviceCaches(true);
}

void TVqClientPlaybackManagerBase::ShowNearestAll(TUTCTime t, TVqNearestType near_type, TVqUpDateType source,
                                                  bool force) {
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->ShowNearestCameras(t, near_type, source, true, force);
}

void TVqClientPlaybackManagerBase::NotifyServerStateChanged() {
  PostSelf([](TVqClientPlaybackManagerBase& e) { e.UpdateDisconnectedState(true); });
}

void TVqClientPlaybackManagerBase::UpdateDisconnectedState(bool stop) {
  const std::vector<TVqPlaybackSiteItem*> sites = FSites.Items();
  const bool disconnected = std::all_of(sites.begin(), sites.end(), [](auto* s) { return s->CheckDisconnected(); });
  FDisconnected = disconnected;
  if (disconnected && stop) InternalStop(2, false);
}

// ---- Transport ----

TVqPlayingState TVqClientPlaybackManagerBase::Playback_GetState() {
  return TVqPlayingState::Create(FPlaying, GetServerSpeedMultipler());
}

void TVqClientPlaybackManagerBase::Playback_Play(TVqPlayingMode direction) { InternalPlay(direction, true); }

void TVqClientPlaybackManagerBase::Playback_Stop(bool, bool wait_for_thread) { InternalStop(0, wait_for_thread); }

void TVqClientPlaybackManagerBase::InternalPlay(TVqPlayingMode direction, bool kill_delayed_resume) {
  FStateBeforeStop.Clear();
  if (direction == pmStopped || !FSites.HasDevices() || FPlaying == direction) return;
  if (FPlaying != pmStopped) InternalStop(0, true);
  if (kill_delayed_resume) StopDelayedResume();
  SetStatusText("Starting playback...");
  FTimeline.EnsurePlayableSpeed();
  const TUTCTime time = GetTime();
  FTimeline.SetLastFrame(time);
  // The sound's timeline starts at the play's start; the sound itself starts with the clock.
  FSound.ResetTimeline(time);
  FPlaying = direction;
  for (TVqPlaybackSiteItem* site : FSites.Items()) {
    if (direction == pmForward) {
      site->PlayForward(time);
    } else {
      site->PlayBackward(time);
    }
  }
  if (FNeedToPreLoadatPlay || FLastPlayDir != direction) {
    FTimeline.StartLoading(time, direction);
    FNeedToPreLoadatPlay = false;
  }
  StartPreloading();
  SetStatusText("Buffering (0.0% completed)...");
}

void TVqClientPlaybackManagerBase::StartPreloading() {
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->ResetPreloadEventStates();
  FPreloadTime = GetPreloadTimeForSpeed();
  const TUTCTime loaded = GetLastLoadedTime();
  PlaybackStepTo(FPlaying == pmBackward ? loaded - FPreloadTime : loaded + FPreloadTime);
}

void TVqClientPlaybackManagerBase::PlaybackStepTo(TUTCTime load_time) {
  FTimeline.LoadedTo(load_time, FPlaying.load());
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->PlaybackStep(load_time);
}

void TVqClientPlaybackManagerBase::StartExportPlay(TUTCTime time, int32_t key_distance) {
  FHighSpeedPlaybackKeyDistance = key_distance;
  FTimeline.SetLastFrame(time);
  FPlaying = pmForward;
  SetSpeedMultipler(1.0, true);
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->PlayForward(time);
}

void TVqClientPlaybackManagerBase::StopExportPlay(TUTCTime time) {
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->Stop(time);
  FPlaying = pmStopped;
  FHighSpeedPlaybackKeyDistance = 0;
}

TUTCTime TVqClientPlaybackManagerBase::GetLastFrameTime() const { return FTimeline.LastFrame(); }

void TVqClientPlaybackManagerBase::ReloadStep() {
  for (TVqPlaybackSiteItem* site : FSites.Items()) site->ResetPreloadEventStates();
  int64_t step = 1000;
  const int64_t span = GetPreloadTimeForSpeed();
  const int64_t preload = FPreloadTime;
  if (span >= preload) {
    if (span > preload) {
      step += span - preload;
      FPreloadTime = span;
    }
    if (FPlaying != pmStopped) {
      const TUTCTime loaded = GetLastLoadedTime();
      PlaybackStepTo(FPlaying == pmForward ? loaded + step : loaded - step);
    }
  } else {
    FTimeline.PostponeReload(preload - span, FPlaying.load());
    FPreloadTime = span;
  }
}

void TVqClientPlaybackManagerBase::StartPlayingAfterPreload() {
  if (FClock || FPlaying == pmStopped) return;
  const std::vector<TVqPlaybackSiteItem*> sites = FSites.Items();
  if (!std::all_of(sites.begin(), sites.end(), [](auto* s) { return s->IsPreloadDone(); })) return;
  if (FExport) return;
  FClockGeneration.fetch_add(1);
  FClock = TVqPlaybackClock::Start(this);
  if (TVqPlaybackSound::AtNormalSpeed(GetServerSpeedMultipler())) FSound.Start(GetTime(), FPlaying.load());
  SetStatusText("Buffering (100.0% completed)...");
}

void TVqClientPlaybackManagerBase::StopClock() {
  TVqPlaybackClockPtr clock = std::move(FClock);
  FClockGeneration.fetch_add(1);  // hand-overs still queued from it are dropped
  if (clock) clock->Stop();
}

void TVqClientPlaybackManagerBase::InternalStop(int reason, bool) {
  if (reason != 1 && reason != 3) StopDelayedResume();
  const TVqPlayingMode playing = FPlaying;
  FStateBeforeStop = TVqPlayingState::Create(playing, GetServerSpeedMultipler());
  if (playing == pmStopped) return;
  FStopInProgress = true;
  struct TEnd {
    TVqClientPlaybackManagerBase& e;
    ~TEnd() {
      e.FStopInProgress = false;
      e.FNeedToPreLoadatPlay = true;
    }
  } end{*this};
  SetStatusText(reason == 1 ? "Stopping playback... End of records or may have run out of network bandwidth."
                            : "Stopping playback...");
  FLastPlayDir = playing;
  // The clock is stopped first, so no time moves while the servers stop.
  FPlaying = pmStopped;
  FSound.Stop();
  StopClock();
  const std::vector<TVqPlaybackSiteItem*> sites = FSites.Items();
  TUTCTime last_display = playing == pmForward ? kMinUTCTime : kMaxUTCTime;
  for (TVqPlaybackSiteItem* site : sites) {
    const TUTCTime t = site->GetLastDisplayTime(playing);
    if (!TimeValid(t)) continue;
    last_display = playing == pmForward ? std::max(last_display, t) : std::min(last_display, t);
  }
  const TUTCTime time = GetTime();
  for (TVqPlaybackSiteItem* site : sites) site->Stop(time);
  FTimeline.SettleAtNow();
  ShowNearestAll(time, ntBigest, utLocate, true);
  ClearAllDeviceCaches();
  if (reason == 0 && TimeValid(last_display)) SetCurrentTime(last_display, false, true);
  SetStatusText(reason == 1   ? "Playback stopped. End of records."
                : reason == 2 ? "Connection lost. Please re-enter to playback mode to reconnect."
                              : "");
}

void TVqClientPlaybackManagerBase::Playback_Continue(const TVqPlayingState* state) {
  TVqPlayingState resume;
  if (state) {
    resume = *state;
  } else {
    resume = FStateBeforeStop;
    FStateBeforeStop.Clear();
  }
  if (resume.PlayingState == pmStopped) return;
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

TUTCTime TVqClientPlaybackManagerBase::StepAll(bool forward) {
  const bool was_stopped = FStateBeforeStop.PlayingState == pmStopped;
  TUTCTime t = forward ? kMaxUTCTime : kMinUTCTime;
  for (TVqPlaybackSiteItem* site : FSites.Items()) {
    const TUTCTime s = forward ? site->StepForward(true, was_stopped) : site->StepBackward(was_stopped);
    if (!TimeValid(s)) continue;
    t = forward ? std::min(t, s) : std::max(t, s);
  }
  return t;
}

void TVqClientPlaybackManagerBase::StepForward() { Step(true); }

void TVqClientPlaybackManagerBase::StepBackward() { Step(false); }

void TVqClientPlaybackManagerBase::Step(bool forward) {
  const TVqPlayingMode was = FPlaying;
  StopDelayedResume();
  InternalStop(3, true);
  struct TResume {
    TVqClientPlaybackManagerBase& e;
    const bool was_playing;
    ~TResume() {
      try {
        if (was_playing) e.ClearAllDeviceCaches();
        e.ResumeAfterOperation();
      } catch (const std::exception& ex) {
        DebugPrintProcException(ex);  // the play stays stopped
      }
    }
  } resume{*this, was != pmStopped};
  const TUTCTime t = StepAll(forward);
  if (!TimeValid(t)) return;  // no frame on any site: the time stays
  for (TVqPlaybackSiteItem* site : FSites.Items()) {
    site->UpdateChannelImages(ntSmallest, t, forward ? ccmCheckBegin : ccmCheckEnd);
    site->ShowNearestCameras(t, ntBigest, forward ? utStepForwad : utStepBackward, true, false);
  }
  SetCurrentTime(t, false, true);
  FNeedToPreLoadatPlay = true;
}

void TVqClientPlaybackManagerBase::Locate(TUTCTime target, bool locate_for_disabled_devices,
                                          bool clear_disabled_devices) {
  StopDelayedResume();
  InternalStop(3, true);
  SetStatusText("Locating...");
  try {
    for (TVqPlaybackSiteItem* site : FSites.Items()) {
      site->Locate(target, locate_for_disabled_devices, clear_disabled_devices);
    }
    FNeedToPreLoadatPlay = true;
    SetTime(target);
  } catch (...) {
    SetStatusText("");
    ResumeAfterOperation();
    throw;
  }
  SetStatusText("");
  ResumeAfterOperation();
}

void TVqClientPlaybackManagerBase::LocateTime(TUTCTime target, bool, bool locate_for_disabled_devices) {
  SetTime(target);
  Locate(target, locate_for_disabled_devices, true);
}

void TVqClientPlaybackManagerBase::SetCurrentTime(TUTCTime time, bool from_clock, bool skip_if_same) {
  if (skip_if_same && time == GetTime()) return;
  const bool past_loop = FTimeline.PrepareMove(time).PastLoop;
  ApplyTime(from_clock);
  if (past_loop && FClock) FClock->SetReferenceTime();
}

void TVqClientPlaybackManagerBase::ApplyTime(bool from_clock) {
  const TUTCTime time = FTimeline.TakeMove();
  if (!from_clock) return;
  const TVqPlayingMode playing = FPlaying;
  if (playing == pmStopped) return;
  const bool forward = playing == pmForward;
  FTimeline.FollowTimeLine(time, forward);
  for (int steps = 0; FTimeline.ReloadDue(time, forward, steps); ++steps) ReloadStep();
  for (TVqPlaybackSiteItem* site : FSites.Items()) {
    site->UpdateChannelImages(forward ? ntSmallest : ntBigest, time, forward ? ccmCheckBegin : ccmCheckEnd);
    site->ShowNearestCameras(time, ntBigest, forward ? utPlayForwad : utPlayBackward, true, false);
  }
}

// ---- The clock's side ----

void TVqClientPlaybackManagerBase::GetNextSyncData(TVqPlaybackSyncData& rec) {
  rec = TVqPlaybackSyncData{};
  const TVqPlayingMode playing = FPlaying;
  if (playing == pmStopped) {
    rec.NextTime = 0;
    return;
  }
  const std::vector<TVqPlaybackSiteItem*> sites = FSites.Items();
  const bool forward = playing == pmForward;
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
  rec.NoMore = any_data ? nmdHasData : any_bandwidth ? nmdDueBandwidth : nmdDueEndOfRecords;
  if (rec.NoMore != nmdHasData) FNeedToPreLoadatPlay = true;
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
  if (GetSpeedMultipler() < kJumpBelowSpeed && TimeValid(times.LastFrame) &&
      (forward ? times.LastFrame < times.Now : times.Now < times.LastFrame)) {
    TUTCTime after = forward ? kMaxUTCTime : kMinUTCTime;
    for (TVqPlaybackSiteItem* site : sites) {
      const TUTCTime t = forward ? site->GetNextTimeAfterReload() : site->GetPrevTimeAfterReload();
      if (TimeValid(t)) after = forward ? std::min(after, t) : std::max(after, t);
    }
    if (TimeValid(after) && (forward ? after - times.Now : times.Now - after) > kJumpGapMs) {
      rec.Jump = true;
      rec.NextTime = after;
    }
  }
}

void TVqClientPlaybackManagerBase::RunOnEngine(std::function<void()> task, std::function<void()> done) {
  const uint64_t generation = FClockGeneration.load();
  PostSelf([generation, task = std::move(task), done = std::move(done)](TVqClientPlaybackManagerBase& e) {
    // Work of a clock stopped meanwhile moves no time.
    if (generation != e.FClockGeneration.load() || !e.FClock) return;
    try {
      task();
    } catch (const std::exception& ex) {
      DebugPrintProcException(ex);
      DebugPrint("Cannot set time");
    }
    done();
  });
}

void TVqClientPlaybackManagerBase::PostClockEnded(TNoMoreData no_more) {
  const uint64_t generation = FClockGeneration.load();
  PostSelf([generation, no_more](TVqClientPlaybackManagerBase& e) {
    if (generation == e.FClockGeneration.load()) e.OnClockEnded(no_more);
  });
}

void TVqClientPlaybackManagerBase::PostClockJump(TUTCTime next_time) {
  const uint64_t generation = FClockGeneration.load();
  PostSelf([generation, next_time](TVqClientPlaybackManagerBase& e) {
    if (generation == e.FClockGeneration.load()) e.OnClockJump(next_time);
  });
}

void TVqClientPlaybackManagerBase::PostLoopEnd() {
  const uint64_t generation = FClockGeneration.load();
  PostSelf([generation](TVqClientPlaybackManagerBase& e) {
    if (generation != e.FClockGeneration.load()) return;
    e.StopClock();
    e.Locate(e.GetLoop().StartTime, false, true);
  });
}

void TVqClientPlaybackManagerBase::OnClockEnded(TNoMoreData no_more) {
  if (no_more == nmdDueEndOfRecords) {
    InternalStop(1, true);
  } else if (no_more == nmdDueBandwidth) {
    // Back to preloading: the sound waits for the data as the pictures do, and the preload's
    // end starts both again.
    SetStatusText("Buffering (0.0% completed)...");
    FSound.Stop();
    StopClock();
  }
}

void TVqClientPlaybackManagerBase::OnClockJump(TUTCTime) {
  StopClock();
  if (FPlaying == pmForward) StepForward();
  if (FPlaying == pmBackward) StepBackward();
}

// ---- Subscriptions ----

bool TVqClientPlaybackManagerBase::SubscribeSubdevice(const std::string& category, const TGUID& site_id,
                                                      const TGUID& subdevice_id,
                                                      const TVqPlaybackStreamReadEvent& on_read, bool add_async) {
  TVqPlaybackSiteItem* site = FSites.Find(site_id);
  if (!site) {
    try {
      bool fail_to_connect = false;
      auto made = std::make_unique<TVqPlaybackSiteItem>(this, site_id, true, fail_to_connect);
      if (fail_to_connect) return false;
      site = FSites.Add(std::move(made));
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      return false;
    }
  }
  FSites.MapDevice(subdevice_id, site, category);
  site->AddDevice(category, "", subdevice_id, on_read, add_async);
  if (!add_async && FShowImagesOnSubscrible) ShowNearestAll(GetTime(), ntBigest, utLocate, false);
  return true;
}

void TVqClientPlaybackManagerBase::UnsubscribeSubdevice(const TGUID& site_id, const TGUID& subdevice_id,
                                                        bool remove_async) {
  TVqPlaybackSiteItem* site = FSites.UnmapDevice(subdevice_id);
  if (!site || site->GetSiteID() != site_id) return;
  const int32_t remaining = site->RemoveDevice(subdevice_id, remove_async);
  if (!remove_async && remaining == 0) FSites.Remove(site);
}

void TVqClientPlaybackManagerBase::AroundStop(bool resume, const std::function<void()>& change) {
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

void TVqClientPlaybackManagerBase::SubscribeCameraVideoStream(const TGUID& site_id, const TGUID& camera_id, double,
                                                              const TVqPlaybackStreamReadEvent& on_read,
                                                              bool add_async) {
  if (!FConnectionManager || !FConnectionManager->GetSiteConnection(site_id)) return;
  AroundStop(!add_async, [&] {
    SubscribeSubdevice(std::string(kPlaybackCategoryCamera), site_id, camera_id, on_read, add_async);
    UpdateDisconnectedState(true);
  });
}

void TVqClientPlaybackManagerBase::UnSubscribeCameraVideoStream(const TGUID& site_id, const TGUID& camera_id,
                                                                bool remove_async) {
  AroundStop(!remove_async, [&] { UnsubscribeSubdevice(site_id, camera_id, remove_async); });
}

void TVqClientPlaybackManagerBase::SubscribeDetector(const TGUID& site_id, const TGUID& detector_id,
                                                     const TVqPlaybackStreamReadEvent& on_read) {
  AroundStop(true, [&] {
    if (SubscribeSubdevice(std::string(kPlaybackCategoryDetector), site_id, detector_id, on_read, false)) {
      UpdateDisconnectedState(true);
    }
  });
}

void TVqClientPlaybackManagerBase::UnSubscribeDetector(const TGUID& site_id, const TGUID& detector_id) {
  AroundStop(true, [&] { UnsubscribeSubdevice(site_id, detector_id, false); });
}

void TVqClientPlaybackManagerBase::SubscribeAudioSource(const TGUID& site_id, const TGUID& audio_source_id,
                                                        const TVqPlaybackStreamReadEvent& on_read) {
  AroundStop(true, [&] {
    FSound.AddSource(audio_source_id);
    if (SubscribeSubdevice(std::string(kPlaybackCategoryAudio), site_id, audio_source_id, on_read, false)) {
      FSound.SourceSubscribed();
      UpdateDisconnectedState(true);
    }
  });
}

void TVqClientPlaybackManagerBase::UnSubscribeAudioSource(const TGUID& site_id, const TGUID& audio_source_id) {
  AroundStop(true, [&] {
    if (IsSubdeviceSubscribled(audio_source_id)) FSound.SourceUnsubscribed();
    UnsubscribeSubdevice(site_id, audio_source_id, false);
    FSound.RemoveSource(audio_source_id);
  });
}

bool TVqClientPlaybackManagerBase::IsSubdeviceSubscribled(const TGUID& subdevice_id) {
  return FSites.IsSubscribed(subdevice_id);
}

std::vector<TGUID> TVqClientPlaybackManagerBase::GetVideoSubDeviceIDs() {
  return FSites.DevicesOfCategory(kPlaybackCategoryCamera);
}

void TVqClientPlaybackManagerBase::SetDeviceStatus(const TGUID& subdevice_id, bool enabled, bool relocate,
                                                   bool clear_cache) {
  TVqPlaybackSiteItem* site = FSites.SiteOfDevice(subdevice_id);
  if (!site) return;
  site->SetDeviceEnabled(subdevice_id, enabled, clear_cache);
  if (relocate) Locate(GetTime(), true, true);
}

bool TVqClientPlaybackManagerBase::GetDeviceStatus(const TGUID& subdevice_id) {
  return FSites.DeviceEnabled(subdevice_id);
}

void TVqClientPlaybackManagerBase::SetMotionInfo(const TGUID& subdevice_id, const TGUID& site_id,
                                                 const TGUID& detector_id, bool state, bool) {
  const TVqPlayingMode was = FPlaying;
  InternalStop(3, true);
  try {
    if (TVqPlaybackSiteItem* site = FSites.Find(site_id)) site->SetMotionInfo(subdevice_id, detector_id, state);
  } catch (...) {
    InternalPlay(was, true);
    throw;
  }
  InternalPlay(was, true);
}

IVqVideoFramePtr TVqClientPlaybackManagerBase::GetImageByTime(const TGUID& camera_id, TUTCTime target) {
  const std::map<TGUID, bool> states = FSites.DeviceStates();
  for (const auto& [id, enabled] : states) {
    if (id != camera_id) SetDeviceStatus(id, false, true, false);
  }
  IVqVideoFramePtr result;
  try {
    TVqPlaybackSiteItem* best = nullptr;
    TGUID best_server;
    TUTCTime best_time = kMinUTCTime;
    for (TVqPlaybackSiteItem* site : FSites.Items()) {
      TGUID server_id;
      TUTCTime image_time = kMinUTCTime;
      site->GetImageByTime(camera_id, target, server_id, image_time);
      if (TimeValid(image_time) && image_time > best_time) {
        best = site;
        best_server = server_id;
        best_time = image_time;
      }
    }
    if (best) {
      if (TVqPlaybackServerItem* server = best->GetServerByID(best_server)) {
        if (IVqDataPtr reply = server->GetImageByTime(target, true)) {
          const IVqDataPtr items = reply->ReadVqData("Items");
          const int32_t count = std::min(items->GetCount(), TVqPlaybackServerItem::kMaxItemsPerDocument);
          for (int32_t i = 0; i < count; ++i) {
            const IVqDataPtr item = items->ReadVqData(i);
            if (item->ReadGUID("SubDeviceID") == camera_id) result = ReadPlaybackVideoFrameFromStream(item, nullptr);
          }
        }
      }
    }
  } catch (...) {
    for (const auto& [id, enabled] : states) SetDeviceStatus(id, enabled, true, false);
    throw;
  }
  for (const auto& [id, enabled] : states) SetDeviceStatus(id, enabled, true, false);
  return result;
}

// ---- The helper's work ----

bool TVqClientPlaybackManagerBase::IsSubDeviceReady(const TGUID& subdevice_id) {
  return FHelper->IsReady(subdevice_id);
}

void TVqClientPlaybackManagerBase::AddSubdeviceAsync(const TGUID& site_id, const TGUID& server_id,
                                                     const TGUID& subdevice_id, const std::string& category) {
  FHelper->QueueAdd(site_id, server_id, subdevice_id, category);
}

void TVqClientPlaybackManagerBase::RemoveSubdeviceAsync(const TGUID& site_id, const TGUID& server_id,
                                                        const TGUID& subdevice_id) {
  FHelper->QueueRemove(site_id, server_id, subdevice_id);
}

void TVqClientPlaybackManagerBase::QueueSessionReopen(const TGUID& site_id, const TGUID& server_id,
                                                      uint32_t delay_ms) {
  FHelper->QueueReopen(site_id, server_id, delay_ms);
}

void TVqClientPlaybackManagerBase::DispatchHelperResults() {
  const std::vector<TVqPlaybackHelperResultPtr> ready = FHelper->TakeResults();
  if (ready.empty()) return;
  std::vector<TVqPlaybackSiteItem*> shown;
  const TUTCTime now = GetTime();
  for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
    const TVqPlaybackHelperResult& p = **it;
    TVqPlaybackSiteItem* site = FSites.Find(p.SiteID);
    if (!site) continue;
    try {
      if (p.Add) {
        if (p.Reply && p.ProcessStart == now) {
          if (TVqPlaybackServerItem* server = site->GetServerByID(p.ServerID)) {
            server->UpDateDevices(p.Reply, utLocate, nullptr, false, now);
          }
        }
        if (std::find(shown.begin(), shown.end(), site) == shown.end()) shown.push_back(site);
      } else if (site->DeviceRemoved(p.SubDeviceID) == 0) {
        shown.erase(std::remove(shown.begin(), shown.end(), site), shown.end());
        FSites.Remove(site);
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  for (TVqPlaybackSiteItem* site : shown) site->ShowNearestCameras(now, ntBigest, utLocate, true, false);
}

// ---- Queries ----

TVqGetSimpleImageResults TVqClientPlaybackManagerBase::GetSimpleImageTimeAndServer(const IVqDataPtr& request) {
  return FQueries.GetSimpleImageTimeAndServer(request);
}

std::unique_ptr<std::vector<IVqEventPtr>> TVqClientPlaybackManagerBase::GetEventList(TUTCTime target, int32_t count,
                                                                                     bool before) {
  return FQueries.GetEventList(target, count, before);
}

std::vector<uint8_t> TVqClientPlaybackManagerBase::GetEventDensity(const TGUID& subdevice_id, TUTCTime start,
                                                                   TUTCTime end, int64_t seconds_per_pixel) {
  return FQueries.GetEventDensity(subdevice_id, start, end, seconds_per_pixel);
}

// ---- The hosting thread ----

TVqPlaybackEngineThread::TVqPlaybackEngineThread(std::string name, TMaker maker)
    : TVqWindowThread(std::move(name), true), FMaker(std::move(maker)) {
  RegisterHandler(kRunMessage, [](TMessage& m) { (*reinterpret_cast<std::function<void()>*>(m.LParam))(); });
}

TVqPlaybackEngineThread::~TVqPlaybackEngineThread() { StopThread(); }

void TVqPlaybackEngineThread::BeforeMessageLoop() {
  TVqWindowThread::BeforeMessageLoop();
  try {
    FEngine = FMaker ? FMaker() : nullptr;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  FHasEngine = FEngine != nullptr;
  FMadeEvent->SetEvent();
}

void TVqPlaybackEngineThread::AfterMessageLoop() {
  FHasEngine = false;
  FEngine.reset();
  TVqWindowThread::AfterMessageLoop();
}

void TVqPlaybackEngineThread::AfterConstruction() {
  TVqWindowThread::AfterConstruction();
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
  if (refusal) std::rethrow_exception(refusal);
  return ran;
}

void TVqPlaybackEngineThread::Shutdown() {
  if (FHasEngine) {
    std::function<void()> release = [this] {
      FHasEngine = false;
      FEngine.reset();
    };
    SendMessage(kRunMessage, 0, reinterpret_cast<intptr_t>(&release));
  }
  Terminate();
  if (platform::CurrentThreadId() != ThreadID()) WaitFor();
}

}  // namespace vq
