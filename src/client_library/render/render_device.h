// The drawing device: the small part of a Direct3D 9 device that the renderer uses, drawing
// into memory. Surfaces and textures are plain memory (RGB formats through Cairo image
// surfaces, YUV formats as byte planes); every draw call is rasterised at once by Cairo, with
// the device's blend, cull, alpha-test and colour-write states and its texture stage 0.
// Pixel centres lie on whole coordinates as on the original device, so a probe at (x, y)
// reads the pixel a screen vertex at (x, y) covers.
//
// Two devices implement the interface: the Cairo device (CreateCairoRenderDevice) and the
// recording device (recording_device.h), which writes every call into a log and forwards it to
// a Cairo device, and can fail chosen calls, so tests check both the call sequence and pixels.
//
// Ownership: surfaces, textures and swap chains are shared objects; the device counts the live
// ones of the default pool, and Reset fails while any is alive (as the original device does), so
// a renderer that forgets to release one before a reset finds out.
// Threading: one drawing thread at a time; the device takes no lock.
// Failures: results are HRESULTs; nothing raises except memory exhaustion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_library/render/render_types.h"

typedef struct _cairo_surface cairo_surface_t;

namespace vq {

struct TVqSurfaceDesc {
  TD3DFormat Format = 0;
  uint32_t Usage = 0;
  TD3DPool Pool = D3DPOOL_DEFAULT;
  int32_t Width = 0;
  int32_t Height = 0;
};

struct TVqLockedRect {
  int32_t Pitch = 0;
  uint8_t* Bits = nullptr;
};

// Counts live default-pool objects of one device.
using TVqLiveCounter = std::shared_ptr<std::atomic<int>>;

// One picture plane set of a known format. RGB formats (A8R8G8B8, X8R8G8B8, A4R4G4B4) live in
// a Cairo image surface (premultiplied); a lock hands out the device format (straight colours)
// and an unlock writes it back. YUY2, YV12 and NV12 live as bytes. Depth formats hold nothing.
class TVqRenderSurface {
 public:
  TVqRenderSurface(const TVqSurfaceDesc& desc, TVqLiveCounter live);
  ~TVqRenderSurface();
  TVqRenderSurface(const TVqRenderSurface&) = delete;
  TVqRenderSurface& operator=(const TVqRenderSurface&) = delete;

  const TVqSurfaceDesc& GetDesc() const { return FDesc; }
  // Whole surface when rect is nullptr. One lock at a time.
  HRESULT LockRect(TVqLockedRect& locked, const TRect* rect, uint32_t flags);
  HRESULT UnlockRect();

  // The Cairo surface of an RGB format, nullptr for the others.
  cairo_surface_t* CairoSurface() const { return FCairo; }
  bool IsRGB() const { return FCairo != nullptr; }
  // The plane bytes of a YUV format (Y, then V and U for YV12; Y then UV for NV12).
  uint8_t* YUVBytes() { return FBytes.data(); }
  int32_t YUVPitch() const { return FPitch; }
  // Grows on every change of the pixels, so caches of derived pictures know when to rebuild.
  uint64_t Generation() const { return FGeneration; }
  void Touch() { ++FGeneration; }

  // Reads one pixel as straight A8R8G8B8 (RGB formats; 0 elsewhere or outside).
  uint32_t ReadPixel(int32_t x, int32_t y) const;

 private:
  TVqSurfaceDesc FDesc;
  TVqLiveCounter FLive;
  cairo_surface_t* FCairo = nullptr;
  std::vector<uint8_t> FBytes;
  int32_t FPitch = 0;
  std::vector<uint8_t> FStaging;
  TRect FLockedArea;
  bool FLocked = false;
  bool FLockedReadOnly = false;
  uint64_t FGeneration = 0;
};
using TVqRenderSurfacePtr = std::shared_ptr<TVqRenderSurface>;

class TVqRenderTexture {
 public:
  TVqRenderTexture(std::vector<TVqRenderSurfacePtr> levels) : FLevels(std::move(levels)) {}
  uint32_t GetLevelCount() const { return static_cast<uint32_t>(FLevels.size()); }
  TVqRenderSurfacePtr GetSurfaceLevel(uint32_t level) const {
    return level < FLevels.size() ? FLevels[level] : nullptr;
  }
  HRESULT LockRect(uint32_t level, TVqLockedRect& locked, const TRect* rect, uint32_t flags);
  HRESULT UnlockRect(uint32_t level);
  const TVqSurfaceDesc& GetDesc() const { return FLevels.front()->GetDesc(); }

 private:
  std::vector<TVqRenderSurfacePtr> FLevels;
};
using TVqRenderTexturePtr = std::shared_ptr<TVqRenderTexture>;

struct TVqPresentParameters {
  int32_t BackBufferWidth = 0;
  int32_t BackBufferHeight = 0;
  TD3DFormat BackBufferFormat = 0;
  uint32_t BackBufferCount = 1;
  uint32_t SwapEffect = 3;
  bool Windowed = true;
  bool EnableAutoDepthStencil = true;
  TD3DFormat AutoDepthStencilFormat = D3DFMT_D24S8;
  uint32_t Flags = 0;
  uint32_t PresentationInterval = 0x80000000u;
};

// An additional swap chain: one back buffer that Present counts.
class TVqRenderSwapChain {
 public:
  explicit TVqRenderSwapChain(TVqRenderSurfacePtr back_buffer) : FBackBuffer(std::move(back_buffer)) {}
  TVqRenderSurfacePtr GetBackBuffer() const { return FBackBuffer; }
  HRESULT Present() {
    ++FPresents;
    return S_OK;
  }
  int Presents() const { return FPresents; }

