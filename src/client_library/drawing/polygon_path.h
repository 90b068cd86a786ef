// Thick polylines (polygon paths) and arrow outlines shared by the shapes and the renderer's
// callers: a point path widened into a band of triangles with mitred joints, one colour per
// segment, optional Catmull-Rom smoothing, optional border lines and direction arrowheads;
// drawn through the renderer's device, or rasterised into a layer map (mem_image.h) to measure
// coverage without a device. The rasterisers clip every triangle to the map, so a path reaching
// past the map's edges marks only the cells inside it.
//
// Pure functions over their own buffers; concurrent calls are safe on different devices and
// maps.
#pragma once

#include <array>
#include <cstdint>

#include "client_library/drawing/mem_image.h"
#include "client_library/render/direct_x.h"

namespace vq {

struct TVqPolygonPath {
  TVqScreenVertexList Triangles;  // 3 vertices a triangle
  TVqScreenVertexList Borders;    // 2 vertices a line
};

// The band of `width` on each side of the points Q (one colour per segment; segments past the
// colours take the first), with border lines when border_color is not 0.
TVqPolygonPath CreatePolygonPathFromPoints(const TVqVectorArray& q, float width, const TVqColorArray& colors,
                                           uint32_t border_color);
// The points the band follows: the path itself, or with `spline` the Catmull-Rom samples of its
// inner segments.
TVqVectorArray PolygonPathPoints(const TVqScreenVertexList& path, bool spline);
TVqVectorArray PolygonPathPoints(const TVqVectorArray& path, bool spline);

// Draws the path on the renderer's device, or with `image` rasterises its triangles into layer 0
// of the map (marks when the map is binary, counts otherwise).
void RenderPolygonPathColor(TVqDirectX* directx, float width, bool spline, const TVqScreenVertexList& path,
                            const TVqColorArray& colors, TVqMemImage* image, uint32_t border_color,
                            bool render_directions);
void RenderPolygonPath(TVqDirectX* directx, float width, bool spline, const TVqScreenVertexList& path,
                       uint32_t color, TVqMemImage* image, uint32_t border_color, bool render_directions);
// The same band in world coordinates (z 0), drawn through the device's world, view and
// projection transforms whatever its winding comes out as; with `image` rasterised as above.
void RenderPolygonPathColor_T(TVqDirectX* directx, float width, bool spline, const TVqScreenVertexList_T& path,
                              const TVqColorArray& colors, TVqMemImage* image, uint32_t border_color);
void RenderPolygonPath_T(TVqDirectX* directx, float width, bool spline, const TVqScreenVertexList_T& path,
                         uint32_t color, TVqMemImage* image, uint32_t border_color);

// Rasterisers of one integer triangle into a layer, clipped to the map.
void AddTriangleToBackground(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                             TVqMemImage& image, int32_t layer);
void AddTriangleToBinaryBackground(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                   TVqMemImage& image, int32_t layer);

bool CreateTriDirection(D3DXVECTOR2 start, D3DXVECTOR2 end, double ratio, uint32_t color,
                        TVqScreenVertexList& vertices);
// Fits the seven-point arrow (CreateDirection) into the four-point mask it runs across.
bool FitDirectionInPolygon(const std::array<TPoint, 4>& mask, D3DXVECTOR2 start, D3DXVECTOR2 end,
                           TVqVectorArray& points);

}  // namespace vq
