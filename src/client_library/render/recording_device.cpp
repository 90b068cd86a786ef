/*
 * Turns drawing calls into log lines and passes them on to the inner device, whose results go back
 * to the caller unchanged. A call that returns an HRESULT builds its line, hands it with its bare
 * method name to Enter, and reaches FInner only if Enter neither throws nor answers an injected
 * result. The two surface getters work the other way round: they ask FInner first and log what
 * came back. Log, surface names and pending injections are separate state, so emptying the log
 * with Take neither restarts the S numbers nor cancels an injection.
 */
#include "client_library/render/recording_device.h"

#include <cstdio>

namespace vq {

namespace {

// Eight upper-case digits with leading zeros, so values line up and compare as text: 255 gives
// "000000FF". SetFVF relies on this fixed width.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// A null rectangle, which stands for the whole surface, reads "all"; otherwise the edges come as
// left, top, right, bottom, for example "(0,0,64,32)", not as a width and height.
std::string RectText(const TRect* r) {
  if (!r) return "all";
  return "(" + std::to_string(r->Left) + "," + std::to_string(r->Top) + "," + std::to_string(r->Right) + "," +
         std::to_string(r->Bottom) + ")";
}

}  // namespace

std::vector<std::string> TVqRecordingDevice::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  // Searching backwards from position 0 can match only at the start of the line. A bare method
  // name also picks up longer names: "GetRenderTarget" collects "GetRenderTargetData" lines too,
  // while "GetRenderTarget " with a trailing space does not. An empty prefix returns the whole
  // log.
  for (const auto& c : FCalls) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

std::string TVqRecordingDevice::NameOf(const TVqRenderSurfacePtr& surface) {
  if (!surface) return "null";
  auto it = FNames.find(surface.get());
  // The address alone does not identify a surface, since a new one can be allocated where a
  // destroyed one was. The stored weak pointer must still lock to this very surface; otherwise the
  // entry is stale and is replaced below under a fresh number. Being weak, it does not keep the
  // surface alive.
  if (it != FNames.end() && it->second.first.lock() == surface) return it->second.second;
  std::string name = "S" + std::to_string(++FNextName);
  FNames[surface.get()] = {surface, name};
  return name;
}

// Both injections are looked up by the bare method name, so "Reset" matches whatever size the line
// shows. A raise is checked before a failure, and a call that raises leaves the failure count
// untouched.
bool TVqRecordingDevice::Enter(const std::string& call, const std::string& line, HRESULT& result) {
  // Logged before any injection, so a call that fails or throws on purpose still shows in the log.
  FCalls.push_back(line);
  // Counts down once per call: with nth 2 the first call takes it to 1 and passes, the second
  // takes it to 0 and throws. The count has to start at 1 or more to reach zero this way.
  if (auto r = FRaises.find(call); r != FRaises.end() && --r->second == 0) {
    // Removed before the throw, so the fault fires once and the next call of that name goes
    // through.
    FRaises.erase(r);
    throw EVqRenderDeviceFault("Injected fault in " + call);
  }
  // A used-up entry stays in the map with Times 0 and has no effect until FailCall overwrites it.
  if (auto f = FFailures.find(call); f != FFailures.end() && f->second.Times > 0) {
    --f->second.Times;
    result = f->second.Result;
    return true;
  }
  return false;
}

// Returns from the enclosing method when a result is injected, so it fits only methods returning
// HRESULT and must stand before the call to FInner. The line is built before Enter runs, so
// surfaces in it get their names even if the call then fails.
#define VQ_RECORD(call, line)              \
  do {                                     \
    HRESULT injected_ = S_OK;              \
    if (Enter(call, line, injected_)) {    \
      return injected_;                    \
    }                                      \
  } while (false)

HRESULT TVqRecordingDevice::TestCooperativeLevel() {
  VQ_RECORD("TestCooperativeLevel", "TestCooperativeLevel");
  return FInner->TestCooperativeLevel();
}

HRESULT TVqRecordingDevice::Reset(const TVqPresentParameters& params) {
  VQ_RECORD("Reset", "Reset " + std::to_string(params.BackBufferWidth) + "x" + std::to_string(params.BackBufferHeight));
  return FInner->Reset(params);
}

HRESULT TVqRecordingDevice::Present() {
  VQ_RECORD("Present", "Present");
  return FInner->Present();
}

HRESULT TVqRecordingDevice::GetBackBuffer(TVqRenderSurfacePtr& surface) {
  // Cleared before the injection point, so an injected result or exception leaves the caller with
  // null and not with an older surface. The Create methods below do the same with their out
  // parameters.
  surface.reset();
  VQ_RECORD("GetBackBuffer", "GetBackBuffer");
  return FInner->GetBackBuffer(surface);
}

HRESULT TVqRecordingDevice::CreateTexture(int32_t width, int32_t height, uint32_t levels, uint32_t usage,
                                          TD3DFormat format, TD3DPool pool, TVqRenderTexturePtr& texture) {
  texture.reset();
  // Usage is written in hexadecimal, the other numbers in decimal. The new texture is not named
  // here; its top surface gets a name when it first appears in a logged line.
  VQ_RECORD("CreateTexture", "CreateTexture " + std::to_string(width) + "x" + std::to_string(height) + " levels " +
                                 std::to_string(levels) + " usage " + Hex(usage) + " format " +
                                 std::to_string(format) + " pool " + std::to_string(pool));
  return FInner->CreateTexture(width, height, levels, usage, format, pool, texture);
}

HRESULT TVqRecordingDevice::CreateOffscreenPlainSurface(int32_t width, int32_t height, TD3DFormat format,
                                                        TD3DPool pool, TVqRenderSurfacePtr& surface) {
  surface.reset();
  VQ_RECORD("CreateOffscreenPlainSurface", "CreateOffscreenPlainSurface " + std::to_string(width) + "x" +
                                               std::to_string(height) + " format " + std::to_string(format) +
                                               " pool " + std::to_string(pool));
  return FInner->CreateOffscreenPlainSurface(width, height, format, pool, surface);
}

HRESULT TVqRecordingDevice::CreateDepthStencilSurface(int32_t width, int32_t height, TD3DFormat format,
                                                      TVqRenderSurfacePtr& surface) {
  surface.reset();
  VQ_RECORD("CreateDepthStencilSurface", "CreateDepthStencilSurface " + std::to_string(width) + "x" +
                                             std::to_string(height) + " format " + std::to_string(format));
  return FInner->CreateDepthStencilSurface(width, height, format, surface);
}

HRESULT TVqRecordingDevice::CreateRenderTarget(int32_t width, int32_t height, TD3DFormat format,
                                               TD3DMultiSample multi_sample, int32_t quality, bool lockable,
                                               TVqRenderSurfacePtr& surface) {
  surface.reset();
  // The line leaves out multisampling, quality and lockable, though all three are forwarded.
  VQ_RECORD("CreateRenderTarget", "CreateRenderTarget " + std::to_string(width) + "x" + std::to_string(height) +
                                      " format " + std::to_string(format));
  return FInner->CreateRenderTarget(width, height, format, multi_sample, quality, lockable, surface);
}

HRESULT TVqRecordingDevice::CreateAdditionalSwapChain(const TVqPresentParameters& params,
                                                      TVqRenderSwapChainPtr& chain) {
  chain.reset();
  VQ_RECORD("CreateAdditionalSwapChain", "CreateAdditionalSwapChain " + std::to_string(params.BackBufferWidth) +
                                             "x" + std::to_string(params.BackBufferHeight));
  return FInner->CreateAdditionalSwapChain(params, chain);
}

HRESULT TVqRecordingDevice::SetRenderTarget(uint32_t index, const TVqRenderSurfacePtr& surface) {
  VQ_RECORD("SetRenderTarget", "SetRenderTarget " + std::to_string(index) + " " + NameOf(surface));
  return FInner->SetRenderTarget(index, surface);
}

TVqRenderSurfacePtr TVqRecordingDevice::GetRenderTarget(uint32_t index) {
  // The inner device is asked first because the line contains the name of the surface it returns.
  // This bypasses Enter, so injections set for this name do not apply.
  TVqRenderSurfacePtr s = FInner->GetRenderTarget(index);
  FCalls.push_back("GetRenderTarget " + std::to_string(index) + " -> " + NameOf(s));
  return s;
}

HRESULT TVqRecordingDevice::SetDepthStencilSurface(const TVqRenderSurfacePtr& surface) {
  VQ_RECORD("SetDepthStencilSurface", "SetDepthStencilSurface " + NameOf(surface));
  return FInner->SetDepthStencilSurface(surface);
}

TVqRenderSurfacePtr TVqRecordingDevice::GetDepthStencilSurface() {
  // Same order as GetRenderTarget, for the same reason; with no depth surface set the line ends in
  // "null".
  TVqRenderSurfacePtr s = FInner->GetDepthStencilSurface();
  FCalls.push_back("GetDepthStencilSurface -> " + NameOf(s));
  return s;
}

HRESULT TVqRecordingDevice::SetViewport(const D3DVIEWPORT9& v) {
  VQ_RECORD("SetViewport", "SetViewport " + std::to_string(v.X) + "," + std::to_string(v.Y) + "," +
                               std::to_string(v.Width) + "," + std::to_string(v.Height));
  return FInner->SetViewport(v);
}

HRESULT TVqRecordingDevice::SetRenderState(TD3DRenderState state, uint32_t value) {
  VQ_RECORD("SetRenderState",
            "SetRenderState " + std::to_string(static_cast<uint32_t>(state)) + " " + std::to_string(value));
  return FInner->SetRenderState(state, value);
}

HRESULT TVqRecordingDevice::SetSamplerState(uint32_t sampler, TD3DSamplerState type, uint32_t value) {
  VQ_RECORD("SetSamplerState", "SetSamplerState " + std::to_string(sampler) + " " +
                                   std::to_string(static_cast<uint32_t>(type)) + " " + std::to_string(value));
  return FInner->SetSamplerState(sampler, type, value);
}

HRESULT TVqRecordingDevice::SetTexture(uint32_t stage, const TVqRenderTexturePtr& texture) {
  // A texture is logged under the name of its level 0 surface, so it shares the S numbers with
  // render targets and the log can show a surface being drawn to and later sampled. The null test
  // keeps an unbound stage from being dereferenced.
  VQ_RECORD("SetTexture", "SetTexture " + std::to_string(stage) + " " +
                              (texture ? NameOf(texture->GetSurfaceLevel(0)) : std::string("null")));
  return FInner->SetTexture(stage, texture);
}

HRESULT TVqRecordingDevice::SetFVF(uint32_t fvf) {
  // Drops the first five of Hex's eight digits and keeps the last three: 0x142 becomes "00000142",
  // then "142". Higher bits do not show in the log but are still forwarded.
  VQ_RECORD("SetFVF", "SetFVF " + Hex(fvf).substr(5));
  return FInner->SetFVF(fvf);
}

HRESULT TVqRecordingDevice::SetTransform(TD3DTransformType type, const D3DMATRIX& matrix) {
  // Only the transform type is logged; the matrix values are not, so a test cannot compare them
  // through the log.
  VQ_RECORD("SetTransform", "SetTransform " + std::to_string(static_cast<uint32_t>(type)));
  return FInner->SetTransform(type, matrix);
}

HRESULT TVqRecordingDevice::DrawPrimitiveUP(TD3DPrimitiveType type, uint32_t primitive_count, const void* vertices,
                                            uint32_t stride) {
  // The second number counts primitives, not vertices; a quad drawn as two triangles logs 2.
  VQ_RECORD("DrawPrimitiveUP", "DrawPrimitiveUP " + std::to_string(static_cast<uint32_t>(type)) + " " +
                                   std::to_string(primitive_count));
  return FInner->DrawPrimitiveUP(type, primitive_count, vertices, stride);
}

HRESULT TVqRecordingDevice::DrawIndexedPrimitiveUP(TD3DPrimitiveType type, uint32_t min_index, uint32_t vertex_count,
                                                   uint32_t primitive_count, const uint16_t* indices,
                                                   const void* vertices, uint32_t stride) {
  VQ_RECORD("DrawIndexedPrimitiveUP", "DrawIndexedPrimitiveUP " + std::to_string(static_cast<uint32_t>(type)) + " " +
                                          std::to_string(primitive_count));
  return FInner->DrawIndexedPrimitiveUP(type, min_index, vertex_count, primitive_count, indices, vertices, stride);
}

HRESULT TVqRecordingDevice::Clear(uint32_t flags, uint32_t color) {
  // Only the colour is logged; the flags choosing what to clear are forwarded unseen.
  VQ_RECORD("Clear", "Clear " + Hex(color));
  return FInner->Clear(flags, color);
}

HRESULT TVqRecordingDevice::StretchRect(const TVqRenderSurfacePtr& source, const TRect* source_rect,
                                        const TVqRenderSurfacePtr& dest, const TRect* dest_rect, uint32_t filter) {
  // Source comes first, then destination, each with its rectangle or "all"; the filter is not
  // logged.
  VQ_RECORD("StretchRect", "StretchRect " + NameOf(source) + " " + RectText(source_rect) + " -> " + NameOf(dest) +
                               " " + RectText(dest_rect));
  return FInner->StretchRect(source, source_rect, dest, dest_rect, filter);
}

HRESULT TVqRecordingDevice::ColorFill(const TVqRenderSurfacePtr& surface, const TRect* rect, uint32_t color) {
  // The rectangle is left out, so filling part of a surface and filling all of it give the same
  // line.
  VQ_RECORD("ColorFill", "ColorFill " + NameOf(surface) + " " + Hex(color));
  return FInner->ColorFill(surface, rect, color);
}

HRESULT TVqRecordingDevice::GetRenderTargetData(const TVqRenderSurfacePtr& render_target,
                                                const TVqRenderSurfacePtr& dest) {
  VQ_RECORD("GetRenderTargetData", "GetRenderTargetData " + NameOf(render_target) + " -> " + NameOf(dest));
  return FInner->GetRenderTargetData(render_target, dest);
}

#undef VQ_RECORD

}  // namespace vq
