// Quarter turns of decoded pictures in packed YUV 4:2:2 (YUYV and UYVY) without a detour
// through another format: the imaging decoder turns its YUYV pictures with it, the mobile
// recompression its UYVY pictures for clients that cannot turn them.
//
// One transposing kernel serves both directions: the direction is only the order of the row
// tables handed to it. Pictures are worked in tiles (16 x 8 or 32 x 16 pixels) so the rows
// read and written stay in cache. Luma moves exactly; each turned pixel pair takes the U and
// V of one source pair, never an average.
//
// The turned picture is as large as what the tiles cover: source columns beyond the last
// whole double tile and source rows beyond the last whole tile are dropped, so no row of the
// result is left unwritten. A picture too small for one tile is not turned.
//
// No lock: a picture is turned by one thread; the source is only read.
#pragma once

#include <cstdint>

#include "video/image.h"

namespace vq {

using TScanLine = uint8_t**;

// The turned picture marked with rotation, or source itself (unmarked) when it was not turned
// (rt0, rt180, or a picture smaller than one tile). The pixel format is not checked.
IVqImagePtr RotateYUYVVqImage(const IVqImagePtr& source, TVqRotationType rotation);
IVqImagePtr RotateUYVYVqImage(const IVqImagePtr& source, TVqRotationType rotation);

// Turned pictures from 16 x 8 and 32 x 16 pixel tiles, or nullptr for rt0, rt180 and
// pictures smaller than one tile.
IVqImagePtr RotateYUYVImage8x8(const IVqImagePtr& source, TVqRotationType rotation);
IVqImagePtr RotateUYVYImage8x8(const IVqImagePtr& source, TVqRotationType rotation);
IVqImagePtr RotateYUYVImage16x16(const IVqImagePtr& source, TVqRotationType rotation);
IVqImagePtr RotateUYVYImage16x16(const IVqImagePtr& source, TVqRotationType rotation);

// The kernels: n tile columns (T pixel pairs wide) by m tile rows (T rows high) of the source
// table, written transposed through the destination table (2T rows per tile column).
void DoRotate8x8YUYV(TScanLine dest, TScanLine source, int32_t n, int32_t m);
void DoRotate8x8UYVY(TScanLine dest, TScanLine source, int32_t n, int32_t m);
void DoRotate16x16YUYV(TScanLine dest, TScanLine source, int32_t n, int32_t m);
void DoRotate16x16UYVY(TScanLine dest, TScanLine source, int32_t n, int32_t m);

}  // namespace vq
