// The Cairo device. Each draw call makes one Cairo context on the render target, translated by
// half a pixel so that whole coordinates are pixel centres, without antialiasing (the original
// device rasterises without it, and pixel probes stay exact). Triangles of one flat colour, or
// of one texture placed by one affine map (the two triangles of a quad), go into one path and
// are filled once; each is first turned to one winding, so a fan fills its area once.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <list>

#include "client_library/render/render_device.h"

namespace vq {

namespace {

constexpr int kStateCount = 256;
constexpr int kSamplerStateCount = 14;
// Longest edge of a surface in pixels: ValidSize refuses more, while MakeBackBuffer clamps to it.
constexpr int kMaxEdge = 16384;

// A vertex after decoding: x and y are pixels of the render target, c is ARGB, and u and v are
// fractions of the texture's size, which TextureMatrix turns into texels.
struct Vtx {
  double x = 0;
  double y = 0;
  uint32_t c = 0;
  double u = 0;
  double v = 0;
};

// Cairo takes the colour with straight alpha here and premultiplies it itself, so the channels
// must not be scaled by alpha beforehand.
void SetSourceColor(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
}

// Multiplies two channels as fractions of 255, rounded to the nearest: 128 by 128 gives (16384 +
// 127) / 255 = 64. A factor of 255 leaves the other channel unchanged.
uint32_t ModulateChannel(uint32_t a, uint32_t b) { return (a * b + 127) / 255; }

// Setters only store state; a draw call reads it. Vertices are decoded into a flat array,
// Rasterize opens a context through BeginDraw, and DrawLines or DrawTriangles gathers neighbouring
// shapes of like paint into one path. Because decoding uses the vertex format, transforms and
// viewport of that moment, these have to be set before the draw call. The depth surface is kept
// and handed back, but drawing does not consult it.
class TVqCairoDevice final : public IVqRenderDevice, public IVqCairoDeviceControl {
 public:
  TVqCairoDevice(const TVqPresentParameters& params, const TVqCairoDeviceOptions& options)
      : FOptions(options), FLive(std::make_shared<std::atomic<int>>(0)) {
    FAdapterNames = {options.AdapterName};
    MakeBackBuffer(params);
    ResetStates();
  }

  // ---- IVqCairoDeviceControl ----
  void LoseDevice() override { FLost = true; }
  void SetAdapterNames(std::vector<std::string> names) override { FAdapterNames = std::move(names); }
  int LiveDefaultPoolObjects() const override { return FLive->load(); }

  // ---- Device state ----
  HRESULT TestCooperativeLevel() override { return FLost ? D3DERR_DEVICENOTRESET : S_OK; }
  // Refused while default pool objects are alive, and since the check comes first a refused reset
  // changes nothing and a lost device stays lost. Textures and targets bound to the device are let
  // go only after the check, so the caller has to unbind its own beforehand.
  HRESULT Reset(const TVqPresentParameters& params) override {
    if (FLive->load() > 0) return D3DERR_INVALIDCALL;
    MakeBackBuffer(params);
    ResetStates();
    FLost = false;
    return S_OK;
  }
  // No pixels move: the finished picture stays in the back buffer, where GetBackBuffer finds it.
  HRESULT Present() override { return FLost ? D3DERR_DEVICELOST : S_OK; }
  HRESULT GetBackBuffer(TVqRenderSurfacePtr& surface) override {
    surface = FBackBuffer;
    return S_OK;
  }
  bool IsDeviceEx() const override { return FOptions.DeviceEx; }
  std::vector<std::string> AdapterDeviceNames() const override { return FAdapterNames; }
  TSize MaxTextureSize() const override { return FOptions.MaxTextureSize; }

  // ---- Resources ----
  HRESULT CreateTexture(int32_t width, int32_t height, uint32_t levels, uint32_t usage, TD3DFormat format,
                        TD3DPool pool, TVqRenderTexturePtr& texture) override {
    // The output is emptied first, so a failed call leaves a null pointer rather than the caller's
    // previous texture. The other create methods do the same.
    texture.reset();
    if (!ValidSize(width, height) || width > FOptions.MaxTextureSize.cx || height > FOptions.MaxTextureSize.cy ||
        !KnownFormat(format) || !ValidPool(pool, usage)) {
      return D3DERR_INVALIDCALL;
    }
    uint32_t count = levels;
    // One level is enough for automatic mipmaps, because BoundTexture draws from level 0 alone.
    // This also overrides a level count given by the caller.
    if (usage & D3DUSAGE_AUTOGENMIPMAP) count = 1;
    // Zero levels asks for the full chain down to 1 x 1. For 256 x 64 the longer edge is halved
    // eight times, which gives 9 levels; the short edge reaches 1 earlier and is held there by the
    // max below.
    if (count == 0) {
      count = 1;
      for (int32_t e = std::max(width, height); e > 1; e >>= 1) ++count;
    }
    std::vector<TVqRenderSurfacePtr> chain;
    for (uint32_t i = 0; i < count; ++i) {
      TVqSurfaceDesc desc{format, usage, pool, std::max(1, width >> i), std::max(1, height >> i)};
      chain.push_back(std::make_shared<TVqRenderSurface>(desc, pool == D3DPOOL_DEFAULT ? FLive : nullptr));
    }
    texture = std::make_shared<TVqRenderTexture>(std::move(chain));
    return S_OK;
  }
  HRESULT CreateOffscreenPlainSurface(int32_t width, int32_t height, TD3DFormat format, TD3DPool pool,
                                      TVqRenderSurfacePtr& surface) override {
    surface.reset();
    if (!ValidSize(width, height) || !KnownFormat(format) || !ValidPool(pool, 0)) return D3DERR_INVALIDCALL;
    surface = std::make_shared<TVqRenderSurface>(TVqSurfaceDesc{format, 0, pool, width, height},
                                                 pool == D3DPOOL_DEFAULT ? FLive : nullptr);
    return S_OK;
  }
  HRESULT CreateDepthStencilSurface(int32_t width, int32_t height, TD3DFormat format,
                                    TVqRenderSurfacePtr& surface) override {
    surface.reset();
    if (!ValidSize(width, height) || format != D3DFMT_D24S8) return D3DERR_INVALIDCALL;
    surface = std::make_shared<TVqRenderSurface>(
        TVqSurfaceDesc{format, D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT, width, height}, FLive);
    return S_OK;
  }
  HRESULT CreateRenderTarget(int32_t width, int32_t height, TD3DFormat format, TD3DMultiSample, int32_t, bool,
                             TVqRenderSurfacePtr& surface) override {
    surface.reset();
    if (!ValidSize(width, height) || !IsRGBFormat(format)) return D3DERR_INVALIDCALL;
    surface = std::make_shared<TVqRenderSurface>(
        TVqSurfaceDesc{format, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT, width, height}, FLive);
    return S_OK;
  }
  HRESULT CreateAdditionalSwapChain(const TVqPresentParameters& params, TVqRenderSwapChainPtr& chain) override {
    chain.reset();
    // A missing size becomes one pixel. A size above kMaxEdge is refused here, unlike that of the
    // main back buffer, which is clamped.
    const int32_t w = params.BackBufferWidth > 0 ? params.BackBufferWidth : 1;
    const int32_t h = params.BackBufferHeight > 0 ? params.BackBufferHeight : 1;
    if (!ValidSize(w, h)) return D3DERR_INVALIDCALL;
    chain = std::make_shared<TVqRenderSwapChain>(std::make_shared<TVqRenderSurface>(
        TVqSurfaceDesc{BackFormat(params.BackBufferFormat), D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT, w, h}, FLive));
    return S_OK;
  }

