/*
 * Creates, looks up and deletes the renderer's textures, surfaces, fonts and swap chains, which
 * callers hold by integer id. Each creator fills a description, makes the device object from it
 * and stores both in a list, so that the object can be made again from the description alone.
 * Around a device reset, LostResources must run first to drop what the device counts as live, and
 * ResetResources afterwards to rebuild it under the same ids. Texture pools reuse textures on top
 * of this store, and a separate list maps adapter numbers to their renderers.
 */
#include "client_library/render/resources.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/clock.h"
#include "core/exception.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/image_decode.h"

namespace vq {

namespace {

// A texture as asked, before it is made. A D3D9Ex device has no managed pool: a managed texture
// lives in its default pool, as a dynamic one so that it can still be written.
TVqDirectXTexture TextureDescription(TVqDirectX* directx, uint32_t width, uint32_t height, uint32_t levels,
                                     uint32_t usage, TD3DFormat format, TD3DPool pool,
                                     TVqDirectXResourceLocation location) {
  TVqDirectXTexture t;
  t.Pool = pool;
  t.Usage = usage;
  t.Width = width;
  t.Height = height;
  t.Levels = levels;
  t.Format = format;
  t.DirectX = directx;
  t.Location = location;
  // The changed pool is what gets stored, so LostResources and ResetResources treat such a texture
  // like one asked for in the default pool.
  if (directx->IsD3DEx() && pool == D3DPOOL_MANAGED) {
    t.Pool = D3DPOOL_DEFAULT;
    t.Usage |= D3DUSAGE_DYNAMIC;
  }
  return t;
}

TVqDirectXSurface SurfaceDescription(TVqSurfaceType type, TVqDirectX* directx, int32_t width, int32_t height,
                                     TD3DFormat format, TD3DPool pool) {
  TVqDirectXSurface s;
  s.Pool = pool;
  s._Type = type;
  s.Width = width;
  s.Height = height;
  s.Format = format;
  s.DirectX = directx;
  return s;
}

}  // namespace

// Without an image the result keeps its default values.
TVqAdditionalImageData TVqAdditionalImageData::FromImage(const IVqImagePtr& image) {
  TVqAdditionalImageData d;
  if (!image) return d;
  d.RotationType = image->GetRotateType();
  d.ColorSpaceData.FillFromImage(image);
  return d;
}

// ---- Animated textures ----

void TVqDirectXTexture::SetPhase(TVqAnimatedTextureControl& c) {
  const double n = PhaseCount ? PhaseCount : 1;
  PhaseTextRect.Init(static_cast<float>(c.FPhaseIndex / n), 0.0f, static_cast<float>((c.FPhaseIndex + 1) / n), 1.0f);
}

// Advances by the time gone by, not by the number of calls, so it may be called on every drawn
// frame. The position lives in the control, so several controls can show one texture at different
// frames.
void TVqDirectXTexture::UpdatePhase(TVqAnimatedTextureControl& c) {
  if (!Animated) return;
  const uint32_t now = GetTickCount();
  // Zero means the animation has not started: the first call only shows the current frame and
  // starts the clock.
  if (c.FLastPhaseChange != 0) {
    // Whole intervals only: 250 ms at an interval of 100 gives 2 steps. An interval of zero gives
    // no steps, which holds the picture on its frame.
    const uint32_t steps = c.FPhaseChangeInterval ? (now - c.FLastPhaseChange) / c.FPhaseChangeInterval : 0;
    // Returning before the clock is set lets short waits add up to a full interval; setting it
    // here would stop the animation when calls come faster than the interval.
    if (steps == 0) return;
    c.FPhaseIndex += steps;
    // Running past the end restarts at the first frame, whatever the overshoot: with 3 frames,
    // index 1 plus 2 steps is 3, which is above 2 and becomes 0.
    if (c.FPhaseIndex > PhaseCount - 1) c.FPhaseIndex = 0;
  }
  SetPhase(c);
  c.FLastPhaseChange = now;
}

// Steps one frame regardless of time and restarts the clock, so UpdatePhase then waits a full
// interval before it moves on. From the last frame it goes back to 0.
void TVqDirectXTexture::NextPhase(TVqAnimatedTextureControl& c) {
  c.FPhaseIndex = c.FPhaseIndex + 1 > PhaseCount - 1 ? 0 : c.FPhaseIndex + 1;
  SetPhase(c);
  c.FLastPhaseChange = GetTickCount();
}

// ---- Fonts ----

HRESULT TVqDirectXFont::Recreate() {
  const double scale = DirectX ? DirectX->CurrentScale() : 1.0;
  const auto height = static_cast<uint32_t>(std::max(1.0, std::nearbyint(Height * scale)));
  FastFont = CreateFastDirectXFont(DirectX ? DirectX->D3DDevice() : nullptr, height, Weight, Italic, CharSet,
                                   OutputPrecision, Quality, PitchAndFamily, Name, InitialCacheSize);
  return FastFont && FastFont->IsValid() ? S_OK : E_FAIL;
}

// ---- Texture pools ----

TVqTexturePool::~TVqTexturePool() {
  // DeleteTexture sets its argument to -1, so it is given the loop's copy and the list stays
  // untouched while it is walked.
  for (int32_t id : FTextureIDs) FOwner.DeleteTexture(id);
}

// Returns a pooled texture with the same size, format and tag, or creates one. The tag lets a
// caller keep apart textures that otherwise match: two requests for 64 x 64 with tags 1 and 2 get
// different ids. The pool owns the result, so callers should not delete it. Returns -1 when
// creation fails, leaving the pool as it was.
int32_t TVqTexturePool::GetTexture(TVqDirectX* directx, int32_t width, int32_t height, TD3DFormat format,
                                   int32_t uniq, TD3DPool pool, uint32_t usage) {
  for (int32_t id : FTextureIDs) {
    // The id may no longer lead to a texture, in which case the entry is passed over.
    const TVqDirectXTexture* t = FOwner.GetTexture(id);
    if (t && static_cast<int32_t>(t->Width) == width && static_cast<int32_t>(t->Height) == height &&
        t->Format == format && t->Tag == uniq) {
      return id;
    }
  }
  int32_t id = -1;
  if (Failed(FOwner.CreateTexture(directx, width, height, 1, usage, format, pool, id)) || id < 0) return -1;
  // The check comes before the new id is added, so the pool holds up to 11 textures. The one
  // created first goes, even if it was used recently, so an id should be asked for again rather
  // than kept over many requests.
  if (FTextureIDs.size() > 10) {
    int32_t oldest = FTextureIDs.front();
    FOwner.DeleteTexture(oldest);
    FTextureIDs.erase(FTextureIDs.begin());
  }
  FTextureIDs.push_back(id);
  FOwner.GetTexture(id)->Tag = uniq;
  return id;
}

// ---- Creation ----

template <class F>
HRESULT TVqDirectXResources::WithRetry(F make) {
  HRESULT hr = make();
  if (hr == D3DERR_OUTOFVIDEOMEMORY && FOnOutOfVideoMemory) {
    FOnOutOfVideoMemory(*this);
    hr = make();
  }
  return hr;
}

// Works from the stored description alone, so it serves both the first creation and the rebuild
// after a reset. It makes the texture without filling it.
HRESULT TVqDirectXResources::MakeTexture(TVqDirectXTexture& t) {
  return t.DirectX->D3DDevice()->CreateTexture(static_cast<int32_t>(t.Width), static_cast<int32_t>(t.Height),
                                               t.Levels, t.Usage, t.Format, t.Pool, t.Texture);
}

// Decodes the kept stream and fills level 0. The stream stays with the texture so that
// ResetResources can call this again and bring the picture back.
HRESULT TVqDirectXResources::LoadTexture(TVqDirectXTexture& t) {
  if (!t.Stream) return D3DERR_INVALIDCALL;
  const TVqDecodedPicture picture = DecodePicture(t.Stream->data(), t.Stream->size());
  if (!picture.Ok) return D3DERR_INVALIDCALL;
  // A zero size or format means to take the picture's size and A8R8G8B8. The chosen values are
  // stored, so a rebuild makes the same texture.
  if (t.Width == 0) t.Width = static_cast<uint32_t>(picture.Bitmap.Width);
  if (t.Height == 0) t.Height = static_cast<uint32_t>(picture.Bitmap.Height);
  if (t.Format == 0) t.Format = D3DFMT_A8R8G8B8;
  const HRESULT hr = MakeTexture(t);
  if (Failed(hr)) return hr;
  // The copy below moves four-byte pixels, so only the 32-bit RGB formats take the picture.
  if (!IsRGBFormat(t.Format) || t.Format == D3DFMT_A4R4G4B4) return S_OK;
  TVqLockedRect locked;
  // Discard hands out a zeroed buffer, so any part the picture does not reach ends up transparent,
  // or black in X8R8G8B8.
  if (Failed(t.Texture->LockRect(0, locked, nullptr, D3DLOCK_DISCARD))) return S_OK;
  // The picture is cut to the texture, or fills only its top-left part: the copy never
  // trusts either size.
  CopyPixelsClipped(locked.Bits, locked.Pitch, static_cast<int32_t>(t.Width), static_cast<int32_t>(t.Height),
                    picture.Bitmap.Pixels.data(), picture.Bitmap.Stride(), picture.Bitmap.Width,
                    picture.Bitmap.Height, 4);
  t.Texture->UnlockRect(0);
  return S_OK;
}

HRESULT TVqDirectXResources::MakeSurface(TVqDirectXSurface& s) {
  IVqRenderDevice* device = s.DirectX->D3DDevice();
  switch (s._Type) {
    case TVqSurfaceType::stSURFACE: return device->CreateOffscreenPlainSurface(s.Width, s.Height, s.Format, s.Pool, s.Surface);
    case TVqSurfaceType::stDEPTHSURFACE: return device->CreateDepthStencilSurface(s.Width, s.Height, s.Format, s.Surface);
    case TVqSurfaceType::stRENDERTARGET:
      return device->CreateRenderTarget(s.Width, s.Height, s.Format, s.MultiSample, s.MultiSampleQuality, s.Lockable,
                                        s.Surface);
    // A level surface belongs to its texture, so there is nothing to create; ResetResources
    // attaches it again once the texture exists.
    case TVqSurfaceType::stLEVEL: return S_OK;
  }
  return D3DERR_INVALIDCALL;
}

HRESULT TVqDirectXResources::CreateTexture(TVqDirectX* directx, int32_t width, int32_t height, int32_t levels,
                                           uint32_t usage, TD3DFormat format, TD3DPool pool, int32_t& id) {
  // Set before any check, so a caller never keeps an old id after a failure.
  id = -1;
  if (!directx || !directx->D3DDevice()) return D3DERR_INVALIDCALL;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TVqDirectXTexture t = TextureDescription(directx, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                           static_cast<uint32_t>(levels), usage, format, pool,
                                           TVqDirectXResourceLocation::LOCATION_RESOURCE);
  const HRESULT hr = WithRetry([&] { return MakeTexture(t); });
  if (Failed(hr)) return hr;
  if (usage == D3DUSAGE_RENDERTARGET && FAutoDepthStencil) {
    t.NeedDepthSencil = true;
    // This takes FLock a second time, which the recursive mutex allows. The id is kept in the
    // texture so that DeleteTexture removes the depth surface too; as a default-pool entry of its
    // own, that surface is also dropped and rebuilt around a reset.
    CreateDepthStencil(directx, width, height, D3DFMT_D24S8, t.DepthSencilSurfaceID);
  }
  id = FTextures.Add(std::move(t));
  return hr;
}

HRESULT TVqDirectXResources::CreateTextureFromStream(TVqDirectX* directx, const TVqEncodedPicture& stream,
                                                     int32_t width, int32_t height, int32_t mip_levels,
                                                     uint32_t usage, TD3DFormat format, TD3DPool pool, int32_t& id) {
  id = -1;
  if (!directx || !directx->D3DDevice() || !stream) return D3DERR_INVALIDCALL;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // Negative sizes and level counts become 0, which for the size means the picture's own.
  TVqDirectXTexture t = TextureDescription(directx, static_cast<uint32_t>(std::max(0, width)),
                                           static_cast<uint32_t>(std::max(0, height)),
                                           static_cast<uint32_t>(std::max(0, mip_levels)), usage, format, pool,
                                           TVqDirectXResourceLocation::LOCATION_MEMORY);
  t.Stream = stream;
  t.PhaseCount = 1;
  const HRESULT hr = WithRetry([&] { return LoadTexture(t); });
  if (Failed(hr)) return hr;
  id = FTextures.Add(std::move(t));
  return hr;
}

// Common end of the surface creators: checks the device, creates with a retry and stores the
// entry. The entry is added only on success, so a failure leaves no id behind.
HRESULT TVqDirectXResources::AddSurface(TVqDirectXSurface s, int32_t& id) {
  id = -1;
  if (!s.DirectX || !s.DirectX->D3DDevice()) return D3DERR_INVALIDCALL;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const HRESULT hr = WithRetry([&] { return MakeSurface(s); });
  if (Failed(hr)) return hr;
  id = FSurfaces.Add(std::move(s));
  return hr;
}

HRESULT TVqDirectXResources::CreateSurface(TVqDirectX* directx, int32_t width, int32_t height, TD3DFormat format,
                                           TD3DPool pool, int32_t& id) {
  // As with textures, a D3D9Ex device keeps managed surfaces in its default pool.
  const TD3DPool actual_pool = directx && directx->IsD3DEx() && pool == D3DPOOL_MANAGED ? D3DPOOL_DEFAULT : pool;
  return AddSurface(SurfaceDescription(TVqSurfaceType::stSURFACE, directx, width, height, format, actual_pool), id);
}

HRESULT TVqDirectXResources::CreateDepthStencil(TVqDirectX* directx, int32_t width, int32_t height, TD3DFormat format,
                                                int32_t& id) {
  return AddSurface(
      SurfaceDescription(TVqSurfaceType::stDEPTHSURFACE, directx, width, height, format, D3DPOOL_DEFAULT), id);
}

HRESULT TVqDirectXResources::CreateRenderTarget(TVqDirectX* directx, int32_t width, int32_t height, TD3DFormat format,
                                                TD3DMultiSample multi_sample, int32_t quality, bool lockable,
                                                int32_t& id) {
  TVqDirectXSurface s =
      SurfaceDescription(TVqSurfaceType::stRENDERTARGET, directx, width, height, format, D3DPOOL_DEFAULT);
  s.Lockable = lockable;
  s.MultiSample = multi_sample;
  s.MultiSampleQuality = quality;
  return AddSurface(std::move(s), id);
}

int32_t TVqDirectXResources::CreateSurfaceFromImage(TVqDirectX*, const IVqImagePtr&, int32_t& id) {
  id = -1;
  return 1;
}

HRESULT TVqDirectXResources::CreateFont(TVqDirectX* directx, int32_t height, int32_t width, uint32_t weight,
                                        uint32_t mip_levels, bool italic, uint8_t char_set, uint8_t output_precision,
                                        uint8_t quality, uint8_t pitch_and_family, const std::u16string& name,
                                        int32_t& id) {
  const HRESULT hr = CreateFont(directx, height, width, weight, mip_levels, italic, char_set, output_precision, quality,
                                pitch_and_family, name, TVqInitialFontCacheSize::ifc256, id);
  // The other overload marks its fonts ftFast, so the type is changed after the font is stored. On
  // failure id is -1 and there is no font to mark.
  if (TVqDirectXFont* f = GetFont(id)) f->FontType = TVqDirectXFontType::ftNormal;
  return hr;
}

HRESULT TVqDirectXResources::CreateFont(TVqDirectX* directx, int32_t height, int32_t width, uint32_t weight,
                                        uint32_t mip_levels, bool italic, uint8_t char_set, uint8_t output_precision,
                                        uint8_t quality, uint8_t pitch_and_family, const std::u16string& name,
                                        TVqInitialFontCacheSize cache_size, int32_t& id) {
  id = -1;
  if (!directx || !directx->D3DDevice()) return D3DERR_INVALIDCALL;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TVqDirectXFont f;
  f.Name = name;
  f.Height = height;
  f.Width = width;
  f.Weight = weight;
  f.Italic = italic;
  f.CharSet = char_set;
  f.Quality = quality;
  f.OutputPrecision = output_precision;
  f.PitchAndFamily = pitch_and_family;
  f.MipLevels = mip_levels;
  f.DirectX = directx;
  f.FontType = TVqDirectXFontType::ftFast;
  f.InitialCacheSize = cache_size;
  // The device font is built before the entry is stored, so a font that cannot be made gets no id.
  const HRESULT hr = f.Recreate();
  if (Failed(hr)) return hr;
  id = FFonts.Add(std::move(f));
  return hr;
}

HRESULT TVqDirectXResources::CreateSwapChain(TVqDirectX* directx, const TVqPresentParameters& params,
                                             bool use_renderer_size, int32_t& id) {
  id = -1;
  if (!directx || !directx->D3DDevice()) return D3DERR_INVALIDCALL;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TVqDirectXSwapChain c;
  c.DirectX = directx;
  c.UseRendererSize = use_renderer_size;
  c.PresentParameters = params;
  // The renderer's back buffer size replaces the caller's. The flag is stored so that
  // ResetResources can read the size again, which may have changed with the reset.
  if (use_renderer_size) {
    c.PresentParameters.BackBufferWidth = directx->PresentParameters().BackBufferWidth;
    c.PresentParameters.BackBufferHeight = directx->PresentParameters().BackBufferHeight;
  }
  const HRESULT hr =
      WithRetry([&] { return directx->D3DDevice()->CreateAdditionalSwapChain(c.PresentParameters, c.SwapChain); });
  if (Failed(hr)) return hr;
  id = FSwapChains.Add(std::move(c));
  return hr;
}

// ---- Lookup ----

TVqDirectXFont* TVqDirectXResources::GetDrawFont(int32_t id, double& scale) const {
  scale = 1.0;
  TVqDirectXFont* f = GetFont(id);
  if (!f) return nullptr;
  scale = f->Scale;
  if (TVqDirectXFont* other = GetFont(f->ScaleFontID)) return other;
  return f;
}

// Creates the pool on first use of a name. The map owns it through a pointer, so the returned
// address stays the same when other pools are added.
TVqTexturePool* TVqDirectXResources::GetTexturePool(const std::string& name) {
  auto& pool = FTexturePools[name];
  if (!pool) pool = std::make_unique<TVqTexturePool>(*this);
  return pool.get();
}

// ---- Deletion ----

bool TVqDirectXResources::DeleteTexture(int32_t& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // The caller's variable becomes -1 even when nothing is deleted, so a second call through it
  // cannot hit an entry that has since taken the same id.
  const int32_t which = std::exchange(id, -1);
  TVqDirectXTexture* t = FTextures.Get(which);
  if (!t || t->Deleted) return false;
  // The level surface shares the texture's pixels, so its entry must go as well, or it would keep
  // that memory alive.
  if (t->NeedSurfaceLevel) DeleteSurface(t->SurfaceID);
  t->Texture.reset();
  t->Stream.reset();
  FTextures.MarkDeleted(which);
  if (t->NeedDepthSencil) DeleteSurface(t->DepthSencilSurfaceID);
  return true;
}

bool TVqDirectXResources::DeleteSurface(int32_t& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FSurfaces.Delete(std::exchange(id, -1), [](TVqDirectXSurface& s) { s.Surface.reset(); });
}

bool TVqDirectXResources::DeleteFont(int32_t& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FFonts.Delete(std::exchange(id, -1), [](TVqDirectXFont& f) { f.FastFont.reset(); });
}

bool TVqDirectXResources::DeleteSwapChain(int32_t& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FSwapChains.Delete(std::exchange(id, -1), [](TVqDirectXSwapChain& c) { c.SwapChain.reset(); });
}

bool TVqDirectXResources::DeleteEffect(int32_t& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FEffects.MarkDeleted(std::exchange(id, -1));
}

bool TVqDirectXResources::DeleteSprite(int32_t& id) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FSprites.MarkDeleted(std::exchange(id, -1));
}

