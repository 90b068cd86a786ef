#include "video/frame/frame_pictures.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "video/frame/video_frame_object.h"

namespace vq {

// ---- Dropping pictures ----

void TVqFramePictures::ClearImages(int32_t scale_down, std::span<const TVqPixelFormat> pixel_formats,
                                   bool include_reference_frame, bool include_decoders) {
  const int32_t index = ScaleDownToIndex(scale_down);
  // Down the chain one frame at a time (a loop, not a recursion: chains can be long).
  for (TVqFramePictures* frame = this; frame != nullptr;) {
    TVqVideoFramePtr next;
    {
      Lock lock(*frame->FLock);
      if (include_reference_frame) next = frame->FReferenceFrame;
      // Nothing to clear in a frame that never made its caches.
      const std::span<const TVqPixelFormat> formats =
          frame->HasDecodeSlots() ? pixel_formats : std::span<const TVqPixelFormat>{};
      for (TVqPixelFormat pf : formats) {
        if (include_decoders) {
          frame->FCache.MMF(pf, index).reset();
          frame->FCache.Decoder(pf, index).reset();
        }
        for (int r = 0; r < 4; ++r) frame->FCache.Image(static_cast<TVqRotationType>(r), pf, index).store(nullptr);
      }
    }
    frame = next.get();  // the chain holds it: this frame holds its reference frame
  }
}

void TVqFramePictures::ClearImages(int32_t scale_down, TVqPixelFormat pixel_format, bool include_reference_frame,
                                   bool include_decoders) {
  ClearImages(scale_down, std::span<const TVqPixelFormat>(&pixel_format, 1), include_reference_frame,
              include_decoders);
}

void TVqFramePictures::ClearImages(std::span<const TVqPixelFormat> pixel_formats, bool include_reference_frame) {
  for (int32_t scale : {1, 2, 4, 8}) {
    for (TVqPixelFormat pf : pixel_formats) ClearImages(scale, pf, include_reference_frame, true);
  }
}

void TVqFramePictures::ClearImages(TVqPixelFormat pixel_format, bool include_reference_frame) {
  ClearImages(std::span<const TVqPixelFormat>(&pixel_format, 1), include_reference_frame);
}

void TVqFramePictures::ClearImagesUpToReference(std::span<const TVqPixelFormat> pixel_formats) {
  if (!FIsReferenceFrame) {
    ClearImages(pixel_formats, false);
    return;
  }
  if (FReferenceFrame && FReferenceFrame->FTemporalID >= FTemporalID) FReferenceFrame->ClearImages(pixel_formats, true);
}

// ---- Decoder inheritance ----

bool TVqFramePictures::HasDecodersReferenceFrame() {
  Lock lock(*FLock);
  return FDecodersReferenceFrame != nullptr;
}

void TVqFramePictures::ReleaseDecoders() {
  TVqVideoFramePtr released;
  {
    Lock lock(*FLock);
    if (FIsKeyFrame) {
      released = std::move(FDecodersReferenceFrame);
    } else if (FKeyFrame) {
      FKeyFrame->ReleaseDecoders();
    }
  }
  // Released outside the lock: it may free a whole group.
}

IVqVideoDecoderPtr TVqFramePictures::GetDecoder(TVqPixelFormat pixel_format, int32_t scale_index, bool take) {
  const int32_t index = std::clamp(scale_index, 0, kFrameScaleSlots - 1);
  // Each frame's lock stays held while the next older one is asked.
  std::vector<Lock> locks;
  for (TVqFramePictures* frame = this; frame != nullptr; frame = frame->FReferenceFrame.get()) {
    locks.emplace_back(*frame->FLock);
    // Asking makes no caches: a frame without them has no decoder.
    IVqVideoDecoderPtr* decoder = frame->FCache.FindDecoder(pixel_format, index);
    if (decoder && *decoder) return take ? std::move(*decoder) : *decoder;
  }
  return nullptr;
}

void TVqFramePictures::SetStreamInfo(int32_t speed_in_bps, double fps, const IVqVideoFramePtr& previous_frame) {
  TVqVideoFramePtr previous = TVqVideoFrame::From(previous_frame);
  TVqVideoFramePtr released;
  {
    Lock lock(*FLock);
    FCurrentFPS = fps;
    FCurrentSpeedInBps = FOriginalSpeedInBps = speed_in_bps;
    released = std::move(FDecodersReferenceFrame);
    if (FIsKeyFrame) FDecodersReferenceFrame = previous;
  }
  if (FIsKeyFrame && previous) previous->ReleaseDecoders();
}

void TVqFramePictures::ResetPictures() {
  FCache.Reset();
  FCorrupt.store(false, std::memory_order_relaxed);
  FGroupDecoded.store(false, std::memory_order_relaxed);
  FMaxRecompressScaleDown = 0;
  FFlags.store(0, std::memory_order_relaxed);
  FGOPSize = 0;
  FPerfData = TVqAcquirePerformance::Unknown();
}

}  // namespace vq
