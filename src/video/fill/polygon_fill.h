// Blacking out polygons in decoded pictures by a scanline fill: the privacy-mask metadata
// draws each privacy zone's polygons (already converted to pixels) into a 32-bit RGB picture or
// an FFmpeg YUV 4:2:0 frame.
//
// Rule of a row: the edges crossing the row (half-open: an edge counts at its upper end, not
// its lower, horizontal edges never) give crossings at x1 + (x2 - x1)(y - y1)/(y2 - y1) rounded
// half to even; sorted, they pair up (even-odd rule) into runs from the first crossing up to,
// not including, the second. So a rectangle (0,0)-(10,10) fills pixels 0..9 of rows 0..9.
//
// Points may lie anywhere: every run is clipped to the picture before a byte is written, and
// a polygon wholly outside the picture writes nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "video/geometry/geometry_types.h"
#include "video/image.h"

struct AVFrame;

namespace vq {

// One run of one row: pixels X .. X + Count - 1. The count is 32-bit: the runs of polygons
// larger than a picture can exceed 65535 pixels.
struct TRange {
  int32_t X = 0;
  int32_t Count = 0;
  bool operator==(const TRange&) const = default;
};
using TRangeList = std::vector<TRange>;

// Smallest X and Y, largest X and Y plus 1; no points: (0, 0, 1, 1).
TRect Polygon_GetBounds(std::span<const TPoint> points);
// The runs of row y (unclipped), left to right; a last unpaired crossing is ignored.
TRangeList Polygon_GetFillRange(std::span<const TPoint> points, int32_t y);

// Zero bytes (colour and alpha) over the polygon in a picture of 4 bytes per pixel; a picture
// of another sample layout, or without pixels, is left unchanged.
void FillPolygon(const IVqImagePtr& image, std::span<const TPoint> points);
// Black over the polygon in a planar YUV 4:2:0 frame (luma 0, chroma 128: Count div 2 chroma
// bytes from X div 2 on row y div 2); a frame in another format is left unchanged.
void FillPolygonOnYUV420Frame(AVFrame* frame, std::span<const TPoint> points);

}  // namespace vq
