/*
 * Draws layers described by small text commands over a panel. A layer splits its text into command
 * names and arguments once, when it is built, and interprets the arguments again on each draw. The
 * frame_size_x command has to come before the drawing commands, since it sets the scale from layer
 * coordinates to the panel, and that scale is kept in the layer for RenderTexts. Draw runs Render
 * on the shown layers first, then RenderTexts on the same layers, and puts the OSD text on top.
 */
#include "client_library/metadata/custom_render.h"

#include <charconv>

#include "data/vq_data.h"
#include "client_library/drawing/even_odd_fill.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/fast_font.h"
#include "client_library/render/resources.h"
#include "video/geometry/display_text.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

// A command's arguments with checked access: a missing one fails the draw with its name.
class Args {
 public:
  Args(const std::string& command, const std::string& text) : FCommand(command) {
    SepareAnsiString(text, ' ', FItems);
  }
  size_t Count() const { return FItems.size(); }
  // The exception leaves the running draw, so commands after the faulty one are not carried out.
  void Need(size_t count) const {
    if (FItems.size() < count) {
      throw EVqMotionInfo("Custom render command \"" + FCommand + "\" has " + std::to_string(FItems.size()) +
                          " arguments, needs " + std::to_string(count));
    }
  }
  // The default stands in only for an argument that is present but not a number; a missing one
  // throws.
  int32_t Int(size_t index, int32_t def) const {
    Need(index + 1);
    return StrToIntDef(FItems[index], def);
  }
  const std::string& Text(size_t index) const {
    Need(index + 1);
    return FItems[index];
  }
  // Arguments come as red, green, blue, alpha and are packed as ARGB: "255 0 0 128" becomes
  // 0x80FF0000.
  uint32_t Color(size_t first) const {
    const auto c = [&](size_t i) { return static_cast<uint32_t>(Int(first + i, 0)); };
    return (c(3) << 24) | (c(0) << 16) | (c(1) << 8) | c(2);
  }

 private:
  std::string FCommand;
  std::vector<std::string> FItems;
};

// Maps layer coordinates to panel pixels. With the panel's left at 100 and a scale of 0.5, x = 200
// lands on 100 + 200 * 0.5 = 200. The panel is held by reference, so a Frame must not outlive the
// call that made it.
struct Frame {
  const TVqDXRect& Panel;
  D3DXVECTOR2 Scale;
  D3DXVECTOR2 Point(int32_t x, int32_t y) const {
    return {Panel.FLeft + float(x) * Scale.x, Panel.FTop + float(y) * Scale.y};
  }
  TPoint Rounded(int32_t x, int32_t y) const {
    const D3DXVECTOR2 p = Point(x, y);
    return {RoundHalfEven(p.x), RoundHalfEven(p.y)};
  }
};

// Turns blending off on every way out, an exception included. It does not restore an earlier
// state, so scopes must not be nested.
struct BlendScope {
  TVqDirectX& D;
  explicit BlendScope(TVqDirectX& d) : D(d) { D.SetAlphaBlend(true); }
  ~BlendScope() { D.SetAlphaBlend(false); }
};

std::vector<TPoint> PolygonPoints(const Args& a, const Frame& f) {
  // Arguments 0 to 3 are the colour, 4 is the number of points and x, y pairs follow from 5. A
  // triangle therefore needs 5 + 2 * 3 = 11 arguments; a negative count is taken as 0.
  const int32_t n = std::max(a.Int(4, 0), 0);
  // The count comes from the text: the points must be there before room is made for them.
  a.Need(5 + 2 * size_t(n));
  std::vector<TPoint> points;
  points.reserve(size_t(n));
  for (int32_t i = 0; i < n; ++i) points.push_back(f.Rounded(a.Int(5 + 2 * size_t(i), 0), a.Int(6 + 2 * size_t(i), 0)));
  return points;
}

