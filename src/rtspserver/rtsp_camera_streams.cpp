#include "rtspserver/rtsp_camera_streams.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "live/client_video_monitoring.h"
#include "rtspserver/rtsp_server_errors.h"
#include "video/custom_frame.h"
#include "video/frame/video_stream.h"
#include "video/frame_info.h"
#include "video/sharing/encode_group.h"
#include "video/sharing/shared_video.h"
#include "video/sharing/stream_transcoder.h"

namespace vq {
namespace {

constexpr int32_t kSiteCallTimeoutS = 10;
constexpr int32_t kStatusUnsupportedMedia = 415;
constexpr int32_t kStatusUnavailable = 503;
// The items subscribe at 4096 x 4096, which takes the camera's largest sub-stream: the one the
// gateway's phones share as sub-stream 0.
constexpr int32_t kCameraSubStream = 0;

void ItemLog(const std::string& camera_name, const std::string& text) {
  DebugPrintFmt("[TMonitoringMgr] [%s] %s", camera_name.c_str(), text.c_str());
}

// UTC milliseconds since 1601 as the capture time players' timestamps are ordered by; the
// seconds since 1970 in 64 bits.
timeval CaptureTime(TUTCTime utc) {
  constexpr int64_t kUnixEpochMs = 11644473600000;
  const int64_t ms = utc - kUnixEpochMs;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms - static_cast<int64_t>(tv.tv_sec) * 1000) * 1000);
  return tv;
}

class CameraStreams;

// One camera's stream, its subscribers and its encoder (see the header).
class MonitoringItem : public std::enable_shared_from_this<MonitoringItem> {
 public:
  struct Subscriber {
    const void* owner;
    IVqRTSPCameraStreams::FrameHandler on_frame;
    IVqRTSPCameraStreams::FailureHandler on_failure;
  };

  MonitoringItem(const TGUID& site_id, const TGUID& camera_id, std::string camera_name, int32_t bit_rate)
      : site_id_(site_id), camera_id_(camera_id), camera_name_(std::move(camera_name)), bit_rate_(bit_rate) {}
  ~MonitoringItem() { ItemLog(camera_name_, "Monitoring item destroyed."); }

  const TGUID& CameraID() const { return camera_id_; }
  const std::string& CameraName() const { return camera_name_; }

  // True for the first subscriber.
  bool AddSubscriber(Subscriber s) {
    ItemLog(camera_name_, "Add video stream.");
    std::lock_guard lock(lock_);
    subscribers_.push_back(std::move(s));
    if (subscribers_.size() == 1) return true;
    ItemLog(camera_name_, "Video stream already exsist, attach.");
    return false;
  }

