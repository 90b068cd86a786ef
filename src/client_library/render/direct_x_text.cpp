// Text, surface copies and picture conversions of the renderer. Text goes through the write
// font's glyph-cache font; copies of decoded video go through the video processor.
#include <algorithm>
#include <cstring>

#include "core/exception.h"
#include "client_library/render/direct_x.h"
#include "video/image_planes.h"

namespace vq {

namespace {

// Intersects two rectangles side by side. When they don't overlap, the result comes out inverted
// instead of empty: Left 50..80 cropped to 0..40 gives Left 50, Right 40.
TRect CropRect(TRect r, const TRect& bound) {
  r.Left = std::max(r.Left, bound.Left);
  r.Top = std::max(r.Top, bound.Top);
  r.Right = std::min(r.Right, bound.Right);
  r.Bottom = std::min(r.Bottom, bound.Bottom);
  return r;
}

// Turns alpha blending off when it goes out of scope.
struct AlphaBlendOff {
  TVqDirectX& R;
  // The destructor switches blending off unconditionally; it doesn't bring back the state found
  // earlier. It also runs when a drawing call inside the scope throws.
  ~AlphaBlendOff() { R.SetAlphaBlend(false); }
};

}  // namespace

// Folds three failures into one null: no font for the current write font, a deleted record, or a
// record whose glyph cache is absent. Callers therefore need a single check before using FastFont.
// They start scale at 1 and hand the value on to MeasureGlyphText.
TVqDirectXFont* TVqDirectX::DrawFont(double& scale) const {
  TVqDirectXFont* font = FResources->GetDrawFont(FWriteFontID, scale);
  return font && !font->Deleted && font->FastFont ? font : nullptr;
}

TVqTextInfo TVqDirectX::MeasureGlyphText(TVqDirectXFont* font, double scale, const std::string& text,
                                         const TVqDXRect& rect, uint32_t format) const {
  return font->FastFont->GetTextInfo(Utf8ToUtf16(text), rect, format, static_cast<float>(scale));
}

// Uses the same layout call as the drawing methods, so the size reported here matches what they
// paint. Without a usable font the result is a default rectangle, not an error.
TVqDXRect TVqDirectX::GetTextRect(const std::string& text, const TVqDXRect& rect, uint32_t format) {
  double scale = 1;
  TVqDirectXFont* font = DrawFont(scale);
  if (!font) return TVqDXRect{};
  return MeasureGlyphText(font, scale, text, rect, format).Rect;
}

// The fill is always blended. disable_alpha_border decides whether the border is drawn inside the
// blending scope or after it.
void TVqDirectX::PaintTextBackground(TRect rect, uint32_t back_color, uint32_t back_border, bool disable_alpha_border) {
  SetAlphaBlend(true);
  {
    // The inner block exists for this guard: it ends before the last statement, so the border
    // drawn there is painted with blending already off.
    AlphaBlendOff off{*this};
    RenderTexturedRect(TVqDXRect::FromRect(rect), back_color);
    if (!disable_alpha_border) RenderRect(TVqDXRect::FromRect(rect), back_border, false);
  }
  if (disable_alpha_border) RenderRect(TVqDXRect::FromRect(rect), back_border, true);
}

void TVqDirectX::RenderText(const std::string& text, const TRect& rect, uint32_t format, bool paint_background,
                            bool crop_rect) {
  // Colours are ARGB: opaque white text, a dark background with alpha 0xA0 (160 of 255, so the
  // picture shows through), and an opaque grey border.
  RenderTextColor(text, rect, format, paint_background, 0xFFFFFFFFu, 0xA0202020u, 0xFF606060u, true, crop_rect);
}

void TVqDirectX::RenderTextColor(const std::string& text, const TRect& rect, uint32_t format, bool paint_background,
                                 uint32_t text_color, uint32_t back_color, uint32_t back_border, bool render_text,
                                 bool crop_rect) {
  double scale = 1;
  TVqDirectXFont* font = DrawFont(scale);
  if (!font) return;
  SetTexture(-1);
  // One layout serves the background and the text: both measure the same text in the same
  // rectangle.
  TVqTextInfo info = MeasureGlyphText(font, scale, text, TVqDXRect::FromRect(rect), format);
  if (paint_background) {
    TRect r = info.Rect.ToRect();
    // The layout can be wider than the caller's rectangle, so the right edge is held back. With
    // rect.Right 200 and a measured right of 260, r.Right becomes 200 here and 203 after the
    // padding below.
    r.Right = std::min(r.Right, rect.Right);
    if (crop_rect) r = CropRect(r, rect);
    // Added after both limits, so the padding may stick out up to 3 pixels past the caller's
    // rectangle, even with crop_rect set.
    r.Right += 3;
    PaintTextBackground(r, back_color, back_border, false);
  }
  if (render_text) {
    // Moved only after the background has been painted from the unmoved rectangle, which leaves a
    // small gap between its left border and the first glyph.
    info.Rect.SetLeft(info.Rect.FLeft + 2);
    if (const HRESULT hr = font->FastFont->DrawText(info, text_color, 0); Failed(hr)) ShowDirectXErrorMessage(hr);
  }
}

// Draws one layout twice. The shadow goes first, at the measured place, and the text second so
// that it lies on top. The offset is applied to the text, not to the shadow, and the second pass
// is skipped if the first one fails.
void TVqDirectX::RenderTextColorShadow(const std::string& text, const TRect& rect, uint32_t format,
                                       uint32_t text_color, uint32_t shadow_color, TPoint shadow_offset) {
  double scale = 1;
  TVqDirectXFont* font = DrawFont(scale);
  if (!font) return;
  SetTexture(-1);
  TVqTextInfo info = MeasureGlyphText(font, scale, text, TVqDXRect::FromRect(rect), format);
  HRESULT hr = font->FastFont->DrawText(info, shadow_color, 0);
  if (Succeeded(hr)) {
    info.Rect.Init(info.Rect.FLeft + static_cast<float>(shadow_offset.X),
                   info.Rect.FTop + static_cast<float>(shadow_offset.Y), info.Rect.FRight, info.Rect.FBottom);
    hr = font->FastFont->DrawText(info, text_color, 0);
  }
  if (Failed(hr)) ShowDirectXErrorMessage(hr);
}

// rect is both input and output: it bounds the layout and then receives the measured rectangle.
// Without a usable font it keeps the caller's values.
void TVqDirectX::RenderTextColorCalc(const std::string& text, TVqDXRect& rect, uint32_t format, bool paint_background,
                                     uint32_t text_color, uint32_t back_color, uint32_t back_border) {
  double scale = 1;
  TVqDirectXFont* font = DrawFont(scale);
  if (!font) return;
  SetTexture(-1);
  // Kept as a copy because rect is overwritten further down, while the right limit of the
  // background still needs the original bounds.
  const TRect whole = rect.ToRect();
  TVqTextInfo info = MeasureGlyphText(font, scale, text, TVqDXRect::FromRect(whole), format);
  if (paint_background) {
    TRect r = info.Rect.ToRect();
    r.Right = std::min(r.Right, whole.Right) + 3;
    PaintTextBackground(r, back_color, back_border, true);
  }
  // Stored before the 2 pixel inset, so the caller gets the measured rectangle rather than the
  // shifted one used for drawing.
  rect = info.Rect;
  info.Rect.SetLeft(info.Rect.FLeft + 2);
  font->FastFont->DrawText(info, text_color, 0);
}

// ---- Copies ----

TVqRenderSurfacePtr TVqDirectX::ImageSurface(int32_t id, TVqAdditionalImageData*& data) const {
  TVqDirectXSurface* s = FResources->GetSurface(id);
  if (!s || s->Deleted || !s->Surface) return nullptr;
  data = &s->ImageData;
  return s->Surface;
}

// A missing or deleted surface on either side counts as nothing to do and gives S_OK, so success
// doesn't prove that pixels were copied. Otherwise the source's image data is handed to the
// destination first, before the outcome of the copy is known.
HRESULT TVqDirectX::StretchRect(int32_t source_id, const TRect* source_rect, int32_t dest_id, const TRect* dest_rect,
                                uint32_t filter) {
  TVqAdditionalImageData* sd = nullptr;
  TVqAdditionalImageData* dd = nullptr;
  const TVqRenderSurfacePtr source = ImageSurface(source_id, sd);
  const TVqRenderSurfacePtr dest = ImageSurface(dest_id, dd);
  if (!source || !dest) return S_OK;
  *dd = *sd;
  // The video processor is used only for going from the image surface format to the back buffer
  // format, where the source's colour space data matters. Every other pair of formats goes through
  // the plain device copy, which takes the filter instead.
  if (FDXVAVideoProcessor && source->GetDesc().Format == FFeatures->ImageSurfaceFormat &&
      dest->GetDesc().Format == FFeatures->BackBufferFormat) {
    return FDXVAVideoProcessor->ProcessBlt(source, source_rect, dest, dest_rect, &sd->ColorSpaceData);
  }
  return FD3DDevice->StretchRect(source, source_rect, dest, dest_rect, filter);
}

HRESULT TVqDirectX::StretchRectFromTexture(int32_t texture_id, int32_t level, const TRect* source_rect,
                                           int32_t dest_id, const TRect* dest_rect, uint32_t filter) {
  const TVqRenderTexturePtr texture = TextureOf(texture_id);
  TVqAdditionalImageData* dd = nullptr;
  const TVqRenderSurfacePtr dest = ImageSurface(dest_id, dd);
  // A negative level has to be rejected here, because the cast below would turn it into a huge
  // unsigned index.
  if (!texture || !dest || level < 0) return S_OK;
  const TVqRenderSurfacePtr source = texture->GetSurfaceLevel(static_cast<uint32_t>(level));
  if (!source) return S_OK;
  // Only pixels are copied: the image data of the destination record stays as it was, unlike in
  // StretchRect.
  return FD3DDevice->StretchRect(source, source_rect, dest, dest_rect, filter);
}

HRESULT TVqDirectX::StretchRectToTexture(int32_t source_id, const TRect* source_rect, int32_t texture_id,
                                         const TRect* dest_rect, uint32_t filter) {
  TVqAdditionalImageData* sd = nullptr;
  const TVqRenderSurfacePtr source = ImageSurface(source_id, sd);
  // The whole record is fetched instead of just the texture, since its image data is updated and
  // its format takes part in choosing the copy path. Only mip level 0 is written.
  TVqDirectXTexture* record = FResources->GetTexture(texture_id);
  if (!source || !record || record->Deleted || !record->Texture) return S_OK;
  const TVqRenderSurfacePtr dest = record->Texture->GetSurfaceLevel(0);
  record->ImageData = *sd;
  if (FDXVAVideoProcessor && source->GetDesc().Format == FFeatures->ImageSurfaceFormat &&
      record->Format == FFeatures->BackBufferFormat) {
    return FDXVAVideoProcessor->ProcessBlt(source, source_rect, dest, dest_rect, &sd->ColorSpaceData);
  }
  return FD3DDevice->StretchRect(source, source_rect, dest, dest_rect, filter);
}

HRESULT TVqDirectX::StretchRectToBackBuffer(int32_t source_id, const TRect* source_rect, const TRect* dest_rect,
                                            uint32_t filter) {
  TVqAdditionalImageData* sd = nullptr;
  const TVqRenderSurfacePtr source = ImageSurface(source_id, sd);
  if (!source || !FBackBuffer) return S_OK;
  // Formats aren't compared here: whenever a video processor exists it does the copy, and filter
  // is then unused.
  if (FDXVAVideoProcessor) {
    return FDXVAVideoProcessor->ProcessBlt(source, source_rect, FBackBuffer, dest_rect, &sd->ColorSpaceData);
  }
  return FD3DDevice->StretchRect(source, source_rect, FBackBuffer, dest_rect, filter);
}

HRESULT TVqDirectX::StretchRectFromBackBuffer(int32_t dest_id, const TRect* source_rect, const TRect* dest_rect,
                                              uint32_t filter) {
  TVqAdditionalImageData* dd = nullptr;
  const TVqRenderSurfacePtr dest = ImageSurface(dest_id, dd);
  if (!dest || !FBackBuffer) return S_OK;
  return FD3DDevice->StretchRect(FBackBuffer, source_rect, dest, dest_rect, filter);
}

// The destination is given directly and not by id, so there is no record to receive image data,
// and the copy always goes through the device.
HRESULT TVqDirectX::StretchRectToSurface(const TVqRenderSurfacePtr& dest, int32_t source_id, const TRect* source_rect,
                                         const TRect* dest_rect, uint32_t filter) {
  TVqAdditionalImageData* sd = nullptr;
  const TVqRenderSurfacePtr source = ImageSurface(source_id, sd);
  if (!source || !dest) return S_OK;
  return FD3DDevice->StretchRect(source, source_rect, dest, dest_rect, filter);
}

// ---- Conversions ----

HRESULT TVqDirectX::CopyToTextureLevel(const TVqRenderTexturePtr& texture, uint32_t level, const TVqBitmap& bitmap) {
  // Both sides are taken as 4 bytes per pixel, so the bitmap must already be 32-bit; callers use
  // To32, Scaled or a 32-bit output bitmap for that. The sizes of both are passed because they may
  // differ.
  TVqLockedRect locked;
  const HRESULT hr = texture->LockRect(level, locked, nullptr, D3DLOCK_DISCARD);
  if (Failed(hr)) return hr;
  const auto& d = texture->GetSurfaceLevel(level)->GetDesc();
  CopyPixelsClipped(locked.Bits, locked.Pitch, d.Width, d.Height, bitmap.Pixels.data(), bitmap.Stride(), bitmap.Width,
                    bitmap.Height, 4);
  texture->UnlockRect(level);
  return S_OK;
}

namespace {

// A 32-bit copy of a bitmap of either depth.
TVqBitmap To32(const TVqBitmap& b) {
  if (b.BitsPerPixel == 32) return b;
  TVqBitmap out(b.Width, b.Height, 32);
  for (int32_t y = 0; y < b.Height; ++y) {
    for (int32_t x = 0; x < b.Width; ++x) {
      const uint32_t p = b.Pixel(x, y);
      std::memcpy(out.Row(y) + x * 4, &p, 4);
    }
  }
  return out;
}

// The bitmap scaled to w x h, each target pixel from the source pixel under its centre.
TVqBitmap Scaled(const TVqBitmap& b, int32_t w, int32_t h) {
  TVqBitmap out(w, h, 32);
  if (b.Width <= 0 || b.Height <= 0) return out;
  for (int32_t y = 0; y < h; ++y) {
    // Doubling keeps the half-pixel centre in integers. Shrinking 4 rows to 2 picks rows 1 and 3;
    // growing 2 rows to 4 picks 0, 0, 1, 1. The largest y gives (2h - 1) * Height / (2h), which is
    // always below Height, so no clamp is needed. The 64-bit product avoids overflow on large
    // sizes.
    const int32_t sy = static_cast<int32_t>((static_cast<int64_t>(y) * 2 + 1) * b.Height / (2 * h));
    for (int32_t x = 0; x < w; ++x) {
      const int32_t sx = static_cast<int32_t>((static_cast<int64_t>(x) * 2 + 1) * b.Width / (2 * w));
      const uint32_t p = b.Pixel(sx, sy);
      std::memcpy(out.Row(y) + x * 4, &p, 4);
    }
  }
  return out;
}

}  // namespace

int32_t TVqDirectX::CreateSurfaceFromBitmap(const TVqBitmap& bitmap) {
  int32_t id = -1;
  // Falls back to a 32-bit format while the back buffer format is still zero.
  const TD3DFormat format = FFeatures->BackBufferFormat ? FFeatures->BackBufferFormat : D3DFMT_X8R8G8B8;
  if (const HRESULT hr = FResources->CreateSurface(this, bitmap.Width, bitmap.Height, format, D3DPOOL_DEFAULT, id);
      Failed(hr)) {
    ShowDirectXErrorMessage(hr);
    return -1;
  }
  const TVqRenderSurfacePtr surface = SurfaceOf(id);
  TVqLockedRect locked;
  if (Succeeded(surface->LockRect(locked, nullptr, D3DLOCK_DISCARD))) {
    const TVqBitmap b = To32(bitmap);
    CopyPixelsClipped(locked.Bits, locked.Pitch, surface->GetDesc().Width, surface->GetDesc().Height, b.Pixels.data(),
                      b.Stride(), b.Width, b.Height, 4);
    surface->UnlockRect();
  }
  return id;
}

int32_t TVqDirectX::CreateSurfaceFromVqImage(const IVqImagePtr& image) {
  if (!image) return -1;
  // A hardware image is first turned into a surface directly. If that fails, control falls through
  // to the copying path below, which starts with its own fresh id.
  if (image->IsHWPixelFormat()) {
    int32_t id = -1;
    if (FResources->CreateSurfaceFromImage(this, image, id) == 0) return id;
  }
  const TD3DFormat format = VqPixelFormatToSurfaceFormat(image->GetPixelFormat());
  int32_t id = -1;
  if (const HRESULT hr = FResources->CreateSurface(this, image->GetWidth(), image->GetHeight(), format,
                                                   D3DPOOL_DEFAULT, id);
      Failed(hr)) {
    ShowDirectXErrorMessage(hr);
    return -1;
  }
  TVqDirectXSurface* record = FResources->GetSurface(id);
  // Colour information travels with the surface from here on; StretchRect later hands it to the
  // video processor.
  record->ImageData = TVqAdditionalImageData::FromImage(image);
  TVqLockedRect locked;
  if (Succeeded(record->Surface->LockRect(locked, nullptr, 0))) {
    // A guard rather than a plain call, so the surface is unlocked even if MoveVqImage throws.
    struct Unlock {
      TVqRenderSurface& S;
      ~Unlock() { S.UnlockRect(); }
    } unlock{*record->Surface};
    MoveVqImage(image, locked.Bits, locked.Pitch);
  }
  return id;
}

int32_t TVqDirectX::CreateTextureFromBitmap(const TVqBitmap& bitmap, TPoint target_size, int32_t mip_count) {
  int32_t id = -1;
  const TD3DFormat format = FFeatures->BackBufferFormat ? FFeatures->BackBufferFormat : D3DFMT_X8R8G8B8;
  if (const HRESULT hr = FResources->CreateTexture(this, target_size.X, target_size.Y, mip_count, 0, format,
                                                   D3DPOOL_MANAGED, id);
      Failed(hr)) {
    ShowDirectXErrorMessage(hr);
    return -1;
  }
  const TVqRenderTexturePtr texture = TextureOf(id);
  const TVqBitmap b = To32(bitmap);
  // Each level is scaled from the full bitmap, not from the level above, so sampling errors don't
  // add up. A 100 x 30 target gives 25 x 7 at level 2 and 3 x 1 at level 5, where the lower limit
  // of 1 stops the height from becoming 0.
  for (int32_t i = 0; i < mip_count && static_cast<uint32_t>(i) < texture->GetLevelCount(); ++i) {
    CopyToTextureLevel(texture, static_cast<uint32_t>(i),
                       Scaled(b, std::max(1, target_size.X >> i), std::max(1, target_size.Y >> i)));
  }
  return id;
}

int32_t TVqDirectX::CreateAlphaTextureFromBitmap(const TVqBitmap& bitmap, uint32_t color_to_alpha, uint32_t alpha,
                                                 int32_t color_threshold) {
  if (bitmap.BitsPerPixel != 32) throw Exception("CreateAlphaTextureFromBitmap. Bitmap must be 32 bit.");
  int32_t id = -1;
  if (const HRESULT hr =
          FResources->CreateTexture(this, bitmap.Width, bitmap.Height, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, id);
      Failed(hr)) {
    ShowDirectXErrorMessage(hr);
    return -1;
  }
  // The colour to make transparent is a VCL colour: red in its low byte.
  const int32_t kr = static_cast<int32_t>(color_to_alpha & 0xFF);
  const int32_t kg = static_cast<int32_t>((color_to_alpha >> 8) & 0xFF);
  const int32_t kb = static_cast<int32_t>((color_to_alpha >> 16) & 0xFF);
  TVqBitmap out(bitmap.Width, bitmap.Height, 32);
  for (int32_t y = 0; y < bitmap.Height; ++y) {
    for (int32_t x = 0; x < bitmap.Width; ++x) {
      const uint32_t p = bitmap.Pixel(x, y);
      const int32_t r = static_cast<int32_t>((p >> 16) & 0xFF);
      const int32_t g = static_cast<int32_t>((p >> 8) & 0xFF);
      const int32_t b = static_cast<int32_t>(p & 0xFF);
      // Each channel must lie within the threshold by itself. With key 0x0000FF (pure red) and
      // threshold 8, pixel 0xFA0305 matches, as its differences are 5, 3 and 5; 0xF00000 doesn't,
      // since red is off by 15.
      const bool match = std::abs(r - kr) <= color_threshold && std::abs(g - kg) <= color_threshold &&
                         std::abs(b - kb) <= color_threshold;
      // The source's own alpha byte is dropped: matching pixels get the given alpha, all others
      // 255. The colour bits stay unchanged even where the pixel becomes transparent.
      const uint32_t v = ((match ? alpha : 255u) << 24) | (p & 0xFFFFFF);
      std::memcpy(out.Row(y) + x * 4, &v, 4);
    }
  }
  CopyToTextureLevel(TextureOf(id), 0, out);
  return id;
}

// Reads a surface back into a 32-bit bitmap in memory. Failure of any step, including a thrown
// Exception, is reported as null. width and height apply only when an intermediate target is
// needed, so callers should take the size from the bitmap they get.
TVqBitmapPtr TVqDirectX::CreateBitmapFromSurface(const TVqRenderSurfacePtr& source, int32_t width, int32_t height) {
  if (!source) return nullptr;
  const auto& d = source->GetDesc();
  try {
    TVqRenderSurfacePtr readable = source;
    int32_t target = -1;
    // Holds the id by reference, so it sees the value that CreateRenderTarget fills in later.
    // While the id is still -1 nothing is deleted; otherwise the temporary target goes away on
    // every exit, early returns included.
    struct DeleteTarget {
      TVqDirectXResources& R;
      int32_t& Id;
      ~DeleteTarget() {
        if (Id >= 0) R.DeleteSurface(Id);
      }
    } cleanup{*FResources, target};
    int32_t w = d.Width, h = d.Height;
    // A 32-bit render target is read as it stands, at its own size: a 1920 x 1080 target asked for
    // at 320 x 180 still yields 1920 x 1080. Anything else is first stretched into a temporary
    // target of the requested size and a readable format.
    const bool plain_target = (d.Usage & D3DUSAGE_RENDERTARGET) &&
                              (d.Format == D3DFMT_A8R8G8B8 || d.Format == D3DFMT_X8R8G8B8);
    if (!plain_target) {
      const TD3DFormat format = FFeatures->BackBufferFormat ? FFeatures->BackBufferFormat : D3DFMT_X8R8G8B8;
      if (Failed(FResources->CreateRenderTarget(this, width, height, format, 0, 0, true, target))) return nullptr;
      readable = SurfaceOf(target);
      if (Failed(FD3DDevice->StretchRect(source, nullptr, readable, nullptr, FFeatures->StrechRectFilter))) return nullptr;
      w = width;
      h = height;
    }
    auto bitmap = std::make_shared<TVqBitmap>(w, h, 32);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const uint32_t p = readable->ReadPixel(x, y);
        std::memcpy(bitmap->Row(y) + x * 4, &p, 4);
      }
    }
    return bitmap;
  } catch (const Exception&) {
    return nullptr;
  }
}

