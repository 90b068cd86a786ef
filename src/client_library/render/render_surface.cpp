/*
 * Keeps the pixels of a drawing surface in the form the rasteriser needs and hands them to callers
 * in the device format. RGB surfaces stay in Cairo images, so LockRect copies the wanted area into
 * a staging buffer and UnlockRect converts it back; YUV surfaces are locked in place. The locked
 * area and the read-only flag are remembered from LockRect to UnlockRect, so the two calls must
 * come in pairs. A texture checks the level number and forwards to that level's surface.
 */
#include <cairo.h>

#include <algorithm>
#include <cstring>

#include "client_library/render/render_device.h"

namespace vq {

namespace {

// Rounds to nearest: 0x80FF0000 gives (255 * 128 + 127) / 255 = 128, so 0x80800000. At alpha 0 the
// colour is dropped and cannot be recovered.
uint32_t Premultiply(uint32_t argb) {
  const uint32_t a = argb >> 24;
  if (a == 255) return argb;
  if (a == 0) return 0;
  auto mul = [a](uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (mul((argb >> 16) & 0xFF) << 16) | (mul((argb >> 8) & 0xFF) << 8) | mul(argb & 0xFF);
}

// Inverse of Premultiply, exact only at alpha 255; at low alpha many colours share one stored
// value. The clamp covers a channel stored larger than its alpha.
uint32_t Unpremultiply(uint32_t argb) {
  const uint32_t a = argb >> 24;
  if (a == 255) return argb;
  if (a == 0) return 0;
  auto div = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
  return (a << 24) | (div((argb >> 16) & 0xFF) << 16) | (div((argb >> 8) & 0xFF) << 8) | div(argb & 0xFF);
}

// Keeps the high four bits of each channel, without rounding.
uint16_t ToA4R4G4B4(uint32_t argb) {
  return static_cast<uint16_t>(((argb >> 28) << 12) | (((argb >> 20) & 0xF) << 8) | (((argb >> 12) & 0xF) << 4) |
                               ((argb >> 4) & 0xF));
}

// Multiplying by 17 repeats the nibble, so 0xF becomes 255, 0x8 becomes 0x88, and ToA4R4G4B4 gets
// the same nibble back.
uint32_t FromA4R4G4B4(uint16_t v) {
  auto x = [](uint32_t n) { return n * 17; };
  return (x((v >> 12) & 0xF) << 24) | (x((v >> 8) & 0xF) << 16) | (x((v >> 4) & 0xF) << 8) | x(v & 0xF);
}

int32_t BytesPerPixel(TD3DFormat format) { return format == D3DFMT_A4R4G4B4 ? 2 : 4; }

}  // namespace

bool IsRGBFormat(TD3DFormat format) {
  return format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8 || format == D3DFMT_A4R4G4B4;
}

TVqRenderSurface::TVqRenderSurface(const TVqSurfaceDesc& desc, TVqLiveCounter live)
    : FDesc(desc), FLive(std::move(live)) {
  if (FLive) ++*FLive;
  const int32_t w = std::max(0, desc.Width);
  const int32_t h = std::max(0, desc.Height);
  if (IsRGBFormat(desc.Format)) {
    // A4R4G4B4 is held at eight bits a channel too; it narrows only in LockRect and ReadPixel.
    FCairo = cairo_image_surface_create(desc.Format == D3DFMT_X8R8G8B8 ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, w, h);
  } else if (desc.Format == D3DFMT_YUY2) {
    FPitch = w * 2;
    FBytes.assign(static_cast<size_t>(FPitch) * h, 0);
  } else if (desc.Format == D3DFMT_YV12 || desc.Format == D3DFMT_NV12) {
    // The pitch is rounded up to even so that chroma covers an odd last column. A 5 x 3 picture
    // has pitch 6: 18 bytes of Y and 6 * 2 = 12 of chroma.
    FPitch = (w + 1) & ~1;
    FBytes.assign(static_cast<size_t>(FPitch) * h + static_cast<size_t>(FPitch) * ((h + 1) / 2), 0);
  }
}

TVqRenderSurface::~TVqRenderSurface() {
  if (FCairo) cairo_surface_destroy(FCairo);
  if (FLive) --*FLive;
}

HRESULT TVqRenderSurface::LockRect(TVqLockedRect& locked, const TRect* rect, uint32_t flags) {
  if (FLocked) return D3DERR_INVALIDCALL;
  TRect area{0, 0, FDesc.Width, FDesc.Height};
  if (rect) {
    if (rect->Left < 0 || rect->Top < 0 || rect->Right > FDesc.Width || rect->Bottom > FDesc.Height ||
        rect->Left >= rect->Right || rect->Top >= rect->Bottom) {
      return D3DERR_INVALIDCALL;
    }
    area = *rect;
  }
  if (!FBytes.empty()) {
    if (rect && (rect->Left != 0 || rect->Top != 0)) {
      locked.Bits = FBytes.data() + static_cast<size_t>(rect->Top) * FPitch +
                    (FDesc.Format == D3DFMT_YUY2 ? rect->Left * 2 : rect->Left);
    } else {
      locked.Bits = FBytes.data();
    }
    locked.Pitch = FPitch;
    FLocked = true;
    FLockedReadOnly = (flags & D3DLOCK_READONLY) != 0;
    FLockedArea = area;
    return S_OK;
  }
  // Depth surfaces own neither bytes nor a Cairo image, so they cannot be locked.
  if (!FCairo) return D3DERR_INVALIDCALL;
  const int32_t bpp = BytesPerPixel(FDesc.Format);
  const int32_t pitch = RectWidth(area) * bpp;
  FStaging.assign(static_cast<size_t>(pitch) * RectHeight(area), 0);
  // With the discard flag the caller starts from zeros, and UnlockRect writes the whole area back,
  // including pixels the caller left alone.
  if (!(flags & D3DLOCK_DISCARD)) {
    cairo_surface_flush(FCairo);
    const uint8_t* data = cairo_image_surface_get_data(FCairo);
    const int32_t stride = cairo_image_surface_get_stride(FCairo);
    for (int32_t y = 0; y < RectHeight(area); ++y) {
      const auto* src = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y + area.Top) * stride) + area.Left;
      uint8_t* dst = FStaging.data() + static_cast<size_t>(y) * pitch;
      for (int32_t x = 0; x < RectWidth(area); ++x) {
        // The top byte of a Cairo RGB24 pixel is undefined, so alpha is forced to opaque.
        const uint32_t argb = FDesc.Format == D3DFMT_X8R8G8B8 ? (src[x] | 0xFF000000u) : Unpremultiply(src[x]);
        if (bpp == 2) {
          const uint16_t v = ToA4R4G4B4(argb);
          std::memcpy(dst + x * 2, &v, 2);
        } else {
          std::memcpy(dst + x * 4, &argb, 4);
        }
      }
    }
  }
  locked.Bits = FStaging.data();
  locked.Pitch = pitch;
  FLocked = true;
  FLockedReadOnly = (flags & D3DLOCK_READONLY) != 0;
  FLockedArea = area;
  return S_OK;
}