  // True when the owner was subscribed and none is left. Waits for a frame in progress.
  bool RemoveSubscriber(const void* owner) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) { return s.owner == owner; });
    if (it == subscribers_.end()) return false;
    subscribers_.erase(it);
    ItemLog(camera_name_, "Remove video stream...");
    if (subscribers_.empty()) return true;
    ItemLog(camera_name_, "Video stream has additional subscribles.");
    return false;
  }

  void SetStream(IVqVideoStreamPtr stream) {
    std::lock_guard lock(lock_);
    stream_ = std::move(stream);
  }

  // Ends delivery for good; returns the engine stream to unsubscribe (outside this lock).
  IVqVideoStreamPtr Stop() {
    std::lock_guard lock(lock_);
    stopped_ = true;
    subscribers_.clear();
    if (transcoder_) {
      ItemLog(camera_name_, "Free encoder...");
      transcoder_.reset();
      ItemLog(camera_name_, "Free encoder OK.");
    }
    return std::move(stream_);
  }

  // Without the lock: the timer asks it under its own lock, which a handler under this one
  // may be waiting for.
  bool Stopped() const { return stopped_.load(); }

  // A player joined: the next frame asks the encoder for a key frame, and the first frame once a
  // key-frame interval has passed asks again. A player may drop what comes before it has its
  // answer to PLAY, the key frame made for it included; a second one after the interval costs
  // no more key frames than the encoder's spacing allows. Without the lock, so a player's thread
  // never waits for an encode; once this returns, the next frame takes it.
  void RequestKeyFrame() {
    if (stopped_) return;
    // A later player's start moves the second ask after its own.
    repeat_key_at_ = Clock().TickMs() + uint64_t(kEncodeGroupMinKeyIntervalMs);
    if (key_frame_wanted_.exchange(true)) return;
    ItemLog(camera_name_, reencodes_ ? "A player started: the encoder is asked for a key frame."
                                     : "A player started: it begins at the stream's next key frame.");
  }

  // The camera cannot be served: every subscriber hears the status once, under the lock, so
  // an Unsubscribe that returns has seen the end of it.
  void Fail(int32_t status) {
    std::lock_guard lock(lock_);
    for (const Subscriber& s : subscribers_) {
      if (s.on_failure) s.on_failure(status);
    }
    subscribers_.clear();
  }

  // A frame from the engine (its reader thread). Returns the status to fail the camera with
  // (0: none).
  int32_t OnVideoFrame(const IVqVideoFramePtr& frame, bool replay) {
    if (!frame || frame->GetFrameType() != vftImage) return 0;
    std::lock_guard lock(lock_);
    if (stopped_ || subscribers_.empty()) return 0;
    const TVqVideoFormat format = frame->GetVideoFormat();
    bool key = frame->GetIsKeyFrame();
    // A camera's own H.264 goes on as it comes: a joined player starts at its next key frame.
    bool key_wanted = key_frame_wanted_.exchange(false);
    if (uint64_t due = repeat_key_at_.load(); due != 0 && Clock().TickMs() >= due) {
      // Left set when a player's start moved it meanwhile.
      if (repeat_key_at_.compare_exchange_strong(due, 0)) key_wanted = true;
    }
    IVqMemPtr payload;
    if (format == vfH264_) {
      TVqFrameInfoResult info = GetFrameInfo(frame->GetFrame());
      if (info.Info.VideoFormat == format) payload = info.ElementaryFrame;
    } else if (format == vfCustomVideoH264) {
      TVqCustomFrameHeader header;
      IVqMemPtr elementary;
      if (UnpackCustomFrame(frame->GetFrame(), header, elementary) && header.Format == format) payload = elementary;
    } else {
      bool unsupported = false;
      payload = Recompress(frame, replay, key_wanted, key, unsupported);
      if (unsupported) return kStatusUnsupportedMedia;
    }
    if (!payload || payload->GetSize() == 0) return 0;
    const timeval time = CaptureTime(frame->GetImageTime());
    for (const Subscriber& s : subscribers_) s.on_frame(payload->GetMemory(), payload->GetSize(), key, time);
    return 0;
  }

  // Under lock_: the frame re-encoded as H.264 (Annex B, `key` set), or null when nothing is
  // to be sent for it now (the next frame tries again) or its format has no decoder
  // (`unsupported`). key_wanted: a player joined since the last frame (a new encoder starts
  // with a key frame anyway).
  IVqMemPtr Recompress(const IVqVideoFramePtr& frame, bool replay, bool key_wanted, bool& key, bool& unsupported) {
    if (!transcoder_) {
      transcoder_ = CreateRTSPTranscoder(site_id_, camera_id_, bit_rate_);
      reencodes_ = true;
      ItemLog(camera_name_, "Encoder created.");
    } else if (key_wanted) {
      transcoder_->RequestKeyFrame();
    }
    TVqPictureAnswer answer;
    try {
      answer = transcoder_->TranscodePicture(frame, replay);
    } catch (const std::exception& e) {
      DebugPrintException(e);
      return nullptr;
    }
    if (answer.FormatUnsupported) {
      ItemLog(camera_name_, "Inbound video format is not supported, stop streaming. (VideoFormat: " +
                                GetVideoFormatName(frame->GetVideoFormat()) + ")");
      unsupported = true;
      return nullptr;
    }
    TVqCustomFrameHeader header;
    IVqMemPtr elementary;
    if (!answer.Picture || !UnpackCustomFrame(answer.Picture->Data, header, elementary)) return nullptr;
    key = answer.Picture->KeyFrame;
    return elementary;
  }

  // Full video mode bookkeeping (timer thread).
  bool FullVideoEnabled() const { return full_video_enabled_.load(); }
  void SetFullVideoEnabled() { full_video_enabled_ = true; }

 private:
  const TGUID site_id_;
  const TGUID camera_id_;
  const std::string camera_name_;
  const int32_t bit_rate_;
  mutable std::recursive_mutex lock_;
  std::vector<Subscriber> subscribers_;
  IVqVideoStreamPtr stream_;
  std::unique_ptr<TVqStreamTranscoder> transcoder_;  // made with the first frame to re-encode
  std::atomic<bool> stopped_{false};  // set under lock_
  std::atomic<bool> key_frame_wanted_{false};  // taken by the next frame
  std::atomic<uint64_t> repeat_key_at_{0};      // the process clock's tick of the second ask; 0 none
  std::atomic<bool> reencodes_{false};         // once transcoder_ was made
  std::atomic<bool> full_video_enabled_{false};
};
using MonitoringItemPtr = std::shared_ptr<MonitoringItem>;

