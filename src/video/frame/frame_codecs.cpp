/*
 * Routes native decoding and JPEG encoding through a replaceable table of function pointers, so
 * the frame code does not call the imaging layer directly. The table starts as the imaging layer's
 * own; registering another redirects both calls for the whole process.
 */
#include "video/frame/frame_codecs.h"

#include <atomic>

#include "video/imaging/imaging_codecs.h"

namespace vq {

namespace {
const TVqFrameCodecCalls kImagingLayer{CreateVqVideoDecoder, CorvaneEncodeImage};
std::atomic<const TVqFrameCodecCalls*> g_calls{&kImagingLayer};
}  // namespace

// Returned by value, so a caller that registered another table can register this one again.
TVqFrameCodecCalls ImagingLayerFrameCodecCalls() { return kImagingLayer; }

void RegisterFrameCodecCalls(const TVqFrameCodecCalls& calls) {
  // Kept for the process, so a decode on another thread never reads a freed table.
  static TVqFrameCodecCalls stored;
  stored = calls;
  // The release store pairs with the acquire loads below: a thread that sees the new pointer also
  // sees the calls copied before it.
  g_calls.store(&stored, std::memory_order_release);
}

IVqVideoDecoderPtr CreateNativeVideoDecoder(const IVqMemPtr& frame, TVqPixelFormat pixel_format, int32_t scale_down) {
  const TVqFrameCodecCalls* calls = g_calls.load(std::memory_order_acquire);
  // Each entry is checked on its own, so a table with only an encoder still encodes.
  if (calls == nullptr || calls->CreateVqVideoDecoder == nullptr) throw EVqVideoDecoder("Imaging layer not available");
  return calls->CreateVqVideoDecoder(frame, pixel_format, scale_down);
}

IVqMemPtr EncodeImageAsJPEG(const IVqImagePtr& image, int32_t quality) {
  const TVqFrameCodecCalls* calls = g_calls.load(std::memory_order_acquire);
  if (calls == nullptr || calls->CorvaneEncodeImage == nullptr) throw EVqVideoEncoder("Imaging layer not available");
  return calls->CorvaneEncodeImage(image, quality);
}

}  // namespace vq