// ---- Device events ----

void TVqDirectXResources::LostResources(TVqDirectX* directx) {
  FDeviceValid = false;
  for (int32_t i = 0; i < FSurfaces.Count(); ++i) {
    TVqDirectXSurface* s = FSurfaces.Get(i);
    if (!s->Deleted && s->DirectX == directx && s->Pool == D3DPOOL_DEFAULT) s->Surface.reset();
  }
  for (int32_t i = 0; i < FSwapChains.Count(); ++i) {
    TVqDirectXSwapChain* c = FSwapChains.Get(i);
    if (!c->Deleted && c->DirectX == directx) c->SwapChain.reset();
  }
  for (int32_t i = 0; i < FTextures.Count(); ++i) {
    TVqDirectXTexture* t = FTextures.Get(i);
    if (!t->Deleted && t->DirectX == directx && t->Pool == D3DPOOL_DEFAULT) t->Texture.reset();
  }
  for (int32_t i = 0; i < FFonts.Count(); ++i) {
    TVqDirectXFont* f = FFonts.Get(i);
    if (!f->Deleted && f->DirectX == directx && f->FastFont) f->FastFont->OnLostDevice();
  }
}

// Rebuilds what LostResources dropped, with the ids unchanged. Call it only after the device's
// Reset has succeeded, since the new objects come from that device.
void TVqDirectXResources::ResetResources(TVqDirectX* directx) {
  for (int32_t i = 0; i < FSurfaces.Count(); ++i) {
    TVqDirectXSurface* s = FSurfaces.Get(i);
    if (!s->Deleted && s->DirectX == directx && s->Pool == D3DPOOL_DEFAULT) MakeSurface(*s);
  }
  for (int32_t i = 0; i < FSwapChains.Count(); ++i) {
    TVqDirectXSwapChain* c = FSwapChains.Get(i);
    if (c->Deleted || c->DirectX != directx) continue;
    if (c->UseRendererSize) {
      c->PresentParameters.BackBufferWidth = directx->PresentParameters().BackBufferWidth;
      c->PresentParameters.BackBufferHeight = directx->PresentParameters().BackBufferHeight;
    }
    directx->D3DDevice()->CreateAdditionalSwapChain(c->PresentParameters, c->SwapChain);
  }
  for (int32_t i = 0; i < FTextures.Count(); ++i) {
    TVqDirectXTexture* t = FTextures.Get(i);
    if (t->Deleted || t->DirectX != directx || t->Pool != D3DPOOL_DEFAULT) continue;
    switch (t->Location) {
      // Such a texture comes back without its earlier content, so whoever drew into it must draw
      // again.
      case TVqDirectXResourceLocation::LOCATION_RESOURCE: MakeTexture(*t); break;
      case TVqDirectXResourceLocation::LOCATION_MEMORY: LoadTexture(*t); break;
      default: break;
    }
    if (t->NeedSurfaceLevel && t->Texture) {
      // The rebuilt texture has new level surfaces, so the entry callers know by SurfaceID is
      // pointed at the new level 0.
      if (TVqDirectXSurface* s = FSurfaces.Get(t->SurfaceID)) s->Surface = t->Texture->GetSurfaceLevel(0);
    }
  }
  for (int32_t i = 0; i < FFonts.Count(); ++i) {
    TVqDirectXFont* f = FFonts.Get(i);
    if (!f->Deleted && f->DirectX == directx && f->FastFont) f->FastFont->OnResetDevice(directx->D3DDevice());
  }
  FDeviceValid = true;
}

