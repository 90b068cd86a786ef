/*
 * Writes and reads the header that marks a custom frame, and picks the decoder for a format.
 * Building copies header and payload into one new buffer. Reading works in layers: the recognition
 * test, then the header fields, then a view of the payload. Each layer calls the one before it, so
 * no field is handed out from a buffer that failed the test.
 */
#include "video/custom_frame.h"

#include <cstring>

#include "video/bosch_video_decoder.h"
#include "video/ffmpeg_video_decoder.h"

namespace vq {

namespace {

// Byte shifts give the same layout on any host and need no alignment: 0x8001 in 4 bytes becomes 01
// 80 00 00.
void PutLE(uint8_t* p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLE(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

IVqMemPtr CreateCustomVideoFrame(const IVqMemPoolPtr& pool, TVqVideoFormat format, int32_t width, int32_t height,
                                 const void* data1, size_t size1, const void* data2, size_t size2) {
  if (format < 0x8000) {
    throw EVqCustomVideoFrame("CreateCustomVideoFrame: Invalid custom video format (" + std::to_string(format) + ")");
  }
  const size_t total = kCustomFrameHeaderSize + size1 + size2;
  IVqMemPtr frame = pool != nullptr ? pool->GetVqMem(total) : CreateVqMem(total);
  uint8_t* p = frame->GetMemory();
  std::memcpy(p, "FRM", 3);
  p[3] = 1;
  PutLE(p + 4, static_cast<uint32_t>(format), 4);
  // A width of 70000 would be stored as 4464, its low 16 bits.
  PutLE(p + 8, static_cast<uint32_t>(width) & 0xFFFF, 2);
  PutLE(p + 10, static_cast<uint32_t>(height) & 0xFFFF, 2);
  PutLE(p + 12, 0, 4);
  // An empty block may come with a null pointer, which memcpy must not be given.
  if (size1 > 0) std::memcpy(p + kCustomFrameHeaderSize, data1, size1);
  if (size2 > 0) std::memcpy(p + kCustomFrameHeaderSize + size1, data2, size2);
  return frame;
}

IVqMemPtr CreateCustomVideoFrame(const IVqMemPoolPtr& pool, TVqVideoFormat format, int32_t width, int32_t height,
                                 const void* data, size_t size) {
  return CreateCustomVideoFrame(pool, format, width, height, nullptr, 0, data, size);
}

IVqMemPtr CreateCustomVideoFrame(TVqVideoFormat format, int32_t width, int32_t height, const void* data,
                                 size_t size) {
  return CreateCustomVideoFrame(nullptr, format, width, height, nullptr, 0, data, size);
}

bool IsCustomVideoFrame(const IVqMemPtr& frame) {
  // A bare header of 16 bytes is refused too, so an unpacked payload has at least one byte.
  if (frame == nullptr || frame->GetSize() <= kCustomFrameHeaderSize) return false;
  const uint8_t* p = frame->GetMemory();
  // The cast makes codes from 0x80000000 up negative, so they fail the test as well.
  return std::memcmp(p, "FRM", 3) == 0 && p[3] == 1 && static_cast<int32_t>(GetLE(p + 4, 4)) >= 0x8000;
}

// The header is written only on success; on false it keeps what it held before.
bool ReadCustomFrameHeader(const IVqMemPtr& frame, TVqCustomFrameHeader& header) {
  try {
    if (!IsCustomVideoFrame(frame)) return false;
    const uint8_t* p = frame->GetMemory();
    header.Format = static_cast<int32_t>(GetLE(p + 4, 4));
    header.Width = static_cast<int32_t>(GetLE(p + 8, 2));
    header.Height = static_cast<int32_t>(GetLE(p + 10, 2));
    return true;
  } catch (const std::exception&) {
    // A view whose root has shrunk under it: not a frame we can read.
    return false;
  }
}

bool UnpackCustomFrame(const IVqMemPtr& frame, TVqCustomFrameHeader& header, IVqMemPtr& payload) {
  // Cleared before frame is read, so payload and frame must not be the same variable.
  payload = nullptr;
  try {
    if (!ReadCustomFrameHeader(frame, header)) return false;
    payload = CreateVqMemMap(frame, kCustomFrameHeaderSize, frame->GetSize() - kCustomFrameHeaderSize);
    return true;
  } catch (const std::exception&) {
    // A view whose root has shrunk under it: not a frame we can read.
    payload = nullptr;
    return false;
  }
}

IVqVideoDecoderPtr CreateCustomVideoDecoder(const IVqMemPtr&, TVqVideoFormat format, TVqPixelFormat pixel_format,
                                            int32_t scale_down) {
  IVqVideoDecoderPtr decoder;
  switch (format) {
    case vfBoschH263: decoder = CreateBoschVideoDecoder(pixel_format, scale_down); break;
    case vfH263Interlace: decoder = CreateH263InterlacedVideoDecoder(pixel_format, scale_down); break;
    case vfHikvision: decoder = CreateHikvisionVideoDecoder(pixel_format, scale_down); break;
    // A custom frame never holds the standard JPEG of the FFmpeg table.
    case vfSTDMJPEG: break;
    default: decoder = CreateFFmpegVideoDecoder(format, pixel_format, scale_down); break;
  }
  // Catches the JPEG case and any factory that made no decoder, so callers do not get a null
  // pointer.
  if (decoder == nullptr) RaiseDecoderInvalidVideoFormat(format);
  return decoder;
}

}  // namespace vq