 private:
  TVqRenderSurfacePtr FBackBuffer;
  int FPresents = 0;
};
using TVqRenderSwapChainPtr = std::shared_ptr<TVqRenderSwapChain>;

class IVqRenderDevice {
 public:
  virtual ~IVqRenderDevice() = default;

  // ---- Device state ----
  // S_OK, D3DERR_DEVICELOST while lost, D3DERR_DEVICENOTRESET once it may be reset.
  virtual HRESULT TestCooperativeLevel() = 0;
  // Fails with D3DERR_INVALIDCALL while default-pool objects of this device are alive.
  virtual HRESULT Reset(const TVqPresentParameters& params) = 0;
  virtual HRESULT Present() = 0;
  virtual HRESULT GetBackBuffer(TVqRenderSurfacePtr& surface) = 0;
  virtual bool IsDeviceEx() const = 0;
  // The device names of the display adapters now present (the adapter's name comes first).
  virtual std::vector<std::string> AdapterDeviceNames() const = 0;
  virtual TSize MaxTextureSize() const = 0;

  // ---- Resources ----
  virtual HRESULT CreateTexture(int32_t width, int32_t height, uint32_t levels, uint32_t usage, TD3DFormat format,
                                TD3DPool pool, TVqRenderTexturePtr& texture) = 0;
  virtual HRESULT CreateOffscreenPlainSurface(int32_t width, int32_t height, TD3DFormat format, TD3DPool pool,
                                              TVqRenderSurfacePtr& surface) = 0;
  virtual HRESULT CreateDepthStencilSurface(int32_t width, int32_t height, TD3DFormat format,
                                            TVqRenderSurfacePtr& surface) = 0;
  virtual HRESULT CreateRenderTarget(int32_t width, int32_t height, TD3DFormat format, TD3DMultiSample multi_sample,
                                     int32_t quality, bool lockable, TVqRenderSurfacePtr& surface) = 0;
  virtual HRESULT CreateAdditionalSwapChain(const TVqPresentParameters& params, TVqRenderSwapChainPtr& chain) = 0;

  // ---- Targets ----
  virtual HRESULT SetRenderTarget(uint32_t index, const TVqRenderSurfacePtr& surface) = 0;
  virtual TVqRenderSurfacePtr GetRenderTarget(uint32_t index) = 0;
  virtual HRESULT SetDepthStencilSurface(const TVqRenderSurfacePtr& surface) = 0;
  virtual TVqRenderSurfacePtr GetDepthStencilSurface() = 0;
  virtual HRESULT SetViewport(const D3DVIEWPORT9& viewport) = 0;

  // ---- States ----
  virtual HRESULT SetRenderState(TD3DRenderState state, uint32_t value) = 0;
  virtual uint32_t GetRenderState(TD3DRenderState state) = 0;
  virtual HRESULT SetSamplerState(uint32_t sampler, TD3DSamplerState type, uint32_t value) = 0;
  virtual uint32_t GetSamplerState(uint32_t sampler, TD3DSamplerState type) = 0;
  virtual HRESULT SetTexture(uint32_t stage, const TVqRenderTexturePtr& texture) = 0;
  virtual TVqRenderTexturePtr GetTexture(uint32_t stage) = 0;
  virtual HRESULT SetFVF(uint32_t fvf) = 0;
  virtual uint32_t GetFVF() = 0;
  virtual HRESULT SetTransform(TD3DTransformType type, const D3DMATRIX& matrix) = 0;

  // ---- Drawing ----
  virtual HRESULT DrawPrimitiveUP(TD3DPrimitiveType type, uint32_t primitive_count, const void* vertices,
                                  uint32_t stride) = 0;
  virtual HRESULT DrawIndexedPrimitiveUP(TD3DPrimitiveType type, uint32_t min_index, uint32_t vertex_count,
                                         uint32_t primitive_count, const uint16_t* indices, const void* vertices,
                                         uint32_t stride) = 0;
  // Clears the whole render target (target flag only).
  virtual HRESULT Clear(uint32_t flags, uint32_t color) = 0;
  virtual HRESULT StretchRect(const TVqRenderSurfacePtr& source, const TRect* source_rect,
                              const TVqRenderSurfacePtr& dest, const TRect* dest_rect, uint32_t filter) = 0;
  virtual HRESULT ColorFill(const TVqRenderSurfacePtr& surface, const TRect* rect, uint32_t color) = 0;
  virtual HRESULT GetRenderTargetData(const TVqRenderSurfacePtr& render_target, const TVqRenderSurfacePtr& dest) = 0;
};
using IVqRenderDevicePtr = std::shared_ptr<IVqRenderDevice>;

struct TVqCairoDeviceOptions {
  bool DeviceEx = false;
  std::string AdapterName = "\\\\.\\DISPLAY1";
  TSize MaxTextureSize{8192, 8192};
};

// A device drawing with Cairo into memory, with a back buffer of the parameters' size
// (at least 1 x 1) in X8R8G8B8 unless the parameters name A8R8G8B8.
IVqRenderDevicePtr CreateCairoRenderDevice(const TVqPresentParameters& params,
                                           const TVqCairoDeviceOptions& options = {});

// What tests of the Cairo device may change from outside: losing the device and the display.
class IVqCairoDeviceControl {
 public:
  virtual ~IVqCairoDeviceControl() = default;
  // Lost: TestCooperativeLevel answers D3DERR_DEVICENOTRESET until a Reset succeeds.
  virtual void LoseDevice() = 0;
  virtual void SetAdapterNames(std::vector<std::string> names) = 0;
  virtual int LiveDefaultPoolObjects() const = 0;
};

// Whether a format keeps pixels in a Cairo surface.
bool IsRGBFormat(TD3DFormat format);

}  // namespace vq
