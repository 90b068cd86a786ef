// The OSD command stream. A layer's buffer is a plain sequence of commands read to its end (no
// header, count or terminator). Each starts with its Type (unsigned 16-bit) and, for Types
// above 24, a Count (unsigned 16-bit); the payload follows. Types 2 to 23 come in pairs: the
// even Type writes each colour as 4-byte ARGB, the odd one above as a 1-byte colour code.
// Coordinates and sizes are unsigned 16-bit values in the layer's frame space. Payloads after
// the Type (even / odd):
//   2/3 circle, 4/5 filled circle, 8/9 cross: X, Y, Radius, 2 reserved bytes, Colour (12 / 9)
//   6/7 point: X, Y, Colour (radius 3) (8 / 5)
//   10/11 line, 22/23 arrow: X1, Y1, X2, Y2, Colour (12 / 9)
//   12/13 text: X, Y, TextColour, BackColour, FontSize, Length, Length bytes (16+L / 10+L)
//   14/15 polygon, 16/17 filled polygon: Colour, N, N pairs X, Y (6+4N / 3+4N)
//   18/19 rectangle, 20/21 filled rectangle: Left, Top, Width, Height, Colour (12 / 9)
//   25 histogram: Count (unused), Left, Top, Width, Height, L, L bytes of caption, N, N signed
//      32-bit values
//   26 picture: Count (unused), Left, Top, Width, Height, Alpha (8-bit), PictureID (32-bit)
//   0, 1, 24: nothing; 27 and above: Count bytes skipped.
// Little-endian throughout; 8-bit texts are in the system's code page.
#include "client_library/metadata/tarvek_osd.h"

#include <algorithm>
#include <cmath>

#include "core/debug_log.h"
#include "core/text.h"
#include "data/vq_data.h"
#include "client_library/drawing/even_odd_fill.h"
#include "client_library/metadata/color_codes.h"
#include "client_library/metadata/osd_stream.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/fast_font.h"
#include "client_library/render/resources.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

// The caption strip takes this many pixels at the top of a histogram: it is the caption's font
// size, the offset of the white line and the height left out when columns are scaled.
constexpr int32_t kHistogramCaptionHeight = 14;
// Text sizes are 16-bit: this key never names one.
constexpr int32_t kCaptionFontKey = -1;

// Consumes one byte or four depending on `code`, so a wrong flag would shift each later read in
// the stream.
uint32_t ReadColor(TVqByteInputStream& s, bool code) {
  return code ? GetTarvekColorByColorCode(s.ReadByte()) : s.ReadCardinal();
}

// Maps a frame-space point into the panel. With the panel's left edge at 100 and scale.x 0.5, X =
// 400 lands at 100 + 400 * 0.5 = 300.
D3DXVECTOR2 ScreenPoint(const TVqDXRect& panel, D3DXVECTOR2 scale, float x, float y) {
  return {panel.FLeft + x * scale.x, panel.FTop + y * scale.y};
}

// Texture coordinates are left at 0 because these vertices are drawn without a bound texture; only
// the colour matters.
void AddVertex(std::vector<TVqScreenVertex>& list, D3DXVECTOR2 p, uint32_t color) {
  list.push_back(CreateVertex(p, {0, 0}, color));
}

// The eight corners of a circle of radius r around c, the angle stepped in single precision.
std::array<D3DXVECTOR2, 8> Octagon(D3DXVECTOR2 c, float r) {
  std::array<D3DXVECTOR2, 8> p;
  const float step = 2 * 3.14159274f / 8;
  float angle = 0;
  for (auto& corner : p) {
    corner = {c.x + r * std::cos(angle), c.y + r * std::sin(angle)};
    angle += step;
  }
  return p;
}

// The length counts bytes in the stream, not characters, and the UTF-8 result may be longer. As
// callers pass a 16-bit length, the buffer never exceeds 65535 bytes.
std::string ReadText(TVqByteInputStream& s, size_t length) {
  std::string text(length, '\0');
  s.ReadBytes(text.data(), length);
  return AnsiToUtf8(text);
}

// ---- Objects ----

class TOSDCircle : public TVqLayerObject {
 public:
  // Needed by TOSDPoint, whose payload has another layout and fills the fields itself.
  TOSDCircle() = default;
  TOSDCircle(TVqByteInputStream& s, bool code) {
    FX = s.ReadWord();
    FY = s.ReadWord();
    FRad = s.ReadWord();
    // The reserved bytes must be consumed, or the colour would be read two bytes early and the
    // rest of the stream would be misaligned.
    s.SkipBytes(2);
    FColor = ReadColor(s, code);
  }
  // Must agree with AddLines, which pushes two vertices per counted line: the layer's sum sizes
  // the vertex buffer, and a total of 0 makes Draw skip the line pass altogether.
  int32_t GetLineCount() const override { return 8; }
  void AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    // The radius uses the horizontal scale for both axes, so the circle stays round on a panel
    // whose x and y scales differ.
    const auto p = Octagon(ScreenPoint(panel, scale, FX, FY), FRad * scale.x);
    for (size_t k = 0; k < p.size(); ++k) {
      AddVertex(list, p[k], FColor);
      // The modulo closes the outline: for k = 7 the segment runs from corner 7 back to corner 0.
      AddVertex(list, p[(k + 1) % p.size()], FColor);
    }
  }

 protected:
  uint16_t FX = 0, FY = 0, FRad = 0;
  uint32_t FColor = 0;
};

