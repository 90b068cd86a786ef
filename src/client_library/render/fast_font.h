// The glyph-cache font: draws Unicode text fast enough for per-frame labels. Each character is
// rendered once (FreeType, the face found by fontconfig for the font's name and weight) into a
// square cache of cells, copied into one A4R4G4B4 texture as white with 4-bit alpha, and from
// then on drawn as two textured triangles. The cells are a least-recently-used list; the cache
// grows by doubling up to 2048 x 2048 texels (or the device's largest texture). Layout (line
// breaks on CR LF / LF CR pairs, word wrap, alignment in a rectangle, scaling) works on the
// cached glyph sizes and gives a TVqTextInfo that can be drawn at once or later.
//
// Ownership: reference counted (shared_ptr); the renderer's resource store holds one per font
// resource. Threading: the drawing thread only. Failures: HRESULTs (E_FAIL), never raises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_library/render/dx_rect.h"
#include "client_library/render/render_device.h"

namespace vq {

enum class TVqInitialFontCacheSize : uint8_t { ifc256, ifc512, ifc1024, ifc2048 };

inline constexpr uint32_t DT_CENTER = 0x1;
inline constexpr uint32_t DT_RIGHT = 0x2;
inline constexpr uint32_t DT_VCENTER = 0x4;
inline constexpr uint32_t DT_BOTTOM = 0x8;
inline constexpr uint32_t DT_WORDBREAK = 0x10;
inline constexpr uint32_t DT_CALCRECT = 0x400;

struct TVqTextInfoRow {
  std::u16string Text;
  float Width = 0;
  float Height = 0;
};

struct TVqTextInfo {
  TVqDXRect Rect;
  std::vector<TVqTextInfoRow> Rows;
  float Scale = 1;
  bool Valid = false;
  uint32_t Format = 0;
};

class IVqFastDirectXFont {
 public:
  virtual ~IVqFastDirectXFont() = default;
  virtual bool IsValid() = 0;
  // Draws the rows of a laid-out text in colour (its alpha multiplies the glyphs'); flags 8
  // filters linearly. Glyphs no longer cached are skipped.
  virtual HRESULT DrawText(const TVqTextInfo& info, uint32_t color, uint32_t flags) = 0;
  virtual HRESULT DrawText(const std::u16string& text, const TVqDXRect& rect, uint32_t color, uint32_t format,
                           float scale, uint32_t flags) = 0;
  virtual TVqTextInfo GetTextInfo(const std::u16string& text, const TVqDXRect& rect, uint32_t format,
                                  float scale) = 0;
  virtual void OnLostDevice() = 0;
  virtual void OnResetDevice(IVqRenderDevice* device) = 0;
  // Writes the cache texture as a PNG (file name + ".png"): a debugging aid.
  virtual void SaveToFile(const std::string& file_name) = 0;
  // The edge of one cache cell (1.25 x the font's line height) and of the cache texture.
  virtual int32_t CellSize() = 0;
  virtual int32_t CacheEdge() = 0;
};
using IVqFastDirectXFontPtr = std::shared_ptr<IVqFastDirectXFont>;

// Weight as the usual 100..900 scale; the face is fontconfig's best match for the name.
IVqFastDirectXFontPtr CreateFastDirectXFont(IVqRenderDevice* device, uint32_t height, uint32_t weight, bool italic,
                                            uint32_t char_set, uint32_t output_precision, uint32_t quality,
                                            uint32_t pitch_and_family, const std::u16string& font_name,
                                            TVqInitialFontCacheSize initial_cache_size);

// Text as UTF-16 (the unit the layout counts in) from UTF-8 and back.
// The file (and face index in it) fontconfig chooses for a family, weight (100..900) and
// slant, through the same private configuration the glyph cache uses; false when none.
bool FindFontFile(const std::string& family, uint32_t weight, bool italic, std::string& file, int& index);

std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace vq
