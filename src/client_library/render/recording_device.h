// The recording device: a drawing device that writes every call it receives into a log, one
// line per call ("SetRenderState 22 1", "DrawPrimitiveUP 6 2"), and forwards it to an inner
// device (a Cairo device, so the pixels are there too). Tests read the log to check call
// sequences (states restored after an error, render targets pushed and popped) and make chosen
// calls fail: a creation can answer a result code a number of times, and any call can raise,
// which stands for a fault inside a drawing routine.
//
// Threading: as the inner device. Failures: injected ones only.
#pragma once

#include <map>
#include <utility>
#include <string>
#include <vector>

#include "core/exception.h"
#include "client_library/render/render_device.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqRenderDeviceFault, Exception);

class TVqRecordingDevice final : public IVqRenderDevice {
 public:
  explicit TVqRecordingDevice(IVqRenderDevicePtr inner) : FInner(std::move(inner)) {}

  // The calls so far; Take also empties the log.
  const std::vector<std::string>& Calls() const { return FCalls; }
  std::vector<std::string> Take() { return std::exchange(FCalls, {}); }
  // Lines of the log that start with prefix.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  // The next `times` calls named `call` answer `result` without reaching the inner device
  // (creations hand out nothing).
  void FailCall(const std::string& call, HRESULT result, int times = 1) { FFailures[call] = {result, times}; }
  // The `nth` next call named `call` (1 for the next) raises EVqRenderDeviceFault.
  void RaiseOnCall(const std::string& call, int nth = 1) { FRaises[call] = nth; }
  IVqRenderDevice& Inner() { return *FInner; }

  HRESULT TestCooperativeLevel() override;
  HRESULT Reset(const TVqPresentParameters& params) override;
  HRESULT Present() override;
  HRESULT GetBackBuffer(TVqRenderSurfacePtr& surface) override;
  bool IsDeviceEx() const override { return FInner->IsDeviceEx(); }
  std::vector<std::string> AdapterDeviceNames() const override { return FInner->AdapterDeviceNames(); }
  TSize MaxTextureSize() const override { return FInner->MaxTextureSize(); }
  HRESULT CreateTexture(int32_t width, int32_t height, uint32_t levels, uint32_t usage, TD3DFormat format,
                        TD3DPool pool, TVqRenderTexturePtr& texture) override;
  HRESULT CreateOffscreenPlainSurface(int32_t width, int32_t height, TD3DFormat format, TD3DPool pool,
                                      TVqRenderSurfacePtr& surface) override;
  HRESULT CreateDepthStencilSurface(int32_t width, int32_t height, TD3DFormat format,
                                    TVqRenderSurfacePtr& surface) override;
  HRESULT CreateRenderTarget(int32_t width, int32_t height, TD3DFormat format, TD3DMultiSample multi_sample,
                             int32_t quality, bool lockable, TVqRenderSurfacePtr& surface) override;
  HRESULT CreateAdditionalSwapChain(const TVqPresentParameters& params, TVqRenderSwapChainPtr& chain) override;
  HRESULT SetRenderTarget(uint32_t index, const TVqRenderSurfacePtr& surface) override;
  TVqRenderSurfacePtr GetRenderTarget(uint32_t index) override;
  HRESULT SetDepthStencilSurface(const TVqRenderSurfacePtr& surface) override;
  TVqRenderSurfacePtr GetDepthStencilSurface() override;
  HRESULT SetViewport(const D3DVIEWPORT9& viewport) override;
  HRESULT SetRenderState(TD3DRenderState state, uint32_t value) override;
  uint32_t GetRenderState(TD3DRenderState state) override { return FInner->GetRenderState(state); }
  HRESULT SetSamplerState(uint32_t sampler, TD3DSamplerState type, uint32_t value) override;
  uint32_t GetSamplerState(uint32_t sampler, TD3DSamplerState type) override {
    return FInner->GetSamplerState(sampler, type);
  }
  HRESULT SetTexture(uint32_t stage, const TVqRenderTexturePtr& texture) override;
  TVqRenderTexturePtr GetTexture(uint32_t stage) override { return FInner->GetTexture(stage); }
  HRESULT SetFVF(uint32_t fvf) override;
  uint32_t GetFVF() override { return FInner->GetFVF(); }
  HRESULT SetTransform(TD3DTransformType type, const D3DMATRIX& matrix) override;
  HRESULT DrawPrimitiveUP(TD3DPrimitiveType type, uint32_t primitive_count, const void* vertices,
                          uint32_t stride) override;
  HRESULT DrawIndexedPrimitiveUP(TD3DPrimitiveType type, uint32_t min_index, uint32_t vertex_count,
                                 uint32_t primitive_count, const uint16_t* indices, const void* vertices,
                                 uint32_t stride) override;
  HRESULT Clear(uint32_t flags, uint32_t color) override;
  HRESULT StretchRect(const TVqRenderSurfacePtr& source, const TRect* source_rect, const TVqRenderSurfacePtr& dest,
                      const TRect* dest_rect, uint32_t filter) override;
  HRESULT ColorFill(const TVqRenderSurfacePtr& surface, const TRect* rect, uint32_t color) override;
  HRESULT GetRenderTargetData(const TVqRenderSurfacePtr& render_target, const TVqRenderSurfacePtr& dest) override;

  // The name a surface has in the log: "S<n>" in order of first appearance, "null" for none.
  std::string NameOf(const TVqRenderSurfacePtr& surface);

 private:
  // Logs the call; raises or answers an injected failure (true: return `result`).
  bool Enter(const std::string& call, const std::string& line, HRESULT& result);

  IVqRenderDevicePtr FInner;
  std::vector<std::string> FCalls;
  struct Failure {
    HRESULT Result = 0;
    int Times = 0;
  };
  std::map<std::string, Failure> FFailures;
  std::map<std::string, int> FRaises;
  std::map<const TVqRenderSurface*, std::pair<std::weak_ptr<TVqRenderSurface>, std::string>> FNames;
  int FNextName = 0;
};

}  // namespace vq
