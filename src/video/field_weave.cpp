/*
 * Weaves by plain row copies, plane by plane, once the checks have passed, so a rejected call
 * returns before its first write.
 */
#include "video/field_weave.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace vq {

void Interleave420PFrames(AVFrame* dst, const AVFrame* frame1, const AVFrame* frame2, int32_t height) {
  if (dst == nullptr || frame1 == nullptr || frame2 == nullptr || height <= 0) return;
  for (const AVFrame* f : {static_cast<const AVFrame*>(dst), frame1, frame2}) {
    if (f->format != AV_PIX_FMT_YUV420P) return;
  }
  if (frame1->height < height || frame2->height < height || dst->height < 2 * height) return;
  for (int plane = 0; plane < 3; ++plane) {
    // For height 540 this copies 540 luma and 270 chroma rows from each field, filling 1080 and
    // 540 rows of dst.
    const int rows = plane == 0 ? height : height / 2;
    const int line = dst->linesize[plane];
    // Strides may differ between frames; the smaller one keeps each copy inside both rows, padding
    // included.
    const size_t n2 = static_cast<size_t>(std::min(line, frame2->linesize[plane]));
    const size_t n1 = static_cast<size_t>(std::min(line, frame1->linesize[plane]));
    for (int r = 0; r < rows; ++r) {
      std::memcpy(dst->data[plane] + static_cast<ptrdiff_t>(2 * r) * line,
                  frame2->data[plane] + static_cast<ptrdiff_t>(r) * frame2->linesize[plane], n2);
      std::memcpy(dst->data[plane] + static_cast<ptrdiff_t>(2 * r + 1) * line,
                  frame1->data[plane] + static_cast<ptrdiff_t>(r) * frame1->linesize[plane], n1);
    }
  }
}

}  // namespace vq
