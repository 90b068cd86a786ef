/*
 * Draws text from a square Direct3D texture that caches FreeType glyphs, and holds the font file
 * lookup and UTF conversions beside it. GetTextInfo has CacheText rasterise missing glyphs, then
 * splits the text into rows by the sizes in the cells; DrawText walks these rows and batches two
 * triangles per glyph. The cells form a list ordered by last use: when the oldest is occupied the
 * texture is doubled if possible, otherwise that cell is reused. Drawing a prepared layout
 * rasterises nothing, so a glyph that has left the cache since is skipped. OnLostDevice drops the
 * cells and the texture, and OnResetDevice builds them again.
 */
#include "client_library/render/fast_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "core/debug_log.h"
#include "client_library/render/bitmap.h"
#include "client_library/render/image_decode.h"

namespace vq {

namespace {

// Also the size of FCharIndex, 78896 entries, so each lookup checks against it first. Characters
// from here up, such as U+1F600, are neither cached nor drawn and take no width.
constexpr uint32_t kCodePointLimit = 0x13430;
// Growth by doubling stops once the edge reaches this, so 256 can become 512, 1024 and 2048.
constexpr int32_t kGrowthLimit = 2048;
// Room for 1024 glyphs of six vertices; DrawText flushes when exactly this many are waiting, so
// the vector does not reallocate.
constexpr int kVertexCapacity = 6144;

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The places where a row may wrap. CR and LF are among them, so a lone LF only permits a break,
// while a CR LF pair forces one. The no-break space 0xA0 permits one as well.
bool IsWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point at i and its length in UTF-16 units; 0 for an unpaired surrogate.
int CodePointAt(const std::u16string& s, size_t i, uint32_t& cp) {
  // The caller must pass i below the length. When 0 is returned, cp keeps its previous value.
  const char16_t c = s[i];
  if (c >= 0xD800 && c <= 0xDBFF) {
    if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
      return 2;
    }
    return 0;
  }
  if (c >= 0xDC00 && c <= 0xDFFF) return 0;
  cp = c;
  return 1;
}

// Our own fontconfig configuration, loaded once and freed at exit, so the library's process-wide
// default (which it never frees) is not made.
FcConfig* FontConfig() {
  struct Holder {
    FcConfig* Config = FcInitLoadConfigAndFonts();
    ~Holder() {
      if (Config) FcConfigDestroy(Config);
    }
  };
  // Built on the first call. If loading fails, the null result stays for the rest of the process
  // and FindFontFile returns false.
  static Holder holder;
  return holder.Config;
}

int32_t InitialEdge(TVqInitialFontCacheSize size) {
  switch (size) {
    case TVqInitialFontCacheSize::ifc256: return 256;
    case TVqInitialFontCacheSize::ifc512: return 512;
    case TVqInitialFontCacheSize::ifc1024: return 1024;
    case TVqInitialFontCacheSize::ifc2048: return 2048;
  }
  return 256;
}

// Normalised to the texture edge, so multiplying a difference by FTexWidth or FTexHeight gives
// pixels back. The width spans the glyph's advance, not just its inked part.
struct TexCoords {
  float uLeft = 0, vTop = 0, uRight = 0, vBottom = 0;
};

// The states the font draws with; the caller's values come back after every draw.
struct StateValue {
  TD3DRenderState State;
  uint32_t Value;
};
// DrawText saves, sets and restores by walking this table, so a state added here is covered in all
// three steps. The alpha test drops texels whose resulting alpha is below 8, which includes the
// empty part of a cell.
constexpr StateValue kDrawStates[] = {
    {TD3DRenderState::ZEnable, 0},         {TD3DRenderState::AlphaBlendEnable, 1},
    {TD3DRenderState::SrcBlend, D3DBLEND_SRCALPHA}, {TD3DRenderState::DestBlend, D3DBLEND_INVSRCALPHA},
    {TD3DRenderState::AlphaTestEnable, 1}, {TD3DRenderState::AlphaRef, 8},
    {TD3DRenderState::AlphaFunc, D3DCMP_GREATEREQUAL}, {TD3DRenderState::FillMode, 3},
    {TD3DRenderState::CullMode, D3DCULL_CCW}, {TD3DRenderState::StencilEnable, 0},
    {TD3DRenderState::Clipping, 1},        {TD3DRenderState::ClipPlaneEnable, 0},
    {TD3DRenderState::VertexBlend, 0},     {TD3DRenderState::IndexedVertexBlendEnable, 0},
    {TD3DRenderState::FogEnable, 0},       {TD3DRenderState::ColorWriteEnable, 0xF},
};
constexpr TD3DSamplerState kDrawSamplers[] = {TD3DSamplerState::MinFilter, TD3DSamplerState::MagFilter,
                                              TD3DSamplerState::MipFilter};

// The font owns its FreeType objects and glyph bitmap, but keeps the device as a plain pointer
// that it does not release. A null device still allows measuring, since the cells exist without a
// texture.
class TVqFastDirectXFont final : public IVqFastDirectXFont {
 public:
  TVqFastDirectXFont(IVqRenderDevice* device, uint32_t height, uint32_t weight, bool italic,
                     const std::u16string& name, TVqInitialFontCacheSize initial)
      : FHeight(height), FWeight(weight), FItalic(italic), FName(name.substr(0, 79)), FDevice(device) {
    // FDevice is already set here, so the first edge is limited to what the device can hold.
    FValid = Succeeded(CreateGDIObjects(InitialEdge(initial)));
    if (FValid) {
      CreateDeviceTexture(device);
      CreateDeviceBuffers();
    }
  }

