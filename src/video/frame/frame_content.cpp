/*
 * Holds one frame's compressed data and works out its format, layers, size and permitted
 * scale-downs on demand. Set or SetLayers fills it; later calls convert between whole data and
 * layers and cache what they find, with negative numbers and empty vectors meaning not yet read.
 * The layer count feeds the scale-down shift, which in turn corrects the picture size. Custom
 * frames skip most of this, as their header already gives format and size.
 */
#include "video/frame/frame_content.h"

#include <algorithm>

#include "video/custom_frame.h"
#include "video/frame_info.h"

namespace vq {

bool TVqFrameContent::Set(const IVqMemPtr& data) {
  FSizeKnown.store(false, std::memory_order_relaxed);
  FData.store(data);
  FUnpackedCustomFrame.reset();
  if (!data) {
    FVideoFormat.store(vfNone);
    FOriginalWidth = FOriginalHeight = -1;
    return false;
  }
  TVqCustomFrameHeader header;
  if (UnpackCustomFrame(data, header, FUnpackedCustomFrame)) {
    FVideoFormat.store(header.Format);
    FOriginalWidth = header.Width;
    FOriginalHeight = header.Height;
    // Published last with release order, so a lock-free KnownSize that sees true also sees the
    // width and height.
    FSizeKnown.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

void TVqFrameContent::SetLayers(std::vector<IVqMemPtr> layers) {
  FLayerSizes.clear();
  // Sizes are taken before the vector is moved away; a null layer counts as 0 bytes.
  for (const auto& layer : layers) FLayerSizes.push_back(layer ? static_cast<int32_t>(layer->GetSize()) : 0);
  FLayers = std::move(layers);
}

IVqMemPtr TVqFrameContent::Join() {
  if (IVqMemPtr data = FData.load()) return data;
  // One layer is the whole frame (a frame without layers); more are joined by the imaging layer.
  IVqMemPtr data = FLayers.empty() ? CreateVqMem() : FLayers.size() == 1 ? FLayers[0] : ComposeFromLayers(FLayers);
  // Stored even when it is the empty buffer, so later lock-free Data() calls get it without
  // joining again.
  FData.store(data);
  return data;
}

void TVqFrameContent::DetermineFormat(const IVqMemPtr& data) {
  if (FVideoFormat.load() >= 0) return;
  try {
    FVideoFormat.store(vq::GetVideoFormat(data));
  } catch (const std::exception&) {
    // A native frame the imaging layer cannot read (or no imaging layer): undetermined.
  }
}

int32_t TVqFrameContent::OriginalLayerCount() {
  if (FOriginalLayerCount < 0) {
    if (IsCustom()) {
      FOriginalLayerCount = 1;
    } else {
      try {
        FOriginalLayerCount = vq::GetLayerCount(Join());
      } catch (const std::exception&) {
        // The fallback is cached too, so unreadable data is not parsed again on each call.
        FOriginalLayerCount = 1;
      }
    }
  }
  return FOriginalLayerCount;
}

// Also sets FMaxScaleDown, which is why MaxScaleDown calls it first. If the data names 4 layers
// and 3 arrived, the shift is 1 and the largest scale-down is 1 << 2 = 4. The exponent is capped
// at 3, so the result never passes 8.
int32_t TVqFrameContent::ScaleDownShift() {
  if (FScaleDownShift >= 0) return FScaleDownShift;
  if (IsCustom()) {
    FScaleDownShift = 0;
    FMaxScaleDown = 8;
    return 0;
  }
  const int32_t c = OriginalLayerCount();
  const int32_t n = static_cast<int32_t>(FLayers.size());
  if (n > 0) {
    FScaleDownShift = std::max(c - n, 0);
    FMaxScaleDown = 1 << std::min(n - 1, 3);
  } else {
    FScaleDownShift = 0;
    // A whole frame with a single layer still allows 8, while one with 3 layers allows 4.
    FMaxScaleDown = c < 2 ? 8 : 1 << std::min(c - 1, 3);
  }
  return FScaleDownShift;
}

int32_t TVqFrameContent::MaxScaleDown() {
  ScaleDownShift();
  return FMaxScaleDown;
}

void TVqFrameContent::DetermineOriginalSize() {
  if (IsCustom() || FOriginalWidth >= 0) return;
  try {
    const int32_t shift = ScaleDownShift();
    const TVqSize size = GetOriginalVideoImageSizeInPixels(Join());
    // The data reports the size with all its layers; each missing top layer halves it. A reported
    // 1920 x 1080 with shift 1 becomes 960 x 540.
    FOriginalWidth = size.cx >> shift;
    FOriginalHeight = size.cy >> shift;
  } catch (const std::exception&) {
    // Zero rather than -1 marks the size as tried, so the check at the top stops another attempt.
    FOriginalWidth = FOriginalHeight = 0;
  }
  FSizeKnown.store(true, std::memory_order_release);
}

TVqSize TVqFrameContent::OriginalSize() {
  DetermineOriginalSize();
  return {std::max(FOriginalWidth, 0), std::max(FOriginalHeight, 0)};
}

std::vector<int32_t> TVqFrameContent::LayerSizes() {
  if (FLayerSizes.empty()) {
    if (IsCustom()) {
      if (FUnpackedCustomFrame) FLayerSizes = {static_cast<int32_t>(FUnpackedCustomFrame->GetSize())};
    } else if (IVqMemPtr data = FData.load()) {
      // Uses the data only if it is already there and does not join; without any, the result stays
      // empty and a later call tries again.
      FLayerSizes = vq::GetLayerSizes(data, 0);
    }
  }
  return FLayerSizes;
}

std::vector<IVqMemPtr> TVqFrameContent::Layers() {
  if (FLayers.empty()) {
    if (IsCustom()) {
      if (FUnpackedCustomFrame) FLayers = {FUnpackedCustomFrame};
    } else if (IVqMemPtr data = FData.load()) {
      // LayerSizes runs first because the split needs the number of layers.
      FLayers = DecomposeToLayers(data, static_cast<int32_t>(LayerSizes().size()));
    }
  }
  return FLayers;
}

void TVqFrameContent::Reset() {
  FSizeKnown.store(false, std::memory_order_relaxed);
  FUnpackedCustomFrame.reset();
  FData.store(nullptr);
  FVideoFormat.store(vfNone, std::memory_order_relaxed);
  FLayerSizes.clear();
  FLayers.clear();
  FOriginalWidth = FOriginalHeight = -1;
  // The -1 makes ScaleDownShift compute again, which also replaces the 0 put in FMaxScaleDown.
  FScaleDownShift = FOriginalLayerCount = -1;
  FMaxScaleDown = 0;
}

}  // namespace vq