// Reuses the circle's payload but moves the shape from the line batch to the triangle batch.
// AddLines has to be emptied along with the count, since Draw calls it for each visible layer as
// soon as one object has lines.
class TOSDFilledCircle : public TOSDCircle {
 public:
  using TOSDCircle::TOSDCircle;
  int32_t GetLineCount() const override { return 0; }
  int32_t GetPolygonCount() const override { return 8; }
  void AddLines(std::vector<TVqScreenVertex>&, const TVqDXRect&, D3DXVECTOR2) override {}
  void AddPolygons(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    const D3DXVECTOR2 c = ScreenPoint(panel, scale, FX, FY);
    const auto p = Octagon(c, FRad * scale.x);
    // Eight triangles, each made of two neighbouring corners and the centre. The last one, k = 8,
    // joins corner 7 to corner 0.
    for (size_t k = 1; k <= p.size(); ++k) {
      AddVertex(list, p[k - 1], FColor);
      AddVertex(list, p[k % p.size()], FColor);
      AddVertex(list, c, FColor);
    }
  }
};

class TOSDPoint : public TOSDFilledCircle {
 public:
  TOSDPoint(TVqByteInputStream& s, bool code) {
    FX = s.ReadWord();
    FY = s.ReadWord();
    FColor = ReadColor(s, code);
    // The radius is in frame units like a streamed one, so it scales with the panel: at scale.x
    // 0.5 the point has a radius of 1.5 pixels.
    FRad = 3;
  }
};

class TOSDX : public TVqLayerObject {
 public:
  TOSDX(TVqByteInputStream& s, bool code) {
    FX = s.ReadWord();
    FY = s.ReadWord();
    FRad = s.ReadWord();
    s.SkipBytes(2);
    FColor = ReadColor(s, code);
  }
  int32_t GetLineCount() const override { return 2; }
  void AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    const D3DXVECTOR2 c = ScreenPoint(panel, scale, FX, FY);
    // The value is half the side of the square around the centre, not the arm length: with d = 10
    // the strokes end 10 pixels away on each axis. The horizontal scale serves both axes, which
    // keeps the cross square.
    const float d = FRad * scale.x;
    AddVertex(list, {c.x - d, c.y - d}, FColor);
    AddVertex(list, {c.x + d, c.y + d}, FColor);
    AddVertex(list, {c.x + d, c.y - d}, FColor);
    AddVertex(list, {c.x - d, c.y + d}, FColor);
  }

 private:
  uint16_t FX, FY, FRad;
  uint32_t FColor;
};

class TOSDLine : public TVqLayerObject {
 public:
  TOSDLine(TVqByteInputStream& s, bool code) {
    FX1 = s.ReadWord();
    FY1 = s.ReadWord();
    FX2 = s.ReadWord();
    FY2 = s.ReadWord();
    FColor = ReadColor(s, code);
  }
  int32_t GetLineCount() const override { return 1; }
  void AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    AddVertex(list, ScreenPoint(panel, scale, FX1, FY1), FColor);
    AddVertex(list, ScreenPoint(panel, scale, FX2, FY2), FColor);
  }

 protected:
  uint16_t FX1, FY1, FX2, FY2;
  uint32_t FColor;
};

// The shaft comes from the inherited AddLines in the line batch; the direction marking is added
// later, in the AdditionalDraw pass, from the same two end points.
class TOSDArrow : public TOSDLine {
 public:
  using TOSDLine::TOSDLine;
  void AdditionalDraw(TVqDirectX& directx, TVqTarvekOSDInfo&, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    directx.RenderDirection(ScreenPoint(panel, scale, FX1, FY1), ScreenPoint(panel, scale, FX2, FY2), FColor, FColor,
                            3.0f);
  }
};

// Drawn in two passes that share state. AdditionalDraw measures the text, paints its box and
// stores FTextRect and FRealFontSize; RenderTexts writes into that box. The first must therefore
// run before the second in each Draw, with the same panel.
class TOSDText : public TVqLayerObject {
 public:
  TOSDText(TVqByteInputStream& s, bool code) {
    FX = s.ReadWord();
    FY = s.ReadWord();
    FColor = ReadColor(s, code);
    FBackColor = ReadColor(s, code);
    FFontSize = s.ReadWord();
    // The length word is read while the argument is evaluated, so it is consumed before the text
    // bytes that follow it.
    FText = ReadText(s, s.ReadWord());
  }
  void AdditionalDraw(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    // The rectangle starts as the whole panel and its corner is then put at the text position;
    // GetTextRect replaces it with the measured box.
    FTextRect = panel;
    // The font size follows the vertical scale: size 20 at scale.y 1.5 gives 30. The clamp keeps
    // the narrowing cast from wrapping and keeps the size apart from the negative key of the
    // caption font.
    FRealFontSize = static_cast<uint16_t>(std::clamp(RoundHalfEven(FFontSize * scale.y), 0, 65535));
    const D3DXVECTOR2 at = ScreenPoint(panel, scale, FX, FY);
    FTextRect.SetLeft(at.x);
    FTextRect.SetTop(at.y);
    directx.SetWriteFont(osd.GetFontBySize(directx, FRealFontSize));
    FTextRect = directx.GetTextRect(FText, FTextRect, 0);
    directx.RenderTexturedRect(FTextRect, FBackColor);
    directx.RenderRect(FTextRect, FColor, false);
  }
  void RenderTexts(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect&, D3DXVECTOR2) override {
    TRect r = FTextRect.ToRect();
    // Moves the text area one pixel in from the left and top edges, where AdditionalDraw has put
    // the border.
    r.Left += 1;
    r.Top += 1;
    directx.SetWriteFont(osd.GetFontBySize(directx, FRealFontSize));
    directx.RenderTextColor(FText, r, DT_CENTER | DT_VCENTER, false, FColor, 0, 0, true, false);
  }