  // ---- Targets ----
  HRESULT SetRenderTarget(uint32_t index, const TVqRenderSurfacePtr& surface) override {
    // Null is refused, so a caller can change the target but not remove it. Only target 0 exists.
    if (index != 0 || !surface || !surface->IsRGB()) return D3DERR_INVALIDCALL;
    FRenderTarget = surface;
    const auto& d = surface->GetDesc();
    // A new target resets the viewport to its whole area, as Direct3D 9 does. A caller that wants
    // a smaller viewport has to set it after the target, not before.
    FViewport = D3DVIEWPORT9{0, 0, static_cast<uint32_t>(d.Width), static_cast<uint32_t>(d.Height), 0, 1};
    return S_OK;
  }
  TVqRenderSurfacePtr GetRenderTarget(uint32_t index) override { return index == 0 ? FRenderTarget : nullptr; }
  HRESULT SetDepthStencilSurface(const TVqRenderSurfacePtr& surface) override {
    FDepthStencil = surface;
    return S_OK;
  }
  TVqRenderSurfacePtr GetDepthStencilSurface() override { return FDepthStencil; }
  HRESULT SetViewport(const D3DVIEWPORT9& viewport) override {
    FViewport = viewport;
    return S_OK;
  }

  // ---- States ----
  HRESULT SetRenderState(TD3DRenderState state, uint32_t value) override {
    const auto i = static_cast<uint32_t>(state);
    if (i >= kStateCount) return D3DERR_INVALIDCALL;
    FStates[i] = value;
    return S_OK;
  }
  uint32_t GetRenderState(TD3DRenderState state) override {
    const auto i = static_cast<uint32_t>(state);
    return i < kStateCount ? FStates[i] : 0;
  }
  HRESULT SetSamplerState(uint32_t sampler, TD3DSamplerState type, uint32_t value) override {
    const auto i = static_cast<uint32_t>(type);
    if (sampler >= FSamplers.size() || i >= kSamplerStateCount) return D3DERR_INVALIDCALL;
    FSamplers[sampler][i] = value;
    return S_OK;
  }
  uint32_t GetSamplerState(uint32_t sampler, TD3DSamplerState type) override {
    const auto i = static_cast<uint32_t>(type);
    return sampler < FSamplers.size() && i < kSamplerStateCount ? FSamplers[sampler][i] : 0;
  }
  HRESULT SetTexture(uint32_t stage, const TVqRenderTexturePtr& texture) override {
    if (stage >= FTextures.size()) return D3DERR_INVALIDCALL;
    FTextures[stage] = texture;
    return S_OK;
  }
  TVqRenderTexturePtr GetTexture(uint32_t stage) override {
    return stage < FTextures.size() ? FTextures[stage] : nullptr;
  }
  HRESULT SetFVF(uint32_t fvf) override {
    FFVF = fvf;
    return S_OK;
  }
  uint32_t GetFVF() override { return FFVF; }
  // Only stored here. The matrices take effect when Project runs for vertices without XYZRHW.
  HRESULT SetTransform(TD3DTransformType type, const D3DMATRIX& matrix) override {
    switch (type) {
      case TD3DTransformType::World: FWorld = matrix; break;
      case TD3DTransformType::View: FView = matrix; break;
      case TD3DTransformType::Projection: FProjection = matrix; break;
      default: return D3DERR_INVALIDCALL;
    }
    return S_OK;
  }

