/*
 * Lays out text, gathers the glyph outlines of all its lines into one Cairo path, and draws that
 * path straight into the bitmap's pixels. DrawOutlinedString opens a TFace, has Lines break the
 * text using the face's own measurements, and positions each line with Place before AddPath.
 * CreateOutlinedTextBitmapEx paints a background and calls it twice, shadow first so that the text
 * covers it. Layout is in pixels with y down; FreeType's units are converted inside TFace.
 */
#include "client_library/render/outlined_text.h"

#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "client_library/render/fast_font.h"

namespace vq {

namespace {

// Cairo takes straight alpha and channels from 0 to 1: 0x80FF0000 becomes red 1.0 at alpha 128 /
// 255, about 0.5.
void SetArgb(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
}

// One face at one size for one call.
class TFace {
 public:
  // Any failure leaves FFace null, which Ok reports; a library that was already initialised is
  // still released by the destructor. The 0 passed as width makes it equal to the height.
  TFace(const std::string& name, int32_t size) {
    std::string file;
    int index = 0;
    if (!FindFontFile(name, 400, false, file, index) || FT_Init_FreeType(&FLibrary) != 0) return;
    if (FT_New_Face(FLibrary, file.c_str(), index, &FFace) != 0 || FT_Set_Pixel_Sizes(FFace, 0, size) != 0) {
      if (FFace) FT_Done_Face(FFace);
      FFace = nullptr;
    }
  }
  // The face goes first: FT_Done_FreeType also frees the faces of its library, so the other order
  // would release it twice.
  ~TFace() {
    if (FFace) FT_Done_Face(FFace);
    if (FLibrary) FT_Done_FreeType(FLibrary);
  }
  // A copy would release the same FreeType handles a second time.
  TFace(const TFace&) = delete;
  TFace& operator=(const TFace&) = delete;

  bool Ok() const { return FFace != nullptr; }
  // Valid only after Ok, like all methods below. Metrics are in 64ths of a pixel, so 896 means 14
  // pixels.
  double Ascent() const { return FFace->size->metrics.ascender / 64.0; }
  double LineHeight() const { return FFace->size->metrics.height / 64.0; }

  // Uses the same load flags as AddPath and skips the same unloadable characters, so the measured
  // width matches what is drawn.
  double Advance(const std::u16string& text) {
    double x = 0;
    for (char16_t c : text) {
      if (FT_Load_Char(FFace, c, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) == 0) x += FFace->glyph->advance.x / 64.0;
    }
    return x;
  }

  // Adds the glyphs' outlines to the path, the baseline starting at (x, y).
  void AddPath(cairo_t* cr, const std::u16string& text, double x, double y) {
    for (char16_t c : text) {
      if (FT_Load_Char(FFace, c, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) continue;
      if (FFace->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        Pen pen{cr, x, y};
        FT_Outline_Decompose(&FFace->glyph->outline, &kFuncs, &pen);
        // FreeType does not announce the end of a contour: MoveTo closes the previous one, and
        // this closes the glyph's last.
        if (pen.Open) cairo_close_path(cr);
      }
      // A glyph without an outline, such as a bitmap one, draws nothing but still takes up its
      // width.
      x += FFace->glyph->advance.x / 64.0;
    }
  }

 private:
  // Outline points are 26.6 fixed point with y up.
  struct Pen {
    cairo_t* Cr;
    double X, Y;
    bool Open = false;
    double Px(const FT_Vector* v) const { return X + v->x / 64.0; }
    // Subtracts because Cairo's y grows downwards: with the baseline at 20, a point 640 units up
    // lands at 20 - 10 = 10.
    double Py(const FT_Vector* v) const { return Y - v->y / 64.0; }
  };
  // Returning 0 lets FT_Outline_Decompose go on; any other value would stop it. The same holds for
  // the other callbacks.
  static int MoveTo(const FT_Vector* to, void* user) {
    auto* p = static_cast<Pen*>(user);
    if (p->Open) cairo_close_path(p->Cr);
    cairo_move_to(p->Cr, p->Px(to), p->Py(to));
    p->Open = true;
    return 0;
  }
  static int LineTo(const FT_Vector* to, void* user) {
    auto* p = static_cast<Pen*>(user);
    cairo_line_to(p->Cr, p->Px(to), p->Py(to));
    return 0;
  }
  // Cairo has only cubic curves, so the quadratic one is raised exactly: each new control point
  // lies two thirds of the way from an end to the old one. From 0 to 6 with control 3, they are 2
  // and 4.
  static int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* p = static_cast<Pen*>(user);
    double x0, y0;
    cairo_get_current_point(p->Cr, &x0, &y0);
    const double cx = p->Px(control), cy = p->Py(control), x = p->Px(to), y = p->Py(to);
    cairo_curve_to(p->Cr, x0 + 2.0 / 3 * (cx - x0), y0 + 2.0 / 3 * (cy - y0), x + 2.0 / 3 * (cx - x),
                   y + 2.0 / 3 * (cy - y), x, y);
    return 0;
  }
  static int CubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* p = static_cast<Pen*>(user);
    cairo_curve_to(p->Cr, p->Px(c1), p->Py(c1), p->Px(c2), p->Py(c2), p->Px(to), p->Py(to));
    return 0;
  }
  static constexpr FT_Outline_Funcs kFuncs{MoveTo, LineTo, ConicTo, CubicTo, 0, 0};