 private:
  uint16_t FX, FY;
  std::string FText;
  uint32_t FColor, FBackColor;
  uint16_t FFontSize;
  TVqDXRect FTextRect;
  uint16_t FRealFontSize = 0;
};

class TOSDPolygon : public TVqLayerObject {
 public:
  TOSDPolygon(TVqByteInputStream& s, bool code) {
    FColor = ReadColor(s, code);
    const uint16_t n = s.ReadWord();
    // The count comes from the stream: the points must be there before room is made for them.
    if (size_t(n) * 4 > s.Remaining()) throw EVqOSDStream("Read out of bound");
    // At most 65535 points, each taking four bytes, which the check above has found in the stream.
    FPoints.resize(n);
    for (TPoint& p : FPoints) {
      p.X = s.ReadWord();
      p.Y = s.ReadWord();
    }
  }
  // One segment per point, because the outline is closed. Without points the count is 0 and the
  // loop in AddLines does not run, so its modulo never divides by zero.
  int32_t GetLineCount() const override { return static_cast<int32_t>(FPoints.size()); }
  void AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    for (size_t i = 0; i < FPoints.size(); ++i) {
      const TPoint a = FPoints[i], b = FPoints[(i + 1) % FPoints.size()];
      AddVertex(list, ScreenPoint(panel, scale, float(a.X), float(a.Y)), FColor);
      AddVertex(list, ScreenPoint(panel, scale, float(b.X), float(b.Y)), FColor);
    }
  }

 protected:
  uint32_t FColor;
  std::vector<TPoint> FPoints;
};

// Goes through neither vertex batch: the outline is mapped to whole pixels and queued in the info
// object, and Draw fills the queue with the even-odd rule once the AdditionalDraw pass of the
// visible layers is done.
class TOSDFilledPolygon : public TOSDPolygon {
 public:
  using TOSDPolygon::TOSDPolygon;
  int32_t GetLineCount() const override { return 0; }
  void AddLines(std::vector<TVqScreenVertex>&, const TVqDXRect&, D3DXVECTOR2) override {}
  void AdditionalDraw(TVqDirectX&, TVqTarvekOSDInfo& osd, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    std::vector<TPoint> points;
    points.reserve(FPoints.size());
    for (const TPoint& p : FPoints) {
      const D3DXVECTOR2 s = ScreenPoint(panel, scale, float(p.X), float(p.Y));
      points.push_back({RoundHalfEven(s.x), RoundHalfEven(s.y)});
    }
    osd.AddFilledPolygon(std::move(points), FColor);
  }
};

class TOSDRect : public TVqLayerObject {
 public:
  TOSDRect(TVqByteInputStream& s, bool code) {
    // The declarators are evaluated from left to right, which keeps the reads in stream order; as
    // arguments of a single call their order would not be fixed.
    const float left = s.ReadWord(), top = s.ReadWord(), width = s.ReadWord(), height = s.ReadWord();
    // Width and height become right and bottom edges: Left 10 and Width 20 give a right edge of
    // 30. The sums are made in float, so 65535 + 65535 does not wrap as it would in 16 bits.
    FRect = TVqDXRect::Create(left, top, left + width, top + height);
    FColor = ReadColor(s, code);
  }
  int32_t GetLineCount() const override { return 4; }
  void AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    const D3DXVECTOR2 lt = ScreenPoint(panel, scale, FRect.FLeft, FRect.FTop);
    const D3DXVECTOR2 rb = ScreenPoint(panel, scale, FRect.FRight, FRect.FBottom);
    const D3DXVECTOR2 rt{rb.x, lt.y}, lb{lt.x, rb.y};
    // Walks the four edges round the rectangle, so each corner appears in two segments: 8 vertices
    // for the 4 lines counted.
    for (auto [a, b] : {std::pair{lt, rt}, std::pair{rt, rb}, std::pair{rb, lb}, std::pair{lb, lt}}) {
      AddVertex(list, a, FColor);
      AddVertex(list, b, FColor);
    }
  }

 protected:
  TVqDXRect FRect;
  uint32_t FColor;
};

class TOSDFilledRect : public TOSDRect {
 public:
  using TOSDRect::TOSDRect;
  int32_t GetLineCount() const override { return 0; }
  int32_t GetPolygonCount() const override { return 2; }
  void AddLines(std::vector<TVqScreenVertex>&, const TVqDXRect&, D3DXVECTOR2) override {}
  void AddPolygons(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    const D3DXVECTOR2 lt = ScreenPoint(panel, scale, FRect.FLeft, FRect.FTop);
    const D3DXVECTOR2 rb = ScreenPoint(panel, scale, FRect.FRight, FRect.FBottom);
    const D3DXVECTOR2 rt{rb.x, lt.y}, lb{lt.x, rb.y};
    // Two triangles sharing the diagonal from top right to bottom left, both listed in the same
    // turning direction.
    for (D3DXVECTOR2 p : {lt, rt, lb, rt, rb, lb}) AddVertex(list, p, FColor);
  }
};