  // ---- Drawing ----
  HRESULT DrawPrimitiveUP(TD3DPrimitiveType type, uint32_t primitive_count, const void* vertices,
                          uint32_t stride) override {
    if (!vertices || primitive_count == 0) return D3DERR_INVALIDCALL;
    // The vertex count follows from the primitive type, so the buffer must hold that many vertices
    // of stride bytes each.
    const uint32_t count = VertexCount(type, primitive_count);
    std::vector<Vtx> v(count);
    for (uint32_t i = 0; i < count; ++i) v[i] = Decode(static_cast<const uint8_t*>(vertices) + size_t{i} * stride);
    return Rasterize(type, primitive_count, v);
  }
  HRESULT DrawIndexedPrimitiveUP(TD3DPrimitiveType type, uint32_t min_index, uint32_t vertex_count,
                                 uint32_t primitive_count, const uint16_t* indices, const void* vertices,
                                 uint32_t stride) override {
    if (!vertices || !indices || primitive_count == 0) return D3DERR_INVALIDCALL;
    const uint32_t count = VertexCount(type, primitive_count);
    // Indices are resolved into a plain vertex list, so that from here on indexed and plain draws
    // share one path. A vertex used twice is decoded twice.
    std::vector<Vtx> v(count);
    for (uint32_t i = 0; i < count; ++i) {
      // Indices must lie in min_index up to min_index + vertex_count - 1: with 4 and 4 these are 4
      // to 7. One index outside refuses the whole call before a pixel is drawn, since Rasterize
      // runs after the loop.
      if (indices[i] < min_index || indices[i] >= min_index + vertex_count) return D3DERR_INVALIDCALL;
      v[i] = Decode(static_cast<const uint8_t*>(vertices) + size_t{indices[i]} * stride);
    }
    return Rasterize(type, primitive_count, v);
  }
  HRESULT Clear(uint32_t flags, uint32_t color) override {
    // A clear of depth or stencil alone succeeds without doing anything.
    if (!(flags & D3DCLEAR_TARGET) || !FRenderTarget) return S_OK;
    FillSurface(*FRenderTarget, nullptr, color);
    return S_OK;
  }
  HRESULT StretchRect(const TVqRenderSurfacePtr& source, const TRect* source_rect, const TVqRenderSurfacePtr& dest,
                      const TRect* dest_rect, uint32_t filter) override {
    // A surface cannot be stretched onto itself, as Cairo would then read pixels it is writing.
    if (!source || !dest || source == dest || !source->IsRGB() || !dest->IsRGB()) return D3DERR_INVALIDCALL;
    const auto& sd = source->GetDesc();
    const auto& dd = dest->GetDesc();
    const TRect s = source_rect ? *source_rect : TRect{0, 0, sd.Width, sd.Height};
    const TRect d = dest_rect ? *dest_rect : TRect{0, 0, dd.Width, dd.Height};
    if (RectWidth(s) <= 0 || RectHeight(s) <= 0 || RectWidth(d) <= 0 || RectHeight(d) <= 0) return D3DERR_INVALIDCALL;
    cairo_t* cr = cairo_create(dest->CairoSurface());
    // The source operator replaces the target's pixels, alpha included, instead of blending over
    // them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_rectangle(cr, d.Left, d.Top, RectWidth(d), RectHeight(d));
    // The clip is set before the transform, so it is in destination pixels. It is needed because
    // cairo_paint fills everything the clip allows.
    cairo_clip(cr);
    cairo_translate(cr, d.Left, d.Top);
    // After this one unit is one source pixel and the origin is the destination corner. Stretching
    // columns 10 to 20 onto 100 to 140 gives a scale of 4, and the offset of -10 below puts source
    // column 10 at 100.
    cairo_scale(cr, static_cast<double>(RectWidth(d)) / RectWidth(s), static_cast<double>(RectHeight(d)) / RectHeight(s));
    cairo_set_source_surface(cr, source->CairoSurface(), -s.Left, -s.Top);
    cairo_pattern_set_filter(cairo_get_source(cr),
                             filter == D3DTEXF_LINEAR ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
    // Padding repeats the edge pixels, so bilinear filtering at the border does not mix in
    // transparent black.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_destroy(cr);
    dest->Touch();
    return S_OK;
  }
  HRESULT ColorFill(const TVqRenderSurfacePtr& surface, const TRect* rect, uint32_t color) override {
    if (!surface || !surface->IsRGB()) return D3DERR_INVALIDCALL;
    FillSurface(*surface, rect, color);
    return S_OK;
  }
  HRESULT GetRenderTargetData(const TVqRenderSurfacePtr& render_target, const TVqRenderSurfacePtr& dest) override {
    if (!render_target || !dest || !render_target->IsRGB() || !dest->IsRGB()) return D3DERR_INVALIDCALL;
    const auto& a = render_target->GetDesc();
    const auto& b = dest->GetDesc();
    // Equal size and format make the stretch below a one to one copy, with no scaling or change of
    // format.
    if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format) return D3DERR_INVALIDCALL;
    return StretchRect(render_target, nullptr, dest, nullptr, D3DTEXF_POINT);
  }

 private:
  static bool ValidSize(int32_t w, int32_t h) { return w > 0 && h > 0 && w <= kMaxEdge && h <= kMaxEdge; }
  static bool KnownFormat(TD3DFormat f) {
    return IsRGBFormat(f) || f == D3DFMT_YUY2 || f == D3DFMT_YV12 || f == D3DFMT_NV12;
  }
  // Follows the pool rules of Direct3D 9: a render target lives in the default pool only, and a
  // dynamic resource cannot be managed. Pools beyond system memory are refused outright.
  bool ValidPool(TD3DPool pool, uint32_t usage) const {
    if (pool > D3DPOOL_SYSTEMMEM) return false;
    if (pool == D3DPOOL_MANAGED && FOptions.DeviceEx) return false;  // an Ex device has no managed pool
    if ((usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DYNAMIC)) && pool == D3DPOOL_MANAGED) return false;
    if ((usage & D3DUSAGE_RENDERTARGET) && pool != D3DPOOL_DEFAULT) return false;
    return true;
  }
  // Back buffers come in two formats only: a request for anything but A8R8G8B8 gets X8R8G8B8.
  static TD3DFormat BackFormat(TD3DFormat f) { return f == D3DFMT_A8R8G8B8 ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8; }

