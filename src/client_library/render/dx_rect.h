// TVqDXRect: the floating-point rectangle of all drawing code (screen panels, text boxes,
// figure bounds, normalised picture regions). A value type whose four edges are the master
// data; width and height (FDims), centre and area are stored beside them and recomputed, in
// double precision rounded to float, by every change of an edge. Nothing normalises it: left
// may exceed right and top may exceed bottom.
#pragma once

#include <cstdint>

#include "data/vq_data.h"
#include "client_library/render/render_types.h"

namespace vq {

enum class TVqRectAlign : uint8_t { raLeft, raTop, raRight, raBottom };
using TVqRectAligns = uint8_t;  // bit n = TVqRectAlign n
constexpr TVqRectAligns RectAlignBit(TVqRectAlign a) { return static_cast<TVqRectAligns>(1u << static_cast<int>(a)); }

struct TVqDXRect {
  float FArea = 0;
  D3DXVECTOR2 FDims;
  D3DXVECTOR2 FCenter;
  float FLeft = 0;
  float FTop = 0;
  float FRight = 0;
  float FBottom = 0;

  static TVqDXRect Create(float left, float top, float right, float bottom);
  static TVqDXRect Create(float left, float top, D3DXVECTOR2 size);
  void Init(float left, float top, float right, float bottom);
  void Init(float left, float top, D3DXVECTOR2 size);
  void Init(D3DXVECTOR2 left_top, D3DXVECTOR2 right_bottom);
  void Clear() { Init(0, 0, 0, 0); }
  void Recalculate();
  void CalcCenter();

  D3DXVECTOR2 GetTopLeft() const { return {FLeft, FTop}; }
  D3DXVECTOR2 GetTopRight() const { return {FRight, FTop}; }
  D3DXVECTOR2 GetBottomLeft() const { return {FLeft, FBottom}; }
  D3DXVECTOR2 GetBottomRight() const { return {FRight, FBottom}; }
  float GetWidth() const { return FDims.x; }
  float GetHeight() const { return FDims.y; }
  void SetLeft(float v);
  void SetTop(float v);
  void SetRight(float v);
  void SetBottom(float v);
  void SetWidth(float w);
  void SetHeight(float h);

  void Crop(const TVqDXRect& bound);
  TVqDXRect GetCropped(const TVqDXRect& bound) const;
  // One argument shrinks by w on every side; two grow by w and h.
  void ChangeSize(float w);
  void ChangeSize(float w, float h);
  // Union that ignores empty rectangles (width and height both within 0.0001 of zero).
  void Melt(const TVqDXRect& rect);
  void Scale(double scale, TVqRectAligns align);
  void InvertHorizontal();

  bool IsBoundRect(const TVqDXRect& rect) const;
  bool IsCollide(const TVqDXRect& rect) const;
  bool IsCollideRigid(const TVqDXRect& rect) const;
  bool IsPointInside(TPoint p) const;
  bool IsPointInside(D3DXVECTOR2 p) const;
  bool IsPointInsideZ(D3DXVECTOR2 p) const;
  bool CompareRect(const TVqDXRect& rect) const;
  bool HasSize() const;

  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqDataPtr& data);

  static TVqDXRect FromRect(const TRect& r);
  // The smallest integer rectangle that covers this one.
  TRect ToRect() const;
};

TVqDXRect operator+(const TVqDXRect& a, const TVqDXRect& b);
TVqDXRect operator+(const TVqDXRect& r, D3DXVECTOR2 v);
TVqDXRect operator-(const TVqDXRect& r, D3DXVECTOR2 v);
TVqDXRect operator*(const TVqDXRect& r, D3DXVECTOR2 v);
TVqDXRect operator*(const TVqDXRect& r, TSize s);
TVqDXRect operator*(const TVqDXRect& r, float s);
bool operator==(const TVqDXRect& a, const TVqDXRect& b);

}  // namespace vq
