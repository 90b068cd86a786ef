// The playback engine: one object plays recorded video, events and audio of any number of
// sub-devices (cameras, detectors, audio sources) of one or more sites in step, on one time
// axis. It keeps one site item per site (each with one playback session per recording server
// and one cache per sub-device), decides the transport (play either way, stop, step, locate,
// speed, bandwidth, preload ahead of the clock) and which frame every sub-device shows for the
// current time. A clock thread (playback_clock.h) moves the time while playing; a helper thread
// sends asynchronous sub-device adds and removals and re-opens lost server sessions.
//
// The engine decides; its parts keep: the times and speeds shared with the clock
// (playback_timeline.h), the site items and which site plays each sub-device
// (playback_site_registry.h), the helper thread's queue (playback_helper_queue.h), the
// questions asked besides playing (playback_queries.h). The export driver drives it through
// IVqPlaybackExportSeam (playback_export_hooks.h).
//
// Every operation runs on the thread that made the engine (a thread with a message loop, e.g.
// TVqPlaybackEngineThread); other threads reach it by posting: the clock's time hand-over and
// end notices, the helper's finished work, the servers' pushed data, the timers. The clock's
// reads (next frame time, speed) take the engine's time lock or speed lock only.
//
// Hostile or careless callers: a speed below the lowest (0.1) or above kMaxSpeed is refused
// (EVqPlaybackBadSpeed), never a division by zero or an overflowing preload; a density query's
// pixel count and seconds are bounded (EVqPlaybackBadRequest).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/threads/message_thread.h"
#include "playback/playback_clock.h"
#include "playback/playback_engine_intf.h"
#include "playback/playback_export_hooks.h"
#include "playback/playback_helper_queue.h"
#include "playback/playback_queries.h"
#include "playback/playback_site_registry.h"
#include "playback/playback_sound.h"
#include "playback/playback_timeline.h"
#include "playback/simple_image_reply.h"
#include "playback/site_item.h"