// A str command's text and rectangle.
std::pair<std::string, TRect> StringPlace(const Args& a, const Frame& f) {
  // Arguments 0 to 3 are the text colour, 4 to 7 the back colour, 8 and 9 the position, 10 the
  // font size, and the rest are the words. Each word gets a blank in front, so "Gate" and "4"
  // become " Gate 4" with a leading blank.
  std::string text;
  for (size_t i = 11; i < a.Count(); ++i) {
    text += ' ';
    text += a.Text(i);
  }
  const D3DXVECTOR2 p = f.Point(a.Int(8, 0), a.Int(9, 0));
  // The rectangle runs from the position to the panel's lower right corner. Capping the position
  // at that corner makes the rectangle empty, not reversed, for a text placed beyond it.
  const TVqDXRect r = TVqDXRect::Create(std::min(p.x, f.Panel.FRight), std::min(p.y, f.Panel.FBottom), f.Panel.FRight,
                                        f.Panel.FBottom);
  return {text, r.ToRect()};
}

}  // namespace

int32_t StrToIntDef(const std::string& text, int32_t def) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars does not accept a leading plus, so it is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  int32_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // The whole text has to be a number in range: "+5" gives 5, while "12a", "+", an empty text and
  // an overflowing number give the default.
  if (ec != std::errc() || ptr != end || begin == end) return def;
  return value;
}

// ---- Layer ----

TVqCustomRenderLayer::TVqCustomRenderLayer(std::string name, const std::string& command, const IVqDataPtr& pictures)
    : FName(std::move(name)) {
  // Line feeds are removed before the split, so a command may run over several lines; only the
  // semicolon ends it. Nothing is put in their place, so words on either side of a break need a
  // blank of their own.
  std::string text;
  text.reserve(command.size());
  for (char c : command) {
    if (c != '\n') text += c;
  }
  std::vector<std::string> pieces;
  SepareAnsiString(text, ';', pieces);
  for (const std::string& piece : pieces) {
    if (piece.empty()) continue;
    const size_t start = piece.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    const std::string trimmed = piece.substr(start);
    const size_t space = trimmed.find(' ');
    std::string cmd = space == std::string::npos ? trimmed : trimmed.substr(0, space);
    std::string args = space == std::string::npos ? std::string() : trimmed.substr(space + 1);
    // The count only sizes the vertex list in Render.
    if (cmd == "line") ++FLineCount;
    FLayerObjects.emplace_back(std::move(cmd), std::move(args));
  }
  for (int i = 0; pictures && i < pictures->GetCount(); ++i) {
    const IVqDataPtr item = pictures->ReadVqData(i);
    // A compressed picture takes no place in the list, while one without data or that fails to
    // decode keeps an empty place. The index of a pic command counts these places.
    if (item->ReadBoolean("Compressed")) continue;
    IVqImagePtr image;
    if (item->Exists("ImageData")) {
      try {
        image = CreateVqImage(item->ReadVqMem("ImageData"));
      } catch (const std::exception&) {
        image = nullptr;  // a picture that does not decode draws nothing
      }
    }
    FPictures.push_back(std::move(image));
  }
}

int32_t TVqCustomRenderLayer::FontBySize(TVqDirectX& directx, int32_t size, bool text_half) {
  // Both halves of a str command share the list: whichever first needs a size makes its font.
  return FFonts.Get(directx, size, [size, text_half](TVqDirectX& dx) {
    int32_t id = -1;
    if (text_half) {
      dx.Resources().CreateFont(&dx, size, 0, 700, 0, false, 1, 0, 0, 0, u"Arial", id);
    } else {
      dx.Resources().CreateFont(&dx, size, 0, 700, 1, false, 1, 7, 3, 1, u"Arial", id);
    }
    return id;
  });
}

