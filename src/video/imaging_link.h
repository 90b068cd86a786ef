// The calls of the imaging layer (the system's own imaging and codec library) that the codec
// base makes: library images over FFmpeg frames, pictures to and from buffers, the inspection
// of frames in the native formats and their layers, and the native-format picture decode.
// The calls hold the system's own imaging library (video/imaging/) from the first use on;
// RegisterImagingCalls replaces them. Entries left nullptr by a replacement make inspection
// raise EVqVideoDecoder "Imaging layer not available" and the library-image operations of
// pictures give their empty answers.
#pragma once

#include <cstdint>

#include "core/mem.h"
#include "video/pixel_format.h"

struct AVFrame;

namespace vq {

class IVqImage;

// Opaque library image.
using TCVqImage = void*;

struct TVqFrameInfo {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t VideoFormat = -1;
  int32_t FrameType = 0;
  bool ReferenceFrame = false;
  size_t ElementaryOffset = 0;  // within the inspected bytes
  size_t ElementaryLength = 0;
};

struct TVqImagingCalls {
  // Images. create_avframe takes the frame over (destroying the image releases it).
  TCVqImage (*vqimage_create)() = nullptr;
  TCVqImage (*vqimage_create_avframe)(AVFrame* frame, TVqPixelFormat format) = nullptr;
  AVFrame* (*vqimage_get_avframe)(TCVqImage image) = nullptr;
  // Writes the picture through DLL_IVqMemAllocator into the buffer behind mem_handle.
  void (*vqimage_saveToVqMem)(TCVqImage image, void* mem_handle) = nullptr;
  // Raises on bad data.
  void (*vqimage_loadFromVqMem)(TCVqImage image, TCVqMemBuffer buffer) = nullptr;
  void (*vqimage_destroy)(TCVqImage image) = nullptr;
  // Frame inspection of the native formats; raises on bytes it cannot read.
  TVqFrameInfo (*getFrameInfo)(const uint8_t* data, size_t size) = nullptr;
  int32_t (*getLayerCount)(TCVqMemBuffer buffer) = nullptr;
  void (*getLayerSizes)(TCVqMemBuffer buffer, int32_t* sizes, int32_t count) = nullptr;
  void (*composeFromLayers)(void* out_mem_handle, const TCVqMemBuffer* layers, int32_t count) = nullptr;
  void (*decomposeToLayers)(TCVqMemBuffer buffer, void* out_mem_handles[4]) = nullptr;
  // The native-format picture decode (full size, the given pixel format and rotation).
  std::shared_ptr<IVqImage> (*CorvaneDecodeImage)(const IVqMemPtr& mem, TVqRotationType rotation,
                                                  TVqPixelFormat format, int32_t scale_down) = nullptr;
};

// Replaces the imaging layer's calls (once, at start-up, before decoding starts).
void RegisterImagingCalls(const TVqImagingCalls& calls);
// The calls in force.
const TVqImagingCalls& ImagingCalls();

}  // namespace vq
