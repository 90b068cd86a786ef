/*
 * Builds a renderer around one drawing device, keeps that device usable, and directs where its
 * output goes. The constructor makes the device, its fonts and its textures, then adds the
 * renderer to the adapter list. Present is the frame's last step and first runs TestLost, which
 * resets a lost device through OnLostDevice, Reset and OnResetDevice in that order. FBackBuffer
 * links these parts: it is null while a reset is unfinished, and points at a swap chain's buffer
 * while one is activated. Redirected render targets are kept on a stack and undone last in, first
 * out. Results of device calls are collected in a process-wide log with its own mutex.
 */
#include "client_library/render/direct_x.h"

#include <cmath>
#include <cstdio>

#include "core/debug_log.h"
#include "client_library/render/image_link.h"

namespace vq {

namespace {

// The order must match TVqGlobalTextures, because the loop index that requests a name is also the
// slot GlobalTexture reads by enum value.
const char* const kGlobalTextureNames[3] = {"Jump_WhenAppear", "Jump_WhenStopped", "Stop"};

// A function-local static is built on first use, so logging works even from another unit's static
// initialisation. Hold this mutex around any use of ErrorLog.
std::mutex& ErrorLogLock() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& ErrorLog() {
  static std::vector<std::string> log;
  return log;
}

}  // namespace

// One set per process, used when a context names no Features. Renderers keep a pointer to it
// rather than a copy, so a later change by the host shows up in live renderers.
TVqVideoFeatures& VideoFeatures() {
  static TVqVideoFeatures features;
  return features;
}

uint32_t FloatColorToARGB(float r, float g, float b, float a) {
  auto ch = [](float c) -> uint32_t {
    if (c > 1) return 255;
    // Below 0, and NaN (a colour computed from a value a record left undefined), give 0.
    if (!(c >= 0)) return 0;
    // Adding 0.5 before truncating rounds to nearest: 0.5 gives 128.0 and so 128, while 1.0 gives
    // 255.5 and stays at 255.
    return static_cast<uint32_t>(std::trunc(c * 255 + 0.5));
  };
  // Alpha takes the top byte: r = 1, g = 0, b = 0, a = 0.5 gives 0x80FF0000.
  return (ch(a) << 24) | (ch(r) << 16) | (ch(g) << 8) | ch(b);
}

std::string DirectXErrorName(HRESULT code) {
  switch (code) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_FAIL: return "E_FAIL";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case D3DERR_INVALIDCALL: return "D3DERR_INVALIDCALL";
    case D3DERR_OUTOFVIDEOMEMORY: return "D3DERR_OUTOFVIDEOMEMORY";
    case D3DERR_DEVICELOST: return "D3DERR_DEVICELOST";
    case D3DERR_DEVICENOTRESET: return "D3DERR_DEVICENOTRESET";
    default: break;
  }
  char buf[32];
  // The cast keeps the bit pattern of a negative HRESULT, giving eight hex digits; with the prefix
  // and terminator that is 11 bytes of the 32.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(code));
  return buf;
}

void FlushDirectXErrors() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> guard(ErrorLogLock());
    // Swapping empties the log under the lock and leaves the printing for afterwards, so slow
    // debug output does not hold up threads that are recording errors.
    lines.swap(ErrorLog());
  }
  for (const auto& l : lines) DebugPrint(l);
}

void ShowDirectXErrorMessage(HRESULT code, SourceLocation loc) {
  bool full = false;
  {
    std::lock_guard<std::mutex> guard(ErrorLogLock());
    ErrorLog().push_back("DirectX Error. Proc = " + ProcName(loc) + " \\ " + ProcNameLn(loc) +
                         "; Msg = " + DirectXErrorName(code));
    full = ErrorLog().size() >= 10;
  }
  // The flush waits until the guard is gone because FlushDirectXErrors takes the same
  // non-recursive mutex and would deadlock inside it. If two threads both see a full log, the
  // later one prints only what has gathered since.
  if (full) FlushDirectXErrors();
}

