// Weaving two planar YUV 4:2:0 fields line by line into one frame.
#pragma once

#include <cstdint>

struct AVFrame;

namespace vq {

// frame2's rows become dst's even rows (0, 2, 4 ...) and frame1's the odd rows, height rows of
// luma and height div 2 of each chroma plane. Nothing is touched unless all three frames are
// AV_PIX_FMT_YUV420P, the sources hold the rows asked for and dst holds twice as many. Each
// row copies dst's line size, capped by the source's.
void Interleave420PFrames(AVFrame* dst, const AVFrame* frame1, const AVFrame* frame2, int32_t height);

}  // namespace vq