void TVqCustomRenderLayer::Render(TVqDirectX& directx, const TVqDXRect& panel, double image_aspect,
                                  bool render_texts) {
  // Lines of width 1 are gathered here and sent in one call after the last command, so they lie
  // above the other shapes whatever their order in the text. If a command throws, they are not
  // drawn.
  std::vector<TVqScreenVertex> lines;
  lines.reserve(size_t(FLineCount) * 2);
  std::vector<std::pair<std::vector<TPoint>, uint32_t>> filled;
  // The filled polygons are painted at the end of the layer, also when a command fails.
  struct PaintFilled {
    // As a destructor this runs after the batched lines, which puts filled polygons on top of
    // them. It must be declared after the list it refers to, so that the list is still alive when
    // it runs.
    TVqDirectX& D;
    std::vector<std::pair<std::vector<TPoint>, uint32_t>>& P;
    ~PaintFilled() {
      if (P.empty()) return;
      D.SetTexture(-1);
      for (const auto& [points, color] : P) {
        RenderFilledPolygonEvenOdd(D, points, color);
        D.RenderPolygon(points, color);
      }
    }
  } paint_filled{directx, filled};
  bool complete = true;
  for (const auto& [name, text] : FLayerObjects) {
    const Args a(name, text);
    if (name == "frame_size_x") {
      // Only the width is in the text; the height follows from the picture's aspect. A width of
      // 1920 at 16:9 gives 1080. The result stays in the layer after this draw.
      const int32_t w = a.Int(0, -1);
      const int32_t h = w > 0 && image_aspect > 0 ? RoundHalfEven(w / image_aspect) : -1;
      // A width or height of 0 or below gives no scale: the layer counts as undeclared.
      FFrameSizeX = w > 0 && h > 0 ? w : -1;
      FFrameSizeY = FFrameSizeX > 0 ? h : -1;
      continue;
    }
    // Without a scale no coordinate can be placed, so the rest of the layer is dropped, along with
    // the lines gathered so far.
    if (FFrameSizeX == -1) {
      complete = false;
      break;
    }
    const Frame f{panel, {panel.GetWidth() / float(FFrameSizeX), panel.GetHeight() / float(FFrameSizeY)}};
    if (name == "line") {
      const uint32_t color = a.Color(0);
      const int32_t width = a.Int(4, 1);
      const D3DXVECTOR2 p1 = f.Point(a.Int(5, 0), a.Int(6, 0)), p2 = f.Point(a.Int(7, 0), a.Int(8, 0));
      // Wider lines are drawn at once, in command order, with one taken off the width: a width of
      // 3 is passed on as 2.
      if (width == 1) {
        lines.push_back({{p1.x, p1.y, 1.0f, 1.0f}, color, {}});
        lines.push_back({{p2.x, p2.y, 1.0f, 1.0f}, color, {}});
      } else {
        BlendScope blend(directx);
        directx.RenderLine(p1, p2, color, float(width - 1));
      }
    } else if (name == "circle" || name == "circlef") {
      const uint32_t color = a.Color(0);
      // Only the horizontal scale applies to the radius, so the circle stays round when the two
      // scales differ.
      const float radius = float(RoundHalfEven(a.Int(4, 0) * f.Scale.x));
      const TPoint centre = f.Rounded(a.Int(5, 0), a.Int(6, 0));
      BlendScope blend(directx);
      directx.RenderCircle(centre, radius, name == "circlef" ? color : 0, 1.0f, true, color);
    } else if (name == "poly") {
      const uint32_t color = a.Color(0);
      const std::vector<TPoint> points = PolygonPoints(a, f);
      directx.D3DDevice()->SetFVF(kScreenVertexFVF);
      directx.RenderPolygon(points, color);
    } else if (name == "polyf") {
      const uint32_t color = a.Color(0);
      std::vector<TPoint> points = PolygonPoints(a, f);
      directx.D3DDevice()->SetFVF(kScreenVertexFVF);
      // Only queued here. The arguments are already checked, so a faulty command throws before it
      // enters the list, and the polygons before it are still painted.
      filled.emplace_back(std::move(points), color);
    } else if (name == "str") {
      // Skipped before the arguments are read, so a faulty str does not fail the draw while texts
      // are off. What follows draws the first half; RenderTexts adds the second once all shown
      // layers have rendered.
      if (!render_texts) continue;
      const uint32_t color = a.Color(0), back = a.Color(4);
      const auto [str, rect] = StringPlace(a, f);
      // The font size scales with the panel's width: 20 at a scale of 0.5 becomes 10. An
      // unreadable size counts as 8.
      const int32_t size = RoundHalfEven(a.Int(10, 8) * f.Scale.x);
      directx.SetWriteFont(FontBySize(directx, size, false));
      struct DefaultFont {
        TVqDirectX& D;
        ~DefaultFont() { D.SetWriteFont(D.DefaultFont()); }
      } default_font{directx};
      directx.RenderTextColor(str, rect, 0, true, color, back, back, false, false);
    } else if (name == "pic") {
      const int32_t index = a.Int(0, -1);
      // An unreadable index becomes -1 and is skipped like one past the end or an empty place.
      if (index < 0 || index >= PictureCount() || !FPictures[size_t(index)]) continue;
      const IVqImagePtr& picture = FPictures[size_t(index)];
      const uint32_t alpha = static_cast<uint32_t>(a.Int(1, 255));
      const D3DXVECTOR2 p1 = f.Point(a.Int(2, 0), a.Int(3, 0)), p2 = f.Point(a.Int(4, 0), a.Int(5, 0));
      const TVqDXRect r = TVqDXRect::Create(p1.x, p1.y, p2.x, p2.y);
      // The conversion is made on the layer's own picture, so later draws find it in this format
      // already.
      picture->SetPixelFormat(pfYUYV422);
      int32_t surface = directx.CreateSurfaceFromVqImage(picture);
      int32_t texture = -1;
      // The texture is a render target because the picture reaches it through a stretch copy from
      // the surface, which needs such a destination.
      directx.Resources().CreateTexture(&directx, picture->GetWidth(), picture->GetHeight(), 1, D3DUSAGE_RENDERTARGET,
                                        22, D3DPOOL_DEFAULT, texture);
      struct Release {
        TVqDirectX& D;
        int32_t& Surface;
        int32_t& Texture;
        const TVqDXRect& R;
        // Runs on the early continue below too, so the grey rectangle is drawn even when the
        // surface or texture could not be made. The texture is taken off the device before it is
        // deleted.
        ~Release() {
          D.D3DDevice()->SetTexture(0, nullptr);
          D.SetAlphaBlend(false);
          D.RenderRect(R, 0xFF808080u, true);
          if (Texture != -1) D.Resources().DeleteTexture(Texture);
          if (Surface != -1) D.Resources().DeleteSurface(Surface);
        }
      } release{directx, surface, texture, r};
      if (surface == -1 || texture == -1) continue;
      directx.StretchRectToTexture(surface, nullptr, texture, nullptr, directx.Features().StrechRectFilter);
      directx.SetAlphaBlend(true);
      directx.SetTexture(texture);
      // The alpha argument fills the top byte over white: 128 gives 0x80FFFFFF.
      directx.RenderTexturedRect(r, (alpha << 24) | 0xFFFFFFu);
      directx.SetTexture(-1);
    }
  }
  if (!complete || lines.size() < 2) return;
  directx.SetTexture(-1);
  directx.D3DDevice()->SetFVF(kScreenVertexFVF);
  // Each line has two vertices, so the number of primitives is half the list's size.
  directx.D3DDevice()->DrawPrimitiveUP(TD3DPrimitiveType::LineList, uint32_t(lines.size() / 2), lines.data(),
                                       sizeof(TVqScreenVertex));
}