// The depth range is fixed at 0 to 1. Edges must not be negative, since the unsigned casts would
// wrap them to huge values.
D3DVIEWPORT9 CreateViewPortFromRect(const TRect& r) {
  return D3DVIEWPORT9{static_cast<uint32_t>(r.Left), static_cast<uint32_t>(r.Top), static_cast<uint32_t>(RectWidth(r)),
                      static_cast<uint32_t>(RectHeight(r)), 0.0f, 1.0f};
}

// A device or back buffer that cannot be had is recorded with AddError and ends construction
// early, so the object exists but is not Valid and is not in the adapter list. Exceptions from the
// later steps release what was made and propagate.
TVqDirectX::TVqDirectX(int32_t adapter, const std::string& name, bool create_screen_size, int32_t width,
                       int32_t height, bool lockable_backbuffer, bool load_textures, TVqDirectXContext context)
    : FResources(context.Resources ? context.Resources : &DirectXResources()),
      FAdapters(context.Adapters ? context.Adapters : &DirectXAdapterList()),
      FImageLink(context.ImageLink ? context.ImageLink : &VCLImageLink()),
      FFeatures(context.Features ? context.Features : &VideoFeatures()),
      FContext(std::move(context)),
      FName(name),
      FAdapter(adapter) {
  (void)create_screen_size;  // headless: no monitors to size the back buffer to
  FDestBlend = FFeatures->Blend_DestColor;
  UpdateScaleCache();
  FPresentParameters.BackBufferWidth = width;
  FPresentParameters.BackBufferHeight = height;
  FPresentParameters.BackBufferFormat = FFeatures->BackBufferFormat;
  FPresentParameters.Flags = lockable_backbuffer ? 1 : 0;
  FDefaultViewPort = CreateViewPortFromRect({0, 0, width, height});

  // A factory supplied by the host wins; otherwise this default passes the Ex request on to the
  // Cairo device.
  if (!FContext.DeviceFactory) {
    FContext.DeviceFactory = [](const TVqPresentParameters& p, bool ex) {
      TVqCairoDeviceOptions options;
      options.DeviceEx = ex;
      return CreateCairoRenderDevice(p, options);
    };
  }
  FD3DDevice = FContext.DeviceFactory(FPresentParameters, FFeatures->D3D9ExSupported);
  if (!FD3DDevice) {
    AddError("Cannot create Direct3D.", 0);
    return;
  }
  FIsD3DEx = FD3DDevice->IsDeviceEx();
  if (FIsD3DEx) DebugPrint("[DirectX] Using IDirect3DDevice9Ex");
  // A call that succeeds but yields no buffer counts as a failure too; its code is then zero and
  // AddError leaves the code name out.
  if (const HRESULT hr = FD3DDevice->GetBackBuffer(FBackBuffer); Failed(hr) || !FBackBuffer) {
    AddError("Cannot create Direct3D.", hr);
    return;
  }
  FFontHeight = 15;
  try {
    FResources->CreateFont(this, 15, 0, 700, 0, false, 1, 0, 0, 0, u"Arial", FDirectXFontID);
    FResources->CreateFont(this, 15, 0, 900, 0, false, 1, 5, 2, 0, u"Arial", TVqInitialFontCacheSize::ifc512,
                           FFontID);
    // The map and write fonts start as the same ID as the default font; SetWriteFont later changes
    // the write font alone.
    FMapFontID = FWriteFontID = FFontID;
    CreateCircle(FCircle, 20);
    CreateCircle_T(FCircleM, 20);
    // The parameter is no_branding, hence the negation: load_textures = true loads the branding as
    // well.
    LoadTextures(!load_textures);
    FDepthValue = 0;
    const auto names = FD3DDevice->AdapterDeviceNames();
    // IsTargetMonitorAlive cuts names to the same 32 characters before comparing, so the two
    // lengths must change together.
    if (adapter >= 0 && static_cast<size_t>(adapter) < names.size()) FTargetMonitorHandle = names[adapter].substr(0, 32);
    // Needs FBackBuffer, whose size sets the viewport, so it cannot move above the GetBackBuffer
    // call.
    InitDeviceStates();
    for (int i = 0; i < 3; ++i) {
      FGlobalTextures[i] = FImageLink->RequestTexture(kGlobalTextureNames[i], *this, D3DPOOL_MANAGED, D3DFMT_A8R8G8B8);
    }
  } catch (...) {
    // The half-built renderer goes away with everything it made.
    ReleaseDevice();
    // The destructor does not run for an object whose constructor throws, which is why the release
    // has to happen in this handler.
    throw;
  }
  // This clears Valid without adding any error text, and the renderer is still registered with its
  // adapter.
  if (!FFeatures->ClientCanMonitoring) FValid = false;
  FAdapters->Register(FAdapter, this);
}

