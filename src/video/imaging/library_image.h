// Library images: an FFmpeg frame owned by the imaging library, and the picture form in which
// it goes to and from a buffer:
//   0 "CVPI" | 4 width (i32) | 8 height (i32) | 12 pixel format (i32) | 16 data size (u32)
//   20 the planes back to back, rows without padding
#pragma once

#include <cstdint>

#include "core/mem.h"
#include "video/imaging_link.h"

struct AVFrame;

namespace vq {

TCVqImage vqlib_vqimage_create();
// Takes the frame over.
TCVqImage vqlib_vqimage_create_avframe(AVFrame* frame, TVqPixelFormat format);
// The image's frame: the same frame object for the image's whole life.
AVFrame* vqlib_vqimage_get_avframe(TCVqImage image);
// Replaces the picture of the image with frame's (frame is left empty).
void vqlib_vqimage_take_picture(TCVqImage image, AVFrame* frame);
void vqlib_vqimage_saveToVqMem(TCVqImage image, void* mem_handle);
// Raises EVqVideoDecoder for bytes that are not a picture form.
void vqlib_vqimage_loadFromVqMem(TCVqImage image, TCVqMemBuffer buffer);
void vqlib_vqimage_destroy(TCVqImage image);

}  // namespace vq
