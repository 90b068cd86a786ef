// Areas (closed polygons) and masks (lists of areas) as the site stores them in camera records
// and detector metadata: loaders from their keyed and array document forms, bounds, and the
// turn of a mask for a rotated picture. Points are virtual coordinates (geometry/virtual_coords.h)
// unless a loader is asked to convert them to pixels of a picture of a given width.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/vq_data_fwd.h"
#include "video/geometry/geometry_types.h"
#include "video/pixel_format.h"

namespace vq {

// An area is closed from its last point back to its first.
using TVqArea = std::vector<TPoint>;
using TVqMask = std::vector<TVqArea>;
using TVqMaskArray = std::vector<TVqMask>;

// An area needs three points to cover anything; fills skip shorter ones.
inline constexpr size_t kMinAreaPoints = 3;

// {X1, Y1, X2, Y2} as left, top, right, bottom (missing items 0).
TRect LoadRect(const IVqDataPtr& data);
// One point per item (each a nested {X, Y}); with convert both coordinates become pixels of a
// picture `width` wide (both through the X conversion: the axes scale alike). Null: empty.
TVqArea LoadAreaFromVqData(const IVqDataPtr& data, bool convert = false, int32_t width = 0);
// A polyline of segments {X0, Y0, X1, Y1} as one area: the first segment's start, then every
// segment's end. No items: the one point (0, 0); null: empty.
TVqArea LoadLineListAsAreaFromVqData(const IVqDataPtr& data, bool convert = false, int32_t width = 0);
// One area per item, each in the point-list form, unconverted. Null: empty.
TVqMask LoadMaskFromVqData(const IVqDataPtr& data);
// x0, y0, x1, y1, ... as points (an odd last value is ignored).
TVqArea LoadAreaFromArray(std::span<const int16_t> values, bool convert = false, int32_t width = 0);
// One area per item, each an Int16 array. Null: empty.
TVqMask LoadMaskFromArrayVqData(const IVqDataPtr& data);

// The smallest rectangle holding the points; an empty area gives the inverted extreme rectangle
// (left and top INT32_MAX, right and bottom -INT32_MAX) that any union absorbs.
TRect CalculateAreaBound(const TVqArea& area);
// The union of the areas' bounds; (0, 0, 0, 0) for an empty mask.
TRect CalculateMaskBound(const TVqMask& mask);

// True when the mask covers something: at least one area of kMinAreaPoints or more.
bool MaskCoversAnything(const TVqMask& mask);

// A mask over the whole picture whatever its aspect (pictures up to 1:8 wide or tall); used
// where a zone must be blanked but its shape cannot be trusted.
TVqMask WholePictureMask();

// Turns a virtual point of a picture for the same picture turned by `rotation` (rt90 a quarter
// turn clockwise), whose size after the turn is rotated_width x rotated_height pixels. The
// point lands on the pixel to which the picture's own rotation moves the pixel under it: for
// rt90 pixel (x, y) goes to (rotated_width - 1 - y, x), for rt180 to (w - 1 - x, h - 1 - y), for
// rt270 to (y, rotated_height - 1 - x). rt0 leaves the point alone.
void RotatePoint(int32_t& x, int32_t& y, TVqRotationType rotation, int32_t rotated_width, int32_t rotated_height);
void RotateMask(TVqMask& mask, TVqRotationType rotation, int32_t rotated_width, int32_t rotated_height);
// The same over a flat x, y array; results stored back as 16-bit values (saturated).
void RotateMask(std::span<int16_t> values, TVqRotationType rotation, int32_t rotated_width, int32_t rotated_height);

}  // namespace vq
