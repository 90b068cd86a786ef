#include "video/fill/polygon_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace vq {

namespace {

int64_t RoundCrossing(double x) {
  // Crossings of far-away edges are held inside the 32-bit range; the fill clips them anyway.
  const double r = std::nearbyint(x);  // ties to even in the default rounding mode
  return static_cast<int64_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// The sorted crossings of row y. A new crossing goes after the crossings with an equal X.
void RowCrossings(std::span<const TPoint> points, int32_t y, std::vector<int64_t>& xs) {
  xs.clear();
  const size_t n = points.size();
  for (size_t i = 0; i < n; ++i) {
    const TPoint& p1 = points[i];
    const TPoint& p2 = points[i + 1 < n ? i + 1 : 0];
    if (!((p1.Y <= y && y < p2.Y) || (p2.Y <= y && y < p1.Y))) continue;
    // The product in 64 bits: in 32 bits it would wrap for zones far outside the picture.
    const int64_t product = (int64_t{p2.X} - p1.X) * (int64_t{y} - p1.Y);
    const int64_t x = RoundCrossing(p1.X + static_cast<double>(product) / static_cast<double>(int64_t{p2.Y} - p1.Y));
    xs.insert(std::upper_bound(xs.begin(), xs.end(), x), x);
  }
}

// Calls fill(row, x, count) for every run of the polygon clipped to width x height.
template <class Fill>
void ForEachClippedRun(std::span<const TPoint> points, int32_t width, int32_t height, Fill fill) {
  if (points.empty() || width <= 0 || height <= 0) return;
  const TRect bounds = Polygon_GetBounds(points);
  const int64_t first_row = std::max<int64_t>(bounds.Top, 0);
  const int64_t end_row = std::min<int64_t>(bounds.Bottom, height);
  std::vector<int64_t> xs;
  for (int64_t y = first_row; y < end_row; ++y) {
    RowCrossings(points, static_cast<int32_t>(y), xs);
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      const int64_t x0 = std::max<int64_t>(xs[k], 0), x1 = std::min<int64_t>(xs[k + 1], width);
      if (x0 < x1) fill(static_cast<int32_t>(y), static_cast<int32_t>(x0), static_cast<int32_t>(x1 - x0));
    }
  }
}

}  // namespace

TRect Polygon_GetBounds(std::span<const TPoint> points) {
  if (points.empty()) return {0, 0, 1, 1};
  TRect r{points[0].X, points[0].Y, points[0].X, points[0].Y};
  for (const TPoint& p : points) {
    r.Left = std::min(r.Left, p.X);
    r.Top = std::min(r.Top, p.Y);
    r.Right = std::max(r.Right, p.X);
    r.Bottom = std::max(r.Bottom, p.Y);
  }
  // Plus 1 saturates: a point at the largest coordinate must not wrap the bounds round.
  if (r.Right < std::numeric_limits<int32_t>::max()) ++r.Right;
  if (r.Bottom < std::numeric_limits<int32_t>::max()) ++r.Bottom;
  return r;
}

TRangeList Polygon_GetFillRange(std::span<const TPoint> points, int32_t y) {
  std::vector<int64_t> xs;
  RowCrossings(points, y, xs);
  TRangeList ranges;
  for (size_t k = 0; k + 1 < xs.size(); k += 2) {
    ranges.push_back({static_cast<int32_t>(xs[k]), static_cast<int32_t>(std::min<int64_t>(
                                                        xs[k + 1] - xs[k], std::numeric_limits<int32_t>::max()))});
  }
  return ranges;
}

void FillPolygon(const IVqImagePtr& image, std::span<const TPoint> points) {
  if (!image || image->GetSampleSize() != 4 || image->GetSampleWidth() != 1 || image->GetPtr() == nullptr) return;
  ForEachClippedRun(points, image->GetWidth(), image->GetHeight(), [&](int32_t y, int32_t x, int32_t count) {
    uint8_t* row = image->GetPtrOfPixelRow(y);
    if (row != nullptr) std::memset(row + size_t(x) * 4, 0, size_t(count) * 4);
  });
}

void FillPolygonOnYUV420Frame(AVFrame* frame, std::span<const TPoint> points) {
  if (frame == nullptr || frame->format != AV_PIX_FMT_YUV420P) return;
  if (frame->data[0] == nullptr || frame->data[1] == nullptr || frame->data[2] == nullptr) return;
  ForEachClippedRun(points, frame->width, frame->height, [&](int32_t y, int32_t x, int32_t count) {
    std::memset(frame->data[0] + ptrdiff_t(y) * frame->linesize[0] + x, 0, size_t(count));
    const int32_t chroma_count = count / 2;
    if (chroma_count == 0) return;
    for (int plane = 1; plane <= 2; ++plane) {
      std::memset(frame->data[plane] + ptrdiff_t(y / 2) * frame->linesize[plane] + x / 2, 128, size_t(chroma_count));
    }
  });
}

}  // namespace vq
