// Baseline JPEG of packed 4:2:2 (YUYV) pictures through libjpeg-turbo: the picture's samples
// go in as YCbCr with 2x1 chroma, so the chroma of a pixel pair is coded as it is, and come
// back the same way (no colour conversion, chroma replicated rather than interpolated).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;

namespace vq {

// Quality 1..100 (values outside are clamped). yuyv is an AV_PIX_FMT_YUYV422 frame.
std::vector<uint8_t> EncodeYUYVToJpeg(const AVFrame* yuyv, int32_t quality);

// A new AV_PIX_FMT_YUYV422 frame of exactly width x height; raises EVqVideoDecoder naming the
// fault for data that is not a JPEG of that size or is damaged.
AVFrame* DecodeJpegToYUYV(const uint8_t* data, size_t size, uint32_t width, uint32_t height);

}  // namespace vq