  FT_Library FLibrary = nullptr;
  FT_Face FFace = nullptr;
};

// The text's lines: line feeds (a carriage return before one is dropped) and, when wrapping,
// breaks at spaces so that a line stays within `width` (a word longer than that stands alone).
std::vector<std::u16string> Lines(TFace& face, const std::u16string& text, double width, bool wrap) {
  std::vector<std::u16string> out;
  size_t start = 0;
  // Allowing start to equal the size keeps an empty line after a final line feed: "a\n" gives "a"
  // and "". A last line without one sets start past the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string paragraph = text.substr(start, end - start);
    if (!paragraph.empty() && paragraph.back() == u'\r') paragraph.pop_back();
    if (!wrap || face.Advance(paragraph) <= width) {
      out.push_back(paragraph);
    } else {
      std::u16string line;
      size_t pos = 0;
      while (pos < paragraph.size()) {
        size_t space = paragraph.find(u' ', pos);
        if (space == std::u16string::npos) space = paragraph.size();
        const std::u16string word = paragraph.substr(pos, space - pos);
        const std::u16string longer = line.empty() ? word : line + u" " + word;
        // Words are added greedily until one would pass the width. The empty-line test lets an
        // overlong first word in without pushing an empty line before it.
        if (!line.empty() && face.Advance(longer) > width) {
          out.push_back(line);
          line = word;
        } else {
          line = longer;
        }
        pos = space + 1;
      }
      out.push_back(line);
    }
    start = end + 1;
  }
  return out;
}

// Offset of the text within the free room: 40 spare pixels give 0, 20 or 40. Negative room, from
// text larger than the rectangle, gives a negative offset, so centred text sticks out equally on
// both sides.
double Place(TVqStringAlignment a, double room) {
  switch (a) {
    case TVqStringAlignment::saNear: return 0;
    case TVqStringAlignment::saCenter: return room / 2;
    case TVqStringAlignment::saFar: return room;
  }
  return 0;
}

}  // namespace

void DrawOutlinedString(TVqBitmap& bitmap, const TRect& rect, const std::string& text, int32_t font_size,
                        uint32_t fill_color, int32_t outline_width, uint32_t outline_color,
                        TVqStringAlignment alignment, TVqStringAlignment line_alignment, bool wrap,
                        const std::string& font_name) {
  if (bitmap.BitsPerPixel != 32 || bitmap.Width <= 0 || bitmap.Height <= 0 || text.empty() || font_size <= 0) return;
  TFace face(font_name, font_size);
  if (!face.Ok()) return;
  // The surface works on the bitmap's own memory, so Pixels must not be reallocated while it
  // exists. Cairo blends as premultiplied, which equals straight alpha on opaque pixels.
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
      cairo_image_surface_create_for_data(bitmap.Pixels.data(), CAIRO_FORMAT_ARGB32, bitmap.Width, bitmap.Height,
                                          bitmap.Stride()),
      cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_t* cr = cairo_create(surface.get());
  const double width = double(rect.Right) - rect.Left - 1, height = double(rect.Bottom) - rect.Top - 1;
  const std::vector<std::u16string> lines = Lines(face, Utf8ToUtf16(text), width, wrap);
  // Top of the whole block of lines: two 16-pixel lines centred in a height of 99 start at (99 -
  // 32) / 2 = 33.5.
  const double y0 = rect.Top + Place(line_alignment, height - face.LineHeight() * double(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    const double x = rect.Left + Place(alignment, width - face.Advance(lines[i]));
    // AddPath wants the baseline, so the ascent is added to the line's top.
    face.AddPath(cr, lines[i], x, y0 + face.Ascent() + face.LineHeight() * double(i));
  }
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  if (outline_width > 0) {
    SetArgb(cr, outline_color);
    cairo_set_line_width(cr, outline_width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    // The preserving form keeps the path for the fill below; a plain stroke would clear it.
    // Filling second lays the fill over the inner half of the pen.
    cairo_stroke_preserve(cr);
  }
  SetArgb(cr, fill_color);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Makes sure pending drawing has reached the bitmap's memory before the caller reads it.
  cairo_surface_flush(surface.get());
}

TVqBitmap CreateOutlinedTextBitmapEx(const std::string& text, uint32_t back_color, uint32_t shadow_color,
                                     uint32_t text_color, uint32_t outline_color, int32_t outline_width,
                                     int32_t shadow_offset, TSize size, int32_t font_size,
                                     TVqStringAlignment alignment, TVqStringAlignment line_alignment) {
  // A negative size becomes 0, for which the drawing calls return at once and the result is an
  // empty bitmap.
  TVqBitmap bitmap(std::max(size.cx, 0), std::max(size.cy, 0), 32);
  // A VCL colour keeps red in its low byte.
  const uint32_t back = 0xFF000000u | ((back_color & 0xFF) << 16) | (back_color & 0xFF00) | ((back_color >> 16) & 0xFF);
  for (size_t i = 0; i + 3 < bitmap.Pixels.size(); i += 4) std::memcpy(&bitmap.Pixels[i], &back, 4);
  // The rectangle is moved, not shrunk, so both passes break the lines at the same places and the
  // shadow matches the text.
  DrawOutlinedString(bitmap, {shadow_offset, shadow_offset, size.cx + shadow_offset, size.cy + shadow_offset}, text,
                     font_size, shadow_color, 1, shadow_color, alignment, line_alignment, true);
  DrawOutlinedString(bitmap, {0, 0, size.cx, size.cy}, text, font_size, text_color, outline_width, outline_color,
                     alignment, line_alignment, true);
  return bitmap;
}

}  // namespace vq
