// TVqDirectX: the renderer every overlay draws through. One instance owns one drawing device
// (render_device.h) of one adapter: its render states and their setters, the render-target
// stack, additional swap chains, lost-device detection and reset with the device events that
// let other objects follow a reset, the error log, the geometry primitives (lines, thick lines,
// rectangles, polygons, fans, indexed fills, textured rectangles, circles, alpha-faded lines,
// arrows, each also in world coordinates: the _T twins), text through the glyph-cache font,
// and copies between surfaces, textures, bitmaps and decoded pictures. Every texture, surface,
// font and swap chain lives in the resource store (resources.h) and is addressed by ID.
//
// Ownership: the host owns the renderer; AddRef/ReleaseRef only count. The device is made by
// the context's device factory (a Cairo device by default).
// Threading: drawing runs on the thread that owns the renderer. Lock/UnLock exclude other
// threads: a second thread waits in Lock until the holder's last UnLock; one thread may nest.
// Failures: device failures during construction go to the error text and leave Valid false;
// drawing routines restore the states they change also when a call inside them raises, and
// the exception goes on to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/debug_log_location.h"
#include "client_library/render/bitmap.h"
#include "client_library/render/dx_rect.h"
#include "client_library/render/render_device.h"
#include "client_library/render/resources.h"
#include "client_library/render/video_processor.h"
#include "video/image.h"

