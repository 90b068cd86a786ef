// Copies of a picture's planes to and from a packed buffer, row by row with the smaller of the
// two line lengths (so padded lines on either side copy correctly). The buffer layout for
// pfYUV420P is Y, V, U (the Direct3D YV12 layout); for pfNV12 Y then the interleaved chroma
// rows; other formats are packed in plane 0.
#pragma once

#include <cstdint>

#include "video/image.h"

namespace vq {

void MoveVqImage(const IVqImagePtr& image, uint8_t* destination, int32_t line_length);
void MoveToVqImage(const IVqImagePtr& image, const uint8_t* source, int32_t line_length);

}  // namespace vq
