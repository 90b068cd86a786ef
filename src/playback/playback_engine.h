// The playback engine: one object plays recorded video, events and audio of any number of
// sub-devices (cameras, detectors, audio sources) of one or more sites in step, on one time
// axis. It keeps one site item per site (each with one playback session per recording server
// and one cache per sub-device), decides the transport (play either way, stop, step, locate,
// speed, bandwidth, preload ahead of the clock) and which frame every sub-device shows for the
// current time. A clock thread (playback_clock.h) moves the time while playing; a helper thread
// sends asynchronous sub-device adds and removals and re-opens lost server sessions.
//
// The engine decides the transport (IVqPlaybackTransport, what its players drive); its parts
// keep the rest, each behind the face its callers use:
//   - Subscriptions(): what is played (playback_subscriptions.h);
//   - Queries(): the questions asked besides playing (playback_queries.h);
//   - Settings(): what the caller chooses and the items read (playback_settings.h);
//   - ExportSeam(): what the export driver moves by itself (playback_export_control.h);
//   - ItemSide(): the engine as its site items, sessions and caches see it
//     (IVqPlaybackEngine, playback_engine_view.h);
//   - the clock's side (IVqPlaybackClockHost, playback_clock_host.h), the times and speeds it
//     shares with the clock (playback_timeline.h), the site items (playback_site_registry.h),
//     the helper's queue (playback_helper_queue.h) and the sound (playback_sound.h).
//
// Every operation runs on the thread that made the engine (a thread with a message loop, e.g.
// TVqPlaybackEngineThread); other threads reach it by posting: the clock's time hand-over and
// end notices, the helper's finished work, the servers' pushed data, the timers. The clock's
// reads (next frame time, speed) take the engine's time lock or speed lock only.
//
// Hostile or careless callers: a speed below the lowest (0.1) or above kMaxSpeed is refused
// (EVqPlaybackBadRequest), never a division by zero or an overflowing preload; a density
// query's pixel count and seconds are bounded (EVqPlaybackBadRequest).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/threads/message_thread.h"
#include "playback/playback_clock_host.h"
#include "playback/playback_engine_intf.h"
#include "playback/playback_engine_view.h"
#include "playback/playback_export_control.h"
#include "playback/playback_helper_queue.h"
#include "playback/playback_queries.h"
#include "playback/playback_settings.h"
#include "playback/playback_site_registry.h"
#include "playback/playback_sound.h"
#include "playback/playback_subscriptions.h"
#include "playback/playback_timeline.h"
#include "playback/playback_transport.h"
#include "playback/site_item.h"

namespace vq {

class TVqClientPlaybackManagerBase final : public IVqPlaybackTransport, public TVqWindowBase {
 public:
  // The lowest and highest speed a caller may ask for; the magnitude is rounded to one decimal.
  static constexpr double kMinSpeed = TVqPlaybackTimeline::kMinSpeed;
  static constexpr double kMaxSpeed = TVqPlaybackTimeline::kMaxSpeed;
  static constexpr uint32_t kSpeedChangeDelayMs = 200;
  static constexpr uint32_t kDelayedResumeMs = 500;

  // On the calling thread, which must run a message loop for the engine's whole life.
  static std::shared_ptr<TVqClientPlaybackManagerBase> Create(const IVqConnectionManagerPtr& connections,
                                                              int32_t events_in_cache, int32_t key_groups_in_cache,
                                                              bool play_audio,
                                                              const std::string& sound_device = {});
  // With audio playback through the given sound device (none: without audio).
  static std::shared_ptr<TVqClientPlaybackManagerBase> Create(const IVqConnectionManagerPtr& connections,
                                                              int32_t events_in_cache, int32_t key_groups_in_cache,
                                                              const IVqDirectSoundPtr& sound);
  ~TVqClientPlaybackManagerBase() override;
  TVqClientPlaybackManagerBase(const TVqClientPlaybackManagerBase&) = delete;
  TVqClientPlaybackManagerBase& operator=(const TVqClientPlaybackManagerBase&) = delete;

  // ---- The parts (each valid while the engine lives) ----
  TVqPlaybackSubscriptions& Subscriptions() { return FSubscriptions; }
  TVqPlaybackQueries& Queries() { return FQueries; }
  TVqPlaybackSettings& Settings() { return FSettings; }
  IVqPlaybackExportSeam& ExportSeam() { return FExport; }
  IVqPlaybackEngine& ItemSide() { return FView; }
  // The face the clock thread uses (a test drives a clock's commands through it).
  IVqPlaybackClockHost& ClockSide() { return FClock; }
  const IVqConnectionManagerPtr& GetConnectionManager() const { return FConnectionManager; }

  // ---- IVqPlaybackTransport ----
  TVqPlayingState Playback_GetState() override;
  void Playback_Play(TVqPlayingMode direction) override { InternalPlay(direction, true); }
  void Playback_Stop(bool, bool wait_for_thread) override { InternalStop(0, wait_for_thread); }
  void Playback_Continue(const TVqPlayingState* state) override;
  void StepForward() override { Step(true); }
  void StepBackward() override { Step(false); }
  void LocateTime(TUTCTime target, bool set_time_line, bool locate_for_disabled_devices) override;
  void Locate(TUTCTime target, bool locate_for_disabled_devices, bool clear_disabled_devices) override;
  void SetLoop(bool loop, TUTCTime start_time, TUTCTime end_time, bool just_in_cache) override;
  void SetDelayedResumeAfterStep(bool value) override;
  TVqPlayingMode SetSpeedMultipler(double speed, bool only_direction) override;
  void SetBandwithLimitInbps(int32_t limit) override;
  void SetBandwithLimitInKB(int32_t limit) override;
  TUTCTime GetTime() override { return FTimeline.Now(); }
  void SetTime(TUTCTime time) override { FTimeline.SetNow(time); }
  TVqPlayingMode GetPlayingState() override { return FState.Playing.load(); }
  double GetSpeedMultipler() override { return FTimeline.Speed(); }
  TUTCTime GetLastLoadedTime() override { return FTimeline.LastLoaded(); }
  void ClearAllDeviceCaches() override { FView.ClearAllDeviceCaches(); }
  bool IsDisconnected() const override { return FDisconnected; }
  void UpdateDisconnectedState(bool stop) override;