  ~TVqFastDirectXFont() override {
    // The face goes before the library, because FT_Done_FreeType also destroys the faces still
    // open in it.
    FreeGDIObjects();
    if (FLibrary) FT_Done_FreeType(FLibrary);
  }

  bool IsValid() override { return FValid; }
  int32_t CellSize() override { return FCharSize; }
  int32_t CacheEdge() override { return FTexWidth; }

  TVqTextInfo GetTextInfo(const std::u16string& text, const TVqDXRect& rect, uint32_t format, float scale) override {
    TVqTextInfo info;
    info.Format = format;
    // A scale below 0.01, including zero and negative ones, means full size.
    info.Scale = scale < 0.01f ? 1.0f : scale;
    // Has to come first, as the widths below are read from the cells. It also rejects text with an
    // unpaired surrogate, so CodePointAt cannot return 0 in the loop and stall it. The result then
    // keeps Valid unset.
    if (!CacheText(text)) return info;
    const bool wrap = (format & DT_WORDBREAK) && rect.GetWidth() > 0;
    size_t row_start = 0;
    float w = 0, h = 0;
    long ws_pos = -1;
    float ws_w = 0, ws_h = 0;
    bool pending = false;
    // Runs at each new row, so a break position from the previous row cannot be used with the new
    // row_start.
    auto reset_ws = [&] {
      ws_pos = -1;
      ws_w = ws_h = 0;
      pending = false;
    };
    size_t i = 0;
    while (i < text.size()) {
      uint32_t cp = 0;
      const int n = CodePointAt(text, i, cp);
      // Either order of the two characters is one line break.
      const bool pair = i + 1 < text.size() &&
                        ((text[i] == u'\r' && text[i + 1] == u'\n') || (text[i] == u'\n' && text[i + 1] == u'\r'));
      // Ends the row at the last whitespace and carries the rest over. With a width of 50 and 10
      // per glyph, "aaa bbb" notes the space at 40 and reaches 60 at the second b. On the third b
      // the row "aaa" is stored with width 40, which includes the space; w becomes 20, then 30.
      if (pending) {
        info.Rows.push_back({text.substr(row_start, ws_pos - row_start), ws_w, ws_h});
        w -= ws_w;
        h = ws_h;
        row_start = static_cast<size_t>(ws_pos) + 1;
        reset_ws();
      }
      if (pair) {
        const bool empty = i == row_start;
        // An empty row has no glyph to give it a height, so it takes a full cell edge, as in
        // DrawText.
        info.Rows.push_back({text.substr(row_start, i - row_start), w, empty ? static_cast<float>(FCharSize) : h});
        row_start = i + 2;
        w = h = 0;
        reset_ws();
        i += 2;
        continue;
      }
      if (!IsControl(cp) && cp < kCodePointLimit && FCharIndex[cp] >= 0) {
        const TexCoords& t = FCells[FCharIndex[cp]].Tex;
        w += (t.uRight - t.uLeft) * FTexWidth;
        h = std::max(h, (t.vBottom - t.vTop) * FTexHeight);
      }
      // A word wider than the rectangle stays whole until the next whitespace. If the current
      // character is itself whitespace, its position is stored just below, so ws_pos is set
      // whenever pending is.
      if (wrap && w > rect.GetWidth() && (ws_pos >= 0 || IsWhiteSpace(cp))) pending = true;
      if (IsWhiteSpace(cp)) {
        ws_pos = static_cast<long>(i);
        ws_w = w;
        ws_h = h;
      }
      i += static_cast<size_t>(n);
    }
    // The remainder is stored even when empty, so an empty text yields one row of zero height.
    info.Rows.push_back({text.substr(row_start), w, h});
    float block_w = 0, block_h = 0;
    for (auto& r : info.Rows) {
      r.Width *= info.Scale;
      r.Height *= info.Scale;
      block_h += r.Height;
      block_w = std::max(block_w, r.Width);
    }
    info.Valid = true;
    float x, y;
    // Places the block as a whole; DrawText aligns each row within it. Centring wins over right or
    // bottom when both bits are set.
    if (format & DT_CENTER) {
      x = rect.FCenter.x - block_w / 2;
    } else if (format & DT_RIGHT) {
      x = rect.FRight - block_w;
    } else {
      x = rect.FLeft;
    }
    if (format & DT_VCENTER) {
      y = rect.FCenter.y - block_h / 2;
    } else if (format & DT_BOTTOM) {
      y = rect.FBottom - block_h;
    } else {
      y = rect.FTop;
    }
    info.Rect.Init(x, y, x + block_w, y + block_h);
    return info;
  }