// Leaves the adapter list first, so the list no longer holds this renderer while its resources go.
// It also runs after an early return from the constructor, when there may be no device.
TVqDirectX::~TVqDirectX() {
  FAdapters->Unregister(this);
  ReleaseDevice();
}

void TVqDirectX::ReleaseDevice() {
  FDXVAVideoProcessor.reset();
  FBackBuffer.reset();
  FRenderTargetStack.clear();
  FResources->DeleteResources(this);
  // The loop walks a copy because a callback may call UnRegisterDeviceEvent, which would
  // invalidate iterators into the live vector. An entry removed during the loop is therefore still
  // called this once. The lost, reset and scale notifications work the same way.
  const auto events = FDeviceEvents;
  for (const auto& e : events) {
    if (e.OnDestroy) e.OnDestroy(*this);
  }
}

// Each entry starts on a new line with two spaces and a bullet, the layout GetFormattedErrors
// strips, so change both together.
void TVqDirectX::AddError(const std::string& message, HRESULT code) {
  FErrors += "\r\n  \xE2\x80\xA2 " + message;
  if (code != 0) FErrors += " (" + DirectXErrorName(code) + ")";
  FValid = false;
}

std::string TVqDirectX::GetFormattedErrors() const {
  std::string s = FErrors;
  const std::string bullet = "\xE2\x80\xA2";
  for (size_t p = s.find(bullet); p != std::string::npos; p = s.find(bullet)) {
    // Removes the two spaces before the bullet, its three UTF-8 bytes and the space after it. For
    // a first entry the bullet is at 4, so six bytes go from 2 on, leaving the line break and the
    // message. Each pass deletes one bullet, so the loop ends.
    const size_t from = p >= 2 ? p - 2 : 0;
    s.erase(from, (p - from) + bullet.size() + 1);
  }
  return s;
}

void TVqDirectX::Lock() {
  // The lock is taken first: the nesting depth belongs to whoever holds it, so a second
  // thread waits here instead of reading the holder's depth and walking in.
  FLock.lock();
  ++FLockedResource;
}

void TVqDirectX::UnLock() {
  // The depth is lowered while the lock is still held; after the unlock another thread could be
  // changing it.
  --FLockedResource;
  FLock.unlock();
}

// Entries are called in the order of registration. Keys are not checked for duplicates, and
// UnRegisterDeviceEvent removes just the first match per call.
void TVqDirectX::RegisterDeviceEvent(const void* key, TVqDeviceEvent on_destroy, TVqDeviceEvent on_lost,
                                     TVqDeviceEvent on_reset, TVqOnChangeScale on_scale) {
  FDeviceEvents.push_back({key, std::move(on_destroy), std::move(on_lost), std::move(on_reset), std::move(on_scale)});
}

void TVqDirectX::UnRegisterDeviceEvent(const void* key) {
  for (auto it = FDeviceEvents.begin(); it != FDeviceEvents.end(); ++it) {
    if (it->Key == key) {
      FDeviceEvents.erase(it);
      return;
    }
  }
}