TVqBitmapPtr TVqDirectX::CreateBitmapFromSurface(int32_t source_id, int32_t width, int32_t height) {
  const TVqRenderSurfacePtr s = SurfaceOf(source_id);
  return s ? CreateBitmapFromSurface(s, width, height) : nullptr;
}

TVqBitmapPtr TVqDirectX::CreateBitmapFromTexture(int32_t source_id, int32_t width, int32_t height) {
  const TVqRenderTexturePtr t = TextureOf(source_id);
  return t ? CreateBitmapFromSurface(t->GetSurfaceLevel(0), width, height) : nullptr;
}

void TVqDirectX::FillSurface(const TVqRenderSurfacePtr& surface, uint32_t color) {
  if (!surface) return;
  const auto& d = surface->GetDesc();
  if (d.Width <= 0 || d.Height <= 0) return;
  TVqLockedRect locked;
  if (const HRESULT hr = surface->LockRect(locked, nullptr, 0); Failed(hr)) {
    ShowDirectXErrorMessage(hr);
    return;
  }
  // The loop writes 4 bytes per pixel, which would overrun the rows of a 16-bit format such as
  // A4R4G4B4. Surfaces that fail this test are left unchanged, with no error shown.
  if (surface->IsRGB() && d.Format != D3DFMT_A4R4G4B4) {
    for (int32_t y = 0; y < d.Height; ++y) {
      // Rows are stepped by the pitch, because the driver may pad them beyond Width * 4 bytes.
      auto* row = reinterpret_cast<uint32_t*>(locked.Bits + static_cast<size_t>(y) * locked.Pitch);
      std::fill(row, row + d.Width, color);
    }
  }
  surface->UnlockRect();
}

void TVqDirectX::FillTexture(int32_t texture_id, uint32_t color) {
  if (const TVqRenderTexturePtr t = TextureOf(texture_id)) FillSurface(t->GetSurfaceLevel(0), color);
}

// Unlike FillTexture, which locks level 0 and writes it from the CPU, this lets the device do the
// fill. The device is taken from the texture's own record, so it is the one the texture is tied to
// and not necessarily this object's.
void TVqDirectX::FillTextureEx(int32_t texture_id, uint32_t color) {
  const TVqDirectXTexture* record = FResources->GetTexture(texture_id);
  if (!record || record->Deleted || !record->Texture || !record->DirectX) return;
  record->DirectX->D3DDevice()->ColorFill(record->Texture->GetSurfaceLevel(0), nullptr, color);
}

}  // namespace vq
