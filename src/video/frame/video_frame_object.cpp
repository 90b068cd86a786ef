#include "video/frame/video_frame_object.h"

#include <array>
#include <typeinfo>
#include <vector>

namespace vq {

namespace {

// Frames of a stream hold the frames they refer to, so the last reference of a long chain
// would release the whole chain recursively, one stack level per frame. Links released while
// a release runs on the thread are queued and released by the outermost one instead.
thread_local std::vector<TVqVideoFramePtr>* t_pending_links = nullptr;

void ReleaseLinks(std::array<TVqVideoFramePtr, 3>& links) {
  if (t_pending_links != nullptr) {
    for (auto& link : links) {
      if (link) t_pending_links->push_back(std::move(link));
    }
    return;
  }
  // The queue is made only for a frame that holds links (every frame is released once).
  if (!links[0] && !links[1] && !links[2]) return;
  std::vector<TVqVideoFramePtr> pending;
  pending.reserve(links.size());
  for (auto& link : links) {
    if (link) pending.push_back(std::move(link));
  }
  t_pending_links = &pending;
  while (!pending.empty()) {
    TVqVideoFramePtr frame = std::move(pending.back());
    pending.pop_back();
    frame.reset();  // may queue the frame's own links
  }
  t_pending_links = nullptr;
}

}  // namespace

TVqVideoFrame::TVqVideoFrame(IVqInterfacePoolPtr pool) : TVqInterfacedPoolObject(std::move(pool)) { DoAcquire(); }

TVqVideoFrame::~TVqVideoFrame() { DoRelease(); }

namespace {
bool IsVideoFrameObject(const IVqVideoFrame* frame) {
  return frame != nullptr && typeid(*frame) == typeid(TVqVideoFrame);
}
}  // namespace

TVqVideoFramePtr TVqVideoFrame::From(const IVqVideoFramePtr& frame) {
  return IsVideoFrameObject(frame.get()) ? std::static_pointer_cast<TVqVideoFrame>(frame) : nullptr;
}

TVqVideoFramePtr TVqVideoFrame::From(IVqVideoFramePtr&& frame) {
  return IsVideoFrameObject(frame.get()) ? std::static_pointer_cast<TVqVideoFrame>(std::move(frame)) : nullptr;
}

void TVqVideoFrame::DoAcquire() {
  PrepareLock();
  FPerfData = TVqAcquirePerformance::Unknown();
  FDisplaySettings.Init();
  FFieldType = vffFullFrame;
  FFlags.store(0, std::memory_order_relaxed);
  FGOPSize = 0;
}

void TVqVideoFrame::DoRelease() {
  ResetLazyData();
  std::array<TVqVideoFramePtr, 3> links{std::move(FKeyFrame), std::move(FReferenceFrame),
                                        std::move(FDecodersReferenceFrame)};
  ResetPictures();
  ResetFields();
  ReleaseLinks(links);
}

}  // namespace vq