void TVqDirectX::UpdateScaleCache() {
  FScaleCache.resize(512);
  // Precomputed products for whole sizes 0 to 511: at a scale of 1.5, entry 10 is 15.0.
  for (int i = 0; i < 512; ++i) FScaleCache[i] = i * FCurrentScale;
}

void TVqDirectX::UpdateScaleFactor(double scale) {
  // The tolerance grows with the larger scale but never drops below 1e-12, so rounding noise does
  // not trigger a costly font rebuild. Going from 1.0 to 2.0 compares a difference of 1 with
  // 2e-12.
  const double tolerance = std::max({std::fabs(scale), std::fabs(FCurrentScale), 1.0}) * 1e-12;
  if (std::fabs(scale - FCurrentScale) <= tolerance) return;
  // The new scale and its cache are in place before fonts are rebuilt and listeners called, so a
  // listener reading CurrentScale gets the new value.
  FCurrentScale = scale;
  UpdateScaleCache();
  FResources->RecreateFonts(this, scale);
  const auto events = FDeviceEvents;
  for (const auto& e : events) {
    if (e.OnScale) e.OnScale(*this, scale);
  }
}

// ---- Render states ----

TVqRenderTexturePtr TVqDirectX::TextureOf(int32_t id) const {
  // A record can stay in the store after being marked Deleted; it is treated like an unknown ID
  // and gives null.
  const TVqDirectXTexture* t = FResources->GetTexture(id);
  return t && !t->Deleted ? t->Texture : nullptr;
}

TVqRenderSurfacePtr TVqDirectX::SurfaceOf(int32_t id) const {
  const TVqDirectXSurface* s = FResources->GetSurface(id);
  return s && !s->Deleted ? s->Surface : nullptr;
}

void TVqDirectX::SetTexture(int32_t id) { FD3DDevice->SetTexture(0, TextureOf(id)); }

void TVqDirectX::SetFilter(bool linear) {
  const uint32_t f = linear ? D3DTEXF_LINEAR : D3DTEXF_POINT;
  FD3DDevice->SetSamplerState(0, TD3DSamplerState::MagFilter, f);
  FD3DDevice->SetSamplerState(0, TD3DSamplerState::MinFilter, f);
}

// Turning blending on writes the standard source-alpha factors straight to the device and leaves
// FDestBlend alone. A caller wanting another destination factor must call SetDestBlend afterwards,
// or it is overwritten.
void TVqDirectX::SetAlphaBlend(bool on) {
  if (on) {
    SetRS(TD3DRenderState::AlphaBlendEnable, 1);
    SetRS(TD3DRenderState::SrcBlend, D3DBLEND_SRCALPHA);
    SetRS(TD3DRenderState::DestBlend, D3DBLEND_INVSRCALPHA);
  } else {
    SetRS(TD3DRenderState::AlphaBlendEnable, 0);
  }
}

// Switches blending along with the test, so turning the test off also turns blending off.
void TVqDirectX::SetAlphaTest(bool on) {
  SetAlphaBlend(on);
  if (on) {
    SetRS(TD3DRenderState::AlphaTestEnable, 1);
    // With the default D3DCMP_GREATER, a pixel of alpha 17 is dropped and one of 18 is drawn.
    SetRS(TD3DRenderState::AlphaRef, 17);
    SetRS(TD3DRenderState::AlphaFunc, FAlphaFunc);
  } else {
    SetRS(TD3DRenderState::AlphaTestEnable, 0);
  }
}

void TVqDirectX::SetAlphaFunc(uint32_t value) {
  // Remembered because SetAlphaTest(true) writes the function again from this field.
  FAlphaFunc = value;
  SetRS(TD3DRenderState::AlphaFunc, value);
}

void TVqDirectX::SetDestBlend(uint32_t value) {
  FDestBlend = value;
  SetRS(TD3DRenderState::DestBlend, value);
}

void TVqDirectX::SetBlendOp(uint32_t value) {
  FBlendOp = value;
  SetRS(TD3DRenderState::BlendOp, value);
}