namespace vq {

class IVqVCLImageLink;

enum class TVqPolygonDrawType : uint8_t { pdtStencil, pdtBitmap, pdtBorder };

// What the host learnt of the video hardware; all zero unless the host fills it.
struct TVqVideoFeatures {
  TVqPixelFormat ImageFormat = 0;
  TD3DFormat ImageSurfaceFormat = 0;
  TVqPixelFormat HWImageFormat = 0;
  TD3DFormat HWSurfaceFormat = 0;
  bool SupportNonPow2 = false;
  uint32_t VideoMemInMB = 0;
  uint32_t TextureMemInMB = 0;
  TPoint MaxTextureSize;
  uint32_t Blend_DestColor = 0;
  bool DXT1Supported = false;
  bool YUY2Supported = false;
  bool YV12Supported = false;
  TVqPolygonDrawType PolygonDrawType = TVqPolygonDrawType::pdtStencil;
  bool StencilSupported = false;
  uint32_t StrechRectFilter = 0;
  TD3DFormat BackBufferFormat = 0;
  bool ClientCanMonitoring = false;
  bool ColorWriteSupported = false;
  bool CanStretchRectFromTexture = false;
  int32_t MaxAnisotropy = 0;
  bool D3D9ExSupported = false;
};

enum class TVqDirectXLostResult : uint8_t { dxNoReset, dxResetOk, dxResetFail };
enum class TVqGlobalTextures : uint8_t { gtJumpWhenAppear, gtJumpWhenStopped, gtStop };

inline constexpr uint32_t DXColorRed = 0xFFFF0000u;
inline constexpr uint32_t DXColorBlue = 0xFF0000FFu;
inline constexpr uint32_t DXColorDarkGray = 0xFF404040u;
inline constexpr uint32_t DXColorWhite = 0xFFFFFFFFu;
inline constexpr uint32_t DXColorBlack = 0xFF000000u;
inline constexpr uint32_t DXColorGreen = 0xFF00FF00u;
inline constexpr uint32_t DXColorYellow = 0xFFC8C800u;
inline constexpr uint32_t DXColorRedHalf = 0x80FF0000u;
inline constexpr uint32_t DXColorGreenHalf = 0x8000FF00u;
inline constexpr uint32_t DXColorYellowHalf = 0x80C8C800u;

// A float colour (r, g, b, a in 0..1) as 32-bit ARGB: above 1 gives 255, below 0 (or NaN)
// gives 0, else Trunc(c x 255 + 0.5).
uint32_t FloatColorToARGB(float r, float g, float b, float a);

using TVqVectorArray = std::vector<D3DXVECTOR2>;
using TVqColorArray = std::vector<uint32_t>;
using TVqScreenVertexList = std::vector<TVqScreenVertex>;
using TVqScreenVertexList_T = std::vector<TVqScreenVertex_T>;
using TVqScreenVertexList_T3 = std::vector<TVqScreenVertex_T3>;

TVqScreenVertex CreateVertex(D3DXVECTOR2 position, D3DXVECTOR2 texture, uint32_t color);
TVqScreenVertex_T CreateVertex_T(D3DXVECTOR2 position, D3DXVECTOR2 texture, uint32_t color);
std::vector<TVqScreenVertex> CreateScreenQuad(const TVqDXRect& rect, D3DXVECTOR2 t0, D3DXVECTOR2 t1, D3DXVECTOR2 t2,
                                              D3DXVECTOR2 t3, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3,
                                              float depth);
std::vector<TVqScreenVertex_T> CreateScreenQuad_T(const TVqDXRect& rect, D3DXVECTOR2 t0, D3DXVECTOR2 t1,
                                                  D3DXVECTOR2 t2, D3DXVECTOR2 t3, uint32_t c0, uint32_t c1,
                                                  uint32_t c2, uint32_t c3, float depth);
void CreateCircle(TVqScreenVertexList& list, int32_t segments);
void CreateCircle_T(TVqScreenVertexList_T& list, int32_t segments);
D3DVIEWPORT9 CreateViewPortFromRect(const TRect& rect);
// The seven-vertex arrow outline from start to end (tail corner, shaft corner, barb, tip,
// barb, shaft corner, tail corner); false when the points are closer than 0.001 or the array
// is shorter than seven.
bool CreateDirection(D3DXVECTOR2 start, D3DXVECTOR2 end, float width, TVqVectorArray& points);

class TVqDirectX;
using TVqDeviceEvent = std::function<void(TVqDirectX&)>;
using TVqOnChangeScale = std::function<void(TVqDirectX&, double)>;

// What a renderer is made with: where its device, resources and pictures come from.
// The colours of the text textures the renderer builds (VCL colours, 0x00BBGGRR); the host
// sets them, all black unless it does. The background gives way to the neutral colour while the
// renderer builds them.
struct TVqTextBitmapColors {
  uint32_t Back = 0;
  uint32_t Outline = 0;
  uint32_t Shadow = 0;
  uint32_t Neutral = 0;
  uint32_t Text = 0;
};

// The textures every renderer makes for itself (-1: not made): status texts, the privacy tile
// and, with branding, the branding pictures.
struct TVqBuiltInTextures {
  int32_t WaitFor = -1;
  int32_t NoData = -1;
  int32_t NoImage = -1;
  int32_t CamLost = -1;
  int32_t ServerLost = -1;
  int32_t Privacy = -1;
  int32_t Obsolete = -1;
  int32_t PrevHObsolete = -1;
  int32_t PrevVObsolete = -1;
  int32_t CorvaneLogo = -1;
  int32_t EPTZStatus = -1;
  int32_t DPTZStatus = -1;
  int32_t RunningMan = -1;
  int32_t ReducedFPSStatus = -1;
  int32_t RecordingStatus = -1;
  int32_t People = -1;
  int32_t Trash = -1;
  int32_t TrafficStripe = -1;
  int32_t CorvanePanelLogo = -1;
  TSize CorvanePanelLogoSize;
};

struct TVqDirectXContext {
  TVqDirectXResources* Resources = nullptr;       // nullptr: the process-wide store
  TVqDirectXAdapterList* Adapters = nullptr;      // nullptr: the process-wide list
  IVqVCLImageLink* ImageLink = nullptr;           // nullptr: the process-wide link
  const TVqVideoFeatures* Features = nullptr;     // nullptr: the process-wide features
  // Makes the device; nullptr when it cannot (logged "Cannot create Direct3D.").
  std::function<IVqRenderDevicePtr(const TVqPresentParameters&, bool device_ex)> DeviceFactory;
  // The video-processor switch: true stops the renderer from making one.
  bool DisableVideoProcessor = false;
  TVqTextBitmapColors TextBitmapColors;
  // The branding set's picture of a name (PNG or JPEG bytes), nullptr when it has none; without
  // the function no branding picture is loaded. A traffic-stripe pattern the set lacks is drawn.
  std::function<TVqEncodedPicture(const std::string& name)> BrandingPicture;
};

TVqVideoFeatures& VideoFeatures();

class TVqDirectX {
 public:
  TVqDirectX(int32_t adapter, const std::string& name, bool create_screen_size, int32_t width, int32_t height,
             bool lockable_backbuffer, bool load_textures, TVqDirectXContext context = {});
  ~TVqDirectX();
  TVqDirectX(const TVqDirectX&) = delete;
  TVqDirectX& operator=(const TVqDirectX&) = delete;