class CameraStreams final : public IVqRTSPCameraStreamsControl, public std::enable_shared_from_this<CameraStreams> {
 public:
  explicit CameraStreams(TVqRTSPCameraStreamsParams params) : params_(std::move(params)) {
    timer_ = std::thread([this] { TimerLoop(); });
  }

  ~CameraStreams() override {
    std::map<TGUID, MonitoringItemPtr> items;
    {
      std::lock_guard lock(items_mutex_);
      items.swap(items_);
    }
    for (auto& [id, item] : items) {
      if (IVqVideoStreamPtr stream = item->Stop()) Unsubscribe(stream);
    }
    {
      std::lock_guard lock(timer_mutex_);
      terminated_ = true;
      tasks_.clear();
    }
    timer_wake_.notify_all();
    timer_.join();
    DebugPrint("[TMonitoringMgr] Wait for items to release OK.");
    items.clear();
    if (params_.OnDestroyed) params_.OnDestroyed();
  }

  void Subscribe(const TGUID& camera_id, const std::string& camera_name, const void* owner, FrameHandler handler,
                 FailureHandler failed) override {
    MonitoringItemPtr item;
    {
      std::lock_guard lock(items_mutex_);
      MonitoringItemPtr& slot = items_[camera_id];
      if (!slot) {
        slot = std::make_shared<MonitoringItem>(params_.SiteID, camera_id, camera_name, params_.TranscodeBitRate);
        ++live_items_;
        // Counted down by the item's own end (a deleter cannot reach the streams safely, so
        // the release task does it).
      }
      item = slot;
    }
    if (!item->AddSubscriber({owner, std::move(handler), std::move(failed)})) return;
    ItemLog(item->CameraName(), "StartVideoMonitoringTCP...");
    std::weak_ptr<MonitoringItem> weak_item = item;
    std::weak_ptr<CameraStreams> weak_self = weak_from_this();
    try {
      if (!params_.Monitoring) throw EVqRTSPServer("The camera streams have no live video engine.");
      IVqVideoStreamPtr stream = params_.Monitoring->SubscribeVideoStream(
          params_.SiteID, camera_id, 0, 4096, 4096,
          [weak_item, weak_self](const IVqVideoStreamPtr&, const IVqVideoFramePtr& frame,
                                 const TVqFrameDelivery& delivery) {
            MonitoringItemPtr it = weak_item.lock();
            if (!it) return;
            if (const int32_t status = it->OnVideoFrame(frame, delivery.ReplayedBeforeTheNewest()); status != 0) {
              if (auto self = weak_self.lock()) self->FailItem(it, status);
            }
          },
          suMonitoring, 0, false, false);
      item->SetStream(stream);
      ItemLog(item->CameraName(), "StartVideoMonitoringTCP OK.");
    } catch (const std::exception& e) {
      DebugPrintException(e);
      FailItem(item, kStatusUnavailable);
      return;
    }
    ScheduleFullVideoMode(item, true, 0);
  }

