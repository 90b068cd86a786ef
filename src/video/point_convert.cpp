#include "video/point_convert.h"

#include <algorithm>
#include <cstddef>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace vq {
namespace {

// FFmpeg's 16.16 step from n source samples to m output samples, rounded to nearest.
int64_t ScaleStep(int32_t n, int32_t m) { return ((int64_t{n} << 16) + m / 2) / m; }

// The source sample of each of m output samples as SWS_POINT picks it: both grids centred (its
// position 128 of 256 on either side) put output sample i at (i + 1/2) steps, less half a
// source sample to make it an index, rounded to the nearest sample (the half samples cancel);
// a step within 10/65536 of one is a plain copy, and samples past either edge are clamped.
void PointPositions(int32_t n, int32_t m, std::vector<int32_t>& out) {
  out.resize(static_cast<size_t>(m));
  const int64_t step = ScaleStep(n, m);
  const bool copy = step > 0x10000 - 10 && step < 0x10000 + 10;
  int64_t pos = step >> 1;
  for (int32_t i = 0; i < m; ++i, pos += step) {
    const int64_t at = copy ? i : (pos >> 16);
    out[static_cast<size_t>(i)] = static_cast<int32_t>(std::clamp<int64_t>(at, 0, n - 1));
  }
}

// The step by which the entries grow from the first one, when they all do and it is one the
// row kernels are made for.
int32_t RegularStep(const std::vector<int32_t>& positions) {
  if (positions.size() < 2) return 0;
  const int32_t first = positions[0];
  const int32_t step = positions[1] - first;
  if (step != 1 && step != 2 && step != 4 && step != 8) return 0;
  for (size_t i = 2; i < positions.size(); ++i) {
    if (positions[i] != first + step * static_cast<int32_t>(i)) return 0;
  }
  return step;
}

template <bool kUYVY>
inline void PutPair(uint8_t* __restrict o, uint8_t y0, uint8_t y1, uint8_t u, uint8_t v) {
  if constexpr (kUYVY) {
    o[0] = u;
    o[1] = y0;
    o[2] = v;
    o[3] = y1;
  } else {
    o[0] = y0;
    o[1] = u;
    o[2] = y1;
    o[3] = v;
  }
}

// Rows whose columns step regularly: constant strides the compiler turns into vector shuffles.
// y, u and v start at the first sample taken.
template <int kStep, bool kUYVY>
void StepRow(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
             uint8_t* __restrict out, int32_t pairs, const int32_t*, const int32_t*) {
  for (int32_t i = 0; i < pairs; ++i) {
    PutPair<kUYVY>(out + ptrdiff_t{4} * i, y[ptrdiff_t{2 * kStep} * i], y[ptrdiff_t{2 * kStep} * i + kStep],
                   u[ptrdiff_t{kStep} * i], v[ptrdiff_t{kStep} * i]);
  }
}

// Any other sizes: the columns from the plan's tables (relative to the first ones).
template <bool kUYVY>
void TableRow(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
              uint8_t* __restrict out, int32_t pairs, const int32_t* luma, const int32_t* chroma) {
  for (int32_t i = 0; i < pairs; ++i) {
    PutPair<kUYVY>(out + ptrdiff_t{4} * i, y[luma[2 * i]], y[luma[2 * i + 1]], u[chroma[i]], v[chroma[i]]);
  }
}

using RowFunction = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, int32_t, const int32_t*,
                             const int32_t*);

template <bool kUYVY>
RowFunction PickRow(int32_t step) {
  switch (step) {
    case 1: return StepRow<1, kUYVY>;
    case 2: return StepRow<2, kUYVY>;
    case 4: return StepRow<4, kUYVY>;
    case 8: return StepRow<8, kUYVY>;
    default: return TableRow<kUYVY>;
  }
}

bool IsPlanar420(int32_t format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

}  // namespace

bool PointConverter::Handles(int32_t src_format, int32_t dst_format) {
  return IsPlanar420(src_format) && (dst_format == AV_PIX_FMT_UYVY422 || dst_format == AV_PIX_FMT_YUYV422);
}

void PointConverter::MakePlan(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t dst_height) {
  Plan& p = FPlan;
  if (p.SrcWidth == src_width && p.SrcHeight == src_height && p.DstWidth == dst_width && p.DstHeight == dst_height) {
    return;
  }
  p = Plan{src_width, src_height, dst_width, dst_height, {}, {}, {}, {}, 0};
  if (src_width == dst_width && src_height == dst_height) {
    // Equal sizes are repacked, not scaled: each chroma row serves two luma rows.
    p.LumaColumns.resize(size_t(dst_width));
    p.ChromaColumns.resize(size_t(dst_width / 2));
    p.LumaRows.resize(size_t(dst_height));
    p.ChromaRows.resize(size_t(dst_height));
    for (int32_t x = 0; x < dst_width; ++x) p.LumaColumns[size_t(x)] = x;
    for (int32_t x = 0; x < dst_width / 2; ++x) p.ChromaColumns[size_t(x)] = x;
    for (int32_t y = 0; y < dst_height; ++y) {
      p.LumaRows[size_t(y)] = y;
      p.ChromaRows[size_t(y)] = y / 2;
    }
  } else {
    // Chroma sizes round up, as FFmpeg's do; the packed output has full-height chroma.
    PointPositions(src_width, dst_width, p.LumaColumns);
    PointPositions((src_width + 1) / 2, dst_width / 2, p.ChromaColumns);
    PointPositions(src_height, dst_height, p.LumaRows);
    PointPositions((src_height + 1) / 2, dst_height, p.ChromaRows);
  }
  const int32_t luma_step = RegularStep(p.LumaColumns);
  p.Step = luma_step != 0 && RegularStep(p.ChromaColumns) == luma_step ? luma_step : 0;
}

bool PointConverter::Convert(const AVFrame& src, int32_t src_format, AVFrame& dst) {
  if (!Handles(src_format, dst.format)) return false;
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0 || dst.width % 2 != 0) return false;
  if (src.data[0] == nullptr || src.data[1] == nullptr || src.data[2] == nullptr || dst.data[0] == nullptr) {
    return false;
  }
  MakePlan(src.width, src.height, dst.width, dst.height);
  const Plan& p = FPlan;
  const RowFunction row =
      dst.format == AV_PIX_FMT_UYVY422 ? PickRow<true>(p.Step) : PickRow<false>(p.Step);
  // The step kernels index from the first sample taken; the tables hold absolute columns.
  const int32_t luma0 = p.Step != 0 ? p.LumaColumns.front() : 0;
  const int32_t chroma0 = p.Step != 0 ? p.ChromaColumns.front() : 0;
  const int32_t pairs = dst.width / 2;
  for (int32_t y = 0; y < dst.height; ++y) {
    const ptrdiff_t ly = p.LumaRows[size_t(y)], cy = p.ChromaRows[size_t(y)];
    row(src.data[0] + ly * src.linesize[0] + luma0, src.data[1] + cy * src.linesize[1] + chroma0,
        src.data[2] + cy * src.linesize[2] + chroma0, dst.data[0] + ptrdiff_t{y} * dst.linesize[0], pairs,
        p.LumaColumns.data(), p.ChromaColumns.data());
  }
  return true;
}

}  // namespace vq