namespace vq {

class TVqClientPlaybackManagerBase final : public IVqPlaybackEngine,
                                           public IVqPlaybackClockHost,
                                           public IVqPlaybackExportSeam,
                                           public TVqWindowBase {
 public:
  // The lowest and highest speed a caller may ask for; the magnitude is rounded to one decimal.
  static constexpr double kMinSpeed = TVqPlaybackTimeline::kMinSpeed;
  static constexpr double kMaxSpeed = TVqPlaybackTimeline::kMaxSpeed;
  // Gaps in the recordings longer than this are jumped (below speed 10).
  static constexpr int64_t kJumpGapMs = 5000;
  static constexpr double kJumpBelowSpeed = 10.0;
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

  // ---- Transport ----
  TVqPlayingState Playback_GetState();
  void Playback_Play(TVqPlayingMode direction);
  void Playback_Stop(bool need_locate, bool wait_for_thread);
  // state null: the state before the last stop (then forgotten).
  void Playback_Continue(const TVqPlayingState* state);
  void StepForward();
  void StepBackward();
  void LocateTime(TUTCTime target, bool set_time_line, bool locate_for_disabled_devices);
  void Locate(TUTCTime target, bool locate_for_disabled_devices, bool clear_disabled_devices);
  void SetLoop(bool loop, TUTCTime start_time, TUTCTime end_time, bool just_in_cache);
  void SetDelayedResumeAfterStep(bool value);
  // Refuses a magnitude below kMinSpeed (after rounding) unless only the direction is asked,
  // and clamps above kMaxSpeed. The sign never turns the playing direction.
  TVqPlayingMode SetSpeedMultipler(double speed, bool only_direction);
  void SetBandwithLimitInbps(int32_t limit);
  void SetBandwithLimitInKB(int32_t limit);
  int32_t GetBandwithLimitInbps() const { return FBandwithLimitInbps; }
  // Milliseconds of data kept ahead of the clock for the servers' speed.
  int64_t GetPreloadTimeForSpeed() override;
  static int64_t PreloadTimeForSpeed(double server_speed);

  // ---- Subscriptions ----
  void SubscribeCameraVideoStream(const TGUID& site_id, const TGUID& camera_id, double compression,
                                  const TVqPlaybackStreamReadEvent& on_read, bool add_async);
  void UnSubscribeCameraVideoStream(const TGUID& site_id, const TGUID& camera_id, bool remove_async);
  void SubscribeDetector(const TGUID& site_id, const TGUID& detector_id, const TVqPlaybackStreamReadEvent& on_read);
  void UnSubscribeDetector(const TGUID& site_id, const TGUID& detector_id);
  // The audio seam: the source's fragments reach on_read (and the audio player, when there is one).
  void SubscribeAudioSource(const TGUID& site_id, const TGUID& audio_source_id,
                            const TVqPlaybackStreamReadEvent& on_read);
  void UnSubscribeAudioSource(const TGUID& site_id, const TGUID& audio_source_id);
  bool IsSubdeviceSubscribled(const TGUID& subdevice_id);
  std::vector<TGUID> GetVideoSubDeviceIDs();
  void SetDeviceStatus(const TGUID& subdevice_id, bool enabled, bool relocate, bool clear_cache);
  bool GetDeviceStatus(const TGUID& subdevice_id);
  void SetMotionInfo(const TGUID& subdevice_id, const TGUID& site_id, const TGUID& detector_id, bool state,
                     bool control);
  IVqVideoFramePtr GetImageByTime(const TGUID& camera_id, TUTCTime target);
  int32_t GetAudioCount() const { return FSound.SourceCount(); }

  // ---- Queries (playback_queries.h) ----
  TVqPlaybackQueries& Queries() { return FQueries; }
  TVqGetSimpleImageResults GetSimpleImageTimeAndServer(const IVqDataPtr& request);
  std::unique_ptr<std::vector<IVqEventPtr>> GetEventList(TUTCTime target, int32_t count, bool before);
  std::vector<uint8_t> GetEventDensity(const TGUID& subdevice_id, TUTCTime start, TUTCTime end,
                                       int64_t seconds_per_pixel);

  // ---- Settings ----
  void DisableShowImagesOnSubscrible() { FShowImagesOnSubscrible = false; }
  void SetIgnoreLocateImages(bool value) { FIgnoreLocateImages = value; }
  void SetEnableLocateOnAddSubdevice(bool value) { FEnableLocateOnAddSubdevice = value; }
  void SetLocateWithNoBandwidthLimit(bool value) { FLocateWithNoBandwidthLimit = value; }
  void SetHighSpeedPlaybackKeyDistance(int32_t distance) { FHighSpeedPlaybackKeyDistance = distance; }
  void SetTime(TUTCTime time);
  bool IsDisconnected() const { return FDisconnected; }
  bool HasSite(const TGUID& site_id) const { return FSites.Has(site_id); }

  // ---- IVqPlaybackExportSeam ----
  void SetExportHook(IVqPlaybackExportHookPtr hook) override { FExport = std::move(hook); }
  std::vector<TVqPlaybackSiteItem*> GetSiteItems() const override { return FSites.Items(); }
  void PlaybackStepTo(TUTCTime load_time) override;
  void SetLastLoadedTime(TUTCTime time) override;
  void StartExportPlay(TUTCTime time, int32_t key_distance) override;
  void StopExportPlay(TUTCTime time) override;
  void SetPreloadTime(int64_t span) override { FPreloadTime = span; }
  TUTCTime GetLastFrameTime() const override;

  // ---- IVqPlaybackEngine ----
  TUTCTime GetTime() override;
  TVqPlayingMode GetPlayingState() override { return FPlaying.load(); }
  void UpdateLastFrameTime(TUTCTime time) override;
  TUTCTime GetLastLoadedTime() override;
  int64_t GetPreloadTime() override { return FPreloadTime.load(); }
  bool HasClockThread() override { return FClock != nullptr; }
  bool GetStopInProgress() override { return FStopInProgress; }
  bool IsExportInProgress() override { return FExport != nullptr; }
  void StartPlayingAfterPreload() override;
  void SetStatusText(const std::string& text) override;
  void FrameShown(const TGUID&, const IVqVideoFramePtr&) override {}
  int32_t GetKeyGroupsInCache() override { return FKeyGroupsInCache; }
  // With audio playback: the player of the audio subscriptions on the sound device of the
  // "SoundDevice" setting (the null sink where none opens); else none.
  IVqAudioPlayerPtr GetAudioPlayer() override { return FSound.Player(); }
  int32_t GetBandwithLimitInKB() override;
  bool GetLocateWithNoBandwidthLimit() override { return FLocateWithNoBandwidthLimit; }
  bool GetEnableLocateOnAddSubdevice() override { return FEnableLocateOnAddSubdevice; }
  int32_t GetHighSpeedPlaybackKeyDistance() override { return FHighSpeedPlaybackKeyDistance; }
  double GetSpeedMultipler() override;
  bool GetIgnoreLocateImages() override { return FIgnoreLocateImages; }
  IVqConnectionManagerPtr GetConnectionManager() override { return FConnectionManager; }
  void ClearAllDeviceCaches() override;
  void NotifyServerStateChanged() override;
  void UpdateDisconnectedState(bool stop) override;
  bool IsSubDeviceReady(const TGUID& subdevice_id) override;
  void DispatchHelperResults() override;
  void AddSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id,
                         const std::string& category) override;
  void RemoveSubdeviceAsync(const TGUID& site_id, const TGUID& server_id, const TGUID& subdevice_id) override;
  void QueueSessionReopen(const TGUID& site_id, const TGUID& server_id, uint32_t delay_ms) override;
  void PostToEngineThread(std::function<void()> task) override;