  void MakeBackBuffer(const TVqPresentParameters& params) {
    // The back buffer always gets a usable size: 0 becomes 1 and 20000 becomes 16384.
    const int32_t w = std::clamp(params.BackBufferWidth, 1, kMaxEdge);
    const int32_t h = std::clamp(params.BackBufferHeight, 1, kMaxEdge);
    // The back buffer and its depth surface get no live counter. They belong to the device, and
    // counting them would make Reset refuse every time.
    FBackBuffer = std::make_shared<TVqRenderSurface>(
        TVqSurfaceDesc{BackFormat(params.BackBufferFormat), D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT, w, h}, nullptr);
    FDepthStencil = params.EnableAutoDepthStencil
                        ? std::make_shared<TVqRenderSurface>(
                              TVqSurfaceDesc{D3DFMT_D24S8, D3DUSAGE_DEPTHSTENCIL, D3DPOOL_DEFAULT, w, h}, nullptr)
                        : nullptr;
    // The old target goes together with the old back buffer, so target and viewport are pointed at
    // the new one at once; BeginDraw relies on a target being there.
    FRenderTarget = FBackBuffer;
    FViewport = D3DVIEWPORT9{0, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, 1};
  }

  // Brings back the Direct3D 9 defaults; a state not named below is zero, so blending and the
  // alpha test start switched off. Culling starts switched on: triangles that turn
  // counterclockwise on screen vanish until the caller changes CullMode.
  void ResetStates() {
    FStates.fill(0);
    auto set = [this](TD3DRenderState s, uint32_t v) { FStates[static_cast<uint32_t>(s)] = v; };
    set(TD3DRenderState::ZEnable, 1);
    set(TD3DRenderState::FillMode, 3);
    set(TD3DRenderState::ZWriteEnable, 1);
    set(TD3DRenderState::SrcBlend, D3DBLEND_ONE);
    set(TD3DRenderState::DestBlend, 1);
    set(TD3DRenderState::CullMode, D3DCULL_CCW);
    set(TD3DRenderState::ZFunc, D3DCMP_LESSEQUAL);
    set(TD3DRenderState::AlphaFunc, D3DCMP_ALWAYS);
    set(TD3DRenderState::StencilFunc, D3DCMP_ALWAYS);
    set(TD3DRenderState::Clipping, 1);
    set(TD3DRenderState::ColorWriteEnable, 0xF);
    set(TD3DRenderState::BlendOp, D3DBLENDOP_ADD);
    for (auto& s : FSamplers) {
      s.fill(0);
      s[static_cast<uint32_t>(TD3DSamplerState::AddressU)] = D3DTADDRESS_WRAP;
      s[static_cast<uint32_t>(TD3DSamplerState::AddressV)] = D3DTADDRESS_WRAP;
      s[static_cast<uint32_t>(TD3DSamplerState::MagFilter)] = D3DTEXF_POINT;
      s[static_cast<uint32_t>(TD3DSamplerState::MinFilter)] = D3DTEXF_POINT;
    }
    for (auto& t : FTextures) t.reset();
    FFVF = 0;
    FWorld = FView = FProjection = D3DMATRIX::Identity();
    // The tinted copies are dropped too; Modulated makes them again on demand.
    FModulated.clear();
  }

  uint32_t State(TD3DRenderState s) const { return FStates[static_cast<uint32_t>(s)]; }

  // Vertices needed for n primitives: two triangles take 6 as a list, but 4 as a strip or fan,
  // where neighbours share an edge.
  static uint32_t VertexCount(TD3DPrimitiveType type, uint32_t n) {
    switch (type) {
      case TD3DPrimitiveType::PointList: return n;
      case TD3DPrimitiveType::LineList: return n * 2;
      case TD3DPrimitiveType::LineStrip: return n + 1;
      case TD3DPrimitiveType::TriangleList: return n * 3;
      case TD3DPrimitiveType::TriangleStrip:
      case TD3DPrimitiveType::TriangleFan: return n + 2;
    }
    return 0;
  }

  // Fields are read in the fixed order position, colour, texture coordinates, and each one present
  // moves the pointer on. With XYZRHW, diffuse and one texture set that is 16 + 4 + 8 = 28 bytes.
  // They are copied out with memcpy because the caller's buffer need not be aligned.
  Vtx Decode(const uint8_t* p) const {
    Vtx v;
    float f[4];
    // Such positions are already in pixels of the target, so they skip the matrices; the fourth
    // float is read but not used.
    if (FFVF & D3DFVF_XYZRHW) {
      std::memcpy(f, p, 16);
      v.x = f[0];
      v.y = f[1];
      p += 16;
    } else {
      std::memcpy(f, p, 12);
      Project(f[0], f[1], f[2], v);
      p += 12;
    }
    if (FFVF & D3DFVF_DIFFUSE) {
      std::memcpy(&v.c, p, 4);
      p += 4;
    } else {
      // White is the neutral tint: Modulated then returns the texture itself.
      v.c = 0xFFFFFFFFu;
    }
    if (FFVF & D3DFVF_TEX1) {
      std::memcpy(f, p, 8);
      v.u = f[0];
      v.v = f[1];
    }
    return v;
  }

  // Multiplies a row vector by world, view and projection in that order, so a translation sits in
  // the fourth row of a matrix. Swapping the order or transposing a matrix would move everything.
  void Project(float x, float y, float z, Vtx& out) const {
    double in[4] = {x, y, z, 1};
    for (const D3DMATRIX* m : {&FWorld, &FView, &FProjection}) {
      double r[4];
      for (int c = 0; c < 4; ++c) {
        r[c] = in[0] * m->m[0][c] + in[1] * m->m[1][c] + in[2] * m->m[2][c] + in[3] * m->m[3][c];
      }
      std::memcpy(in, r, sizeof r);
    }
    // Keeps the division defined when w is practically zero; the point then lands far outside the
    // picture.
    const double w = std::fabs(in[3]) > 1e-12 ? in[3] : 1e-12;
    // Maps -1 .. 1 onto the viewport, with y turned over because it points up before this step and
    // down on the target. In an 800 x 600 viewport at the origin, (0, 0) lands at (400, 300) and
    // (1, 1) at (800, 0).
    out.x = FViewport.X + (in[0] / w + 1) * FViewport.Width / 2.0;
    out.y = FViewport.Y + (1 - in[1] / w) * FViewport.Height / 2.0;
  }

