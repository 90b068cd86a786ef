// IVqVideoStream: one subscriber's view of a camera stream. The live monitoring engine makes
// one per subscription and hands it every frame of the camera's sub-stream; the stream
// decides whether its subscriber gets the frame (a key frame first, then everything unless
// the system is overloaded, the frame is a pre-alarm frame the subscriber skips, or the
// subscription ended) and calls the subscriber. The frame-record writer takes the site and
// camera IDs from it.
//
// Threading: DeliverFrame runs on the sub-stream's reader thread; SetUnsubscribed on the
// engine's threads (a delivery already past its checks may still call the subscriber once).
// Target size and motion-info list may change from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/features/stream_common.h"
#include "video/frame/video_frame.h"

namespace vq {

class IVqVideoStream;
using IVqVideoStreamPtr = std::shared_ptr<IVqVideoStream>;

// A subscriber's frame handler. Runs on the reader thread; an exception is logged and the
// next handler of the same frame still runs.
using TVqVideoStreamReadEvent = std::function<void(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame)>;

class IVqVideoStreamCallback {
 public:
  virtual ~IVqVideoStreamCallback() = default;
  virtual void OnVideoFrameRead(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame) = 0;
};
using IVqVideoStreamCallbackPtr = std::shared_ptr<IVqVideoStreamCallback>;

class TVqVideoStream;

class IVqVideoStream {
 public:
  virtual ~IVqVideoStream() = default;
  virtual TVqVideoStream* GetSelf() = 0;
  virtual TGUID GetSiteID() const = 0;
  virtual TGUID GetCameraID() const = 0;
  virtual std::string GetCameraName() const = 0;
  virtual int32_t GetTargetWidth() const = 0;
  virtual int32_t GetTargetHeight() const = 0;
  virtual int64_t GetTargetPixelCount() const = 0;
  virtual uint8_t GetPriority() const = 0;
  virtual TVqStreamUsageType GetUsage() const = 0;
};

struct TVqVideoStreamParams {
  TGUID SiteID;
  TGUID CameraID;
  int32_t TargetWidth = 0;
  int32_t TargetHeight = 0;
  // The engine-wide frame callback, called before the subscriber's own handlers.
  TVqVideoStreamReadEvent EngineFrameCallback;
  TVqVideoStreamReadEvent OnRead;
  IVqVideoStreamCallbackPtr Callback;
  uint8_t Priority = 0;
  TVqStreamUsageType Usage = suMonitoring;
  bool SkipIfSystemOverloaded = false;
  bool SkipPreAlarmFrames = false;
};

class TVqVideoStream final : public IVqVideoStream, public std::enable_shared_from_this<TVqVideoStream> {
 public:
  explicit TVqVideoStream(TVqVideoStreamParams params);
  ~TVqVideoStream() override;

  TVqVideoStream* GetSelf() override { return this; }
  TGUID GetSiteID() const override { return FParams.SiteID; }
  TGUID GetCameraID() const override { return FParams.CameraID; }
  std::string GetCameraName() const override;
  int32_t GetTargetWidth() const override { return FTargetWidth.load(std::memory_order_relaxed); }
  int32_t GetTargetHeight() const override { return FTargetHeight.load(std::memory_order_relaxed); }
  int64_t GetTargetPixelCount() const override { return int64_t{GetTargetWidth()} * GetTargetHeight(); }
  uint8_t GetPriority() const override { return FParams.Priority; }
  TVqStreamUsageType GetUsage() const override { return FParams.Usage; }

  void SetCameraName(const std::string& name);
  // Whether a name other than "" was set; a look without the lock or a copy of the name.
  bool HasCameraName() const { return FHasCameraName.load(std::memory_order_acquire); }
  void SetTargetSize(int32_t width, int32_t height);
  // From now on nothing is delivered.
  void SetUnsubscribed() { FUnsubscribed.store(true, std::memory_order_release); }
  bool IsUnsubscribed() const { return FUnsubscribed.load(std::memory_order_acquire); }
  // The reader thread's delivery of one frame; never raises.
  void DeliverFrame(const IVqVideoFramePtr& frame, bool system_overloaded);
  std::vector<TGUID> GetMotionInfos() const;
  void SetMotionInfos(std::vector<TGUID> ids);
  // While the engine replays a camera's latest frames to this new subscriber: how many frames
  // of the replayed chain follow the one being delivered (0 for the last, and for every live
  // frame). A subscriber that re-encodes needs only the last one: decoding it decodes the chain.
  int32_t GetReplayFramesFollowing() const { return FReplayFramesFollowing.load(std::memory_order_relaxed); }
  void SetReplayFramesFollowing(int32_t count) { FReplayFramesFollowing.store(count, std::memory_order_relaxed); }

 private:
  const TVqVideoStreamParams FParams;
  mutable std::mutex FCameraNameLock;
  std::string FCameraName;
  std::atomic<bool> FHasCameraName{false};
  std::atomic<int32_t> FTargetWidth;
  std::atomic<int32_t> FTargetHeight;
  std::atomic<bool> FUnsubscribed{false};
  std::atomic<int32_t> FReplayFramesFollowing{0};
  bool FKeyFrameReceived = false;  // the delivering thread only
  mutable std::mutex FMotionInfoLock;
  std::vector<TGUID> FMotionInfos;
};

}  // namespace vq