void TVqDirectX::SetTextureAddressMode(uint32_t value) {
  FTextureAddressMode = value;
  FD3DDevice->SetSamplerState(0, TD3DSamplerState::AddressU, value);
  FD3DDevice->SetSamplerState(0, TD3DSamplerState::AddressV, value);
}

// First of three steps: this one marks the stencil, StencilRenderPass draws against the marks, and
// StencilClearPass switches the stencil off. With disable_write the shape reaches only the
// stencil, not colour or depth.
void TVqDirectX::StencilWritePass(uint32_t stencil_pass_func, bool disable_write) {
  SetRS(TD3DRenderState::StencilEnable, 1);
  SetRS(TD3DRenderState::StencilFunc, D3DCMP_ALWAYS);
  SetRS(TD3DRenderState::StencilPass, stencil_pass_func);
  if (disable_write) {
    SetRS(TD3DRenderState::ZWriteEnable, 0);
    SetRS(TD3DRenderState::ColorWriteEnable, 0);
  }
}

// Does not enable the stencil itself, so it relies on StencilWritePass having run. It also turns
// back on the depth and colour writes that pass may have disabled; 15 sets all four channel bits.
void TVqDirectX::StencilRenderPass(uint32_t stencil_func, uint32_t stencil_pass_func, uint32_t stencil_fail_func,
                                   uint32_t stencil_ref) {
  SetRS(TD3DRenderState::StencilRef, stencil_ref);
  SetRS(TD3DRenderState::ZWriteEnable, 1);
  SetRS(TD3DRenderState::StencilFunc, stencil_func);
  SetRS(TD3DRenderState::StencilFail, stencil_fail_func);
  SetRS(TD3DRenderState::StencilPass, stencil_pass_func);
  SetRS(TD3DRenderState::ColorWriteEnable, 15);
}

void TVqDirectX::StencilClearPass() {
  SetRS(TD3DRenderState::ZWriteEnable, 1);
  SetRS(TD3DRenderState::StencilEnable, 0);
  SetRS(TD3DRenderState::ColorWriteEnable, 15);
}

void TVqDirectX::ClearTarget(uint32_t color) {
  // Tolerates a renderer whose device could not be made.
  if (FD3DDevice) FD3DDevice->Clear(D3DCLEAR_TARGET, color);
}

// Runs after creation and again after each successful reset, since a Direct3D 9 reset returns
// render and sampler states to their defaults.
void TVqDirectX::InitDeviceStates() {
  SetRS(TD3DRenderState::ZEnable, 0);
  SetRS(TD3DRenderState::ZWriteEnable, 0);
  SetRS(TD3DRenderState::ZFunc, D3DCMP_LESSEQUAL);
  FD3DDevice->SetSamplerState(0, TD3DSamplerState::MagFilter, D3DTEXF_LINEAR);
  FD3DDevice->SetSamplerState(0, TD3DSamplerState::MinFilter, D3DTEXF_LINEAR);
  const auto& d = FBackBuffer->GetDesc();
  // Uses the size the back buffer really has, replacing the viewport the constructor derived from
  // the requested size.
  FDefaultViewPort = CreateViewPortFromRect({0, 0, d.Width, d.Height});
  FD3DDevice->SetViewport(FDefaultViewPort);
  CreateVideoProcessor();
}

void TVqDirectX::CreateVideoProcessor() {
  FDXVAVideoProcessor.reset();
  TD3DFormat format = 0;
  if (FFeatures->ImageFormat == 3) format = D3DFMT_YUY2;
  if (FFeatures->ImageFormat == 8) format = D3DFMT_YV12;
  // Image formats other than the two mapped above get no processor, and
  // IsYUVColorCorrectionAvailable then reports false.
  if (format == 0 || FContext.DisableVideoProcessor) return;
  auto processor = std::make_unique<TVqDXVAVideoProcessor>(FD3DDevice.get(), FFeatures->BackBufferFormat, format);
  if (processor->IsSupported()) FDXVAVideoProcessor = std::move(processor);
}

