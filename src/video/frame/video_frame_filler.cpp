#include "video/frame/video_frame_filler.h"

#include <mutex>

#include "video/custom_frame.h"

namespace vq {

void TVqVideoFrameFiller::SetFrame(const IVqMemPtr& frame) {
  TVqVideoFrame& f = FFrame;
  f.FFrame.store(frame);
  f.FUnpackedCustomFrame.reset();
  if (!frame) {
    f.FVideoFormat.store(vfNone);
    f.FOriginalWidth = f.FOriginalHeight = f.FRotatedWidth = f.FRotatedHeight = -1;
    return;
  }
  TVqCustomFrameHeader header;
  if (UnpackCustomFrame(frame, header, f.FUnpackedCustomFrame)) {
    f.FVideoFormat.store(header.Format);
    f.FOriginalWidth = header.Width;
    f.FOriginalHeight = header.Height;
    return;
  }
  f.FRotatedWidth = f.FOriginalWidth;
  f.FRotatedHeight = f.FOriginalHeight;
  f.GetVideoFormat();
}

void TVqVideoFrameFiller::SetLayers(std::vector<IVqMemPtr> layers) {
  FFrame.FLayerSizes.clear();
  for (const auto& layer : layers) FFrame.FLayerSizes.push_back(layer ? static_cast<int32_t>(layer->GetSize()) : 0);
  FFrame.FLayers = std::move(layers);
}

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
