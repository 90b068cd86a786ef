// IVqVideoStream: one subscriber's view of a camera stream. The live monitoring engine makes
// one per subscription and hands it every frame of the camera's sub-stream; the stream
// decides whether its subscriber gets the frame (a key frame first, then everything unless
// the system is overloaded, the frame is a pre-alarm frame the subscriber skips, or the
// subscription ended) and calls the subscriber. The frame-record writer takes the site and
// camera IDs from it.
//
// Threading: the DeliverFrame calls of one stream come one after the other, never two at once
// (the key-frame state is theirs, unlocked). The engine makes them on the sub-stream's reader,
// and the replay to a new subscriber on its process thread under the sub-stream's lock, before
// the stream joins the reader's list of subscribers, which the reader takes under that same
// lock: the reader's first delivery to the stream comes after the replay. Whether a frame is a
// replay comes with each delivery (TVqFrameDelivery), never from the stream. SetUnsubscribed
// runs on the engine's threads (a delivery already past its checks may still call the
// subscriber once). Target size and motion-info list may change from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "data/features/stream_common.h"
#include "video/frame/video_frame.h"

namespace vq {

class IVqVideoStream;
using IVqVideoStreamPtr = std::shared_ptr<IVqVideoStream>;

// How a frame comes to one subscriber, besides the frame itself: the same frame may be replayed
// to a new subscriber while it is live for the others.
struct TVqFrameDelivery {
  // One of the camera's latest frames, replayed to this new subscriber before its live frames.
  bool Replay = false;
  // Of a replayed chain: how many of its frames follow this one (0 for the newest). A subscriber
  // that re-encodes needs only the newest: decoding it decodes the chain.
  int32_t ReplayFramesFollowing = 0;

  // A replayed frame that a newer replayed one follows: a subscriber that re-encodes skips it.
  bool ReplayedBeforeTheNewest() const { return Replay && ReplayFramesFollowing > 0; }
};

// A subscriber's frame handler, called with the stream, the frame and its delivery. A handler
// that does not care whether a frame is replayed may take the stream and the frame alone. Runs
// where DeliverFrame runs (see the file comment); an exception is logged and the next handler
// of the same frame still runs.
class TVqVideoStreamReadEvent {
 public:
  using THandler = std::function<void(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                      const TVqFrameDelivery& delivery)>;

  // Implicit, as std::function's are: a lambda or nullptr goes where an event is asked for.
  TVqVideoStreamReadEvent() = default;
  TVqVideoStreamReadEvent(std::nullptr_t) {}
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, TVqVideoStreamReadEvent> &&
             std::invocable<F&, const IVqVideoStreamPtr&, const IVqVideoFramePtr&, const TVqFrameDelivery&>)
  TVqVideoStreamReadEvent(F handler) : FHandler(std::move(handler)) {}
  template <typename F>
    requires(!std::invocable<F&, const IVqVideoStreamPtr&, const IVqVideoFramePtr&, const TVqFrameDelivery&> &&
             std::invocable<F&, const IVqVideoStreamPtr&, const IVqVideoFramePtr&>)
  TVqVideoStreamReadEvent(F handler)
      : FHandler([handler = std::move(handler)](const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                                 const TVqFrameDelivery&) mutable { handler(stream, frame); }) {}

  explicit operator bool() const { return static_cast<bool>(FHandler); }
  void operator()(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                  const TVqFrameDelivery& delivery) const {
    FHandler(stream, frame, delivery);
  }

 private:
  THandler FHandler;
};

class IVqVideoStreamCallback {
 public:
  virtual ~IVqVideoStreamCallback() = default;
  virtual void OnVideoFrameRead(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                const TVqFrameDelivery& delivery) = 0;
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
  // One frame's delivery to the subscriber (see the file comment for the thread); never raises.
  void DeliverFrame(const IVqVideoFramePtr& frame, bool system_overloaded, const TVqFrameDelivery& delivery = {});
  std::vector<TGUID> GetMotionInfos() const;
  void SetMotionInfos(std::vector<TGUID> ids);

 private:
  const TVqVideoStreamParams FParams;
  mutable std::mutex FCameraNameLock;
  std::string FCameraName;
  std::atomic<bool> FHasCameraName{false};
  std::atomic<int32_t> FTargetWidth;
  std::atomic<int32_t> FTargetHeight;
  std::atomic<bool> FUnsubscribed{false};
  bool FKeyFrameReceived = false;  // DeliverFrame only (its calls never overlap)
  mutable std::mutex FMotionInfoLock;
  std::vector<TGUID> FMotionInfos;
};

}  // namespace vq