// Works over three passes. AddLines computes FDisplayRect, AdditionalDraw renders the columns to a
// texture and lays it over that rectangle, and RenderTexts puts the caption into it. The later
// passes rely on AddLines having run for the current panel.
class TOSDHistogramEx : public TVqLayerObject {
 public:
  explicit TOSDHistogramEx(TVqByteInputStream& s) {
    const float left = s.ReadWord(), top = s.ReadWord(), width = s.ReadWord(), height = s.ReadWord();
    FRect = TVqDXRect::Create(left, top, left + width, top + height);
    FCaption = ReadText(s, s.ReadWord());
    const uint16_t n = s.ReadWord();
    // Same guard as for polygons: a count of 1000 is accepted only if 4000 bytes are left, so the
    // count alone cannot cause a large allocation.
    if (size_t(n) * 4 > s.Remaining()) throw EVqOSDStream("Read out of bound");
    FValues.resize(n);
    for (int32_t& v : FValues) v = s.ReadInteger();
  }
  // The one line is the rule under the caption. Counting it also guarantees that Draw runs the
  // line pass, without which FDisplayRect would not be set.
  int32_t GetLineCount() const override { return 1; }
  void AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    const D3DXVECTOR2 lt = ScreenPoint(panel, scale, FRect.FLeft, FRect.FTop);
    const D3DXVECTOR2 rb = ScreenPoint(panel, scale, FRect.FRight, FRect.FBottom);
    // Rounded to whole pixels because the height also becomes the texture height and the quad has
    // to cover the same area.
    FDisplayRect = {RoundHalfEven(lt.x), RoundHalfEven(lt.y), RoundHalfEven(rb.x), RoundHalfEven(rb.y)};
    // With the rectangle's top at 100 the rule lies at 114, just under the caption strip.
    const float y = float(FDisplayRect.Top + kHistogramCaptionHeight);
    AddVertex(list, {float(FDisplayRect.Left), y}, DXColorWhite);
    AddVertex(list, {float(FDisplayRect.Right), y}, DXColorWhite);
  }
  void AdditionalDraw(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect&, D3DXVECTOR2) override {
    const auto n = static_cast<int32_t>(FValues.size());
    const int32_t h = RectHeight(FDisplayRect);
    if (n == 0 || h <= 0 || !osd.GetTexturePool()) return;
    // The texture is one pixel wide per value and as high as the rectangle; the quad at the end
    // stretches it to the display width, so 50 values in a rectangle 200 pixels wide give columns
    // about 4 pixels wide.
    const int32_t texture =
        osd.GetTexturePool()->GetTexture(&directx, n, h, 22, 0, D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET);
    if (texture == -1) return;
    uint32_t max = 0;
    for (int32_t v : FValues) max = std::max(max, static_cast<uint32_t>(v));
    // When the maximum is zero there is nothing to draw, and the scale below would divide by zero.
    if (max == 0) return;
    // Columns are scaled on a copy: the values stay as received, so a later draw at another
    // height scales the same values again (scaling in place left columns rounded to 0 at 0).
    const double scale = static_cast<double>(h - kHistogramCaptionHeight) / max;
    std::vector<TVqScreenVertex> columns;
    columns.reserve(size_t(n) * 2);
    for (int32_t i = 0; i < n; ++i) {
      // With h = 114 and a maximum of 50 the scale is (114 - 14) / 50 = 2, so a value of 25 gives
      // 50 and its column runs from y = 114 up to y = 64. The maximum itself reaches y = 14, the
      // lower edge of the caption strip.
      const int32_t v = RoundHalfEven(FValues[size_t(i)] * scale);
      AddVertex(columns, {float(i), float(h)}, DXColorWhite);
      AddVertex(columns, {float(i), float(h - v)}, DXColorWhite);
    }
    FLastColumns.clear();
    for (int32_t i = 0; i < n; ++i) FLastColumns.push_back(RoundHalfEven(FValues[size_t(i)] * scale));
    directx.ActivateRenderTargetTexture(texture);
    {
      // Leaves the render target at the end of this block, also when a draw call throws. It has to
      // happen before the texture is bound as a source below.
      struct Restore {
        TVqDirectX& D;
        int32_t T;
        ~Restore() { D.DeActivateRenderTargetTexture(T); }
      } restore{directx, texture};
      // The texture comes from a pool, so the target is cleared before the columns are drawn.
      directx.ClearTarget(0);
      directx.D3DDevice()->DrawPrimitiveUP(TD3DPrimitiveType::LineList, uint32_t(n), columns.data(),
                                           sizeof(TVqScreenVertex));
    }
    directx.SetTexture(texture);
    // Unbinds the texture on the way out, so later drawing in this frame does not pick it up.
    struct Unbind {
      TVqDirectX& D;
      ~Unbind() { D.SetTexture(-1); }
    } unbind{directx};
    // The quad carries white at alpha 0x80, about half opacity, so with blending on the video
    // stays visible behind the columns.
    const std::vector<TVqScreenVertex> quad =
        CreateScreenQuad(TVqDXRect::FromRect(FDisplayRect), {0, 0}, {1, 0}, {1, 1}, {0, 1}, 0x80FFFFFFu, 0x80FFFFFFu,
                         0x80FFFFFFu, 0x80FFFFFFu, 0);
    directx.D3DDevice()->DrawPrimitiveUP(TD3DPrimitiveType::TriangleFan, 2, quad.data(), sizeof(TVqScreenVertex));
  }
  void RenderTexts(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect&, D3DXVECTOR2) override {
    directx.SetWriteFont(osd.GetFontBySize(directx, kHistogramCaptionHeight));
    directx.RenderTextColor(FCaption, FDisplayRect, DT_CENTER | DT_WORDBREAK, false, DXColorWhite, 0, 0, true, false);
  }
  const std::vector<int32_t>& Values() const { return FValues; }

  // The column heights of the last draw (for tests).
  std::vector<int32_t> FLastColumns;

 private:
  TVqDXRect FRect;
  std::vector<int32_t> FValues;
  std::string FCaption;
  TRect FDisplayRect;
};

