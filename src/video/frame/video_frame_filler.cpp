#include "video/frame/video_frame_filler.h"

#include <mutex>


namespace vq {

void TVqVideoFrameFiller::SetFrame(const IVqMemPtr& frame) {
  if (FFrame.FContent.Set(frame)) FFrame.GetVideoFormat();
}

void TVqVideoFrameFiller::SetLayers(std::vector<IVqMemPtr> layers) { FFrame.FContent.SetLayers(std::move(layers)); }

void TVqVideoFrameFiller::LinkReferenceFrame(const IVqVideoFramePtr& reference_frame) {
  TVqVideoFramePtr reference = TVqVideoFrame::From(reference_frame);
  FFrame.FReferenceFrame = reference;
  if (!reference) return;
  FFrame.FKeyFrame = reference->FIsKeyFrame ? reference : reference->FKeyFrame;
}

void TVqVideoFrameFiller::LinkDecodersReferenceFrame(const IVqVideoFramePtr& previous_frame) {
  TVqVideoFramePtr previous = TVqVideoFrame::From(previous_frame);
  {
    std::unique_lock<ICriticalSection> lock(*FFrame.FLock);
    FFrame.FDecodersReferenceFrame = previous;
  }
  if (previous) previous->ReleaseDecoders();
}

void TVqVideoFrameFiller::PutImage(TVqRotationType rotation, const IVqImagePtr& image) {
  const TVqPixelFormat pixel_format = image->GetPixelFormat();
  if (pixel_format < -1 || pixel_format > 10) return;  // no cache slot for it: not kept
  FFrame.FCache.Image(rotation, pixel_format, 0).store(image);
}

}  // namespace vq
