/*
 * Computes the halved difference between two YUYV pictures and adds it back to a reference. Both
 * functions treat luma and chroma bytes alike and walk each frame by its own line size. They check
 * nothing: the frames must be allocated, packed 4:2:2 and of the same size.
 */
#include "video/imaging/mjpeg_diff.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
}

namespace vq {

namespace {

// Bytes of one YUYV row: pixel pairs of four bytes.
int RowBytes(const AVFrame* f) { return ((f->width + 1) / 2) * 4; }

}  // namespace

void MakeDiffResidual(const AVFrame* picture, const AVFrame* reference, AVFrame* residual) {
  const int bytes = RowBytes(picture);
  for (int y = 0; y < picture->height; ++y) {
    const uint8_t* p = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
    const uint8_t* r = reference->data[0] + static_cast<ptrdiff_t>(y) * reference->linesize[0];
    uint8_t* out = residual->data[0] + static_cast<ptrdiff_t>(y) * residual->linesize[0];
    for (int x = 0; x < bytes; ++x) {
      const int d = static_cast<int>(p[x]) - static_cast<int>(r[x]);
      // Rounded half, away from zero, so the reconstruction errs by at most one.
      const int half = d >= 0 ? (d + 1) / 2 : -((1 - d) / 2);
      // A difference of 5 gives 131 and comes back as 6; -5 gives 125 and -6. Only 255 passes the
      // top, 128 + 128 = 256, and is cut to 255, which restores 254.
      out[x] = static_cast<uint8_t>(std::clamp(128 + half, 0, 255));
    }
  }
}

void ApplyDiffResidual(const AVFrame* reference, const AVFrame* residual, AVFrame* picture) {
  const int bytes = RowBytes(picture);
  for (int y = 0; y < picture->height; ++y) {
    const uint8_t* r = reference->data[0] + static_cast<ptrdiff_t>(y) * reference->linesize[0];
    const uint8_t* d = residual->data[0] + static_cast<ptrdiff_t>(y) * residual->linesize[0];
    uint8_t* out = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
    for (int x = 0; x < bytes; ++x) {
      // Doubling can overshoot by one: reference 255 with residual 0 gives -1, clamped to 0. JPEG
      // loss can push it further.
      out[x] = static_cast<uint8_t>(std::clamp(static_cast<int>(r[x]) + 2 * (static_cast<int>(d[x]) - 128), 0, 255));
    }
  }
}

}  // namespace vq
