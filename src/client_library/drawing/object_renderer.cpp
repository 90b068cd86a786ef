/*
 * Passes drawing calls on to a TVqDirectX renderer in one of two vertex forms, screen or world, so
 * that a shape can issue the same calls and let virtual dispatch pick the form. The base class
 * uses the plain functions and the derived class the ones ending in _T, both through the FDirectX
 * pointer held by the base. That pointer is dereferenced without a test, so it must be set before
 * the first forwarded call. The path routines differ: they turn the points into vertices here and
 * draw with the renderer passed as an argument.
 */
#include "client_library/drawing/object_renderer.h"

#include "client_library/drawing/polygon_path.h"

namespace vq {

namespace {

// Reduces a point list to its first entry: (5, 5), (9, 5), (9, 9) becomes one vertex at (5, 5),
// and an empty list stays empty. The test for empty has to come first, since points[0] on an empty
// vector is undefined behaviour.
std::vector<TVqScreenVertex> FirstPointOnly(const std::vector<TPoint>& points) {
  if (points.empty()) return {};
  return {CreateVertex({static_cast<float>(points[0].X), static_cast<float>(points[0].Y)}, {0, 0}, 0)};
}

// The world renderer needs this reduction in its own vertex type; the rule for an empty list is
// the same as in FirstPointOnly.
std::vector<TVqScreenVertex_T> FirstPointOnly_T(const std::vector<TPoint>& points) {
  if (points.empty()) return {};
  return {CreateVertex_T({static_cast<float>(points[0].X), static_cast<float>(points[0].Y)}, {0, 0}, 0)};
}

// Makes one vertex per path point, in order and without dropping duplicates, so index i still
// means the same point to a caller that passes a colour array beside the path. The remaining
// vertex fields are zero because colours travel to the path routine as a separate argument.
TVqScreenVertexList ScreenPath(const TVqVectorArray& path) {
  TVqScreenVertexList v;
  v.reserve(path.size());
  for (const D3DXVECTOR2& p : path) v.push_back(CreateVertex(p, {0, 0}, 0));
  return v;
}

// Same one-to-one conversion as ScreenPath, but into world vertices, whose positions the device's
// transforms still have to act on.
TVqScreenVertexList_T WorldPath(const TVqVectorArray& path) {
  TVqScreenVertexList_T v;
  v.reserve(path.size());
  for (const D3DXVECTOR2& p : path) v.push_back(CreateVertex_T(p, {0, 0}, 0));
  return v;
}

}  // namespace

// Selects the screen vertex layout on the device. The layout is device state, so it stays in force
// until something sets another one; the forwarding methods below don't set it here themselves.
void TVqDirectXObjectRenderer::SetFVF() { FDirectX->D3DDevice()->SetFVF(kScreenVertexFVF); }
void TVqDirectXObjectRenderer::RenderLine(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t c) { FDirectX->RenderLine(s, e, c); }
// The fourth argument is a float width. An integer colour passed there compiles and is converted
// to a width, so a border colour needs the five-argument overload below.
void TVqDirectXObjectRenderer::RenderLine(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t c, float w) {
  FDirectX->RenderLine(s, e, c, w);
}
void TVqDirectXObjectRenderer::RenderLine(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t c, uint32_t b, float w) {
  FDirectX->RenderLine(s, e, c, b, w);
}
void TVqDirectXObjectRenderer::RenderPolygon(const std::vector<TPoint>& p, uint32_t c) { FDirectX->RenderPolygon(p, c); }
// The third parameter selects this overload and is passed on unchanged, while the points are first
// cut down by FirstPointOnly. The two-argument overload above hands over the full list.
void TVqDirectXObjectRenderer::RenderPolygon(const std::vector<TPoint>& p, uint32_t b, bool border) {
  FDirectX->RenderPolygon(FirstPointOnly(p), b, border);
}
void TVqDirectXObjectRenderer::RenderFilledPolygon(const std::vector<TPoint>& p, uint32_t c) {
  FDirectX->RenderFilledPolygon(p, c);
}
// The indices are 16-bit and refer to positions in p, so p and i must be built together: adding or
// reordering points without rewriting the indices changes the triangles.
void TVqDirectXObjectRenderer::RenderIndexedFilledPolygon(const std::vector<TPoint>& p,
                                                          const std::vector<uint16_t>& i, uint32_t c) {
  FDirectX->RenderIndexedFilledPolygon(p, i, c);
}
void TVqDirectXObjectRenderer::RenderRect(const TVqDXRect& r, uint32_t c, uint8_t w) { FDirectX->RenderRect(r, c, w); }
// Differs from the overload above just in the type of its last parameter. A plain int argument
// converts equally well to uint8_t and to bool and is therefore ambiguous, so callers need to pass
// one of the exact types.
void TVqDirectXObjectRenderer::RenderRect(const TVqDXRect& r, uint32_t c, bool d) { FDirectX->RenderRect(r, c, d); }
void TVqDirectXObjectRenderer::RenderTexturedRect(const TVqDXRect& r, uint32_t c) { FDirectX->RenderTexturedRect(r, c); }
void TVqDirectXObjectRenderer::RenderTexturedRect(const TVqDXRect& r, const std::vector<uint32_t>& c) {
  FDirectX->RenderTexturedRect(r, c);
}
void TVqDirectXObjectRenderer::RenderTexturedRect(const TVqDXRect& r, uint32_t c, D3DXVECTOR2 t0, D3DXVECTOR2 t1,
                                                  D3DXVECTOR2 t2, D3DXVECTOR2 t3) {
  FDirectX->RenderTexturedRect(r, c, t0, t1, t2, t3);
}
void TVqDirectXObjectRenderer::RenderTexturedRect(const TVqDXRect& r, uint32_t c, const TVqDXRect& t) {
  FDirectX->RenderTexturedRect(r, c, t);
}
void TVqDirectXObjectRenderer::RenderCircle(TPoint p, float r, uint32_t c, float d, bool nb, uint32_t b) {
  FDirectX->RenderCircle(p, r, c, d, nb, b);
}
// The segment count sits between the radius and the colour, which shifts the later arguments by
// one place compared with the overload above.
void TVqDirectXObjectRenderer::RenderCircle(TPoint p, float r, int32_t s, uint32_t c, float d, bool nb, uint32_t b) {
  FDirectX->RenderCircle(p, r, s, c, d, nb, b);
}
void TVqDirectXObjectRenderer::RenderVerticalAlphaLine(TPoint c, int32_t s, int32_t o, int32_t r, int32_t g,
                                                       int32_t b, int32_t a, int32_t a1) {
  FDirectX->RenderVerticalAlphaLine(c, s, o, r, g, b, a, a1);
}
void TVqDirectXObjectRenderer::RenderHoriztalAlphaLine(TPoint c, int32_t s, int32_t o, int32_t r, int32_t g,
                                                       int32_t b, int32_t a, int32_t a1) {
  FDirectX->RenderHoriztalAlphaLine(c, s, o, r, g, b, a, a1);
}
void TVqDirectXObjectRenderer::RenderDirection(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t c, uint32_t b, float w) {
  FDirectX->RenderDirection(s, e, c, b, w);
}
void TVqDirectXObjectRenderer::RenderArrow(const TVqVectorArray& p, uint32_t c, uint32_t b) {
  FDirectX->RenderArrow(p, c, b);
}

// Counterpart of the base SetFVF for world vertices. The _T calls below work with this layout, so
// a switch between the two renderer classes on one device needs a matching SetFVF call.
void TVqDirectXTransformedRenderer::SetFVF() { FDirectX->D3DDevice()->SetFVF(kWorldVertexFVF); }
void TVqDirectXTransformedRenderer::RenderLine(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t c) {
  FDirectX->RenderLine_T(s, e, c);
}
void TVqDirectXTransformedRenderer::RenderLine(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t c, float w) {
  FDirectX->RenderLine_T(s, e, c, w);
}
void TVqDirectXTransformedRenderer::RenderLine(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t c, uint32_t b, float w) {
  FDirectX->RenderLine_T(s, e, c, b, w);
}
void TVqDirectXTransformedRenderer::RenderPolygon(const std::vector<TPoint>& p, uint32_t c) {
  FDirectX->RenderPolygon_T(p, c);
}
// Keeps the behaviour of the base overload, including the cut to one vertex, so that both
// coordinate modes treat a bordered polygon alike.
void TVqDirectXTransformedRenderer::RenderPolygon(const std::vector<TPoint>& p, uint32_t b, bool border) {
  FDirectX->RenderPolygon_T(FirstPointOnly_T(p), b, border);
}
void TVqDirectXTransformedRenderer::RenderFilledPolygon(const std::vector<TPoint>& p, uint32_t c) {
  FDirectX->RenderFilledPolygon_T(p, c);
}
void TVqDirectXTransformedRenderer::RenderIndexedFilledPolygon(const std::vector<TPoint>& p,
                                                               const std::vector<uint16_t>& i, uint32_t c) {
  FDirectX->RenderIndexedFilledPolygon_T(p, i, c);
}
void TVqDirectXTransformedRenderer::RenderRect(const TVqDXRect& r, uint32_t c, uint8_t w) {
  FDirectX->RenderRect_T(r, c, w);
}
void TVqDirectXTransformedRenderer::RenderRect(const TVqDXRect& r, uint32_t c, bool d) {
  FDirectX->RenderRect_T(r, c, d);
}
void TVqDirectXTransformedRenderer::RenderTexturedRect(const TVqDXRect& r, uint32_t c) {
  FDirectX->RenderTexturedRect_T(r, c);
}
void TVqDirectXTransformedRenderer::RenderTexturedRect(const TVqDXRect& r, const std::vector<uint32_t>& c) {
  FDirectX->RenderTexturedRect_T(r, c);
}
void TVqDirectXTransformedRenderer::RenderTexturedRect(const TVqDXRect& r, uint32_t c, D3DXVECTOR2 t0, D3DXVECTOR2 t1,
                                                       D3DXVECTOR2 t2, D3DXVECTOR2 t3) {
  FDirectX->RenderTexturedRect_T(r, c, t0, t1, t2, t3);
}
void TVqDirectXTransformedRenderer::RenderTexturedRect(const TVqDXRect& r, uint32_t c, const TVqDXRect& t) {
  FDirectX->RenderTexturedRect_T(r, c, t);
}
void TVqDirectXTransformedRenderer::RenderCircle(TPoint p, float r, uint32_t c, float d, bool nb, uint32_t b) {
  FDirectX->RenderCircle_T(p, r, c, d, nb, b);
}
void TVqDirectXTransformedRenderer::RenderCircle(TPoint p, float r, int32_t s, uint32_t c, float d, bool nb,
                                                 uint32_t b) {
  FDirectX->RenderCircle_T(p, r, s, c, d, nb, b);
}
void TVqDirectXTransformedRenderer::RenderVerticalAlphaLine(TPoint c, int32_t s, int32_t o, int32_t r, int32_t g,
                                                            int32_t b, int32_t a, int32_t a1) {
  FDirectX->RenderVerticalAlphaLine_T(c, s, o, r, g, b, a, a1);
}
void TVqDirectXTransformedRenderer::RenderHoriztalAlphaLine(TPoint c, int32_t s, int32_t o, int32_t r, int32_t g,
                                                            int32_t b, int32_t a, int32_t a1) {
  FDirectX->RenderHoriztalAlphaLine_T(c, s, o, r, g, b, a, a1);
}
void TVqDirectXTransformedRenderer::RenderDirection(D3DXVECTOR2 s, D3DXVECTOR2 e, uint32_t c, uint32_t b, float w) {
  FDirectX->RenderDirection_T(s, e, c, b, w);
}
void TVqDirectXTransformedRenderer::RenderArrow(const TVqVectorArray& p, uint32_t c, uint32_t b) {
  FDirectX->RenderArrow_T(p, c, b);
}

// The path routines draw with the renderer handed to them, which a shape may keep apart from
// the one this object forwards to; the screen ones without their extra arrowheads.
void TVqDirectXObjectRenderer::RenderPolygonPathColor(TVqDirectX* d, float w, bool spline, const TVqVectorArray& p,
                                                      const TVqColorArray& c, TVqMemImage* image, uint32_t b) {
  // The vq:: prefix is needed: inside this method the unqualified name finds the member functions
  // and hides the free function of the same name. The temporary vertex list lives until the call
  // returns.
  vq::RenderPolygonPathColor(d, w, spline, ScreenPath(p), c, image, b, false);
}
void TVqDirectXObjectRenderer::RenderPolygonPath(TVqDirectX* d, float w, bool spline, const TVqVectorArray& p,
                                                 uint32_t c, TVqMemImage* image, uint32_t b) {
  vq::RenderPolygonPath(d, w, spline, ScreenPath(p), c, image, b, false);
}
void TVqDirectXTransformedRenderer::RenderPolygonPathColor(TVqDirectX* d, float w, bool spline,
                                                           const TVqVectorArray& p, const TVqColorArray& c,
                                                           TVqMemImage* image, uint32_t b) {
  // No prefix is needed here, because the free function's _T suffix keeps the member name from
  // hiding it. FDirectX plays no part in this call, so a null one does no harm.
  RenderPolygonPathColor_T(d, w, spline, WorldPath(p), c, image, b);
}
void TVqDirectXTransformedRenderer::RenderPolygonPath(TVqDirectX* d, float w, bool spline, const TVqVectorArray& p,
                                                      uint32_t c, TVqMemImage* image, uint32_t b) {
  RenderPolygonPath_T(d, w, spline, WorldPath(p), c, image, b);
}

}  // namespace vq