// The constructor resolves the picture by its ID while the stream is parsed, so the layer's
// pictures must be loaded before Parse. An unknown ID or a failed decode leaves FImage null: the
// payload is still consumed in full and nothing is drawn.
class TOSDPicture : public TVqLayerObject {
 public:
  TOSDPicture(TVqByteInputStream& s, TVqTarvekOSDLayer& layer) {
    const float left = s.ReadWord(), top = s.ReadWord(), width = s.ReadWord(), height = s.ReadWord();
    FRect = TVqDXRect::Create(left, top, left + width, top + height);
    FAlpha = s.ReadByte();
    FID = s.ReadInteger();
    FImage = layer.GetImageItemByID(FID);
    // The item hands out the same image to each command with its ID, so this sets the format on a
    // shared object; the repeated call sets the same value again.
    if (FImage) FImage->SetPixelFormat(pfYUYV422);
  }
  // The image is copied to a surface, stretched onto a pooled render target of the display size
  // and then drawn as a quad, which lets the command's alpha apply to the whole picture.
  void AdditionalDraw(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect& panel, D3DXVECTOR2 scale) override {
    if (!FImage || !osd.GetTexturePool()) return;
    const D3DXVECTOR2 lt = ScreenPoint(panel, scale, FRect.FLeft, FRect.FTop);
    const D3DXVECTOR2 rb = ScreenPoint(panel, scale, FRect.FRight, FRect.FBottom);
    const TVqDXRect s = TVqDXRect::Create(lt.x, lt.y, rb.x, rb.y);
    const int32_t texture = osd.GetTexturePool()->GetTexture(&directx, RoundHalfEven(s.GetWidth()),
                                                             RoundHalfEven(s.GetHeight()), 22, 0, D3DPOOL_DEFAULT,
                                                             D3DUSAGE_RENDERTARGET);
    if (texture == -1) return;
    int32_t surface = directx.CreateSurfaceFromVqImage(FImage);
    if (surface == -1) return;
    // Set up only once the surface exists, so each later exit, including an exception, unbinds the
    // texture and deletes the surface.
    struct Release {
      TVqDirectX& D;
      int32_t& S;
      ~Release() {
        D.SetTexture(-1);
        D.Resources().DeleteSurface(S);
      }
    } release{directx, surface};
    directx.StretchRectToTexture(surface, nullptr, texture, nullptr, directx.Features().StrechRectFilter);
    directx.SetTexture(texture);
    // The alpha byte goes into the top eight bits over white, so the picture keeps its colours: an
    // alpha of 128 gives 0x80FFFFFF.
    const uint32_t color = (uint32_t(FAlpha) << 24) | 0xFFFFFFu;
    // The horizontal texture range 0.01 to 0.99 leaves out one percent of the picture at the left
    // and right edges.
    const std::vector<TVqScreenVertex> quad =
        CreateScreenQuad(s, {0.01f, 0}, {0.99f, 0}, {0.99f, 1}, {0.01f, 1}, color, color, color, color, 0);
    directx.D3DDevice()->DrawPrimitiveUP(TD3DPrimitiveType::TriangleFan, 2, quad.data(), sizeof(TVqScreenVertex));
  }

 private:
  int32_t FID = 0;
  TVqDXRect FRect;
  uint8_t FAlpha = 0;
  IVqImagePtr FImage;
};

// The low bit selects the colour form for the paired types; 25 and 26 carry no colour and do not
// use it. A null result means that nothing beyond the type and count words has been consumed, so
// the caller can skip the payload.
std::unique_ptr<TVqLayerObject> ReadObject(uint16_t type, TVqByteInputStream& s, TVqTarvekOSDLayer& layer) {
  const bool code = (type & 1) != 0;
  switch (type) {
    case 2: case 3: return std::make_unique<TOSDCircle>(s, code);
    case 4: case 5: return std::make_unique<TOSDFilledCircle>(s, code);
    case 6: case 7: return std::make_unique<TOSDPoint>(s, code);
    case 8: case 9: return std::make_unique<TOSDX>(s, code);
    case 10: case 11: return std::make_unique<TOSDLine>(s, code);
    case 12: case 13: return std::make_unique<TOSDText>(s, code);
    case 14: case 15: return std::make_unique<TOSDPolygon>(s, code);
    case 16: case 17: return std::make_unique<TOSDFilledPolygon>(s, code);
    case 18: case 19: return std::make_unique<TOSDRect>(s, code);
    case 20: case 21: return std::make_unique<TOSDFilledRect>(s, code);
    case 22: case 23: return std::make_unique<TOSDArrow>(s, code);
    case 25: return std::make_unique<TOSDHistogramEx>(s);
    case 26: return std::make_unique<TOSDPicture>(s, layer);
    default: return nullptr;
  }
}

// Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb", the same line ending
// that Draw uses to join the texts of the layers.
std::string NormalizeLineFeeds(const std::string& text) {
  std::string r;
  r.reserve(text.size());
  for (char c : text) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

}  // namespace

