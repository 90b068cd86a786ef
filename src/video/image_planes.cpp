/*
 * Copies pixel rows between a picture's planes and one contiguous buffer. Both public functions go
 * through MovePlanes, which works out where each plane starts in the buffer, and CopyRows, which
 * moves the bytes in the direction asked for. No size is passed for the buffer, so the caller must
 * provide room for all the planes at the given line length.
 */
#include "video/image_planes.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace vq {

namespace {

enum class Direction { kToBuffer, kFromBuffer };

// Each side advances by its own step while only count bytes move. With a frame line of 736 and a
// buffer line of 720, 720 bytes are copied per row and the frame's last 16 stay untouched. A
// missing plane or a count of zero or less copies nothing.
void CopyRows(AVFrame* frame, int plane, int rows, uint8_t* buffer, int32_t buffer_step, int32_t line_step,
              int32_t count, Direction direction) {
  if (count <= 0 || frame->data[plane] == nullptr) return;
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(r) * line_step;
    uint8_t* buf = buffer + static_cast<ptrdiff_t>(r) * buffer_step;
    if (direction == Direction::kToBuffer) {
      std::memcpy(buf, row, static_cast<size_t>(count));
    } else {
      std::memcpy(row, buf, static_cast<size_t>(count));
    }
  }
}

void MovePlanes(const IVqImagePtr& image, uint8_t* buffer, int32_t line_length, Direction direction) {
  if (image == nullptr || buffer == nullptr) return;
  AVFrame* frame = image->GetAVFrame();
  if (frame == nullptr || frame->data[0] == nullptr) return;
  const int32_t n = std::min(line_length, frame->linesize[0]);
  const int height = frame->height;
  CopyRows(frame, 0, height, buffer, line_length, frame->linesize[0], n, direction);
  uint8_t* next = buffer + static_cast<ptrdiff_t>(height) * line_length;
  switch (image->GetPixelFormat()) {
    case pfYUV420P: {
      // For line_length 720 and height 480, Y fills 345600 bytes, V starts there with 240 rows of
      // 360, and U starts at 432000. Plane 2 goes before plane 1 to give the V, U order.
      const int32_t half = line_length / 2;
      const int rows = height / 2;
      CopyRows(frame, 2, rows, next, half, frame->linesize[2], std::min(half, frame->linesize[2]), direction);
      next += static_cast<ptrdiff_t>(rows) * half;
      CopyRows(frame, 1, rows, next, half, frame->linesize[1], std::min(half, frame->linesize[1]), direction);
      break;
    }
    case pfNV12:
      // The interleaved chroma rows follow the luma rows in both directions.
      CopyRows(frame, 1, height / 2, next, line_length, frame->linesize[0], n, direction);
      break;
    default:
      break;
  }
}

}  // namespace

void MoveVqImage(const IVqImagePtr& image, uint8_t* destination, int32_t line_length) {
  MovePlanes(image, destination, line_length, Direction::kToBuffer);
}

void MoveToVqImage(const IVqImagePtr& image, const uint8_t* source, int32_t line_length) {
  // The const_cast only serves the shared signature: with kFromBuffer, CopyRows reads from the
  // buffer and writes to the frame.
  MovePlanes(image, const_cast<uint8_t*>(source), line_length, Direction::kFromBuffer);
}

}  // namespace vq
