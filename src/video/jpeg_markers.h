// The markers of a bare JPEG (a picture a server sends without the native frame header): whether
// bytes are one, and the picture size its frame header gives. Read without the imaging layer,
// so a decoder can tell a bare JPEG from a native frame before it asks for frame information.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video/video_codec.h"

namespace vq {

// Whether the bytes begin as a JPEG does (a picture without the native frame header).
bool IsBareJPEG(const uint8_t* data, size_t size);
// The picture size a JPEG's frame header (SOF) gives; 0 x 0 when none comes before the scan
// or the bytes end first. Reads nothing outside the bytes.
TVqSize ReadJPEGPictureSize(const uint8_t* data, size_t size);

}  // namespace vq