// There is no marker to resynchronise on: each constructor must consume exactly its payload, or
// the following commands are read from the wrong offset. If a read throws, the objects already
// stored stay in the layer and its counts cover them.
void ParseOSDCommands(TVqByteInputStream& stream, TVqTarvekOSDLayer& layer) {
  while (!stream.AtEnd()) {
    const uint16_t type = stream.ReadWord();
    // The count word exists only above type 24. For 25 and 26 it is read to keep the position
    // right but not used, as those payloads carry their own lengths.
    const uint16_t count = type > 24 ? stream.ReadWord() : 0;
    std::unique_ptr<TVqLayerObject> object = ReadObject(type, stream, layer);
    if (!object) {
      // For types 0, 1 and 24 the count is 0, so only their two type bytes are consumed.
      stream.SkipBytes(count);
      continue;
    }
    // The sums let Draw reserve its vertex buffers and decide whether the line and triangle passes
    // run at all.
    layer.FLineCount += object->GetLineCount();
    layer.FPolygonCount += object->GetPolygonCount();
    object->SetCommandType(type);
    layer.FLayerObjects.push_back(std::move(object));
  }
}

// ---- Layer ----

TVqTarvekOSDLayer::TPictureItem::TPictureItem(const IVqDataPtr& data)
    : FID(data->ReadInteger("Id")), FImageData(data) {}

// Decodes on first request and keeps the result. The flag is set before the attempt, so a broken
// picture is logged once and then stays null instead of being decoded again.
IVqImagePtr TVqTarvekOSDLayer::TPictureItem::GetImage() {
  if (!FDecoded) {
    FDecoded = true;
    try {
      FImage = CreateVqImage(FImageData->ReadVqMem("RawData"));
    } catch (const std::exception& e) {
      DebugPrintException("OSD picture: ", e);
      FImage = nullptr;
    }
  }
  return FImage;
}

TVqTarvekOSDLayer::TVqTarvekOSDLayer(std::string name, std::string id, bool is_public, int32_t frame_size_x,
                                     IVqMemPtr commands, const IVqDataPtr& pictures)
    : FID(std::move(id)),
      FName(std::move(name)),
      FPublic(is_public),
      FFrameSizeX(frame_size_x),
      FCommandBuffer(std::move(commands)) {
  // The picture records are only wrapped here; decoding waits until a command asks for the ID. The
  // pictures container itself must not be null.
  for (int i = 0; i < pictures->GetCount(); ++i) FPictures.push_back(std::make_unique<TPictureItem>(pictures->ReadVqData(i)));
}

void TVqTarvekOSDLayer::SetTextData(const std::string& text) { FTextData = NormalizeLineFeeds(text); }

// With duplicate IDs the first picture in record order wins, even if it fails to decode.
IVqImagePtr TVqTarvekOSDLayer::GetImageItemByID(int32_t id) {
  for (auto& p : FPictures) {
    if (p->GetID() == id) return p->GetImage();
  }
  return nullptr;
}

// Runs once per layer and is called from Draw only for visible layers, so hidden ones cost no
// parsing. The flag goes up first: a damaged stream is reported once and the commands read before
// the error are still drawn.
void TVqTarvekOSDLayer::Parse() {
  if (FParsed) return;
  FParsed = true;
  try {
    // The text is published before the stream is read, so a layer without a command buffer, or
    // with a damaged one, still contributes its caption.
    FText = FTextData;
    if (!FCommandBuffer) return;
    TVqByteInputStream stream(FCommandBuffer->GetMemory(), FCommandBuffer->GetSize());
    ParseOSDCommands(stream, *this);
  } catch (const std::exception& e) {
    DebugPrint(std::string("Error parsing OSD. Msg: ") + e.what());
  }
}

// Derives the frame height from the width: 1920 at an aspect of 16/9 gives 1080. The negated
// comparison also rejects NaN. Draw calls this each time and leaves the layer out on false, which
// keeps the division in Scale away from zero.
bool TVqTarvekOSDLayer::SetImageAspect(double aspect) {
  if (FFrameSizeX <= 0 || !(aspect > 0)) return false;
  FFrameSizeY = RoundHalfEven(FFrameSizeX / aspect);
  return FFrameSizeY > 0;
}

// Valid only after SetImageAspect has returned true. A panel 960 wide for a frame 1920 wide gives
// x = 0.5.
D3DXVECTOR2 TVqTarvekOSDLayer::Scale(const TVqDXRect& panel) const {
  return {panel.GetWidth() / float(FFrameSizeX), panel.GetHeight() / float(FFrameSizeY)};
}

// Objects are visited in stream order in each pass, so within one pass a later command is drawn
// over an earlier one.
void TVqTarvekOSDLayer::AddLines(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel) {
  const D3DXVECTOR2 scale = Scale(panel);
  for (auto& o : FLayerObjects) o->AddLines(list, panel, scale);
}

void TVqTarvekOSDLayer::AddPolygons(std::vector<TVqScreenVertex>& list, const TVqDXRect& panel) {
  const D3DXVECTOR2 scale = Scale(panel);
  for (auto& o : FLayerObjects) o->AddPolygons(list, panel, scale);
}

void TVqTarvekOSDLayer::AdditionalDraw(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect& panel) {
  const D3DXVECTOR2 scale = Scale(panel);
  for (auto& o : FLayerObjects) o->AdditionalDraw(directx, osd, panel, scale);
}