  void Unsubscribe(const TGUID& camera_id, const void* owner) override {
    MonitoringItemPtr item;
    {
      std::lock_guard lock(items_mutex_);
      auto it = items_.find(camera_id);
      if (it == items_.end()) return;
      item = it->second;
    }
    if (!item->RemoveSubscriber(owner)) return;
    {
      std::lock_guard lock(items_mutex_);
      auto it = items_.find(camera_id);
      if (it != items_.end() && it->second == item) items_.erase(it);
    }
    StopItem(item);
  }

  void RequestKeyFrame(const TGUID& camera_id) override {
    MonitoringItemPtr item;
    {
      std::lock_guard lock(items_mutex_);
      auto it = items_.find(camera_id);
      if (it == items_.end()) return;
      item = it->second;
    }
    item->RequestKeyFrame();
  }

  size_t ItemCount() const override {
    std::lock_guard lock(items_mutex_);
    return items_.size();
  }
  size_t LiveItemCount() const override { return live_items_.load(); }

  // The camera cannot be served: its subscribers hear the status, the item stops and leaves.
  void FailItem(const MonitoringItemPtr& item, int32_t status) {
    item->Fail(status);
    {
      std::lock_guard lock(items_mutex_);
      auto it = items_.find(item->CameraID());
      if (it != items_.end() && it->second == item) items_.erase(it);
    }
    StopItem(item);
  }

 private:
  void StopItem(const MonitoringItemPtr& item) {
    if (item->Stopped()) return;
    ItemLog(item->CameraName(), "StopVideoMonitoringTCP...");
    if (IVqVideoStreamPtr stream = item->Stop()) Unsubscribe(stream);
    ItemLog(item->CameraName(), "StopVideoMonitoringTCP OK.");
    ScheduleFullVideoMode(item, false, 0);
    AddTask(kReleaseDelayMs, [this, held = MonitoringItemPtr(item)]() mutable {
      ItemLog(held->CameraName(), "Try free monitoring item...");
      held.reset();
      --live_items_;
    });
  }

  void Unsubscribe(const IVqVideoStreamPtr& stream) {
    try {
      params_.Monitoring->UnsubscribeVideoStream(stream);
    } catch (const std::exception& e) {
      DebugPrintException(e);
    }
  }

  // Enabling runs after `delay_ms` and renews itself every 30 s while the item streams, a
  // failed request included; disabling drops the pending renewal and runs at once.
  void ScheduleFullVideoMode(const MonitoringItemPtr& item, bool enabled, uint32_t delay_ms) {
    if (!enabled) {
      std::lock_guard lock(timer_mutex_);
      std::erase_if(tasks_, [&](const auto& t) { return t.second.renewal_of == item.get(); });
    }
    AddTask(delay_ms, [this, item, enabled] { SetFullVideoMode(item, enabled); }, enabled ? item.get() : nullptr);
  }

  void SetFullVideoMode(const MonitoringItemPtr& item, bool enabled) {
    if (enabled && item->Stopped()) return;
    if (!enabled && !item->FullVideoEnabled()) return;
    ItemLog(item->CameraName(), enabled ? "Enable full video mode." : "Disable full video mode.");
    IVqDataPtr request = CreateVqData();
    request->WriteGUID("HostID", params_.HostID);
    request->WriteGUID("CameraID", item->CameraID());
    request->WriteBoolean("Enabled", enabled);
    try {
      if (!params_.SetFullVideoMode) throw EVqRTSPServer("The camera streams have no site to set the full video mode at.");
      params_.SetFullVideoMode(request);
      if (enabled) item->SetFullVideoEnabled();
    } catch (const std::exception& e) {
      DebugPrintException(e);
    }
    // One failed request must not end full video mode for good: the renewal comes anyway.
    if (enabled && !item->Stopped()) ScheduleFullVideoMode(item, true, kFullVideoRenewMs);
  }

  struct Task {
    std::function<void()> run;
    const MonitoringItem* renewal_of = nullptr;
  };

