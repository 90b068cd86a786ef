// Pictures as JPEG and PNG files, through FFmpeg's MJPEG and PNG encoders and its demuxer.
// Used by IVqImage's SaveToBitmap and LoadFromBitmap.
#pragma once

#include <cstdint>
#include <string>

#include "video/pixel_format.h"

struct AVFrame;

namespace vq {

// PNG when the lower-cased extension is ".png", JPEG otherwise. Never raises: a failure
// writes nothing (file errors included).
void SavePictureFile(const AVFrame* frame, const std::string& file_name);
// The first picture of the file in format at (width div scale_down) x (height div scale_down),
// with the decoded picture's colour properties; nullptr on any failure.
AVFrame* LoadPictureFile(const std::string& file_name, TVqPixelFormat format, int32_t scale_down);

}  // namespace vq
