// A live video engine stand-in for the layers that subscribe to cameras (the gateway's relay,
// the RTSP camera streams): every subscription is kept as the engine would keep it, and the
// test hands frames to one subscription or to all that are still subscribed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "live/video_monitoring.h"
#include "video/frame/video_stream.h"

namespace vq::testing {

class VideoMonitoringStandIn final : public IVqVideoMonitoring {
 public:
  int32_t GetInboundSpeedInBps() override { return 0; }
  // 0 until a subscriber sets a figure (-1: none).
  int32_t GetBandwidthInKbps() override { return bandwidth_kbps; }
  void SetBandwidthInKbps(int32_t value) override { bandwidth_kbps = value; }
  void SetOnVideoFrameReadCallback(TVqVideoStreamReadEvent) override {}
  IVqVideoStreamPtr SubscribeVideoStream(const TGUID& site_id, const TGUID& camera_id, double, int32_t width,
                                         int32_t height, TVqVideoStreamReadEvent on_read, TVqStreamUsageType usage,
                                         uint8_t priority, bool, bool skip_pre_alarm) override {
    if (refuse) throw EVqVideoMonitoringException("The engine is stopped.");
    TVqVideoStreamParams params;
    params.SiteID = site_id;
    params.CameraID = camera_id;
    params.TargetWidth = width;
    params.TargetHeight = height;
    params.OnRead = std::move(on_read);
    params.Usage = usage;
    params.Priority = priority;
    params.SkipPreAlarmFrames = skip_pre_alarm;
    auto stream = std::make_shared<TVqVideoStream>(params);
    std::lock_guard g(lock_);
    streams_.push_back(stream);
    return stream;
  }
  IVqVideoStreamPtr SubscribeVideoStream(const TGUID&, const TGUID&, double, int32_t, int32_t,
                                         const IVqVideoStreamCallbackPtr&, TVqStreamUsageType, uint8_t, bool,
                                         bool) override {
    throw std::logic_error("the stand-in engine takes read handlers only");
  }
  void UnsubscribeVideoStream(const IVqVideoStreamPtr& stream) override {
    static_cast<TVqVideoStream*>(stream->GetSelf())->SetUnsubscribed();
    ++unsubscribes_;
  }
  void SetTargetResolution(const IVqVideoStreamPtr&, int32_t, int32_t) override {}
  void SetMotionInfo(const IVqVideoStreamPtr&, const TGUID&, bool) override {}
  void SetMotionInfo(const IVqVideoStreamPtr&, const std::vector<TGUID>&) override {}
  std::vector<TGUID> GetEnabledMotionInfos(const IVqVideoStreamPtr&) override { return {}; }
  void CameraDualStreamChanged(const TGUID&) override {}
  void Start() override {}
  void Stop() override { stopped = true; }

  // Subscription i, in the order they were made (unsubscribed ones included).
  std::shared_ptr<TVqVideoStream> Stream(size_t i) {
    std::lock_guard g(lock_);
    return streams_.at(i);
  }
  std::vector<std::shared_ptr<TVqVideoStream>> Streams() {
    std::lock_guard g(lock_);
    return streams_;
  }
  int Subscribes() {
    std::lock_guard g(lock_);
    return static_cast<int>(streams_.size());
  }
  int Unsubscribes() const { return unsubscribes_; }
  std::atomic<int32_t> bandwidth_kbps{0};

  // The frames from `from` to `to` (exclusive) to subscription i, as its sub-stream's reader
  // would hand them.
  template <typename Frames>
  void Play(size_t i, const Frames& frames, size_t from, size_t to) {
    for (size_t f = from; f < to; ++f) Stream(i)->DeliverFrame(frames[f], false);
  }
  // One frame to every subscription still subscribed.
  void Deliver(const IVqVideoFramePtr& frame) {
    for (const auto& stream : Streams()) stream->DeliverFrame(frame, false);
  }

  std::atomic<bool> refuse{false};
  std::atomic<bool> stopped{false};

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<TVqVideoStream>> streams_;
  std::atomic<int> unsubscribes_{0};
};

}  // namespace vq::testing
