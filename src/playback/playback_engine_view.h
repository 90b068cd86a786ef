// The playback engine as its site items, server sessions and caches see it (IVqPlaybackEngine):
// the time, state and settings they read, the status they report, the helper they queue on and
// the engine's thread they post to. It answers from the engine's parts and hands the few
// decisions to the engine's transport (starting the clock after a preload, checking the
// connections), so the items never hold the engine's transport or its players' calls.
//
// Ownership: owned by the engine, with the parts it reads (the engine's, which outlive it). The
//   items hold a raw pointer to it and never keep it alive; their session events reach it
//   through its event link, which the engine cuts (CutEventLink) before any part goes.
// Threading: as IVqPlaybackEngine states; the status text has a lock of its own, so it is kept
//   on any thread.
// Failures: as IVqPlaybackEngine states; the transport's calls raise what the sites raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "playback/playback_clock_host.h"
#include "playback/playback_engine_intf.h"
#include "playback/playback_engine_link.h"
#include "playback/playback_export_control.h"
#include "playback/playback_settings.h"
#include "playback/playback_site_registry.h"
#include "playback/playback_sound.h"
#include "playback/playback_timeline.h"

namespace vq {

// The engine's state that its parts share: written on the engine's thread, read on any.
struct TVqPlaybackState {
  std::atomic<TVqPlayingMode> Playing{pmStopped};
  std::atomic<int64_t> PreloadTime{0};  // milliseconds of data asked for ahead of the clock
  std::atomic<bool> StopInProgress{false};
};

class TVqPlaybackEngineView final : public IVqPlaybackEngine {
 public:
  // What the engine decides for its items. Post runs a task on the engine's thread while the
  // engine lives (dropped after; never on the caller's stack); the others run on that thread.
  struct TEngineSide {
    std::function<void(std::function<void()>)> Post;
    std::function<void()> StartPlayingAfterPreload;
    std::function<void(bool stop)> UpdateDisconnectedState;
  };
  // The engine's parts the items read.
  struct TParts {
    IVqConnectionManagerPtr Connections;
    TVqPlaybackTimeline& Timeline;
    const TVqPlaybackState& State;
    const TVqPlaybackSettings& Settings;
    const TVqPlaybackSound& Sound;
    const TVqPlaybackSiteRegistry& Sites;
    const TVqPlaybackClockHost& Clock;
    const TVqPlaybackExportControl& Export;
  };

  TVqPlaybackEngineView(TEngineSide engine, TParts parts) : FEngine(std::move(engine)), FParts(std::move(parts)) {}
  // The helper is made after the view (it asks the view for the time): set once, before any item.
  void SetHelper(IVqPlaybackHelper* helper) { FHelper = helper; }

  TUTCTime GetTime() override { return FParts.Timeline.Now(); }
  TVqPlayingMode GetPlayingState() override { return FParts.State.Playing.load(); }
  void UpdateLastFrameTime(TUTCTime time) override { FParts.Timeline.UpdateLastFrame(time, GetPlayingState()); }
  TUTCTime GetLastLoadedTime() override { return FParts.Timeline.LastLoaded(); }
  int64_t GetPreloadTime() override { return FParts.State.PreloadTime.load(); }
  bool HasClockThread() override { return FParts.Clock.Running(); }
  bool GetStopInProgress() override { return FParts.State.StopInProgress.load(); }
  bool IsExportInProgress() override { return FParts.Export.IsExportInProgress(); }
  void StartPlayingAfterPreload() override { FEngine.StartPlayingAfterPreload(); }
  // No user interface in this program: a text is only kept, so a repeat is seen as one.
  void SetStatusText(const std::string& text) override;
  void FrameShown(const TGUID&, const IVqVideoFramePtr&) override {}
  double GetSpeedMultipler() override { return FParts.Timeline.Speed(); }
  const TVqPlaybackSettings& Settings() const override { return FParts.Settings; }
  // With audio playback: the player of the audio subscriptions on the sound device of the
  // "SoundDevice" setting (the null sink where none opens); else none.
  IVqAudioPlayerPtr GetAudioPlayer() override { return FParts.Sound.Player(); }
  IVqConnectionManagerPtr GetConnectionManager() override { return FParts.Connections; }
  void ClearAllDeviceCaches() override;
  void NotifyServerStateChanged() override;
  void UpdateDisconnectedState(bool stop) override { FEngine.UpdateDisconnectedState(stop); }
  IVqPlaybackHelper& Helper() override { return *FHelper; }
  void PostToEngineThread(std::function<void()> task) override { FEngine.Post(std::move(task)); }
  const TVqPlaybackEngineLinkPtr& EventLink() override { return FEventLink; }
  // No session event reaches the engine from now on; returns once those already inside ended.
  void CutEventLink() { FEventLink->Cut(); }

 private:
  const TEngineSide FEngine;
  const TParts FParts;
  IVqPlaybackHelper* FHelper = nullptr;
  const TVqPlaybackEngineLinkPtr FEventLink = std::make_shared<TVqPlaybackEngineLink>(this);

  std::mutex FStatusLock;
  std::string FStatus = "?";
};

}  // namespace vq