  void AddTask(uint32_t delay_ms, std::function<void()> run, const MonitoringItem* renewal_of = nullptr) {
    {
      std::lock_guard lock(timer_mutex_);
      // A stop marks its item stopped before it erases the item's renewals under this lock, so
      // a renewal that its timer task decided on just before the stop is dropped here rather
      // than added behind the erase, where it would hold the stopped item for another 30 s.
      if (terminated_ || (renewal_of && renewal_of->Stopped())) return;
      tasks_.emplace(Clock().TickMs() + delay_ms, Task{std::move(run), renewal_of});
    }
    timer_wake_.notify_all();
  }

  void TimerLoop() {
    std::unique_lock lock(timer_mutex_);
    while (!terminated_) {
      if (tasks_.empty()) {
        Clock().WaitUntil(timer_wake_, lock, UINT64_MAX, [&] { return terminated_ || !tasks_.empty(); });
        continue;
      }
      const uint64_t due = tasks_.begin()->first;
      if (Clock().TickMs() < due) {
        const size_t count = tasks_.size();
        Clock().WaitUntil(timer_wake_, lock, due,
                          [&] { return terminated_ || tasks_.size() != count || tasks_.begin()->first != due; });
        continue;
      }
      Task task = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      lock.unlock();
      try {
        task.run();
      } catch (const std::exception& e) {
        DebugPrintException(e);
      }
      task = {};
      lock.lock();
    }
  }

  const TVqRTSPCameraStreamsParams params_;
  mutable std::mutex items_mutex_;
  std::map<TGUID, MonitoringItemPtr> items_;
  std::atomic<size_t> live_items_{0};
  std::mutex timer_mutex_;
  std::condition_variable timer_wake_;
  std::multimap<uint64_t, Task> tasks_;
  bool terminated_ = false;
  std::thread timer_;
};

}  // namespace

std::unique_ptr<TVqStreamTranscoder> CreateRTSPTranscoder(const TGUID& site_id, const TGUID& camera_id,
                                                          int32_t bit_rate) {
  // A player takes the camera's picture as it is: no display size, no masks, turned as the site
  // marks the camera (by the decoder).
  TVqClientOutput output;
  output.Codec = "h264";
  output.FullSize = true;
  output.FullSizeBitRate = bit_rate;
  return std::make_unique<TVqStreamTranscoder>(CreateGUID(), output,
                                               UseSharedCameraVideo(site_id, camera_id, kCameraSubStream));
}

IVqRTSPCameraStreamsControlPtr CreateRTSPCameraStreams(TVqRTSPCameraStreamsParams params) {
  return std::make_shared<CameraStreams>(std::move(params));
}

TVqRTSPCameraStreamsFactory LiveRTSPCameraStreamsFactory(const TGUID& host_id) {
  return [host_id](const IVqRTSPSiteClientPtr& client, int32_t transcode_bit_rate) -> IVqRTSPCameraStreamsPtr {
    IVqConnectionManagerPtr manager = client ? client->GetConnectionManager() : nullptr;
    IVqSiteConnectionPtr site = client ? client->GetSiteConnection() : nullptr;
    if (!manager || !site) throw EVqRTSPServer("The RTSP login has no connection manager for live video.");
    std::shared_ptr<TVqClientVideoMonitoring> engine = CreateClientVideoMonitoring(manager, host_id);
    engine->SetBandwidthInKbps(-1);
    TVqRTSPCameraStreamsParams params;
    params.Monitoring = engine;
    params.SiteID = site->GetSiteID();
    params.HostID = host_id;
    std::weak_ptr<IVqSiteConnection> weak_site = site;
    params.SetFullVideoMode = [weak_site](const IVqDataPtr& request) {
      IVqSiteConnectionPtr s = weak_site.lock();
      if (!s) RaiseVqCommNotConnected();
      s->CallRegisteredProc("CameraManager", "SetFullVideoMode", request, kSiteCallTimeoutS);
    };
    params.TranscodeBitRate = transcode_bit_rate;
    params.OnDestroyed = [engine] { engine->Stop(); };
    return CreateRTSPCameraStreams(std::move(params));
  };
}

}  // namespace vq