void TVqTarvekOSDLayer::RenderTexts(TVqDirectX& directx, TVqTarvekOSDInfo& osd, const TVqDXRect& panel) {
  const D3DXVECTOR2 scale = Scale(panel);
  for (auto& o : FLayerObjects) o->RenderTexts(directx, osd, panel, scale);
}

// ---- Nodes ----

TVqTarvekOSDNode::TVqTarvekOSDNode(const IVqDataPtr& data, const std::string& parent_id, TLayerList& layers) {
  FName = data->ReadString("Name");
  // The ID is the path of names from the root: parent "A*" and name "B" give "A*B*". Siblings with
  // equal names get equal IDs, and SetLayerStates then treats them alike.
  FID = parent_id + FName + "*";
  const IVqDataPtr d = data->ReadVqData("D");
  FPublic = d->ReadBoolean("Public", true);
  auto layer = std::make_unique<TVqTarvekOSDLayer>(FName, FID, FPublic, d->ReadInteger("Dx"), d->ReadVqMem("Buf"),
                                                   d->ReadVqData("Pics"));
  layer->SetTextData(d->ReadString("Str"));
  // The layer is added before the children are visited, so the list, and with it the drawing
  // order, has each parent ahead of its descendants.
  layers.push_back(std::move(layer));
  const IVqDataPtr children = data->ReadVqData("Cdn");
  for (int i = 0; i < children->GetCount(); ++i) {
    FChildren.push_back(std::make_unique<TVqTarvekOSDNode>(children->ReadVqData(i), FID, layers));
  }
}

TVqTarvekOSDNode::TVqTarvekOSDNode(std::string id, std::string name, bool is_public)
    : FID(std::move(id)), FName(std::move(name)), FPublic(is_public) {}

TVqTarvekOSDNode::TVqTarvekOSDNode(const IVqDataPtr& data) { LoadFromVqData(data); }

TVqTarvekOSDNode* TVqTarvekOSDNode::GetChildByIndex(int32_t index) const {
  return index >= 0 && index < GetChildCount() ? FChildren[size_t(index)].get() : nullptr;
}

// Stores this node's own state without its children. The ID is what ties a reloaded state to a
// layer again in SetLayerStates.
IVqDataPtr TVqTarvekOSDNode::SaveToVqData() const {
  IVqDataPtr d = CreateVqData();
  d->WriteString("ID", FID);
  d->WriteString("Name", FName);
  d->WriteBoolean("Public", FPublic);
  d->WriteBoolean("Visible", FVisible);
  return d;
}

void TVqTarvekOSDNode::LoadFromVqData(const IVqDataPtr& data) {
  // Without data the node keeps the values it had.
  if (!data) return;
  FID = data->ReadString("ID");
  FName = data->ReadString("Name");
  FPublic = data->ReadBoolean("Public");
  FVisible = data->ReadBoolean("Visible");
}

// Without a record the layer list stays empty and Draw returns before touching the device.
TVqTarvekOSDData::TVqTarvekOSDData(const IVqDataPtr& data) {
  if (!data) return;
  FNodes = std::make_unique<TVqTarvekOSDNode>(data->ReadVqData("FrameInfo")->ReadVqData("Osd"), "", FLayerList);
}

std::string TVqTarvekOSDData::GetMotionDetectorClassName() const { return TVqTarvekOSDInfo::kClassName; }

TVqTarvekOSDLayer* TVqTarvekOSDData::GetLayerByIndex(int32_t index) const {
  return index >= 0 && index < GetLayerCount() ? FLayerList[size_t(index)].get() : nullptr;
}

// ---- Info ----

TVqTarvekOSDInfo::TVqTarvekOSDInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame) {}

TVqTarvekOSDInfo::~TVqTarvekOSDInfo() = default;

// Copies visibility by ID. The first matching node decides, null entries are passed over, and a
// layer without a match keeps its present state.
void TVqTarvekOSDInfo::SetLayerStates(const std::vector<const TVqTarvekOSDNode*>& nodes) {
  for (auto& layer : FData->FLayerList) {
    for (const TVqTarvekOSDNode* node : nodes) {
      if (node && node->FID == layer->FID) {
        layer->FVisible = node->FVisible;
        break;
      }
    }
  }
}

// The size is both the cache key and the height passed to CreateFont. The ID starts at -1, which
// is what the callback returns if no font is assigned.
int32_t TVqTarvekOSDInfo::GetFontBySize(TVqDirectX& directx, int32_t size) {
  return FFonts.Get(directx, size, [size](TVqDirectX& dx) {
    int32_t id = -1;
    dx.Resources().CreateFont(&dx, size, 0, 400, 1, false, 1, 7, 3, 1, u"Arial", id);
    return id;
  });
}

// Called by objects during the AdditionalDraw pass; the queue is valid only within one Draw.
void TVqTarvekOSDInfo::AddFilledPolygon(std::vector<TPoint> points, uint32_t color) {
  FFilledPolygons.emplace_back(std::move(points), color);
}