  // ---- Lifetime ----
  void Lock();
  void UnLock();
  int32_t GetReferenceCount() const { return FReferenceCount.load(); }
  void AddRef() { ++FReferenceCount; }
  void ReleaseRef() { --FReferenceCount; }
  // Keys identify an entry for UnRegisterDeviceEvent (the object's own address, say).
  void RegisterDeviceEvent(const void* key, TVqDeviceEvent on_destroy, TVqDeviceEvent on_lost,
                           TVqDeviceEvent on_reset, TVqOnChangeScale on_scale);
  void UnRegisterDeviceEvent(const void* key);
  void UpdateScaleFactor(double scale);

  // ---- Render states ----
  void SetTexture(int32_t id);
  void SetFilter(bool linear);
  void SetAlphaBlend(bool on);
  void SetAlphaTest(bool on);
  void SetAlphaFunc(uint32_t value);
  void SetDestBlend(uint32_t value);
  void SetBlendOp(uint32_t value);
  void SetTextureAddressMode(uint32_t value);
  void StencilWritePass(uint32_t stencil_pass_func, bool disable_write);
  void StencilRenderPass(uint32_t stencil_func, uint32_t stencil_pass_func, uint32_t stencil_fail_func,
                         uint32_t stencil_ref);
  void StencilClearPass();
  void ClearTarget(uint32_t color);

  // ---- Render targets and swap chains ----
  void ActivateRenderTargetTexture(int32_t id);
  void DeActivateRenderTargetTexture(int32_t id);
  void ActivateRenderTargetSurface(int32_t id, bool disable_depth_buffering);
  void DeActivateRenderTargetSurface();
  void ActivateSwapChain(int32_t id);
  void DeActivateSwapChain();
  HRESULT PresentSwapChain(int32_t id);
  // Nothing is presented without a device or while a reset fails.
  HRESULT Present();
  size_t RenderTargetDepth() const { return FRenderTargetStack.size(); }

  // ---- Device state ----
  TVqDirectXLostResult TestLost();
  bool IsDirectXLost();
  bool InitHWDecodeSupport() { return false; }
  bool IsYUVColorCorrectionAvailable() const { return FDXVAVideoProcessor != nullptr; }
  std::string GetFormattedErrors() const;