  HRESULT DrawText(const TVqTextInfo& info, uint32_t color, uint32_t flags) override {
    if (!FDevice || !FTexture || !info.Valid) return E_FAIL;
    // The caller's state, as a state block would capture it.
    uint32_t saved_states[std::size(kDrawStates)];
    for (size_t k = 0; k < std::size(kDrawStates); ++k) saved_states[k] = FDevice->GetRenderState(kDrawStates[k].State);
    uint32_t saved_samplers[std::size(kDrawSamplers)];
    for (size_t k = 0; k < std::size(kDrawSamplers); ++k) saved_samplers[k] = FDevice->GetSamplerState(0, kDrawSamplers[k]);
    const TVqRenderTexturePtr saved_texture = FDevice->GetTexture(0);
    // Restores in its destructor, so the early return for a bad surrogate also hands the caller's
    // state back.
    struct Restore {
      TVqFastDirectXFont& F;
      uint32_t* States;
      uint32_t* Samplers;
      const TVqRenderTexturePtr& Texture;
      ~Restore() {
        for (size_t k = 0; k < std::size(kDrawStates); ++k) F.FDevice->SetRenderState(kDrawStates[k].State, States[k]);
        for (size_t k = 0; k < std::size(kDrawSamplers); ++k) F.FDevice->SetSamplerState(0, kDrawSamplers[k], Samplers[k]);
        F.FDevice->SetTexture(0, Texture);
      }
    } restore{*this, saved_states, saved_samplers, saved_texture};
    for (const auto& s : kDrawStates) FDevice->SetRenderState(s.State, s.Value);
    // Only the exact value 8 selects linear filtering; 8 combined with another bit gives point
    // filtering.
    const uint32_t filter = flags == 8 ? D3DTEXF_LINEAR : D3DTEXF_POINT;
    FDevice->SetSamplerState(0, TD3DSamplerState::MinFilter, filter);
    FDevice->SetSamplerState(0, TD3DSamplerState::MagFilter, filter);
    FDevice->SetSamplerState(0, TD3DSamplerState::MipFilter, D3DTEXF_NONE);
    FDevice->SetTexture(0, FTexture);
    FDevice->SetFVF(kScreenVertexFVF);
    FVertices.clear();
    float y = info.Rect.FTop;
    for (const auto& row : info.Rows) {
      float x = info.Rect.FLeft;
      if (info.Format & DT_CENTER) {
        x = info.Rect.FLeft + (info.Rect.GetWidth() - row.Width) / 2;
      } else if (info.Format & DT_RIGHT) {
        x = info.Rect.FRight - row.Width;
      }
      // Starts at zero for a row with text, whose height then comes from its tallest glyph.
      float row_h = row.Text.empty() ? static_cast<float>(FCharSize) * info.Scale : 0.0f;
      for (size_t i = 0; i < row.Text.size();) {
        uint32_t cp = 0;
        const int n = CodePointAt(row.Text, i, cp);
        // A layout can be filled in by a caller, so surrogates are checked again. Glyphs already
        // collected are still drawn.
        if (n == 0) {
          Flush();
          return E_FAIL;
        }
        i += static_cast<size_t>(n);
        if (IsControl(cp) || cp >= kCodePointLimit || FCharIndex[cp] < 0) continue;
        const TexCoords& t = FCells[FCharIndex[cp]].Tex;
        const float gw = (t.uRight - t.uLeft) * FTexWidth * info.Scale;
        const float gh = (t.vBottom - t.vTop) * FTexHeight * info.Scale;
        row_h = std::max(row_h, gh);
        // Direct3D 9 puts pixel centres at whole coordinates, so the half-pixel shift lines texels
        // up with pixels.
        const float l = x - 0.5f, tp = y - 0.5f, r = x + gw - 0.5f, b = y + gh - 0.5f;
        auto v = [&](float px, float py, float u, float vv) {
          TVqScreenVertex s;
          s.Position = {px, py, 0.9f, 1.0f};
          s.Color = color;
          s.Texture = {u, vv};
          FVertices.push_back(s);
        };
        // Both triangles run clockwise on screen; the other direction would be removed by the
        // D3DCULL_CCW state.
        v(l, b, t.uLeft, t.vBottom);
        v(l, tp, t.uLeft, t.vTop);
        v(r, b, t.uRight, t.vBottom);
        v(r, tp, t.uRight, t.vTop);
        v(r, b, t.uRight, t.vBottom);
        v(l, tp, t.uLeft, t.vTop);
        x += gw;
        // The count grows in sixes, so the first size above 6138 is 6144, a full batch of 2048
        // triangles.
        if (FVertices.size() > 6138) Flush();
      }
      y += row_h;
    }
    Flush();
    return S_OK;
  }