HRESULT TVqRenderSurface::UnlockRect() {
  if (!FLocked) return D3DERR_INVALIDCALL;
  FLocked = false;
  // Nothing is copied back and the generation stays, so caches built from this surface remain
  // valid.
  if (FLockedReadOnly) return S_OK;
  ++FGeneration;
  if (!FCairo) return S_OK;
  const TRect area = FLockedArea;
  const int32_t bpp = BytesPerPixel(FDesc.Format);
  const int32_t pitch = RectWidth(area) * bpp;
  // Cairo requires a flush before its memory is touched directly, and the dirty mark below
  // afterwards, or it may keep using stale content.
  cairo_surface_flush(FCairo);
  uint8_t* data = cairo_image_surface_get_data(FCairo);
  const int32_t stride = cairo_image_surface_get_stride(FCairo);
  for (int32_t y = 0; y < RectHeight(area); ++y) {
    auto* dst = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y + area.Top) * stride) + area.Left;
    const uint8_t* src = FStaging.data() + static_cast<size_t>(y) * pitch;
    for (int32_t x = 0; x < RectWidth(area); ++x) {
      uint32_t argb;
      if (bpp == 2) {
        uint16_t v;
        std::memcpy(&v, src + x * 2, 2);
        argb = FromA4R4G4B4(v);
      } else {
        std::memcpy(&argb, src + x * 4, 4);
      }
      dst[x] = FDesc.Format == D3DFMT_X8R8G8B8 ? (argb | 0xFF000000u) : Premultiply(argb);
    }
  }
  cairo_surface_mark_dirty_rectangle(FCairo, area.Left, area.Top, RectWidth(area), RectHeight(area));
  FStaging.clear();
  FStaging.shrink_to_fit();
  return S_OK;
}

uint32_t TVqRenderSurface::ReadPixel(int32_t x, int32_t y) const {
  if (!FCairo || x < 0 || y < 0 || x >= FDesc.Width || y >= FDesc.Height) return 0;
  cairo_surface_flush(FCairo);
  const uint8_t* data = cairo_image_surface_get_data(FCairo);
  const int32_t stride = cairo_image_surface_get_stride(FCairo);
  const uint32_t v = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x];
  if (FDesc.Format == D3DFMT_X8R8G8B8) return v | 0xFF000000u;
  const uint32_t argb = Unpremultiply(v);
  // Passing through four bits returns the value a lock would show, not the finer one Cairo holds.
  return FDesc.Format == D3DFMT_A4R4G4B4 ? FromA4R4G4B4(ToA4R4G4B4(argb)) : argb;
}

HRESULT TVqRenderTexture::LockRect(uint32_t level, TVqLockedRect& locked, const TRect* rect, uint32_t flags) {
  if (level >= FLevels.size()) return D3DERR_INVALIDCALL;
  return FLevels[level]->LockRect(locked, rect, flags);
}

HRESULT TVqRenderTexture::UnlockRect(uint32_t level) {
  if (level >= FLevels.size()) return D3DERR_INVALIDCALL;
  return FLevels[level]->UnlockRect();
}

}  // namespace vq