 private:
  TVqClientPlaybackManagerBase(const IVqConnectionManagerPtr& connections, int32_t events_in_cache,
                               int32_t key_groups_in_cache);
  // Runs task on the engine's thread if the engine still lives then.
  void PostSelf(std::function<void(TVqClientPlaybackManagerBase&)> task);
  // A one-shot timer on the process clock: runs on the engine's thread unless cancelled (a
  // newer arm of the same slot cancels it).
  void ArmTimer(std::atomic<uint64_t>& slot, uint32_t delay_ms, std::function<void(TVqClientPlaybackManagerBase&)> task);

  void InternalPlay(TVqPlayingMode direction, bool kill_delayed_resume);
  // reason: 0 asked, 1 end of records, 2 connection lost, 3 around an operation.
  void InternalStop(int reason, bool wait_for_thread);
  // Asks every server to load up to load_time (forward or backward by the playing state).
  void PlaybackStepTo(TUTCTime load_time);
  void StartPreloading();
  void ReloadStep();
  // Starts the clock once every server has delivered its preload.
  void StartPlayingAfterPreload();
  void StartDelayedResume();
  void StopDelayedResume();
  void ResumeAfterOperation();
  void SetCurrentTime(TUTCTime time, bool from_clock, bool skip_if_same);
  void ApplyTime(bool from_clock);
  void OnClockEnded(TNoMoreData no_more);
  void OnClockJump(TUTCTime next_time);
  void Step(bool forward);
  // Stops (asked), runs change, then (with resume) plays on as before, also when change raises.
  void AroundStop(bool resume, const std::function<void()>& change);
  // Stops for an operation, runs change, then plays on in the direction it played.
  void AroundOperation(const std::function<void()>& change);

  const IVqConnectionManagerPtr FConnectionManager;
  TVqPlaybackSettings FSettings;
  TVqPlaybackTimeline FTimeline;  // the times and speeds shared with the clock
  TVqPlaybackState FState;
  TVqPlaybackSiteRegistry FSites;  // before the helper, which looks servers up in it
  TVqPlaybackSound FSound;

  TVqPlayingMode FLastPlayDir = pmStopped;
  TVqPlayingState FStateBeforeStop;
  bool FNeedToPreLoadatPlay = false;
  bool FDisconnected = false;
  bool FDelayedResumeAfterStep = false;
  std::atomic<uint64_t> FSpeedTimer{0};
  std::atomic<uint64_t> FResumeTimer{0};
  bool FResumeTimerActive = false;

  // Runs a task on the engine's thread while the engine lives: how its parts post.
  const std::function<void(std::function<void()>)> FPostTask = [this](std::function<void()> task) {
    PostSelf([task = std::move(task)](TVqClientPlaybackManagerBase&) { task(); });
  };
  TVqPlaybackClockHost FClock;
  TVqPlaybackExportControl FExport;
  TVqPlaybackEngineView FView;
  TVqPlaybackSubscriptions FSubscriptions;
  TVqPlaybackQueries FQueries{FConnectionManager, FSites};
  std::unique_ptr<TVqPlaybackHelperQueue> FHelper;
};
using TVqClientPlaybackManagerBasePtr = std::shared_ptr<TVqClientPlaybackManagerBase>;

// The thread that hosts an engine: a window thread that makes the engine on itself, runs every
// call of its owner there while the owner waits, and destroys the engine there.
class TVqPlaybackEngineThread : public TVqWindowThread {
 public:
  using TEngineProc = std::function<void(TVqClientPlaybackManagerBase&)>;
  using TMaker = std::function<TVqClientPlaybackManagerBasePtr()>;

  // Create through TVqInterfacedThread::Create<TVqPlaybackEngineThread>(name, maker): the
  // engine exists when it returns (null when the maker failed, logged).
  TVqPlaybackEngineThread(std::string name, TMaker maker);
  ~TVqPlaybackEngineThread() override;

  static constexpr uint32_t kRunMessage = WM_USER + 1;  // lParam: the procedure to run

  // Runs proc with the engine on the thread and returns after it ran; false without an engine
  // (released, or never made). A refusal (EVqPlaybackBadRequest) reaches the caller; any other
  // exception of proc is logged there and goes no further.
  bool DoProc(const TEngineProc& proc);
  bool HasEngine() const { return FHasEngine.load(); }
  // Releases the engine on its thread, then ends the message loop and waits for the thread.
  void Shutdown();

 protected:
  void AfterConstruction() override;
  void BeforeMessageLoop() override;
  void AfterMessageLoop() override;

 private:
  TMaker FMaker;
  TVqClientPlaybackManagerBasePtr FEngine;  // the thread's own
  std::atomic<bool> FHasEngine{false};
  IEventPtr FMadeEvent = CreateEvent(true, false);
};

}  // namespace vq