  HRESULT DrawText(const std::u16string& text, const TVqDXRect& rect, uint32_t color, uint32_t format, float scale,
                   uint32_t flags) override {
    return DrawText(GetTextInfo(text, rect, format, scale), color, flags);
  }

  // The cached glyphs go with the texture, so the index table is reset too. The face and glyph
  // bitmap stay, which lets OnResetDevice work without opening the font again.
  void OnLostDevice() override {
    FTexture.reset();
    FCells.clear();
    std::fill(FCharIndex.begin(), FCharIndex.end(), -1);
    FDevice = nullptr;
  }

  void OnResetDevice(IVqRenderDevice* device) override {
    CreateDeviceTexture(device);
    CreateDeviceBuffers();
  }

  // The extension is appended here, so the name comes without it. Nothing is written while there
  // is no texture.
  void SaveToFile(const std::string& file_name) override {
    if (!FTexture) return;
    TVqBitmap bitmap(FTexWidth, FTexHeight, 32);
    for (int32_t y = 0; y < FTexHeight; ++y) {
      for (int32_t x = 0; x < FTexWidth; ++x) {
        const uint32_t p = FTexture->GetSurfaceLevel(0)->ReadPixel(x, y);
        std::memcpy(bitmap.Row(y) + x * 4, &p, 4);
      }
    }
    std::ofstream(file_name + ".png", std::ios::binary) << EncodePng(bitmap);
  }