  // ---- Primitives (screen vertices) ----
  void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color);
  void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, float width);
  void RenderLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color, float width);
  void RenderVector(D3DXVECTOR2 orig, D3DXVECTOR2 dir, uint32_t color);
  void RenderRect(const TVqDXRect& rect, uint32_t color, uint8_t width);
  void RenderRect(const TVqDXRect& rect, uint32_t color, bool disable_alpha);
  void RenderPolygon(const std::vector<TPoint>& points, uint32_t color);
  void RenderPolygon(const std::vector<TVqScreenVertex>& points, uint32_t border_color, bool render_border);
  void RenderEmptyPolygon(const std::vector<TVqScreenVertex>& points, uint32_t color);
  void RenderFilledPolygon(const std::vector<TPoint>& points, uint32_t color);
  void RenderColorFilledPolygon(const std::vector<TPoint>& points, const std::vector<uint32_t>& colors);
  void RenderIndexedFilledPolygon(const std::vector<TPoint>& points, const std::vector<uint16_t>& indices,
                                  uint32_t color);
  void RenderTexturedPolygon(const std::vector<TVqScreenVertex>& points, uint32_t color);
  void RenderTexturedRect(const TVqDXRect& rect, uint32_t color);
  void RenderTexturedRect(const TVqDXRect& rect, const std::vector<uint32_t>& colors);
  void RenderTexturedRect(const TVqDXRect& rect, uint32_t color, D3DXVECTOR2 t0, D3DXVECTOR2 t1, D3DXVECTOR2 t2,
                          D3DXVECTOR2 t3);
  void RenderTexturedRect(const TVqDXRect& rect, uint32_t color, const TVqDXRect& tex_coords);
  void RenderCircle(TPoint pos, float radius, uint32_t color, float depth, bool need_border, uint32_t border_color);
  void RenderCircle(TPoint pos, float radius, int32_t segments, uint32_t color, float depth, bool need_border,
                    uint32_t border_color);
  void RenderCircleBorder(TPoint pos, float radius, uint32_t color);
  void RenderHoriztalAlphaLine(TPoint center, int32_t size, int32_t y_ofs, int32_t r, int32_t g, int32_t b, int32_t a,
                               int32_t a1);
  void RenderVerticalAlphaLine(TPoint center, int32_t size, int32_t x_ofs, int32_t r, int32_t g, int32_t b, int32_t a,
                               int32_t a1);
  void RenderDirection(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color, float width);
  void RenderArrow(const TVqVectorArray& points, uint32_t color, uint32_t border_color);

  // ---- Primitives (world vertices; the caller sets the vertex format) ----
  void RenderLine_T(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color);
  void RenderLine_T(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, float width);
  void RenderLine_T(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color, float width);
  void RenderRect_T(const TVqDXRect& rect, uint32_t color, uint8_t width);
  void RenderRect_T(const TVqDXRect& rect, uint32_t color, bool disable_alpha);
  void RenderPolygon_T(const std::vector<TPoint>& points, uint32_t color);
  void RenderPolygon_T(const std::vector<TVqScreenVertex_T>& points, uint32_t border_color, bool render_border);
  void RenderFilledPolygon_T(const std::vector<TPoint>& points, uint32_t color);
  void RenderIndexedFilledPolygon_T(const std::vector<TPoint>& points, const std::vector<uint16_t>& indices,
                                    uint32_t color);
  void RenderTexturedRect_T(const TVqDXRect& rect, uint32_t color);
  void RenderTexturedRect_T(const TVqDXRect& rect, const std::vector<uint32_t>& colors);
  void RenderTexturedRect_T(const TVqDXRect& rect, uint32_t color, D3DXVECTOR2 t0, D3DXVECTOR2 t1, D3DXVECTOR2 t2,
                            D3DXVECTOR2 t3);
  void RenderTexturedRect_T(const TVqDXRect& rect, uint32_t color, const TVqDXRect& tex_coords);
  void RenderCircle_T(TPoint pos, float radius, uint32_t color, float depth, bool need_border, uint32_t border_color);
  void RenderCircle_T(TPoint pos, float radius, int32_t segments, uint32_t color, float depth, bool need_border,
                      uint32_t border_color);
  void RenderHoriztalAlphaLine_T(TPoint center, int32_t size, int32_t y_ofs, int32_t r, int32_t g, int32_t b,
                                 int32_t a, int32_t a1);
  void RenderVerticalAlphaLine_T(TPoint center, int32_t size, int32_t x_ofs, int32_t r, int32_t g, int32_t b,
                                 int32_t a, int32_t a1);
  void RenderDirection_T(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, uint32_t border_color, float width);
  void RenderArrow_T(const TVqVectorArray& points, uint32_t color, uint32_t border_color);

  // ---- Text ----
  TVqDXRect GetTextRect(const std::string& text, const TVqDXRect& rect, uint32_t format);
  void RenderText(const std::string& text, const TRect& rect, uint32_t format, bool paint_background, bool crop_rect);
  void RenderTextColor(const std::string& text, const TRect& rect, uint32_t format, bool paint_background,
                       uint32_t text_color, uint32_t back_color, uint32_t back_border, bool render_text,
                       bool crop_rect);
  void RenderTextColorShadow(const std::string& text, const TRect& rect, uint32_t format, uint32_t text_color,
                             uint32_t shadow_color, TPoint shadow_offset);
  void RenderTextColorCalc(const std::string& text, TVqDXRect& rect, uint32_t format, bool paint_background,
                           uint32_t text_color, uint32_t back_color, uint32_t back_border);

  // ---- Surfaces, textures, bitmaps (IDs of the store; 0 without copying when one is missing) ----
  HRESULT StretchRect(int32_t source_id, const TRect* source_rect, int32_t dest_id, const TRect* dest_rect,
                      uint32_t filter);
  HRESULT StretchRectFromTexture(int32_t texture_id, int32_t level, const TRect* source_rect, int32_t dest_id,
                                 const TRect* dest_rect, uint32_t filter);
  HRESULT StretchRectToTexture(int32_t source_id, const TRect* source_rect, int32_t texture_id,
                               const TRect* dest_rect, uint32_t filter);
  HRESULT StretchRectToBackBuffer(int32_t source_id, const TRect* source_rect, const TRect* dest_rect,
                                  uint32_t filter);
  HRESULT StretchRectFromBackBuffer(int32_t dest_id, const TRect* source_rect, const TRect* dest_rect,
                                    uint32_t filter);
  HRESULT StretchRectToSurface(const TVqRenderSurfacePtr& dest, int32_t source_id, const TRect* source_rect,
                               const TRect* dest_rect, uint32_t filter);
  int32_t CreateSurfaceFromBitmap(const TVqBitmap& bitmap);
  int32_t CreateSurfaceFromVqImage(const IVqImagePtr& image);
  int32_t CreateTextureFromBitmap(const TVqBitmap& bitmap, TPoint target_size, int32_t mip_count);
  // Raises Exception "CreateAlphaTextureFromBitmap. Bitmap must be 32 bit." for other bitmaps.
  int32_t CreateAlphaTextureFromBitmap(const TVqBitmap& bitmap, uint32_t color_to_alpha, uint32_t alpha,
                                       int32_t color_threshold);
  TVqBitmapPtr CreateBitmapFromSurface(const TVqRenderSurfacePtr& source, int32_t width, int32_t height);
  TVqBitmapPtr CreateBitmapFromSurface(int32_t source_id, int32_t width, int32_t height);
  TVqBitmapPtr CreateBitmapFromTexture(int32_t source_id, int32_t width, int32_t height);
  void FillSurface(const TVqRenderSurfacePtr& surface, uint32_t color);
  void FillTexture(int32_t texture_id, uint32_t color);
  void FillTextureEx(int32_t texture_id, uint32_t color);

  // ---- Properties ----
  IVqRenderDevice* D3DDevice() const { return FD3DDevice.get(); }
  const IVqRenderDevicePtr& Device() const { return FD3DDevice; }
  TVqDirectXResources& Resources() const { return *FResources; }
  bool Valid() const { return FValid; }
  bool IsD3DEx() const { return FIsD3DEx; }
  const std::string& Errors() const { return FErrors; }
  int32_t Adapter() const { return FAdapter; }
  const std::string& Name() const { return FName; }
  float DepthValue() const { return FDepthValue; }
  void SetDepthValue(float v) { FDepthValue = v; }
  int32_t FontHeight() const { return FFontHeight; }
  int32_t WriteFont() const { return FWriteFontID; }
  void SetWriteFont(int32_t id) { FWriteFontID = id; }
  int32_t DefaultFont() const { return FFontID; }
  int32_t DirectXFont() const { return FDirectXFontID; }
  int32_t MapFontID() const { return FMapFontID; }
  const TVqPresentParameters& PresentParameters() const { return FPresentParameters; }
  const D3DVIEWPORT9& DefaultViewPort() const { return FDefaultViewPort; }
  TVqRenderSurfacePtr BackBuffer() const { return FBackBuffer; }
  double CurrentScale() const { return FCurrentScale; }
  const std::vector<double>& ScaleCache() const { return FScaleCache; }
  int32_t GlobalTexture(TVqGlobalTextures t) const { return FGlobalTextures[static_cast<int>(t)]; }
  const TVqBuiltInTextures& BuiltInTextures() const { return FBuiltIn; }
  // The destination blend factor last set (the video features' until then).
  uint32_t DestBlend() const { return FDestBlend; }
  TVqDXVAVideoProcessor* DXVAVideoProcessor() const { return FDXVAVideoProcessor.get(); }
  void* GPUDecoderDevice() const { return nullptr; }
  const TVqVideoFeatures& Features() const { return *FFeatures; }

 private:
  struct TVqDeviceEvents {
    const void* Key = nullptr;
    TVqDeviceEvent OnDestroy;
    TVqDeviceEvent OnLost;
    TVqDeviceEvent OnReset;
    TVqOnChangeScale OnScale;
  };
  struct TVqRTStackItem {
    TVqRenderSurfacePtr FSurface;
    TVqRenderSurfacePtr FDepth;
  };

  void AddError(const std::string& message, HRESULT code);
  void InitDeviceStates();
  void CreateVideoProcessor();
  HRESULT ResetDevice();
  bool IsTargetMonitorAlive();
  void OnLostDevice();
  void OnResetDevice();
  void ReleaseDevice();
  void UpdateScaleCache();
  void SetRS(TD3DRenderState state, uint32_t value) { FD3DDevice->SetRenderState(state, value); }
  void SetCullNone() { SetRS(TD3DRenderState::CullMode, D3DCULL_NONE); }
  void RestoreCull() { SetRS(TD3DRenderState::CullMode, D3DCULL_CCW); }
  TVqRenderTexturePtr TextureOf(int32_t id) const;
  TVqRenderSurfacePtr SurfaceOf(int32_t id) const;
  // Primitive helpers shared by the screen and world twins.
  template <class V>
  void DrawUP(TD3DPrimitiveType type, uint32_t count, const std::vector<V>& v);
  template <class V>
  void DrawOutline(std::vector<V> v, uint32_t color);
  template <class V>
  std::vector<V> ThickLine(D3DXVECTOR2 start, D3DXVECTOR2 end, uint32_t color, float width);
  template <class V>
  std::vector<V> PointVertices(const std::vector<TPoint>& points, uint32_t color);
  template <class V>
  void CircleCached(std::vector<V>& circle, TPoint& center, TPoint pos, float radius, uint32_t color, float depth,
                    bool need_border, uint32_t border_color, bool fill);
  template <class V>
  void CircleSegments(TPoint pos, float radius, int32_t segments, uint32_t color, float depth, bool need_border,
                      uint32_t border_color);
  template <class V>
  void AlphaLine(TPoint a, TPoint m, TPoint b, int32_t r, int32_t g, int32_t bl, int32_t al, int32_t a1);
  template <class V>
  void ArrowFromPoints(const TVqVectorArray& points, uint32_t color, uint32_t border_color);
  template <class V>
  void RectOutline(const TVqDXRect& rect, uint32_t color, uint8_t width);
  template <class V>
  void IndexedFill(const std::vector<TPoint>& points, const std::vector<uint16_t>& indices, uint32_t color);
  TVqDirectXFont* DrawFont(double& scale) const;
  TVqTextInfo MeasureGlyphText(TVqDirectXFont* font, double scale, const std::string& text, const TVqDXRect& rect,
                               uint32_t format) const;
  void PaintTextBackground(TRect rect, uint32_t back_color, uint32_t back_border, bool disable_alpha_border);
  TVqRenderSurfacePtr ImageSurface(int32_t id, TVqAdditionalImageData*& data) const;
  HRESULT CopyToTextureLevel(const TVqRenderTexturePtr& texture, uint32_t level, const TVqBitmap& bitmap);
  // The status-text textures and the privacy tile always; the text textures of a branded client
  // and the branding pictures unless no_branding.
  void LoadTextures(bool no_branding);
  void LoadBrandingPictures();

  TVqDirectXResources* FResources;
  TVqDirectXAdapterList* FAdapters;
  IVqVCLImageLink* FImageLink;
  const TVqVideoFeatures* FFeatures;
  TVqDirectXContext FContext;
  std::string FName;
  std::recursive_mutex FLock;
  bool FValid = true;
  std::string FErrors;
  TVqScreenVertexList FCircle;
  bool FIsD3DEx = false;
  TVqScreenVertexList_T FCircleM;
  int32_t FFontID = -1;
  int32_t FAdapter = 0;
  bool FLostState = false;
  IVqRenderDevicePtr FD3DDevice;
  int32_t FMapFontID = -1;
  float FDepthValue = 0;
  int32_t FFontHeight = 15;
  TVqRenderSurfacePtr FBackBuffer;
  std::vector<double> FScaleCache;
  int32_t FWriteFontID = -1;
  double FCurrentScale = 1.0;
  TPoint FCircleCenter;
  std::vector<TVqDeviceEvents> FDeviceEvents;
  TPoint FCircleCenterM;
  std::atomic<int32_t> FReferenceCount{1};
  int32_t FLockedResource = 0;
  D3DVIEWPORT9 FDefaultViewPort;
  int32_t FDirectXFontID = -1;
  std::vector<TVqRTStackItem> FRenderTargetStack;
  std::string FTargetMonitorHandle;
  bool FDisableDepthBuffering = false;
  uint32_t FBlendOp = D3DBLENDOP_ADD;
  uint32_t FDestBlend = 0;
  uint32_t FAlphaFunc = D3DCMP_GREATER;
  uint32_t FTextureAddressMode = D3DTADDRESS_WRAP;
  TVqPresentParameters FPresentParameters;
  int32_t FActivatedSwapChainID = -1;
  int32_t FGlobalTextures[3] = {-1, -1, -1};
  TVqBuiltInTextures FBuiltIn;
  std::unique_ptr<TVqDXVAVideoProcessor> FDXVAVideoProcessor;
};

// The unit's error log of device results: entries "DirectX Error. Proc = <caller> \ <callee>;
// Msg = <name of the code>", written to the debug log ten at a time.
void ShowDirectXErrorMessage(HRESULT code, SourceLocation loc = SourceLocation::current());
void FlushDirectXErrors();
// The name of a device result ("D3DERR_INVALIDCALL", or the code in hex).
std::string DirectXErrorName(HRESULT code);

}  // namespace vq
