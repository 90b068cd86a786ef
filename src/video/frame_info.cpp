/*
 * Answers questions about a compressed frame from the cheapest source that knows: its custom
 * header, its JPEG markers, or else the imaging layer. The imaging layer is reached through a
 * table of function pointers, and each entry is tested before its call. Layer counts, whether
 * given by a caller or reported by the imaging layer, pass one range check before they size or
 * index anything.
 */
#include "video/frame_info.h"

#include "video/custom_frame.h"

namespace vq {

namespace {

// The caller passes the null test of the entry it is about to use, so a missing one raises
// EVqVideoDecoder instead of being called through a null pointer.
const TVqImagingCalls& RequireImaging(bool available) {
  if (!available) throw EVqVideoDecoder("Imaging layer not available");
  return ImagingCalls();
}

void CheckLayerCount(int32_t count) {
  if (count < 1 || count > kMaxFrameLayers) {
    throw EVqVideoDecoder("Invalid layer count: " + std::to_string(count));
  }
}

}  // namespace

TVqFrameInfo GetFrameInfo(const uint8_t* data, size_t size) {
  const auto& calls = RequireImaging(ImagingCalls().getFrameInfo != nullptr);
  TVqFrameInfo info = calls.getFrameInfo(data, size);
  // The offset is tested first so that the unsigned subtraction cannot wrap, and no sum is formed
  // that could overflow. With size 100, offset 90 and length 20, 20 > 10 refuses the frame.
  if (info.ElementaryOffset > size || info.ElementaryLength > size - info.ElementaryOffset) RaiseInvalidFrame();
  return info;
}

TVqFrameInfoResult GetFrameInfo(const IVqMemPtr& frame) {
  TVqFrameInfoResult result;
  result.Info = GetFrameInfo(frame->GetMemory(), frame->GetSize());
  result.ElementaryFrame = CreateVqMemMap(frame, result.Info.ElementaryOffset, result.Info.ElementaryLength);
  return result;
}

TVqVideoFormat GetVideoFormat(const IVqMemPtr& frame) {
  // Custom frames must be recognised before the imaging layer is asked, which reads only native
  // ones.
  if (TVqCustomFrameHeader header; ReadCustomFrameHeader(frame, header)) return header.Format;
  return GetFrameInfo(frame->GetMemory(), frame->GetSize()).VideoFormat;
}

TVqSize GetOriginalVideoImageSizeInPixels(const IVqMemPtr& frame) {
  if (frame == nullptr || frame->GetSize() == 0) return {};
  if (TVqCustomFrameHeader header; ReadCustomFrameHeader(frame, header)) return {header.Width, header.Height};
  if (IsBareJPEG(frame->GetMemory(), frame->GetSize())) return ReadJPEGPictureSize(frame->GetMemory(), frame->GetSize());
  TVqFrameInfo info = GetFrameInfo(frame->GetMemory(), frame->GetSize());
  return {info.Width, info.Height};
}

int32_t GetLayerCount(const IVqMemPtr& frame) {
  if (frame == nullptr || frame->GetSize() == 0) return 1;
  const auto& calls = RequireImaging(ImagingCalls().getLayerCount != nullptr);
  int32_t count = calls.getLayerCount(frame->GetMemBuffer());
  if (count == 0) return 1;
  // Zero has already become 1, so this refuses negative counts and those above kMaxFrameLayers.
  CheckLayerCount(count);
  return count;
}

std::vector<int32_t> GetLayerSizes(const IVqMemPtr& frame, int32_t layer_count) {
  if (layer_count == 0) layer_count = GetLayerCount(frame);
  CheckLayerCount(layer_count);
  // One layer is the whole frame, so this needs no imaging layer and also serves a null frame,
  // with size 0.
  if (layer_count == 1) return {static_cast<int32_t>(frame != nullptr ? frame->GetSize() : 0)};
  const auto& calls = RequireImaging(ImagingCalls().getLayerSizes != nullptr);
  std::vector<int32_t> sizes(static_cast<size_t>(layer_count));
  calls.getLayerSizes(frame->GetMemBuffer(), sizes.data(), layer_count);
  return sizes;
}

IVqMemPtr ComposeFromLayers(const std::vector<IVqMemPtr>& layers) {
  // An empty list is refused here too, as a count of 0.
  CheckLayerCount(static_cast<int32_t>(layers.size()));
  const auto& calls = RequireImaging(ImagingCalls().composeFromLayers != nullptr);
  std::vector<TCVqMemBuffer> records;
  records.reserve(layers.size());
  for (const auto& layer : layers) records.push_back(layer->GetMemBuffer());
  IVqMemPtr out = CreateVqMem();
  calls.composeFromLayers(out.get(), records.data(), static_cast<int32_t>(records.size()));
  return out;
}

std::vector<IVqMemPtr> DecomposeToLayers(const IVqMemPtr& frame, int32_t layer_count) {
  if (layer_count == 0) layer_count = GetLayerCount(frame);
  CheckLayerCount(layer_count);
  if (layer_count == 1) return {frame};
  const auto& calls = RequireImaging(ImagingCalls().decomposeToLayers != nullptr);
  std::vector<IVqMemPtr> outs;
  void* handles[kMaxFrameLayers];
  // The call is given no count, so it gets a buffer for every possible layer even when fewer are
  // wanted. For layer_count 2, four are made and the last two dropped afterwards. The handles are
  // raw pointers; outs keeps the buffers alive during the call.
  for (int i = 0; i < kMaxFrameLayers; ++i) {
    outs.push_back(CreateVqMem());
    handles[i] = outs.back().get();
  }
  calls.decomposeToLayers(frame->GetMemBuffer(), handles);
  outs.resize(static_cast<size_t>(layer_count));
  return outs;
}

}  // namespace vq