 private:
  // One square of the texture and a node of the use list. Prev and Next are indices into FCells
  // with -1 as the end. CharCode 0 marks a free cell, which works because 0 is a control character
  // and is never cached.
  struct Cell {
    TRect Area;
    uint32_t CharCode = 0;
    int32_t Prev = -1;
    int32_t Next = -1;
    TexCoords Tex;
  };

  void Flush() {
    if (FVertices.empty()) return;
    FDevice->DrawPrimitiveUP(TD3DPrimitiveType::TriangleList, static_cast<uint32_t>(FVertices.size() / 3),
                             FVertices.data(), sizeof(TVqScreenVertex));
    FVertices.clear();
  }

  HRESULT CreateGDIObjects(int32_t edge) {
    FreeGDIObjects();
    // The cache does not shrink below its current edge, except to fit the device limit that
    // follows.
    edge = std::max(edge, FTexWidth);
    if (FDevice) {
      const TSize max = FDevice->MaxTextureSize();
      edge = std::min({edge, static_cast<int32_t>(max.cx), static_cast<int32_t>(max.cy)});
    }
    if (!FLibrary && FT_Init_FreeType(&FLibrary) != 0) return E_FAIL;
    if (Failed(CreateGDIFont())) return E_FAIL;
    FCharBitmap.assign(static_cast<size_t>(edge) * edge, 0);
    // Set only after the font has loaded, so a failed attempt leaves the previous edge in place.
    FTexWidth = FTexHeight = edge;
    return S_OK;
  }

  void FreeGDIObjects() {
    if (FFace) FT_Done_Face(FFace);
    FFace = nullptr;
    FCharBitmap.clear();
  }

  HRESULT CreateGDIFont() {
    std::string file;
    int index = 0;
    // A weight of 0 means the regular weight, 400.
    if (!FindFontFile(Utf16ToUtf8(FName), FWeight ? FWeight : 400, FItalic, file, index)) return E_FAIL;
    if (FT_New_Face(FLibrary, file.c_str(), index, &FFace) != 0) return E_FAIL;
    if (FT_Set_Pixel_Sizes(FFace, 0, std::max<uint32_t>(1, FHeight)) != 0) return E_FAIL;
    const auto& m = FFace->size->metrics;
    // FreeType metrics are in 1/64 pixel, and adding 63 rounds up. An ascender of 950 gives 15;
    // with a descender of -250 the line is 1200/64 = 18.75, so 19. The cell edge becomes
    // ceil(23.75) = 24.
    FAscender = static_cast<int32_t>((m.ascender + 63) >> 6);
    const int32_t line = static_cast<int32_t>((m.ascender - m.descender + 63) >> 6);
    FLineHeight = std::max(1, line);
    FCharSize = static_cast<int32_t>(std::ceil(FLineHeight * 1.25));
    return S_OK;
  }