// Measures the joined text from a point 4 pixels inside the panel, enlarges the box by 2 pixels to
// the right and below, and then paints background, border and text in that order.
void TVqTarvekOSDInfo::DrawCaptionBox(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd,
                                      const std::string& text) {
  const int32_t caption_font = FFonts.Get(directx, kCaptionFontKey, [](TVqDirectX& dx) {
    int32_t id = -1;
    dx.Resources().CreateFont(&dx, 15, 0, 700, 0, false, 1, 5, 2, 1, u"Arial", TVqInitialFontCacheSize::ifc512, id);
    return id;
  });
  TRect rect = rd.FPanel.ToRect();
  rect.Left += 4;
  rect.Top += 4;
  directx.SetWriteFont(caption_font);
  rect = directx.GetTextRect(text, TVqDXRect::FromRect(rect), DT_WORDBREAK).ToRect();
  rect.Right += 2;
  rect.Bottom += 2;
  directx.RenderTexturedRect(TVqDXRect::FromRect(rect), 0xA0202020u);
  directx.RenderRect(TVqDXRect::FromRect(rect), 0xFF606060u, false);
  directx.RenderTextColor(text, rect, DT_WORDBREAK, false, DXColorWhite, 0, 0, true, false);
}

// Passes run across all visible layers: lines, triangles, AdditionalDraw, queued polygons, texts,
// then the caption box. The pass thus outranks the layer order: a filled rectangle in the first
// layer covers a line in the second.
void TVqTarvekOSDInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  std::vector<TVqTarvekOSDLayer*> visible;
  int64_t lines = 0, triangles = 0;
  for (auto& layer : FData->FLayerList) {
    if (!layer->FVisible) continue;
    layer->Parse();
    // A layer without a frame width has no scale to map its commands with: it is not drawn.
    if (!layer->SetImageAspect(rd.GetImageAspect())) continue;
    lines += layer->FLineCount;
    triangles += layer->FPolygonCount;
    visible.push_back(layer.get());
  }
  // Leaves before any device state is changed, so there is nothing to restore.
  if (visible.empty()) return;
  if (!FTexturePool) FTexturePool = directx.Resources().GetTexturePool("TarvekOSD");
  IVqRenderDevice& device = *directx.D3DDevice();
  // The batches below take their colour from the vertices alone, so a texture left bound by
  // earlier drawing must go.
  directx.SetTexture(-1);
  device.SetFVF(kScreenVertexFVF);
  const uint32_t z_enable = device.GetRenderState(TD3DRenderState::ZEnable);
  device.SetRenderState(TD3DRenderState::ZEnable, 0);
  // Puts the depth test and the default font back on each way out. Declared before the blending
  // guard, it is destroyed after it.
  struct RestoreDevice {
    TVqDirectX& D;
    uint32_t Z;
    ~RestoreDevice() {
      D.D3DDevice()->SetRenderState(TD3DRenderState::ZEnable, Z);
      D.SetWriteFont(D.DefaultFont());
    }
  } restore_device{directx, z_enable};
  {
    directx.SetAlphaBlend(true);
    // Blending ends with this block, so the text pass below starts with it switched off.
    struct BlendOff {
      TVqDirectX& D;
      ~BlendOff() { D.SetAlphaBlend(false); }
    } blend_off{directx};
    if (lines > 0) {
      std::vector<TVqScreenVertex> buffer;
      buffer.reserve(size_t(lines) * 2);
      for (TVqTarvekOSDLayer* layer : visible) layer->AddLines(buffer, rd.FPanel);
      if (buffer.size() >= 2) {
        // The primitive count comes from the vertices really pushed, not from the summed counts,
        // which only served for the reservation.
        device.DrawPrimitiveUP(TD3DPrimitiveType::LineList, uint32_t(buffer.size() / 2), buffer.data(),
                               sizeof(TVqScreenVertex));
      }
    }
    if (triangles > 0) {
      std::vector<TVqScreenVertex> buffer;
      // Three vertices per triangle: a layer with one filled circle and one filled rectangle
      // reserves (8 + 2) * 3 = 30.
      buffer.reserve(size_t(triangles) * 3);
      for (TVqTarvekOSDLayer* layer : visible) layer->AddPolygons(buffer, rd.FPanel);
      if (buffer.size() >= 3) {
        device.DrawPrimitiveUP(TD3DPrimitiveType::TriangleList, uint32_t(buffer.size() / 3), buffer.data(),
                               sizeof(TVqScreenVertex));
      }
    }
    FFilledPolygons.clear();
    // Empties the queue when the block is left, also by an exception, so no polygon carries over
    // into the next frame.
    struct DropPolygons {
      std::vector<std::pair<std::vector<TPoint>, uint32_t>>& P;
      ~DropPolygons() { P.clear(); }
    } drop_polygons{FFilledPolygons};
    for (TVqTarvekOSDLayer* layer : visible) layer->AdditionalDraw(directx, *this, rd.FPanel);
    directx.SetTexture(-1);
    // Queued polygons are filled after the whole AdditionalDraw pass, so they lie over pictures,
    // histograms and text backgrounds but under the texts themselves.
    for (const auto& [points, color] : FFilledPolygons) RenderFilledPolygonEvenOdd(directx, points, color);
  }
  std::string captions;
  for (TVqTarvekOSDLayer* layer : visible) {
    // Must follow AdditionalDraw, which has stored the text boxes and font sizes used here.
    layer->RenderTexts(directx, *this, rd.FPanel);
    if (!layer->FText.empty()) captions += layer->FText + "\r\n";
  }
  // Drops the separator after the last text: "A\r\nB\r\n" becomes "A\r\nB", which avoids an empty
  // line at the bottom of the box.
  if (captions.size() > 1) captions.resize(captions.size() - 2);
  if (!captions.empty()) DrawCaptionBox(directx, rd, captions);
}

}  // namespace vq
