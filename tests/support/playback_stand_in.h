// A playback engine stand-in for the caches, server sessions and site items, and the items a
// recording server sends, for the tests of the playback layer.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "playback/playback_engine_intf.h"
#include "video/custom_frame.h"

namespace vq::testing {

// Settings a test sets; calls the engine would act on are counted or queued.
class PlaybackEngineStandIn : public IVqPlaybackEngine {
  // Every sub-device is ready at once; re-opens are counted.
  class HelperStandIn final : public IVqPlaybackHelper {
   public:
    explicit HelperStandIn(std::atomic<int>& reopens) : reopens_(reopens) {}
    void AddSubdeviceAsync(const TGUID&, const TGUID&, const TGUID&, const std::string&) override {}
    void RemoveSubdeviceAsync(const TGUID&, const TGUID&, const TGUID&) override {}
    void QueueSessionReopen(const TGUID&, const TGUID&, uint32_t) override { ++reopens_; }
    bool IsSubDeviceReady(const TGUID&) override { return true; }
    void DispatchHelperResults() override {}

   private:
    std::atomic<int>& reopens_;
  };

 public:
  PlaybackEngineStandIn() { settings.KeepBandwithLimitInbps(512 * 8000); }
  // As the engine does, before anything an event may reach goes.
  ~PlaybackEngineStandIn() override { event_link_->Cut(); }
  PlaybackEngineStandIn(const PlaybackEngineStandIn&) = delete;
  PlaybackEngineStandIn& operator=(const PlaybackEngineStandIn&) = delete;

  std::atomic<TUTCTime> time{1000};
  std::atomic<TVqPlayingMode> mode{pmStopped};
  std::atomic<TUTCTime> last_loaded{0};
  std::atomic<TUTCTime> last_frame{kMinUTCTime};
  // 100 events and 3 key groups in a cache, 512 KB/s asked of the servers.
  TVqPlaybackSettings settings{100, 3};
  std::atomic<double> speed{1.0};
  std::atomic<bool> exporting{false};
  std::atomic<int> preload_starts{0};
  std::atomic<int> state_changes{0};
  std::atomic<int> cache_clears{0};
  std::atomic<int> reopen_requests{0};
  IVqConnectionManagerPtr connections;
  std::function<void()> on_clear_all;

  TUTCTime GetTime() override { return time; }
  TVqPlayingMode GetPlayingState() override { return mode; }
  void UpdateLastFrameTime(TUTCTime t) override {
    if (mode == pmForward && (last_frame == kMinUTCTime || t > last_frame)) last_frame = t;
    if (mode == pmBackward && (last_frame == kMinUTCTime || t < last_frame)) last_frame = t;
  }
  TUTCTime GetLastLoadedTime() override { return last_loaded; }
  int64_t GetPreloadTime() override { return 5000; }
  bool HasClockThread() override { return false; }
  bool GetStopInProgress() override { return false; }
  bool IsExportInProgress() override { return exporting; }
  void StartPlayingAfterPreload() override { ++preload_starts; }
  void SetStatusText(const std::string& text) override {
    std::lock_guard<std::mutex> g(lock_);
    status_ = text;
  }
  std::string Status() {
    std::lock_guard<std::mutex> g(lock_);
    return status_;
  }
  void FrameShown(const TGUID&, const IVqVideoFramePtr&) override {}
  const TVqPlaybackSettings& Settings() const override { return settings; }
  IVqAudioPlayerPtr GetAudioPlayer() override { return nullptr; }
  double GetSpeedMultipler() override { return speed; }
  IVqConnectionManagerPtr GetConnectionManager() override { return connections; }
  void ClearAllDeviceCaches() override {
    ++cache_clears;
    if (on_clear_all) on_clear_all();
  }
  void NotifyServerStateChanged() override { ++state_changes; }
  void UpdateDisconnectedState(bool) override {}
  IVqPlaybackHelper& Helper() override { return helper_; }
  const TVqPlaybackEngineLinkPtr& EventLink() override { return event_link_; }
  // Posted work waits here until the test runs it, as a window thread would later.
  void PostToEngineThread(std::function<void()> task) override {
    std::lock_guard<std::mutex> g(lock_);
    posted_.push_back(std::move(task));
  }
  size_t Posted() {
    std::lock_guard<std::mutex> g(lock_);
    return posted_.size();
  }
  // Runs the posted work in order; the number run.
  size_t RunPosted() {
    size_t n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (posted_.empty()) return n;
        task = std::move(posted_.front());
        posted_.pop_front();
      }
      task();
      ++n;
    }
  }

 private:
  HelperStandIn helper_{reopen_requests};
  const TVqPlaybackEngineLinkPtr event_link_ = std::make_shared<TVqPlaybackEngineLink>(this);
  std::mutex lock_;
  std::string status_;
  std::deque<std::function<void()>> posted_;
};

// One recorded video item of the playback protocol. width 0: no picture bytes.
struct VideoItemSpec {
  TUTCTime time = 0;
  bool key = false;
  TUTCTime key_time = 0;
  int width = 64;
  int height = 48;
  bool no_data = false;
  bool out_of_place = false;
  bool loss_of_signal = false;
};

inline IVqDataPtr MakeVideoItem(const TGUID& subdevice, const VideoItemSpec& s) {
  IVqDataPtr item = CreateVqData();
  item->WriteGUID("SubDeviceID", subdevice);
  if (s.time != 0) item->WriteUTCTime("TimeStamp", s.time);
  if (s.no_data) {
    item->WriteBoolean("NoData", true);
    return item;
  }
  item->WriteString("StreamClass", "Video");
  item->WriteStringRaw("FrameType", s.loss_of_signal ? "LossOfSignal" : "Image");
  if (s.key) item->WriteBoolean("KeyFrame", true);
  if (s.out_of_place) item->WriteBoolean("OutOfPlace", true);
  item->WriteUTCTime("KeyFrameTime", s.key ? s.time : s.key_time);
  if (s.width > 0 && !s.loss_of_signal) {
    const uint8_t payload[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    item->WriteVqMem("Frame", CreateCustomVideoFrame(vfCustomVideoH264, s.width, s.height, payload, sizeof payload));
  }
  return item;
}

inline IVqDataPtr KeyItem(const TGUID& subdevice, TUTCTime t, int width = 64) {
  return MakeVideoItem(subdevice, {.time = t, .key = true, .width = width});
}
inline IVqDataPtr FrameItem(const TGUID& subdevice, TUTCTime t, TUTCTime key_time) {
  return MakeVideoItem(subdevice, {.time = t, .key_time = key_time});
}

}  // namespace vq::testing
