/*
 * Passes the frames a subscriber should get to at most three handlers in a fixed order: the
 * engine-wide callback, OnRead, then the callback object. The camera name and the motion-info list
 * each have their own mutex and are copied out under it, while target size and the unsubscribed
 * flag are atomics read without a lock. Unsubscribing is one-way here.
 */
#include "video/frame/video_stream.h"

#include "core/debug_log.h"

namespace vq {

TVqVideoStream::TVqVideoStream(TVqVideoStreamParams params)
    : FParams(std::move(params)), FTargetWidth(FParams.TargetWidth), FTargetHeight(FParams.TargetHeight) {}

TVqVideoStream::~TVqVideoStream() { SetUnsubscribed(); }

std::string TVqVideoStream::GetCameraName() const {
  std::lock_guard guard(FCameraNameLock);
  return FCameraName;
}

void TVqVideoStream::SetCameraName(const std::string& name) {
  std::lock_guard guard(FCameraNameLock);
  FCameraName = name;
  // Stored while the lock is held, so with two concurrent setters the flag matches the name that
  // stays.
  FHasCameraName.store(!name.empty(), std::memory_order_release);
}

void TVqVideoStream::SetTargetSize(int32_t width, int32_t height) {
  FTargetWidth.store(width, std::memory_order_relaxed);
  FTargetHeight.store(height, std::memory_order_relaxed);
}

std::vector<TGUID> TVqVideoStream::GetMotionInfos() const {
  std::lock_guard guard(FMotionInfoLock);
  return FMotionInfos;
}

void TVqVideoStream::SetMotionInfos(std::vector<TGUID> ids) {
  std::lock_guard guard(FMotionInfoLock);
  FMotionInfos = std::move(ids);
}

void TVqVideoStream::DeliverFrame(const IVqVideoFramePtr& frame, bool system_overloaded,
                                  const TVqFrameDelivery& delivery) {
  if (!frame) return;
  if (!FKeyFrameReceived && frame->GetFrameType() == vftImage) {
    // A loss-of-signal frame never gets here: it may be delivered before the first key frame and
    // leaves the wait for one in place.
    if (!frame->GetIsKeyFrame()) return;
    FKeyFrameReceived = true;
  }
  if ((system_overloaded && FParams.SkipIfSystemOverloaded) ||
      (FParams.SkipPreAlarmFrames && frame->GetIsPreAlarmFrame()) || IsUnsubscribed()) {
    return;
  }
  // Requires a stream owned by a shared_ptr, and keeps it alive while the handlers run.
  const IVqVideoStreamPtr self = shared_from_this();
  auto guarded = [&](auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      DebugPrintProcLnException(e);
    } catch (...) {
      DebugPrintProcException();
    }
  };
  if (FParams.EngineFrameCallback) guarded([&] { FParams.EngineFrameCallback(self, frame, delivery); });
  if (FParams.OnRead) guarded([&] { FParams.OnRead(self, frame, delivery); });
  if (FParams.Callback) guarded([&] { FParams.Callback->OnVideoFrameRead(self, frame, delivery); });
}

}  // namespace vq