  void BuildCharCache() {
    FCells.clear();
    // Only whole cells are made: an edge of 256 with cells of 24 gives 10 by 10, and the remaining
    // strip is unused. A cell larger than the texture gives none.
    const int32_t n = FTexWidth / FCharSize;
    for (int32_t r = 0; r < n; ++r) {
      for (int32_t c = 0; c < n; ++c) {
        Cell cell;
        cell.Area = {c * FCharSize, r * FCharSize, (c + 1) * FCharSize, (r + 1) * FCharSize};
        cell.Prev = static_cast<int32_t>(FCells.size()) - 1;
        cell.Next = static_cast<int32_t>(FCells.size()) + 1;
        FCells.push_back(cell);
      }
    }
    if (FCells.empty()) {
      // With -1 here CacheText leaves new characters uncached instead of touching a cell.
      FBegin = FEnd = -1;
      return;
    }
    FCells.back().Next = -1;
    FBegin = 0;
    FEnd = static_cast<int32_t>(FCells.size()) - 1;
  }

  HRESULT CreateDeviceTexture(IVqRenderDevice* device) {
    // Old indices would point at cells that BuildCharCache is about to replace. The new texture is
    // blank, so glyphs have to be rasterised again.
    std::fill(FCharIndex.begin(), FCharIndex.end(), -1);
    BuildCharCache();
    FDevice = device;
    if (!FDevice) return E_FAIL;
    // Direct3D 9Ex devices do not support the managed pool, so they get a dynamic texture in the
    // default pool.
    const bool ex = FDevice->IsDeviceEx();
    return FDevice->CreateTexture(FTexWidth, FTexHeight, 1, ex ? D3DUSAGE_DYNAMIC : 0, D3DFMT_A4R4G4B4,
                                  ex ? D3DPOOL_DEFAULT : D3DPOOL_MANAGED, FTexture);
  }

  void CreateDeviceBuffers() { FVertices.reserve(kVertexCapacity); }

  void MoveItemBack(int32_t i) {
    // Without this return the last cell would be linked to itself.
    if (i == FEnd) return;
    Cell& c = FCells[i];
    if (c.Prev >= 0) FCells[c.Prev].Next = c.Next;
    if (c.Next >= 0) FCells[c.Next].Prev = c.Prev;
    if (FBegin == i) FBegin = c.Next;
    c.Prev = FEnd;
    c.Next = -1;
    FCells[FEnd].Next = i;
    FEnd = i;
  }

  // Brings the characters of the text into the cache, marking each as most recently used. Returns
  // false only for an unpaired surrogate; characters that cannot be cached are passed over and
  // have no width in the layout.
  bool CacheText(const std::u16string& text) {
    for (size_t i = 0; i < text.size();) {
      uint32_t cp = 0;
      const int n = CodePointAt(text, i, cp);
      if (n == 0) return false;
      i += static_cast<size_t>(n);
      if (IsControl(cp) || cp >= kCodePointLimit) continue;
      if (FCharIndex[cp] >= 0) {
        MoveItemBack(FCharIndex[cp]);
        continue;
      }
      if (FBegin < 0 || !FFace) continue;
      const int32_t lru = FBegin;
      if (FCells[lru].CharCode != 0) {
        // Growing discards all cells, so the text is cached again from its start. The recursion
        // ends because every growth doubles the edge up to a fixed limit.
        if (IncreaseCacheBitmap()) return CacheText(text);
        // The table entry of the old character must go before the cell is reused, or that
        // character would show the new glyph.
        FCharIndex[FCells[lru].CharCode] = -1;
      }
      if (Succeeded(AddToCache(lru, cp))) {
        FCharIndex[cp] = lru;
      } else {
        // Marks the cell free again; the character keeps index -1 and is tried again with the next
        // text.
        FCells[lru].CharCode = 0;
      }
      MoveItemBack(lru);
    }
    return true;
  }

