// Outlined text drawn into a bitmap (the text textures of the renderer, the branding set's
// default footer): the glyph outlines of the face fontconfig chooses for the name ("Arial"
// finds the system's sans face, FindFontFile) become one Cairo path, which is outlined with a
// pen and then filled by the even-odd rule, so the fill covers the inner half of the outline; a
// shadow is the same text offset in its colour. Antialiased, like the text it stands in for.
// Lines break at line feeds and, when wrapping, at spaces that keep a line within the
// rectangle's width. The face is loaded for the call and freed with it (no font caches).
//
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "client_library/render/bitmap.h"
#include "client_library/render/render_types.h"

namespace vq {

enum class TVqStringAlignment : uint8_t { saNear, saCenter, saFar };

// Draws on a 32-bit bitmap within `rect` (its width and height one pixel less, as the layout
// rectangle of the text it stands in for is); fill and outline are ARGB colours.
void DrawOutlinedString(TVqBitmap& bitmap, const TRect& rect, const std::string& text, int32_t font_size,
                        uint32_t fill_color, int32_t outline_width, uint32_t outline_color,
                        TVqStringAlignment alignment, TVqStringAlignment line_alignment, bool wrap,
                        const std::string& font_name = "Arial");

// A width x height bitmap of `back_color` (a VCL colour: 0x00BBGGRR) with the shadow (offset by
// shadow_offset, outline 1 in its own colour) and then the outlined text drawn on it.
TVqBitmap CreateOutlinedTextBitmapEx(const std::string& text, uint32_t back_color, uint32_t shadow_color,
                                     uint32_t text_color, uint32_t outline_color, int32_t outline_width,
                                     int32_t shadow_offset, TSize size, int32_t font_size,
                                     TVqStringAlignment alignment, TVqStringAlignment line_alignment);

}  // namespace vq
