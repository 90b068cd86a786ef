// The compressed data of one video frame and what is read from it on first use: the format,
// the layers and their sizes, the picture size and the scale-downs the layers allow. A frame
// arrives either whole or as layers; each form is made from the other when asked.
//
// Ownership: held by value in its frame; it shares the data and layers it was given.
// Threading: the data (once set or joined), the format and the picture size once known are
//   read without a lock (every phone's transcoder asks for the size of every frame). Set and SetLayers only while the filling thread alone holds the frame; every other call
//   under the owning frame's lock, which the caller holds. Reset only while nobody else holds
//   the frame (the pool's release).
// Failures: nothing raises: data the imaging layer cannot read leaves the format undetermined,
//   a size of 0 x 0 and one layer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "core/mem.h"
#include "video/frame/video_frame_types.h"
#include "video/video_codec.h"

namespace vq {

class TVqFrameContent {
 public:
  // ---- No lock ----
  // The data as set or joined; nullptr before either.
  IVqMemPtr Data() const { return FData.load(); }
  TVqVideoFormat Format() const { return FVideoFormat.load(std::memory_order_acquire); }
  bool IsCustom() const { return IsCustomVideoFormat(FVideoFormat.load(std::memory_order_relaxed)); }
  // The picture size at full scale once it is known (a custom frame's header, or read under
  // the lock before); false while it is still to be read.
  bool KnownSize(TVqSize& size) const {
    if (!FSizeKnown.load(std::memory_order_acquire)) return false;
    size = {std::max(FOriginalWidth, 0), std::max(FOriginalHeight, 0)};
    return true;
  }
  // A custom frame's payload without its header; nullptr for any other frame.
  const IVqMemPtr& Unpacked() const { return FUnpackedCustomFrame; }

  // ---- Filling ----
  // The compressed data; a custom frame's header gives format and size at once. True when the
  // format is still to be read from the data.
  bool Set(const IVqMemPtr& data);
  void SetLayers(std::vector<IVqMemPtr> layers);

  // ---- Under the frame's lock ----
  // The data, joined from the layers on first use; never nullptr.
  IVqMemPtr Join();
  // Reads the format of data (the frame's, not empty) unless it is known.
  void DetermineFormat(const IVqMemPtr& data);
  // The picture size at full scale, 0 x 0 when it cannot be read.
  TVqSize OriginalSize();
  // How many layers the frame lacks at the top (a frame sent without its finest layers).
  int32_t ScaleDownShift();
  int32_t MaxScaleDown();
  std::vector<int32_t> LayerSizes();
  std::vector<IVqMemPtr> Layers();

  // Back to a frame without data.
  void Reset();

 private:
  int32_t OriginalLayerCount();
  void DetermineOriginalSize();

  std::atomic<IVqMemPtr> FData;
  IVqMemPtr FUnpackedCustomFrame;
  std::vector<int32_t> FLayerSizes;
  std::vector<IVqMemPtr> FLayers;
  // Beside the sizes, so that they pack without a gap: every pooled frame carries them.
  std::atomic<TVqVideoFormat> FVideoFormat{vfNone};
  // Written before FSizeKnown is set and not again until Reset: read without a lock after it.
  int32_t FOriginalWidth = -1;
  int32_t FOriginalHeight = -1;
  int32_t FScaleDownShift = -1;
  int32_t FMaxScaleDown = 8;
  int32_t FOriginalLayerCount = -1;
  std::atomic<bool> FSizeKnown{false};
};

}  // namespace vq