void TVqCustomRenderLayer::RenderTexts(TVqDirectX& directx, const TVqDXRect& panel) {
  // Relies on the frame size left by Render, so Render has to run first; a layer without one draws
  // no texts.
  if (FFrameSizeX <= 0 || FFrameSizeY <= 0) return;
  const Frame f{panel, {panel.GetWidth() / float(FFrameSizeX), panel.GetHeight() / float(FFrameSizeY)}};
  for (const auto& [name, text] : FLayerObjects) {
    if (name != "str") continue;
    const Args a(name, text);
    const uint32_t color = a.Color(0), back = a.Color(4);
    const auto [str, rect] = StringPlace(a, f);
    const int32_t size = RoundHalfEven(a.Int(10, 8) * f.Scale.x);
    directx.SetWriteFont(FontBySize(directx, size, true));
    struct DefaultFont {
      TVqDirectX& D;
      ~DefaultFont() { D.SetWriteFont(D.DefaultFont()); }
    } default_font{directx};
    directx.RenderTextColor(str, rect, 0, false, color, back, back, true, false);
  }
}

// ---- Data and info ----

TVqCustomRenderInfoData::TVqCustomRenderInfoData(const IVqDataPtr& data) {
  // Without data the record stays empty: no OSD texts and no layers.
  if (!data) return;
  FTimeStamp = data->ReadUTCTime("FTimeStamp", 0);
  const IVqDataPtr osd = data->ReadVqData("OSD");
  for (int i = 0; i < osd->GetCount(); ++i) FOSDs.emplace_back(osd->GetName(i), osd->ReadString(i));
  const IVqDataPtr layers = data->ReadVqData("Layers");
  const IVqDataPtr pictures = data->ReadVqData("Pictures");
  for (int i = 0; i < layers->GetCount(); ++i) {
    const std::string name = layers->GetName(i);
    // Pictures belong to a layer by name: each layer is given the entry of "Pictures" that carries
    // its own name.
    FLayers.push_back(std::make_unique<TVqCustomRenderLayer>(name, layers->ReadString(i), pictures->ReadVqData(name)));
  }
}

