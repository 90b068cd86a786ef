// The system's own imaging and codec library: library images over FFmpeg frames, decoders of
// the native formats 0 to 7 (JPEG, raw packed 4:2:2, the differential MJPEG), the MJPEG and
// MJPEG-DIFF encoders, frame inspection and layers. The codec objects of imaging_codecs.h wrap
// it; the rest of the video code reaches it through the calls of video/imaging_link.h, which
// hold this library from the start. docs/imaging-layer.md describes the formats.
//
// Handles are single-owner: a decoder, encoder or image is used by one thread at a time.
// Every failure raises (EVqVideoDecoder / EVqVideoEncoder with a message naming the fault);
// bad frame bytes never crash, hang or write outside a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mem.h"
#include "video/imaging_link.h"
#include "video/video_codec.h"

namespace vq {

using TCVqVideoDecoder = void*;
using TCVqVideoEncoder = void*;

// Decoder of one native format (5 and 6 are FFmpeg's, not the library's: refused).
TCVqVideoDecoder vqlib_decoder_create(TVqVideoFormat format);
// Parameters: "ScaleDown" (1, 2, 4 or 8) and "PixelFormat" (a mapped pixel format code).
void vqlib_decoder_config(TCVqVideoDecoder decoder, TCVqMemBuffer params);
// The picture later predicted frames refer to (converted to the decoder's working form).
void vqlib_decoder_setBaseImage(TCVqVideoDecoder decoder, TCVqImage image);
// Decodes one native frame into the (empty) image, in the configured pixel format and scale.
void vqlib_decoder_process(TCVqVideoDecoder* decoder, TCVqImage image, const uint8_t* data, size_t size);
void vqlib_decoder_destroy(TCVqVideoDecoder* decoder);

// Encoders of vfSTDMJPEG and vfSTDMJPEGDIFF (other formats are refused).
TCVqVideoEncoder vqlib_encoder_create(TVqVideoFormat format);
// vfSTDMJPEG: "Width", "Height", "Quality " (trailing blank). vfSTDMJPEGDIFF: "Width",
// "Height", "JPEGQuality", "Bits" (16), "IFrameInterval", "RPFrameInterval". Qualities are
// clamped to 1..100; a width or height of 0 takes the picture's own.
void vqlib_encoder_config(TCVqVideoEncoder encoder, TCVqMemBuffer params);
// One frame of the encoder's format written through DLL_IVqMemAllocator into out_mem;
// request 1 asks for a reference frame.
void vqlib_encoder_process(TCVqVideoEncoder encoder, void* out_mem, TCVqImage image, int32_t request);
void vqlib_encoder_destroy(TCVqVideoEncoder* encoder);

// The calls video/imaging_link.h holds.
TVqImagingCalls ImagingLibraryCalls();

}  // namespace vq
