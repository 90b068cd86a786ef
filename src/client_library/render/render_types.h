// The plain value types of the renderer: integer points and rectangles, the two- and
// four-component float vectors, matrices and viewports, the result codes and the format, pool,
// usage and state numbers of the drawing device (render_device.h). The numbers are those the
// drawing code passes around and stores (format 21 is A8R8G8B8 everywhere), so they are kept.
#pragma once

#include <cstdint>

#include "video/geometry/geometry_types.h"
#include "video/pixel_format.h"

namespace vq {

// TPoint, TRect and the float vectors are the video code's own (one definition for every layer
// that draws over video geometry).
struct TSize {
  int32_t cx = 0;
  int32_t cy = 0;
  friend bool operator==(const TSize&, const TSize&) = default;
};

inline int32_t RectWidth(const TRect& r) { return r.Right - r.Left; }
inline int32_t RectHeight(const TRect& r) { return r.Bottom - r.Top; }

inline D3DXVECTOR2 operator+(D3DXVECTOR2 a, D3DXVECTOR2 b) { return {a.x + b.x, a.y + b.y}; }
inline D3DXVECTOR2 operator-(D3DXVECTOR2 a, D3DXVECTOR2 b) { return {a.x - b.x, a.y - b.y}; }

struct D3DVECTOR {
  float x = 0;
  float y = 0;
  float z = 0;
};

// Row-vector convention: a point p is placed as p * M.
struct D3DMATRIX {
  float m[4][4] = {};
  static D3DMATRIX Identity() {
    D3DMATRIX r;
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1.0f;
    return r;
  }
};

struct D3DVIEWPORT9 {
  uint32_t X = 0;
  uint32_t Y = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  float MinZ = 0;
  float MaxZ = 1;
};

// ---- Result codes ---------------------------------------------------------------------------

using HRESULT = int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT D3D_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT D3DERR_INVALIDCALL = static_cast<HRESULT>(0x8876086Cu);
inline constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = static_cast<HRESULT>(0x8876017Cu);
inline constexpr HRESULT D3DERR_DEVICELOST = static_cast<HRESULT>(0x88760868u);
inline constexpr HRESULT D3DERR_DEVICENOTRESET = static_cast<HRESULT>(0x88760869u);
inline constexpr bool Failed(HRESULT hr) { return hr < 0; }
inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }

// ---- Formats, pools, usages -----------------------------------------------------------------

inline constexpr TD3DFormat D3DFMT_A8R8G8B8 = 21;
inline constexpr TD3DFormat D3DFMT_A4R4G4B4 = 26;
inline constexpr TD3DFormat D3DFMT_D24S8 = 75;

using TD3DPool = uint32_t;
inline constexpr TD3DPool D3DPOOL_DEFAULT = 0;
inline constexpr TD3DPool D3DPOOL_MANAGED = 1;
inline constexpr TD3DPool D3DPOOL_SYSTEMMEM = 2;

inline constexpr uint32_t D3DUSAGE_RENDERTARGET = 0x1;
inline constexpr uint32_t D3DUSAGE_DEPTHSTENCIL = 0x2;
inline constexpr uint32_t D3DUSAGE_DYNAMIC = 0x200;
inline constexpr uint32_t D3DUSAGE_AUTOGENMIPMAP = 0x400;

inline constexpr uint32_t D3DLOCK_READONLY = 0x10;
inline constexpr uint32_t D3DLOCK_DISCARD = 0x2000;

using TD3DMultiSample = uint32_t;

// ---- Vertex formats and primitives ----------------------------------------------------------