// ---- Render targets and swap chains ----

void TVqDirectX::ActivateRenderTargetTexture(int32_t id) {
  const TVqRenderTexturePtr texture = TextureOf(id);
  if (!texture) return;
  TVqRenderSurfacePtr level = texture->GetSurfaceLevel(0);
  // The current target and depth surface are captured before the switch, as these are what
  // deactivation puts back.
  TVqRTStackItem item{FD3DDevice->GetRenderTarget(0), FD3DDevice->GetDepthStencilSurface()};
  FD3DDevice->SetRenderTarget(0, level);
  const TVqDirectXTexture* record = FResources->GetTexture(id);
  if (record->NeedDepthSencil) {
    // If the depth surface is missing, the one already bound stays in use.
    if (TVqRenderSurfacePtr depth = SurfaceOf(record->DepthSencilSurfaceID)) FD3DDevice->SetDepthStencilSurface(depth);
  }
  FRenderTargetStack.push_back(std::move(item));
}

// The ID is ignored: the newest stack entry is restored, so activations must be undone in reverse
// order.
void TVqDirectX::DeActivateRenderTargetTexture(int32_t) {
  if (FRenderTargetStack.empty()) return;
  TVqRTStackItem item = std::move(FRenderTargetStack.back());
  FRenderTargetStack.pop_back();
  FD3DDevice->SetRenderTarget(0, item.FSurface);
  FD3DDevice->SetDepthStencilSurface(item.FDepth);
}

void TVqDirectX::ActivateRenderTargetSurface(int32_t id, bool disable_depth_buffering) {
  TVqRenderSurfacePtr surface = SurfaceOf(id);
  if (!surface) return;
  FDisableDepthBuffering = disable_depth_buffering;
  TVqRTStackItem item{FD3DDevice->GetRenderTarget(0), nullptr};
  FD3DDevice->SetRenderTarget(0, surface);
  if (disable_depth_buffering) {
    item.FDepth = FD3DDevice->GetDepthStencilSurface();
    FD3DDevice->SetDepthStencilSurface(nullptr);
  }
  FRenderTargetStack.push_back(std::move(item));
}

void TVqDirectX::DeActivateRenderTargetSurface() {
  if (FRenderTargetStack.empty()) return;
  TVqRTStackItem item = std::move(FRenderTargetStack.back());
  FRenderTargetStack.pop_back();
  FD3DDevice->SetRenderTarget(0, item.FSurface);
  if (FDisableDepthBuffering) FD3DDevice->SetDepthStencilSurface(item.FDepth);
}

void TVqDirectX::ActivateSwapChain(int32_t id) {
  const TVqDirectXSwapChain* chain = FResources->GetSwapChain(id);
  if (!chain || chain->Deleted || !chain->SwapChain) return;
  // BackBuffer() now refers to the chain's buffer, and Present goes to the chain, until
  // DeActivateSwapChain fetches the device's own buffer again.
  FBackBuffer = chain->SwapChain->GetBackBuffer();
  FD3DDevice->SetRenderTarget(0, FBackBuffer);
  FActivatedSwapChainID = id;
}

void TVqDirectX::DeActivateSwapChain() {
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    FD3DDevice->GetBackBuffer(FBackBuffer);
    if (FBackBuffer) FD3DDevice->SetRenderTarget(0, FBackBuffer);
  }
  FActivatedSwapChainID = -1;
}

HRESULT TVqDirectX::PresentSwapChain(int32_t id) {
  const TVqDirectXSwapChain* chain = FResources->GetSwapChain(id);
  if (!chain || chain->Deleted || !chain->SwapChain) return D3DERR_INVALIDCALL;
  return chain->SwapChain->Present();
}