  // ---- IVqPlaybackClockHost ----
  void GetNextSyncData(TVqPlaybackSyncData& rec) override;
  double GetServerSpeedMultipler() override;
  void SetAdaptedSpeed(double speed) override;
  bool HasAudio() override { return FSound.SourceCount() > 0; }
  TVqPlaybackLoop GetLoop() override;
  void ApplyClockTime(TUTCTime time) override { SetCurrentTime(time, true, true); }
  void RunOnEngine(std::function<void()> task, std::function<void()> done) override;
  void PostClockEnded(TNoMoreData no_more) override;
  void PostClockJump(TUTCTime next_time) override;
  void PostLoopEnd() override;

 private:
  TVqClientPlaybackManagerBase(const IVqConnectionManagerPtr& connections, int32_t events_in_cache,
                               int32_t key_groups_in_cache);
  bool OnEngineThread() const;
  // Runs task on the engine's thread if the engine still lives then.
  void PostSelf(std::function<void(TVqClientPlaybackManagerBase&)> task);
  // A one-shot timer on the process clock: runs on the engine's thread unless cancelled (a
  // newer arm of the same slot cancels it).
  void ArmTimer(std::atomic<uint64_t>& slot, uint32_t delay_ms, std::function<void(TVqClientPlaybackManagerBase&)> task);

  void InternalPlay(TVqPlayingMode direction, bool kill_delayed_resume);
  // reason: 0 asked, 1 end of records, 2 connection lost, 3 around an operation.
  void InternalStop(int reason, bool wait_for_thread);
  void StartPreloading();
  void ReloadStep();
  void StopClock();
  void StartDelayedResume();
  void StopDelayedResume();
  void ResumeAfterOperation();
  void SetCurrentTime(TUTCTime time, bool from_clock, bool skip_if_same);
  void ApplyTime(bool from_clock);
  void OnClockEnded(TNoMoreData no_more);
  void OnClockJump(TUTCTime next_time);
  bool SubscribeSubdevice(const std::string& category, const TGUID& site_id, const TGUID& subdevice_id,
                          const TVqPlaybackStreamReadEvent& on_read, bool add_async);
  void UnsubscribeSubdevice(const TGUID& site_id, const TGUID& subdevice_id, bool remove_async);
  void ShowNearestAll(TUTCTime t, TVqNearestType near_type, TVqUpDateType source, bool force);
  TUTCTime StepAll(bool forward);
  void Step(bool forward);
  // Stops (asked), runs change, then (with resume) plays on as before, also when change raises.
  void AroundStop(bool resume, const std::function<void()>& change);

  const IVqConnectionManagerPtr FConnectionManager;
  const int32_t FEventsInCache;
  const int32_t FKeyGroupsInCache;

  TVqPlaybackTimeline FTimeline;  // the times and speeds shared with the clock

  TVqPlaybackSiteRegistry FSites;  // before the helper, which looks servers up in it

  std::atomic<TVqPlayingMode> FPlaying{pmStopped};
  TVqPlayingMode FLastPlayDir = pmStopped;
  TVqPlayingState FStateBeforeStop;
  std::atomic<int64_t> FPreloadTime{0};
  std::atomic<bool> FStopInProgress{false};
  bool FNeedToPreLoadatPlay = false;
  bool FDisconnected = false;
  std::atomic<int32_t> FBandwithLimitInbps{-1};
  std::atomic<bool> FLocateWithNoBandwidthLimit{false};
  std::atomic<bool> FEnableLocateOnAddSubdevice{true};
  std::atomic<int32_t> FHighSpeedPlaybackKeyDistance{0};
  std::atomic<bool> FIgnoreLocateImages{false};
  bool FShowImagesOnSubscrible = true;
  bool FDelayedResumeAfterStep = false;
  TVqPlaybackSound FSound;
  IVqPlaybackExportHookPtr FExport;
  std::string FPrevStatusStr = "?";

  TVqPlaybackClockPtr FClock;
  std::atomic<uint64_t> FClockGeneration{0};
  std::atomic<uint64_t> FSpeedTimer{0};
  std::atomic<uint64_t> FResumeTimer{0};
  bool FResumeTimerActive = false;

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