inline constexpr uint32_t D3DFVF_XYZ = 0x002;
inline constexpr uint32_t D3DFVF_XYZRHW = 0x004;
inline constexpr uint32_t D3DFVF_DIFFUSE = 0x040;
inline constexpr uint32_t D3DFVF_TEX1 = 0x100;
inline constexpr uint32_t D3DFVF_TEXCOORDSIZE3_0 = 0x10000;
inline constexpr uint32_t kScreenVertexFVF = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;  // 0x144
inline constexpr uint32_t kWorldVertexFVF = D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX1;      // 0x142
inline constexpr uint32_t kWorldVertexFVF_T3 = kWorldVertexFVF | D3DFVF_TEXCOORDSIZE3_0;

enum class TD3DPrimitiveType : uint32_t {
  PointList = 1,
  LineList = 2,
  LineStrip = 3,
  TriangleList = 4,
  TriangleStrip = 5,
  TriangleFan = 6,
};

// ---- Render and sampler states (their device numbers) ---------------------------------------

enum class TD3DRenderState : uint32_t {
  ZEnable = 7,
  FillMode = 8,
  ZWriteEnable = 14,
  AlphaTestEnable = 15,
  SrcBlend = 19,
  DestBlend = 20,
  CullMode = 22,
  ZFunc = 23,
  AlphaRef = 24,
  AlphaFunc = 25,
  AlphaBlendEnable = 27,
  FogEnable = 28,
  StencilEnable = 52,
  StencilFail = 53,
  StencilZFail = 54,
  StencilPass = 55,
  StencilFunc = 56,
  StencilRef = 57,
  Clipping = 136,
  VertexBlend = 151,
  ClipPlaneEnable = 152,
  IndexedVertexBlendEnable = 167,
  ColorWriteEnable = 168,
  BlendOp = 171,
};

enum class TD3DSamplerState : uint32_t {
  AddressU = 1,
  AddressV = 2,
  MagFilter = 5,
  MinFilter = 6,
  MipFilter = 7,
};

enum class TD3DTransformType : uint32_t { View = 2, Projection = 3, World = 256 };

inline constexpr uint32_t D3DCULL_NONE = 1;
inline constexpr uint32_t D3DCULL_CW = 2;
inline constexpr uint32_t D3DCULL_CCW = 3;
inline constexpr uint32_t D3DBLEND_ONE = 2;
inline constexpr uint32_t D3DBLEND_SRCALPHA = 5;
inline constexpr uint32_t D3DBLEND_INVSRCALPHA = 6;
inline constexpr uint32_t D3DBLENDOP_ADD = 1;
inline constexpr uint32_t D3DCMP_LESSEQUAL = 4;
inline constexpr uint32_t D3DCMP_GREATER = 5;
inline constexpr uint32_t D3DCMP_GREATEREQUAL = 7;
inline constexpr uint32_t D3DCMP_ALWAYS = 8;
inline constexpr uint32_t D3DTEXF_NONE = 0;
inline constexpr uint32_t D3DTEXF_POINT = 1;
inline constexpr uint32_t D3DTEXF_LINEAR = 2;
inline constexpr uint32_t D3DTADDRESS_WRAP = 1;
inline constexpr uint32_t D3DTADDRESS_CLAMP = 3;
inline constexpr uint32_t D3DCLEAR_TARGET = 1;

// ---- Vertices -------------------------------------------------------------------------------

// Pre-transformed: x and y are pixels (pixel centres at whole numbers), rhw 1.
struct TVqScreenVertex {
  D3DXVECTOR4 Position;
  uint32_t Color = 0;
  D3DXVECTOR2 Texture;
};
static_assert(sizeof(TVqScreenVertex) == 28);

// World coordinates placed by the device's world, view and projection transforms.
struct TVqScreenVertex_T {
  D3DVECTOR Position;
  uint32_t Color = 0;
  D3DXVECTOR2 Texture;
};
static_assert(sizeof(TVqScreenVertex_T) == 24);

struct TVqScreenVertex_T3 {
  D3DVECTOR Position;
  uint32_t Color = 0;
  D3DVECTOR Texture;
};
static_assert(sizeof(TVqScreenVertex_T3) == 28);

}  // namespace vq