HRESULT TVqDirectX::Present() {
  // The null check must come first because TestLost answers dxNoReset without a device. A reset
  // that succeeds here lets the present go ahead. S_FALSE is a success code, so callers testing
  // Failed() will not notice a skipped frame.
  if (!FD3DDevice || TestLost() == TVqDirectXLostResult::dxResetFail || !FBackBuffer) return S_FALSE;
  const TVqDirectXSwapChain* chain = FResources->GetSwapChain(FActivatedSwapChainID);
  const HRESULT hr = chain && !chain->Deleted && chain->SwapChain ? chain->SwapChain->Present() : FD3DDevice->Present();
  if (hr == D3DERR_DEVICELOST) FLostState = true;
  return hr;
}

// ---- Lost device ----

bool TVqDirectX::IsDirectXLost() { return FD3DDevice && Failed(FD3DDevice->TestCooperativeLevel()); }

TVqDirectXLostResult TVqDirectX::TestLost() {
  if (!FD3DDevice) return TVqDirectXLostResult::dxNoReset;
  // A reset that left no back buffer is not over: it is tried again, and nothing is drawn.
  if (Succeeded(FD3DDevice->TestCooperativeLevel()) && FBackBuffer) return TVqDirectXLostResult::dxNoReset;
  // This is more than a query: on a lost device each call attempts a full reset, with its
  // callbacks.
  return Failed(ResetDevice()) ? TVqDirectXLostResult::dxResetFail : TVqDirectXLostResult::dxResetOk;
}

bool TVqDirectX::IsTargetMonitorAlive() {
  for (const auto& name : FD3DDevice->AdapterDeviceNames()) {
    if (name.substr(0, 32) == FTargetMonitorHandle) return true;
  }
  return false;
}

// Direct3D 9 refuses a reset while default-pool resources or back buffer references are alive, so
// they are dropped here first. Clearing FBackBuffer also makes TestLost retry if the reset fails.
void TVqDirectX::OnLostDevice() {
  FDXVAVideoProcessor.reset();
  FBackBuffer.reset();
  FRenderTargetStack.clear();
  FResources->LostResources(this);
  const auto events = FDeviceEvents;
  for (const auto& e : events) {
    if (e.OnLost) e.OnLost(*this);
  }
}

// Device states come first, then the store's resources, then the listeners, which can thus rely on
// both.
void TVqDirectX::OnResetDevice() {
  InitDeviceStates();
  FResources->ResetResources(this);
  const auto events = FDeviceEvents;
  for (const auto& e : events) {
    if (e.OnReset) e.OnReset(*this);
  }
}

HRESULT TVqDirectX::ResetDevice() {
  // Without the renderer's display nothing can be reset: the device stays lost, and that is
  // reported as a failure so that nothing is drawn or presented on it.
  if (!IsTargetMonitorAlive()) return D3DERR_DEVICELOST;
  OnLostDevice();
  HRESULT hr;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // The guard takes FLock directly without counting, so the number printed is how many Lock
    // calls this thread already has open.
    DebugPrintFmt("DirectX(%s) locked. Locked resource count = %d", FName.c_str(), FLockedResource);
    hr = FD3DDevice->Reset(FPresentParameters);
    if (Failed(hr)) {
      DebugPrintFmt("DirectX(%s) Reset FAIL.", FName.c_str());
    } else {
      const HRESULT got = FD3DDevice->GetBackBuffer(FBackBuffer);
      if (Failed(got) || !FBackBuffer) {
        FBackBuffer.reset();
        DebugPrintFmt("DirectX(%s) Cannot get BackBuffer. (%s)", FName.c_str(), DirectXErrorName(got).c_str());
        // A success code without a buffer becomes E_FAIL, otherwise the caller would carry on to
        // OnResetDevice, which dereferences FBackBuffer.
        hr = Failed(got) ? got : E_FAIL;
      }
    }
  }
  DebugPrintFmt("DirectX(%s) unlocked", FName.c_str());
  if (Failed(hr)) return hr;
  // Called after the guard's scope has ended, so this function does not hold the lock while
  // listeners run.
  OnResetDevice();
  return S_OK;
}

}  // namespace vq