  // The caller owns the returned context and must destroy it, as Rasterize does.
  cairo_t* BeginDraw() {
    cairo_t* cr = cairo_create(FRenderTarget->CairoSurface());
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr, BlendOperator());
    // Triangles sharing a path may overlap. Once they all turn one way, the nonzero rule fills the
    // overlap, where the even-odd rule would leave a hole.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_line_width(cr, 1.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    const auto& d = FRenderTarget->GetDesc();
    // The clip is set only for a viewport that differs from the whole target, and before the half
    // pixel shift below, so that its edges stay on pixel borders.
    if (FViewport.X != 0 || FViewport.Y != 0 || FViewport.Width != static_cast<uint32_t>(d.Width) ||
        FViewport.Height != static_cast<uint32_t>(d.Height)) {
      cairo_rectangle(cr, FViewport.X, FViewport.Y, FViewport.Width, FViewport.Height);
      cairo_clip(cr);
    }
    cairo_translate(cr, 0.5, 0.5);
    return cr;
  }

  // Blending mixes by the source alpha, except that one plus one adds the colours (a mask laid
  // over a picture brightens it and its black leaves the picture as it is).
  cairo_operator_t BlendOperator() const {
    // With blending off the source replaces the target, alpha included, so a transparent colour
    // erases what was there.
    if (!State(TD3DRenderState::AlphaBlendEnable)) return CAIRO_OPERATOR_SOURCE;
    if (State(TD3DRenderState::SrcBlend) == D3DBLEND_ONE && State(TD3DRenderState::DestBlend) == D3DBLEND_ONE &&
        State(TD3DRenderState::BlendOp) == D3DBLENDOP_ADD) {
      return CAIRO_OPERATOR_ADD;
    }
    return CAIRO_OPERATOR_OVER;
  }

  bool AlphaPasses(uint32_t color) const {
    if (!State(TD3DRenderState::AlphaTestEnable)) return true;
    const uint32_t a = color >> 24;
    const uint32_t ref = State(TD3DRenderState::AlphaRef) & 0xFF;
    // These are the Direct3D 9 comparison codes, from 1 (never) to 7 (greater or equal); 8
    // (always) takes the default. With code 5 and a reference of 0, only fully transparent colours
    // are dropped.
    switch (State(TD3DRenderState::AlphaFunc)) {
      case 1: return false;
      case 2: return a < ref;
      case 3: return a == ref;
      case 4: return a <= ref;
      case 5: return a > ref;
      case 6: return a != ref;
      case 7: return a >= ref;
      default: return true;
    }
  }

  // The texture bound to stage 0 when it can be drawn from.
  TVqRenderSurfacePtr BoundTexture() const {
    // Null makes DrawTriangles fall back to the vertex colours. That happens without texture
    // coordinates in the vertex format, without a texture, or when its format is not an RGB one.
    if (!(FFVF & D3DFVF_TEX1) || !FTextures[0]) return nullptr;
    TVqRenderSurfacePtr level = FTextures[0]->GetSurfaceLevel(0);
    return level && level->IsRGB() ? level : nullptr;
  }

