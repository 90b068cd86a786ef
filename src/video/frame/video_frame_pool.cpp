/*
 * Supplies frames from pools that take returned objects back for reuse, and wraps a single
 * compressed picture as a ready key frame drawn from the process-wide pool.
 */
#include "video/frame/video_frame_pool.h"

#include "video/frame/video_frame_filler.h"

namespace vq {

namespace {

class TVqVideoFramePool final : public TVqInterfacePool, public IVqVideoFramePool {
 public:
  using TVqInterfacePool::TVqInterfacePool;

  IVqVideoFramePtr GetVideoFrame() override {
    return GetOrMake<TVqVideoFrame>([this] { return new TVqVideoFrame(SelfRef()); });
  }
};

}  // namespace

IVqVideoFramePoolPtr CreateVideoFramePool() {
  return MakeInterfacePool<TVqVideoFramePool>(GetDefaultHeap(), kVideoFramePoolCapacity);
}

IVqVideoFramePoolPtr GetDefaultVideoFramePool() {
  // The language runs this initialisation once even when several threads make the first call
  // together.
  static const IVqVideoFramePoolPtr pool =
      MakeInterfacePool<TVqVideoFramePool>(GetDefaultHeap(), kDefaultVideoFramePoolCapacity);
  return pool;
}

IVqVideoFramePtr CreateKeyVideoFrame(const IVqMemPtr& frame, TUTCTime image_time) {
  // From gives the concrete class behind the interface, whose record fields can be written
  // directly below.
  TVqVideoFramePtr result = TVqVideoFrame::From(GetDefaultVideoFramePool()->GetVideoFrame());
  TVqVideoFrameFiller(*result).SetFrame(frame);
  result->FImageTime = image_time;
  if (frame) {
    result->FFrameType = vftImage;
    result->FIsKeyFrame = true;
    result->FOriginalSize = result->FCurrentSize = static_cast<int32_t>(frame->GetSize());
  }
  return result;
}

}  // namespace vq