std::string TVqCustomRenderInfoData::GetMotionDetectorClassName() const { return TVqCustomRenderInfo::kClassName; }

TVqCustomRenderInfo::TVqCustomRenderInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame) {}

std::vector<std::string> TVqCustomRenderInfo::GetOSDNames() const {
  std::vector<std::string> r;
  for (const auto& [name, text] : FData->FOSDs) r.push_back(name);
  return r;
}

std::vector<std::string> TVqCustomRenderInfo::GetLayerNames() const {
  std::vector<std::string> r;
  for (const auto& layer : FData->FLayers) r.push_back(layer->Name());
  return r;
}

namespace {

// The first entry with the name decides, and only state 1 shows it. A name without an entry is
// shown.
bool Shown(const TVqCustomRenderInfo::TStates& states, const std::string& name) {
  for (const auto& [n, state] : states) {
    if (n == name) return state == 1;
  }
  return true;
}

}  // namespace

std::string TVqCustomRenderInfo::OSDText() const {
  std::string text;
  for (const auto& [name, value] : FData->FOSDs) {
    // An OSD named "Speed" with the value "50" adds "Speed:", "50" and a line break after each.
    if (Shown(FOSDStates, name)) text += name + ":\r\n" + value + "\r\n";
  }
  return text;
}

void TVqCustomRenderInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  const std::string text = OSDText();
  // These pointers do not own the layers, which stay with FData. The list makes the text pass
  // cover exactly the layers rendered in the first pass.
  std::vector<TVqCustomRenderLayer*> shown;
  for (const auto& layer : FData->FLayers) {
    if (!Shown(FLayerStates, layer->Name())) continue;
    shown.push_back(layer.get());
    layer->Render(directx, rd.FPanel, rd.GetImageAspect(), FEnableRenderTexts);
  }
  if (FEnableRenderTexts) {
    for (TVqCustomRenderLayer* layer : shown) layer->RenderTexts(directx, rd.FPanel);
  }
  // The OSD text does not depend on FEnableRenderTexts, which governs only the str commands.
  if (!text.empty()) directx.RenderText(text, rd.FPanel.ToRect(), DT_WORDBREAK, true, false);
}

}  // namespace vq
