/*
 * Wraps an FFmpeg frame in an opaque handle and turns its picture into a flat byte form and back.
 * Saving writes a 20-byte header and the unpadded planes to the caller's memory handle. Loading
 * checks the header against the buffer before it copies anything into a new frame. A new picture
 * is moved into the existing frame object, so pointers from vqlib_vqimage_get_avframe stay valid
 * until the image is destroyed.
 */
#include "video/imaging/library_image.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "video/av_codec.h"
#include "video/video_codec.h"

namespace vq {

namespace {

constexpr size_t kPictureHeaderSize = 20;
constexpr uint8_t kPictureMark[4] = {'C', 'V', 'P', 'I'};

struct TLibImage {
  AVFrame* Frame = nullptr;
};

// Rejects only a null handle; the pointer's real type cannot be checked.
TLibImage* Cast(TCVqImage image) {
  if (image == nullptr) throw EVqVideoDecoder("Imaging library: no image");
  return static_cast<TLibImage*>(image);
}

int32_t Read32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
               (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}

// Lowest byte first on every platform: 640 is stored as 80 02 00 00 in hex.
void Write32(uint8_t* p, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

TCVqImage vqlib_vqimage_create() {
  auto* image = new TLibImage;
  image->Frame = av_frame_alloc();
  if (image->Frame == nullptr) {
    delete image;
    throw EVqVideoDecoder("Imaging library: no memory for an image");
  }
  return image;
}

TCVqImage vqlib_vqimage_create_avframe(AVFrame* frame, TVqPixelFormat) {
  auto* image = new TLibImage;
  image->Frame = frame != nullptr ? frame : av_frame_alloc();
  return image;
}

AVFrame* vqlib_vqimage_get_avframe(TCVqImage image) { return image != nullptr ? Cast(image)->Frame : nullptr; }

// The picture moves without a copy, and the emptied frame object stays the caller's to free. Do
// not pass the image's own frame: the unref would drop its picture before the move.
void vqlib_vqimage_take_picture(TCVqImage image, AVFrame* frame) {
  TLibImage* target = Cast(image);
  // av_frame_move_ref overwrites its target without releasing it, so the old picture must be
  // dropped first or its buffers leak.
  av_frame_unref(target->Frame);
  av_frame_move_ref(target->Frame, frame);
}

void vqlib_vqimage_saveToVqMem(TCVqImage image, void* mem_handle) {
  const AVFrame* frame = Cast(image)->Frame;
  if (frame == nullptr || frame->data[0] == nullptr) throw EVqVideoEncoder("Imaging library: the image is empty");
  const TVqPixelFormat format = AVPixelFormatToVqPixelFormat(frame->format, true);
  const auto av_format = static_cast<AVPixelFormat>(frame->format);
  // Alignment 1 means rows without padding. A 4x2 YUYV picture takes 16 bytes, so the saved form
  // has 36.
  const int size = av_image_get_buffer_size(av_format, frame->width, frame->height, 1);
  if (size < 0) throw EVqVideoEncoder("Imaging library: the image cannot be saved");
  std::vector<uint8_t> out(kPictureHeaderSize + static_cast<size_t>(size));
  std::memcpy(out.data(), kPictureMark, 4);
  Write32(out.data() + 4, frame->width);
  Write32(out.data() + 8, frame->height);
  Write32(out.data() + 12, format);
  Write32(out.data() + 16, size);
  if (av_image_copy_to_buffer(out.data() + kPictureHeaderSize, size, frame->data, frame->linesize, av_format,
                              frame->width, frame->height, 1) < 0) {
    throw EVqVideoEncoder("Imaging library: the image cannot be saved");
  }
  DLL_IVqMemAllocator(mem_handle, out.data(), static_cast<int32_t>(out.size()));
}

void vqlib_vqimage_loadFromVqMem(TCVqImage image, TCVqMemBuffer buffer) {
  TLibImage* target = Cast(image);
  const auto* p = static_cast<const uint8_t*>(buffer.FData);
  // The size test comes before the mark is read and also keeps the later FSize -
  // kPictureHeaderSize from wrapping.
  if (p == nullptr || buffer.FSize < kPictureHeaderSize || std::memcmp(p, kPictureMark, 4) != 0) {
    throw EVqVideoDecoder("Imaging library: not a picture");
  }
  const int32_t width = Read32(p + 4), height = Read32(p + 8), format = Read32(p + 12);
  // Goes through uint32_t so that a size with its top bit set becomes a large positive number, not
  // a negative one.
  const int64_t size = static_cast<uint32_t>(Read32(p + 16));
  // The product is taken in 64 bits, as two large 32-bit sides would overflow an int.
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxDecodedPixels) {
    throw EVqVideoDecoder("Imaging library: picture size out of range");
  }
  const int32_t av_format = VqPixelFormatToAVPixelFormat(format, false);
  if (av_format < 0) throw EVqVideoDecoder("Imaging library: unknown pixel format " + std::to_string(format));
  const int expected = av_image_get_buffer_size(static_cast<AVPixelFormat>(av_format), width, height, 1);
  // The stated size must equal both what the format and sides need and what the buffer holds, so
  // the plane copy stays within the input; extra bytes at the end are refused too.
  if (expected < 0 || size != expected || buffer.FSize - kPictureHeaderSize != static_cast<uint64_t>(size)) {
    throw EVqVideoDecoder("Imaging library: picture data size does not match its header");
  }
  AVFrameHolder frame(CreateAndAllocFrame(width, height, av_format));
  if (frame.get() == nullptr) throw EVqVideoDecoder("Imaging library: no memory for the picture");
  uint8_t* planes[4] = {};
  int lines[4] = {};
  // Only points the planes into the buffer; the copy after it goes row by row, as the new frame's
  // rows may be padded.
  av_image_fill_arrays(planes, lines, p + kPictureHeaderSize, static_cast<AVPixelFormat>(av_format), width, height, 1);
  av_image_copy(frame.get()->data, frame.get()->linesize, const_cast<const uint8_t**>(planes), lines,
                static_cast<AVPixelFormat>(av_format), width, height);
  // The old picture is dropped only now, so every raise above leaves the image as it was.
  av_frame_unref(target->Frame);
  av_frame_move_ref(target->Frame, frame.get());
}

void vqlib_vqimage_destroy(TCVqImage image) {
  if (image == nullptr) return;
  auto* target = static_cast<TLibImage*>(image);
  av_frame_free(&target->Frame);
  delete target;
}

}  // namespace vq