void TVqDirectXResources::DeleteResources(TVqDirectX* directx) {
  // Deleting sets its argument to -1, which here changes only the loop's copy.
  for (int32_t id : FSurfaces.LiveIDsOf(directx)) DeleteSurface(id);
  for (int32_t id : FSwapChains.LiveIDsOf(directx)) DeleteSwapChain(id);
  for (int32_t id : FTextures.LiveIDsOf(directx)) DeleteTexture(id);
  for (int32_t id : FFonts.LiveIDsOf(directx)) DeleteFont(id);
}

// Recreate reads the scale from the renderer, so the renderer's own scale must be up to date
// before this call. The ids stay valid while the font objects behind them are replaced.
void TVqDirectXResources::RecreateFonts(TVqDirectX* directx, double) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (int32_t i = 0; i < FFonts.Count(); ++i) {
    TVqDirectXFont* f = FFonts.Get(i);
    if (!f->Deleted && f->DirectX == directx) f->Recreate();
  }
}

// ---- Adapter list ----

void TVqDirectXAdapterList::Register(int32_t adapter, TVqDirectX* directx) {
  std::lock_guard<std::mutex> guard(FLock);
  // A later registration for the same adapter replaces the earlier one.
  FDirectXList[adapter] = directx;
}

void TVqDirectXAdapterList::Unregister(TVqDirectX* directx) {
  std::lock_guard<std::mutex> guard(FLock);
  // Removes by renderer, not by adapter number: one registered for several adapters leaves all of
  // them, and an adapter since taken over by another renderer keeps its entry.
  std::erase_if(FDirectXList, [directx](const auto& e) { return e.second == directx; });
}

TVqDirectX* TVqDirectXAdapterList::GetDirectX(int32_t adapter) const {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FDirectXList.find(adapter);
  // An unknown adapter raises instead of returning nullptr, so callers may use the result without
  // a null check.
  if (it == FDirectXList.end()) throw Exception("DirectX not found");
  return it->second;
}

TVqDirectXResources& DirectXResources() {
  // Built on the first call, which C++ makes safe when several threads arrive at once; every
  // caller shares this one store.
  static TVqDirectXResources store;
  return store;
}

TVqDirectXAdapterList& DirectXAdapterList() {
  static TVqDirectXAdapterList list;
  return list;
}

// A negative adapter means none and gives nullptr. Any other number must be registered, or
// GetDirectX raises.
void* GetGlobalGPUDecodeDevice(int32_t adapter) {
  if (adapter < 0) return nullptr;
  return DirectXAdapterList().GetDirectX(adapter)->GPUDecoderDevice();
}

}  // namespace vq
