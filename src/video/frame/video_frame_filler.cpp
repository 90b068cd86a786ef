#include "video/frame/video_frame_filler.h"

#include <mutex>


namespace vq {

void TVqVideoFrameFiller::SetFrame(const IVqMemPtr& frame) {
  if (FFrame.FContent.Set(frame)) FFrame.GetVideoFormat();
}

void TVqVideoFrameFiller::SetLayers(std::vector<IVqMemPtr> layers) { FFrame.FContent.SetLayers(std::move(layers)); }

void TVqVideoFrameFiller::LinkReferenceFrame(const IVqVideoFramePtr& reference_frame) {
  TVqVideoFramePtr reference = TVqVideoFrame::From(reference_frame);
  if (reference) FFrame.FKeyFrame = reference->FIsKeyFrame ? reference : reference->FKeyFrame;
  FFrame.FReferenceFrame = std::move(reference);
}

void TVqVideoFrameFiller::LinkDecodersReferenceFrame(const IVqVideoFramePtr& previous_frame) {
  TVqVideoFramePtr previous = TVqVideoFrame::From(previous_frame);
  // A live group is decoded as it arrives, if at all, so by the next group's key frame a group
  // that was not decoded has no decoder to hand on. Most groups are only passed on to phones;
  // held here, every viewer's stream kept a second group of frames alive for nothing (the
  // larger part of what a watching phone cost in memory).
  const TVqVideoFrame* previous_key = previous && !previous->FIsKeyFrame ? previous->FKeyFrame.get() : previous.get();
  const bool decoded = previous_key != nullptr && previous_key->FGroupDecoded.load(std::memory_order_acquire);
  {
    std::unique_lock<ICriticalSection> lock(*FFrame.FLock);
    FFrame.FDecodersReferenceFrame = decoded ? previous : nullptr;
  }
  if (previous) previous->ReleaseDecoders();
}

void TVqVideoFrameFiller::PutImage(TVqRotationType rotation, const IVqImagePtr& image) {
  const TVqPixelFormat pixel_format = image->GetPixelFormat();
  if (pixel_format < -1 || pixel_format > 10) return;  // no cache slot for it: not kept
  FFrame.FCache.Image(rotation, pixel_format, 0).store(image);
}

}  // namespace vq
