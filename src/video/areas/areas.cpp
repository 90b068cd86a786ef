/*
 * Loads rectangles, areas and masks from documents or flat 16-bit arrays, computes their bounds
 * and turns their points along with a rotated picture. The area loaders pass each point through
 * one helper, which scales it to pixels only on request, and the mask loaders build on the area
 * loaders with default arguments. Rotation takes virtual coordinates to pixels, turns them there
 * and converts them back.
 */
#include "video/areas/areas.h"

#include <algorithm>
#include <limits>

#include "data/vq_data.h"
#include "video/geometry/virtual_coords.h"
#include "video/geometry/rect_geometry.h"

namespace vq {
namespace {

TPoint Converted(TPoint p, bool convert, int32_t width) {
  if (!convert) return p;
  return {vqlib_getPixelXByVirtualX(p.X, width), vqlib_getPixelXByVirtualX(p.Y, width)};
}

// Clamps instead of wrapping: 40000 becomes 32767, where a plain cast would give -25536.
int16_t Saturated16(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

}  // namespace

TRect LoadRect(const IVqDataPtr& data) {
  if (!data) return {};
  return {data->ReadInteger("X1"), data->ReadInteger("Y1"), data->ReadInteger("X2"), data->ReadInteger("Y2")};
}

TVqArea LoadAreaFromVqData(const IVqDataPtr& data, bool convert, int32_t width) {
  TVqArea points;
  if (!data) return points;
  const int count = data->GetCount();
  points.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const IVqDataPtr item = data->ReadVqData(i);
    points.push_back(Converted({item->ReadInteger("X"), item->ReadInteger("Y")}, convert, width));
  }
  return points;
}

// Takes the segments as a connected line: the first gives its start and end, each later one only
// its end. Segments (0,0)-(5,0) and (5,0)-(5,5) give three points.
TVqArea LoadLineListAsAreaFromVqData(const IVqDataPtr& data, bool convert, int32_t width) {
  TVqArea points;
  if (!data) return points;
  const int count = data->GetCount();
  // An empty list yields one default point, unlike a null document, which yields none.
  if (count == 0) return {TPoint{}};
  points.reserve(static_cast<size_t>(count) + 1);
  for (int i = 0; i < count; ++i) {
    const IVqDataPtr item = data->ReadVqData(i);
    if (i == 0) points.push_back(Converted({item->ReadInteger("X0"), item->ReadInteger("Y0")}, convert, width));
    points.push_back(Converted({item->ReadInteger("X1"), item->ReadInteger("Y1")}, convert, width));
  }
  return points;
}

TVqMask LoadMaskFromVqData(const IVqDataPtr& data) {
  TVqMask mask;
  if (!data) return mask;
  const int count = data->GetCount();
  mask.reserve(static_cast<size_t>(count));
  // A null child still adds an empty area, so an area's index matches its place in the document.
  for (int i = 0; i < count; ++i) mask.push_back(LoadAreaFromVqData(data->ReadVqData(i)));
  return mask;
}

TVqArea LoadAreaFromArray(std::span<const int16_t> values, bool convert, int32_t width) {
  TVqArea points;
  points.reserve(values.size() / 2);
  // Testing i + 1 ignores an unpaired last value: five values give two points.
  for (size_t i = 0; i + 1 < values.size(); i += 2) points.push_back(Converted({values[i], values[i + 1]}, convert, width));
  return points;
}

TVqMask LoadMaskFromArrayVqData(const IVqDataPtr& data) {
  TVqMask mask;
  if (!data) return mask;
  const int count = data->GetCount();
  mask.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::vector<int16_t> values = data->ReadInt16Array(i);
    mask.push_back(LoadAreaFromArray(values));
  }
  return mask;
}

TRect CalculateAreaBound(const TVqArea& area) { return GetBound(area); }

TRect CalculateMaskBound(const TVqMask& mask) {
  if (mask.empty()) return {};
  // Starts from the first area, since a default rectangle could stretch the union to a place no
  // area reaches.
  TRect r = CalculateAreaBound(mask.front());
  for (size_t i = 1; i < mask.size(); ++i) {
    const TRect b = CalculateAreaBound(mask[i]);
    r = {std::min(r.Left, b.Left), std::min(r.Top, b.Top), std::max(r.Right, b.Right), std::max(r.Bottom, b.Bottom)};
  }
  return r;
}

bool MaskCoversAnything(const TVqMask& mask) {
  return std::any_of(mask.begin(), mask.end(), [](const TVqArea& a) { return a.size() >= kMinAreaPoints; });
}

TVqMask WholePictureMask() {
  constexpr int32_t kFar = kVirtualCoordinateScale * 8;
  return {{{0, 0}, {kFar, 0}, {kFar, kFar}, {0, kFar}}};
}

// Turns x and y in place; the sizes are those of the picture after the turn. With rt90, a 640x480
// source becomes 480x640, and its pixel (0,0) lands at (479,0), the top right corner.
void RotatePoint(int32_t& x, int32_t& y, TVqRotationType rotation, int32_t rotated_width, int32_t rotated_height) {
  // Returns before the trip through pixels, which could round the values.
  if (rotation == rt0) return;
  // The picture before the turn: its width is the turned height for a quarter turn.
  const int32_t source_width = rotation == rt180 ? rotated_width : rotated_height;
  const int32_t px = vqlib_getPixelXByVirtualX(x, source_width);
  const int32_t py = vqlib_getPixelYByVirtualY(y, source_width);
  int32_t nx = px, ny = py;
  switch (rotation) {
    case rt90:
      nx = rotated_width - 1 - py;
      ny = px;
      break;
    case rt180:
      nx = rotated_width - 1 - px;
      ny = rotated_height - 1 - py;
      break;
    case rt270:
      nx = py;
      ny = rotated_height - 1 - px;
      break;
    case rt0:
      break;
  }
  // The scale now follows the turned width, not source_width as on the way in.
  x = vqlib_getVirtualXByPixelX(nx, rotated_width);
  y = vqlib_getVirtualYByPixelY(ny, rotated_width);
}

void RotateMask(TVqMask& mask, TVqRotationType rotation, int32_t rotated_width, int32_t rotated_height) {
  for (TVqArea& area : mask) {
    for (TPoint& p : area) RotatePoint(p.X, p.Y, rotation, rotated_width, rotated_height);
  }
}

void RotateMask(std::span<int16_t> values, TVqRotationType rotation, int32_t rotated_width, int32_t rotated_height) {
  for (size_t i = 0; i + 1 < values.size(); i += 2) {
    // RotatePoint needs 32-bit references, so the pair is copied out and narrowed again
    // afterwards.
    int32_t x = values[i], y = values[i + 1];
    RotatePoint(x, y, rotation, rotated_width, rotated_height);
    values[i] = Saturated16(x);
    values[i + 1] = Saturated16(y);
  }
}

}  // namespace vq