  HRESULT AddToCache(int32_t index, uint32_t cp) {
    Cell& cell = FCells[index];
    if (FT_Load_Char(FFace, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) return E_FAIL;
    const FT_GlyphSlot g = FFace->glyph;
    // Rounds the advance to the nearest pixel: 600/64 = 9.375 gives 9, and 620/64 = 9.6875 gives
    // 10.
    const int32_t extent_cx = static_cast<int32_t>((g->advance.x + 32) >> 6);
    const int32_t extent_cy = FLineHeight;
    // Clears the whole cell, as a smaller glyph would otherwise leave pixels of the former one
    // around it.
    for (int32_t y = cell.Area.Top; y < cell.Area.Bottom; ++y) {
      std::memset(FCharBitmap.data() + static_cast<size_t>(y) * FTexWidth + cell.Area.Left, 0, FCharSize);
    }
    const FT_Bitmap& bm = g->bitmap;
    const int32_t ox = cell.Area.Left + g->bitmap_left;
    // The baseline lies FAscender below the cell top and bitmap_top counts upward from it: with 15
    // and 11 the glyph starts 4 rows down.
    const int32_t oy = cell.Area.Top + FAscender - g->bitmap_top;
    for (uint32_t r = 0; r < bm.rows; ++r) {
      const int32_t y = oy + static_cast<int32_t>(r);
      if (y < 0 || y >= FTexHeight) continue;
      for (uint32_t c = 0; c < bm.width; ++c) {
        const int32_t x = ox + static_cast<int32_t>(c);
        // A glyph may reach left of its origin: in the first column a bitmap_left of -1 gives x =
        // -1, outside the row.
        if (x < 0 || x >= FTexWidth) continue;
        FCharBitmap[static_cast<size_t>(y) * FTexWidth + x] = bm.buffer[r * static_cast<size_t>(bm.pitch) + c];
      }
    }
    cell.CharCode = cp;
    // For a cell at x = 24 with advance 10 in a 256 texture, u runs from 24/256 to 34/256, and the
    // layout gets 10 back from the difference.
    cell.Tex = {static_cast<float>(cell.Area.Left) / FTexWidth, static_cast<float>(cell.Area.Top) / FTexHeight,
                static_cast<float>(cell.Area.Left + extent_cx) / FTexWidth,
                static_cast<float>(cell.Area.Top + extent_cy) / FTexHeight};
    CopyCacheItemTexture(cell);
    return S_OK;
  }

  // Without a texture the glyph stays in FCharBitmap only, and its measurements still serve
  // GetTextInfo.
  void CopyCacheItemTexture(const Cell& cell) {
    if (!FTexture) return;
    TVqLockedRect locked;
    if (Failed(FTexture->LockRect(0, locked, &cell.Area, 0))) return;
    for (int32_t y = 0; y < RectHeight(cell.Area); ++y) {
      auto* row = reinterpret_cast<uint16_t*>(locked.Bits + static_cast<size_t>(y) * locked.Pitch);
      const uint8_t* src = FCharBitmap.data() + static_cast<size_t>(cell.Area.Top + y) * FTexWidth + cell.Area.Left;
      for (int32_t x = 0; x < RectWidth(cell.Area); ++x) {
        // Keeps the upper four bits of the coverage as alpha over white: 200 becomes 12 and the
        // texel 0xCFFF.
        const uint16_t a = src[x] >> 4;
        row[x] = a == 0 ? 0 : static_cast<uint16_t>(a * 0x1000 + 0x0FFF);
      }
    }
    FTexture->UnlockRect(0);
  }

  bool IncreaseCacheBitmap() {
    // Returning false makes CacheText reuse its oldest cell instead.
    if (FTexWidth >= kGrowthLimit || !FDevice) return false;
    const TSize max = FDevice->MaxTextureSize();
    if (FTexWidth * 2 > max.cx || FTexWidth * 2 > max.cy) return false;
    const int32_t old_edge = FTexWidth;
    DebugPrintFmt("Font cache size increased from %d to %d.", old_edge, old_edge * 2);
    IVqRenderDevice* device = FDevice;
    FTexture.reset();
    FCells.clear();
    FTexWidth = 0;
    // Falls back to the former size if the larger one cannot be set up.
    if (Failed(CreateGDIObjects(old_edge * 2)) && Failed(CreateGDIObjects(old_edge))) {
      FValid = false;
      return false;
    }
    CreateDeviceTexture(device);
    CreateDeviceBuffers();
    return true;
  }

  uint32_t FHeight;
  uint32_t FWeight;
  bool FItalic;
  std::u16string FName;
  bool FValid = false;
  int32_t FCharSize = 1;
  int32_t FLineHeight = 1;
  int32_t FAscender = 0;
  IVqRenderDevice* FDevice;
  FT_Library FLibrary = nullptr;
  FT_Face FFace = nullptr;
  // One coverage byte per pixel in system memory, FTexWidth bytes to a row, laid out like the
  // texture.
  std::vector<uint8_t> FCharBitmap;
  int32_t FTexWidth = 0;
  int32_t FTexHeight = 0;
  TVqRenderTexturePtr FTexture;
  // Maps a code point to its cell, or -1 when it is not cached. It must agree with CharCode in
  // FCells.
  std::vector<int32_t> FCharIndex = std::vector<int32_t>(kCodePointLimit, -1);
  std::vector<Cell> FCells;
  // The least recently used cell, which is filled or replaced next; FEnd is the most recently
  // used.
  int32_t FBegin = -1;
  int32_t FEnd = -1;
  std::vector<TVqScreenVertex> FVertices;
};

}  // namespace

// The four unnamed parameters are ignored. The pointer is returned even when no font could be
// loaded, so callers have to ask IsValid.
IVqFastDirectXFontPtr CreateFastDirectXFont(IVqRenderDevice* device, uint32_t height, uint32_t weight, bool italic,
                                            uint32_t, uint32_t, uint32_t, uint32_t, const std::u16string& font_name,
                                            TVqInitialFontCacheSize initial_cache_size) {
  return std::make_shared<TVqFastDirectXFont>(device, height, weight, italic, font_name, initial_cache_size);
}

// Fontconfig picks the closest match, so an unknown family normally yields a substitute rather
// than false.
bool FindFontFile(const std::string& family, uint32_t weight, bool italic, std::string& file, int& index) {
  FcConfig* config = FontConfig();
  if (!config) return false;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // Fontconfig has its own weight scale, on which the OpenType weight 400 is 80.
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(static_cast<int>(weight)));
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  FcChar8* name = nullptr;
  index = 0;
  const bool found = FcPatternGetString(match, FC_FILE, 0, &name) == FcResultMatch;
  if (found) {
    // The string belongs to match, so it is copied before match is destroyed.
    file = reinterpret_cast<const char*>(name);
    // Selects a face inside a collection file; index keeps the 0 set above if the match has none.
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
  }
  FcPatternDestroy(match);
  return found;
}

// Decodes by the lead byte. For E2 82 AC the lead gives 2, and the next bytes make it 0x82 and
// then 0x20AC. A byte that cannot start a sequence becomes U+FFFD and is skipped alone.
std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    uint32_t cp;
    int n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c >> 5) == 6) {
      cp = c & 0x1F, n = 2;
    } else if ((c >> 4) == 14) {
      cp = c & 0x0F, n = 3;
    } else if ((c >> 3) == 30) {
      cp = c & 0x07, n = 4;
    } else {
      cp = 0xFFFD, n = 1;
    }
    // A sequence cut off by the end of the string gives one U+FFFD and ends the conversion, before
    // the loop below could read past the end.
    if (i + n > s.size()) {
      out.push_back(0xFFFD);
      break;
    }
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    i += static_cast<size_t>(n);
    if (cp >= 0x10000) {
      // For U+1F600 the rest is 0xF600: its upper bits 0x3D give D83D and its lower ten bits 0x200
      // give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    int n = CodePointAt(s, i, cp);
    // An unpaired surrogate is written as U+FFFD. Setting n to 1 moves past it, since a length of
    // 0 would repeat the loop forever.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += static_cast<size_t>(n);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace vq