  // The texture multiplied by a colour, as the default texture stage does; a few are kept.
  cairo_surface_t* Modulated(const TVqRenderSurfacePtr& texture, uint32_t color) {
    // White changes nothing, so the texture's own surface is used without a copy. In either case
    // the caller gets a borrowed pointer and must not destroy it.
    if (color == 0xFFFFFFFFu) return texture->CairoSurface();
    for (auto it = FModulated.begin(); it != FModulated.end(); ++it) {
      // A copy is reused only for the same texture, tint and generation. The weak pointer keeps
      // the cache from holding a texture alive, and once that texture is gone it locks to null, so
      // a new texture at the same address does not match by accident.
      if (it->Source.lock() == texture && it->Generation == texture->Generation() && it->Color == color) {
        // A hit moves to the front, which leaves the least recently used copy at the back to be
        // dropped.
        FModulated.splice(FModulated.begin(), FModulated, it);
        return FModulated.front().Surface.get();
      }
    }
    cairo_surface_t* src = texture->CairoSurface();
    // Cairo may hold back drawing, so it has to be flushed before the pixels are read directly.
    // The cairo_surface_mark_dirty call below is the counterpart after writing.
    cairo_surface_flush(src);
    const int w = cairo_image_surface_get_width(src);
    const int h = cairo_image_surface_get_height(src);
    cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    const uint8_t* sdata = cairo_image_surface_get_data(src);
    uint8_t* ddata = cairo_image_surface_get_data(dst);
    const int ss = cairo_image_surface_get_stride(src);
    const int ds = cairo_image_surface_get_stride(dst);
    const bool opaque = cairo_image_surface_get_format(src) == CAIRO_FORMAT_RGB24;
    const uint32_t ca = color >> 24, cr = (color >> 16) & 0xFF, cg = (color >> 8) & 0xFF, cb = color & 0xFF;
    for (int y = 0; y < h; ++y) {
      const auto* s = reinterpret_cast<const uint32_t*>(sdata + static_cast<size_t>(y) * ss);
      auto* d = reinterpret_cast<uint32_t*>(ddata + static_cast<size_t>(y) * ds);
      for (int x = 0; x < w; ++x) {
        // The top byte of an RGB24 pixel is undefined in Cairo, so it is forced to full alpha.
        const uint32_t p = opaque ? (s[x] | 0xFF000000u) : s[x];
        // Premultiplied in, premultiplied out: every channel scales by its colour channel and
        // by the colour's alpha.
        const uint32_t a = ModulateChannel(p >> 24, ca);
        // An opaque white texel tinted with 0x80FF0000 gives alpha 128 and red 128, stored as
        // 0x80800000. Without the second factor red would exceed alpha, which is no valid
        // premultiplied pixel.
        const uint32_t r = ModulateChannel(ModulateChannel((p >> 16) & 0xFF, cr), ca);
        const uint32_t g = ModulateChannel(ModulateChannel((p >> 8) & 0xFF, cg), ca);
        const uint32_t b = ModulateChannel(ModulateChannel(p & 0xFF, cb), ca);
        d[x] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    }
    cairo_surface_mark_dirty(dst);
    FModulated.push_front({texture, texture->Generation(), color, {dst, cairo_surface_destroy}});
    // At most eight copies stay. The new one is at the front, so the pointer returned here is not
    // the one released.
    if (FModulated.size() > 8) FModulated.pop_back();
    return dst;
  }

  void SetTexturePattern(cairo_t* cr, cairo_surface_t* surface, const cairo_matrix_t& m) {
    cairo_pattern_t* pat = cairo_pattern_create_for_surface(surface);
    // Cairo wants the map from drawing coordinates to the pattern, not the reverse, and that is
    // the direction TextureMatrix computes.
    cairo_pattern_set_matrix(pat, &m);
    const uint32_t filter = FSamplers[0][static_cast<uint32_t>(TD3DSamplerState::MagFilter)];
    cairo_pattern_set_filter(pat, filter == D3DTEXF_LINEAR ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
    // A Cairo pattern has one extend mode for both axes, so the mode of U decides. Modes other
    // than wrap repeat the edge texels.
    const uint32_t address = FSamplers[0][static_cast<uint32_t>(TD3DSamplerState::AddressU)];
    cairo_pattern_set_extend(pat, address == D3DTADDRESS_WRAP ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pat);
    // The context holds its own reference to the pattern, so this one can be given up at once.
    cairo_pattern_destroy(pat);
  }

  // The map from screen to texel coordinates that carries the triangle's texture coordinates.
  static bool TextureMatrix(const Vtx& a, const Vtx& b, const Vtx& c, double tw, double th, cairo_matrix_t& m) {
    // Two edges of the triangle on screen and the same two in texels define the linear part. With
    // corners (0, 0), (100, 0), (0, 100), u and v running from 0 to 1 and a 50 x 50 texture, det
    // is 10000 and xx and yy are 0.5, so screen x 100 reads texel 50.
    const double p1x = b.x - a.x, p1y = b.y - a.y, p2x = c.x - a.x, p2y = c.y - a.y;
    const double det = p1x * p2y - p2x * p1y;
    // Corners on one line have no inverse; the caller skips such a triangle.
    if (std::fabs(det) < 1e-12) return false;
    const double t1x = (b.u - a.u) * tw, t1y = (b.v - a.v) * th;
    const double t2x = (c.u - a.u) * tw, t2y = (c.v - a.v) * th;
    // [t1 t2] * inverse([p1 p2])
    const double i00 = p2y / det, i01 = -p2x / det, i10 = -p1y / det, i11 = p1x / det;
    m.xx = t1x * i00 + t2x * i10;
    m.xy = t1x * i01 + t2x * i11;
    m.yx = t1y * i00 + t2y * i10;
    m.yy = t1y * i01 + t2y * i11;
    // The offset is chosen so that corner a falls exactly on its own texture coordinate.
    m.x0 = a.u * tw - (m.xx * a.x + m.xy * a.y);
    m.y0 = a.v * th - (m.yx * a.x + m.yy * a.y);
    return true;
  }

  HRESULT Rasterize(TD3DPrimitiveType type, uint32_t n, const std::vector<Vtx>& v) {
    if (!FRenderTarget || !FRenderTarget->IsRGB()) return D3DERR_INVALIDCALL;
    // With all four channels masked off the call succeeds and leaves the target untouched.
    if ((State(TD3DRenderState::ColorWriteEnable) & 0xF) == 0) return S_OK;
    cairo_t* cr = BeginDraw();
    switch (type) {
      case TD3DPrimitiveType::PointList:
        for (const Vtx& p : v) {
          if (!AlphaPasses(p.c)) continue;
          SetSourceColor(cr, p.c);
          // Taking off half a pixel undoes the shift made by BeginDraw, so a point at (10, 20)
          // fills exactly the pixel in column 10, row 20.
          cairo_rectangle(cr, p.x - 0.5, p.y - 0.5, 1, 1);
          cairo_fill(cr);
        }
        break;
      case TD3DPrimitiveType::LineList:
      case TD3DPrimitiveType::LineStrip: DrawLines(cr, type, n, v); break;
      default: DrawTriangles(cr, type, n, v); break;
    }
    cairo_destroy(cr);
    // Code that writes pixels ends with Touch(), here as in StretchRect and FillSurface; a new
    // drawing path has to do so as well.
    FRenderTarget->Touch();
    return S_OK;
  }

  // Neighbouring segments of one colour collect in a single path that is stroked when the colour
  // changes or the loop ends. Segments keep their drawing order, because the path is always
  // stroked before another paint is used.
  void DrawLines(cairo_t* cr, TD3DPrimitiveType type, uint32_t n, const std::vector<Vtx>& v) {
    bool open = false;
    uint32_t open_color = 0;
    auto flush = [&] {
      if (!open) return;
      SetSourceColor(cr, open_color);
      cairo_stroke(cr);
      open = false;
    };
    for (uint32_t i = 0; i < n; ++i) {
      // A list takes separate pairs, a strip shares ends: segment 1 joins vertices 2 and 3 in a
      // list, but 1 and 2 in a strip.
      const Vtx& a = type == TD3DPrimitiveType::LineList ? v[2 * i] : v[i];
      const Vtx& b = type == TD3DPrimitiveType::LineList ? v[2 * i + 1] : v[i + 1];
      if (a.c == b.c) {
        if (!AlphaPasses(a.c)) continue;
        if (open && open_color != a.c) flush();
        open = true;
        open_color = a.c;
        // Each segment starts with its own move, so the segments of a strip are not joined at the
        // corners.
        cairo_move_to(cr, a.x, a.y);
        cairo_line_to(cr, b.x, b.y);
        continue;
      }
      // Two end colours need a gradient along this one segment. The open path is stroked first, or
      // it would be painted with the gradient too.
      flush();
      cairo_pattern_t* g = cairo_pattern_create_linear(a.x, a.y, b.x, b.y);
      for (const auto& [offset, c] : {std::pair{0.0, a.c}, std::pair{1.0, b.c}}) {
        cairo_pattern_add_color_stop_rgba(g, offset, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                          (c & 0xFF) / 255.0, (c >> 24) / 255.0);
      }
      cairo_set_source(cr, g);
      cairo_move_to(cr, a.x, a.y);
      cairo_line_to(cr, b.x, b.y);
      cairo_stroke(cr);
      cairo_pattern_destroy(g);
    }
    flush();
  }

  // A flat fan whose triangles all turn the same way covers exactly the area of its outline
  // under the nonzero rule: it is filled as one polygon of n edges instead of 3 (n - 2).
  bool FillFanAsPolygon(cairo_t* cr, uint32_t n, const std::vector<Vtx>& v, uint32_t cull) {
    const uint32_t color = v[0].c;
    for (const Vtx& p : v) {
      if (p.c != color) return false;
    }
    // Direction in which the fan turns, 0 until a triangle with an area is found. Mixed directions
    // return false before anything is added to the path, so DrawTriangles can start afresh with
    // the same context.
    int sign = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const Vtx &a = v[0], &b = v[i + 1], &c = v[i + 2];
      // Twice the signed area. Since y points down, a positive value means clockwise on screen:
      // (0, 0), (1, 0), (1, 1) gives 1.
      const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
      if (area == 0) continue;
      const int s = area > 0 ? 1 : -1;
      if (sign != 0 && s != sign) return false;
      sign = s;
    }
    // True tells the caller that the fan is dealt with, even if it is flat, culled or fails the
    // alpha test; false would make it go through the triangles again.
    if (sign == 0 || (cull == D3DCULL_CCW && sign < 0) || (cull == D3DCULL_CW && sign > 0) || !AlphaPasses(color)) {
      return true;  // nothing of it is drawn
    }
    // On an empty path the first cairo_line_to acts as a move, so no separate start is needed.
    for (uint32_t i = 0; i < n + 2; ++i) cairo_line_to(cr, v[i].x, v[i].y);
    cairo_close_path(cr);
    SetSourceColor(cr, color);
    cairo_fill(cr);
    return true;
  }

  void DrawTriangles(cairo_t* cr, TD3DPrimitiveType type, uint32_t n, const std::vector<Vtx>& v) {
    const TVqRenderSurfacePtr texture = BoundTexture();
    const uint32_t cull = State(TD3DRenderState::CullMode);
    if (type == TD3DPrimitiveType::TriangleFan && !texture && FillFanAsPolygon(cr, n, v, cull)) return;
    // The kind of paint the open path is waiting for. There is one open path at a time, and flush
    // fills it with the colour and matrix remembered beside it.
    enum class Kind { None, Flat, Textured } open = Kind::None;
    uint32_t open_color = 0;
    cairo_matrix_t open_matrix{};
    std::vector<const Vtx*> open_corners;  // of the textured triangles in the open path
    auto flush = [&] {
      if (open == Kind::Flat) {
        SetSourceColor(cr, open_color);
        cairo_fill(cr);
      } else if (open == Kind::Textured) {
        // Two triangles that make an upright rectangle (a glyph, a textured rectangle) are
        // filled as that rectangle: Cairo then copies the texels without a coverage mask.
        double x0, y0, x1, y1;
        if (open_corners.size() == 6 && UprightRectangle(open_corners, x0, y0, x1, y1)) {
          // Drops the two triangles gathered so far, so that the rectangle replaces them rather
          // than being added to them.
          cairo_new_path(cr);
          cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
        }
        SetTexturePattern(cr, Modulated(texture, open_color), open_matrix);
        cairo_fill(cr);
      }
      open_corners.clear();
      open = Kind::None;
    };
    for (uint32_t i = 0; i < n; ++i) {
      const Vtx* a;
      const Vtx* b;
      const Vtx* c;
      if (type == TD3DPrimitiveType::TriangleList) {
        a = &v[3 * i], b = &v[3 * i + 1], c = &v[3 * i + 2];
      } else if (type == TD3DPrimitiveType::TriangleFan) {
        a = &v[0], b = &v[i + 1], c = &v[i + 2];
      } else if (i % 2 == 0) {
        a = &v[i], b = &v[i + 1], c = &v[i + 2];
      } else {
        // Every second triangle of a strip turns the other way, so its first two corners are
        // swapped: vertices 0 to 3 give 0, 1, 2 and then 2, 1, 3. Otherwise culling would drop
        // half of the strip.
        a = &v[i + 1], b = &v[i], c = &v[i + 2];
      }
      const double area = (b->x - a->x) * (c->y - a->y) - (c->x - a->x) * (b->y - a->y);
      // Culling needs the sign as the caller drew it, so it comes before the swap below, which
      // makes all areas positive.
      if (area == 0 || (cull == D3DCULL_CCW && area < 0) || (cull == D3DCULL_CW && area > 0)) continue;
      if (area < 0) std::swap(b, c);  // one winding for every path
      auto path = [&] {
        cairo_move_to(cr, a->x, a->y);
        cairo_line_to(cr, b->x, b->y);
        cairo_line_to(cr, c->x, c->y);
        cairo_close_path(cr);
      };
      if (texture) {
        cairo_matrix_t m;
        const auto& d = texture->GetDesc();
        if (!TextureMatrix(*a, *b, *c, d.Width, d.Height, m)) continue;
        // The first corner's colour tints the whole triangle. The matrices are compared byte for
        // byte, so even a rounding difference starts a new path; that costs an extra fill but does
        // not change which triangles are drawn.
        const bool same = open == Kind::Textured && open_color == a->c &&
                          std::memcmp(&m, &open_matrix, sizeof m) == 0;
        // The flush has to come before the assignments below, since it still reads the old colour
        // and matrix.
        if (!same) flush();
        open = Kind::Textured;
        open_color = a->c;
        open_matrix = m;
        open_corners.insert(open_corners.end(), {a, b, c});
        path();
        continue;
      }
      if (a->c == b->c && a->c == c->c) {
        // A triangle failing the alpha test is left out without closing the open path, so equal
        // neighbours on either side still share one fill.
        if (!AlphaPasses(a->c)) continue;
        if (open != Kind::Flat || open_color != a->c) flush();
        open = Kind::Flat;
        open_color = a->c;
        path();
        continue;
      }
      // Corners of different colours need a paint of their own, so what is waiting is filled first
      // to keep the drawing order.
      flush();
      // A patch with three sides is closed by Cairo back to its first corner, so three corner
      // colours are enough to blend across the triangle.
      cairo_pattern_t* mesh = cairo_pattern_create_mesh();
      cairo_mesh_pattern_begin_patch(mesh);
      cairo_mesh_pattern_move_to(mesh, a->x, a->y);
      cairo_mesh_pattern_line_to(mesh, b->x, b->y);
      cairo_mesh_pattern_line_to(mesh, c->x, c->y);
      int corner = 0;
      for (const Vtx* p : {a, b, c}) {
        cairo_mesh_pattern_set_corner_color_rgba(mesh, corner++, ((p->c >> 16) & 0xFF) / 255.0,
                                                 ((p->c >> 8) & 0xFF) / 255.0, (p->c & 0xFF) / 255.0,
                                                 (p->c >> 24) / 255.0);
      }
      cairo_mesh_pattern_end_patch(mesh);
      cairo_set_source(cr, mesh);
      path();
      cairo_fill(cr);
      cairo_pattern_destroy(mesh);
    }
    // Fills the last open path; the caller destroys the context next, and an unfilled path would
    // be lost with it.
    flush();
  }

  // Whether six corners of two triangles are the four corners of one upright rectangle,
  // each triangle leaving out a different one (so that together they cover it).
  static bool UprightRectangle(const std::vector<const Vtx*>& c, double& x0, double& y0, double& x1, double& y1) {
    x0 = x1 = c[0]->x;
    y0 = y1 = c[0]->y;
    for (const Vtx* p : c) {
      x0 = std::min(x0, p->x), x1 = std::max(x1, p->x);
      y0 = std::min(y0, p->y), y1 = std::max(y1, p->y);
    }
    // Without width or height the corners coincide and cannot be told apart.
    if (x0 == x1 || y0 == y1) return false;
    // Numbers the corners by side: 1 is added for right and 2 for bottom, so 0 is top left and 3
    // bottom right. A point off the corners gives -1. The comparison is exact, so a slightly
    // turned quad is not taken for a rectangle.
    auto corner = [&](const Vtx* p) {
      if ((p->x != x0 && p->x != x1) || (p->y != y0 && p->y != y1)) return -1;
      return (p->x == x1 ? 1 : 0) + (p->y == y1 ? 2 : 0);
    };
    int missing[2];
    for (int t = 0; t < 2; ++t) {
      int seen = 0;
      for (int k = 0; k < 3; ++k) {
        const int q = corner(c[t * 3 + k]);
        // A corner used twice within one triangle is refused as well, so three different bits are
        // set after the loop.
        if (q < 0 || (seen & (1 << q))) return false;
        seen |= 1 << q;
      }
      // Exactly one of the four bits is still clear: corners 0, 1 and 2 give 0111, whose
      // complement is 1000, so corner 3 is missing.
      missing[t] = __builtin_ctz(~seen & 0xF);
    }
    return missing[0] + missing[1] == 3;  // opposite corners: the triangles meet on a diagonal
  }

  static void FillSurface(TVqRenderSurface& surface, const TRect* rect, uint32_t color) {
    cairo_t* cr = cairo_create(surface.CairoSurface());
    // The colour is written as it is, alpha included, whatever the blend states say.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    SetSourceColor(cr, color);
    if (rect) {
      cairo_rectangle(cr, rect->Left, rect->Top, RectWidth(*rect), RectHeight(*rect));
      cairo_fill(cr);
    } else {
      cairo_paint(cr);
    }
    cairo_destroy(cr);
    surface.Touch();
  }

  // One tinted copy of a texture. Source, Generation and Color form the key that Modulated
  // compares.
  struct ModulatedTexture {
    std::weak_ptr<TVqRenderSurface> Source;
    uint64_t Generation = 0;
    uint32_t Color = 0;
    // Owns the copy; the deleter gives up the cache's reference when the entry is dropped.
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> Surface;
  };

  TVqCairoDeviceOptions FOptions;
  // Passed to the default pool surfaces created for callers, and null is passed for the other
  // pools. Reset reads it to see whether any are left.
  TVqLiveCounter FLive;
  std::vector<std::string> FAdapterNames;
  // Set by LoseDevice and cleared by a successful Reset. TestCooperativeLevel and Present report
  // it; drawing goes on regardless.
  bool FLost = false;
  TVqRenderSurfacePtr FBackBuffer;
  TVqRenderSurfacePtr FRenderTarget;
  TVqRenderSurfacePtr FDepthStencil;
  D3DVIEWPORT9 FViewport;
  std::array<uint32_t, kStateCount> FStates{};
  // Four samplers can be set and read back, but drawing uses sampler 0 alone.
  std::array<std::array<uint32_t, kSamplerStateCount>, 4> FSamplers{};
  // Eight stages hold references to their textures, of which drawing uses stage 0.
  std::array<TVqRenderTexturePtr, 8> FTextures;
  uint32_t FFVF = 0;
  D3DMATRIX FWorld = D3DMATRIX::Identity();
  D3DMATRIX FView = D3DMATRIX::Identity();
  D3DMATRIX FProjection = D3DMATRIX::Identity();
  // Most recently used copy first, which is what lets Modulated drop entries from the back.
  std::list<ModulatedTexture> FModulated;
};

}  // namespace

IVqRenderDevicePtr CreateCairoRenderDevice(const TVqPresentParameters& params, const TVqCairoDeviceOptions& options) {
  return std::make_shared<TVqCairoDevice>(params, options);
}

}  // namespace vq
