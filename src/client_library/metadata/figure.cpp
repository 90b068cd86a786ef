/*
 * Reads detected objects from data records, maps their boxes from virtual coordinates into a
 * viewer's panel and draws them with corner brackets, labels and a mouse highlight; areas and
 * masks go through the same mapping. LoadFromVqData fills a figure and settles its colour, then
 * Draw with rendering data works out the panel box and passes it to RenderFigure. Selection is
 * shared state: UpdateSelection sets FSelected from the mouse, and GetScreenRect reads it to
 * enlarge the box that the next mouse move is tested against. The drawing helpers change the
 * renderer's texture and blending settings, so the order of draw calls matters.
 */
#include "client_library/metadata/figure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "core/utc_time.h"
#include "data/vq_data.h"
#include "client_library/drawing/even_odd_fill.h"
#include "client_library/metadata/color_codes.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/fast_font.h"
#include "video/geometry/display_text.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

// Touches just the bytes A to Z, so the result does not depend on the locale and UTF-8 letters
// outside ASCII pass through unchanged.
std::string AsciiLower(std::string_view text) {
  std::string r(text);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

namespace {


float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// One shared unit rectangle, built on the first call and kept until the program ends, so callers
// may hold the reference.
const TVqDXRect& WholeImageRect() {
  static const TVqDXRect rect = TVqDXRect::Create(0, 0, 1, 1);
  return rect;
}

uint32_t BlendColor(uint32_t from, uint32_t to, float t) {
  const auto channel = [&](int shift) {
    const float a = static_cast<float>((from >> shift) & 0xFF) / 255.0f;
    const float b = static_cast<float>((to >> shift) & 0xFF) / 255.0f;
    return a + t * (b - a);
  };
  return FloatColorToARGB(channel(16), channel(8), channel(0), channel(24));
}

// ---- TVqFigure ----

TVqFigure::TVqFigure(std::string id_name, TSize source_frame_resolution)
    : FIDName(std::move(id_name)), FCurrentTime(GetSystemTimeAsUTCTime()), FSourceFrameResolution(source_frame_resolution) {}

// Assign replaces the clock time set in the initialiser with that of base, so the copy shows the
// same elapsed stop time.
TVqFigure::TVqFigure(const TVqFigure& base, std::string id_name)
    : FIDName(std::move(id_name)), FCurrentTime(GetSystemTimeAsUTCTime()) {
  Assign(base);
}

std::unique_ptr<TVqFigure> TVqFigure::Make(const IVqDataPtr& data, const std::string& id_name,
                                           TSize source_frame_resolution) {
  auto figure = std::make_unique<TVqFigure>(id_name, source_frame_resolution);
  // If loading throws, the unique_ptr frees the half-read figure and the exception goes on to the
  // caller.
  figure->LoadFromVqData(data);
  return figure;
}

// Copies field by field, so a field added to the class must be added here too, or copies keep its
// default.
void TVqFigure::Assign(const TVqFigure& o) {
  FID = o.FID;
  FRect = o.FRect;
  FType = o.FType;
  FColor = o.FColor;
  FTracked = o.FTracked;
  FSelected = o.FSelected;
  FDirection = o.FDirection;
  FConfidence = o.FConfidence;
  FHasDirection = o.FHasDirection;
  FRenderOptions = o.FRenderOptions;
  FLastDisplayRect = o.FLastDisplayRect;
  FState = o.FState;
  FHistory = o.FHistory;
  FCurrentTime = o.FCurrentTime;
  FStopTimestamp = o.FStopTimestamp;
  FHistoryLength = o.FHistoryLength;
  FStoppedVisible = o.FStoppedVisible;
  FAppearanceTimestamp = o.FAppearanceTimestamp;
  FSourceFrameResolution = o.FSourceFrameResolution;
}

// The colour is settled last because it depends on the state, the stopped flag and the tracked
// flag. A null record changes nothing, and a throw midway leaves the fields read so far in place.
void TVqFigure::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  FID = data->ReadInt64(FIDName, -1);
  FType = data->ReadString("Type");
  FRect = LoadRect(data->ReadVqData("BoundingBox"));
  const std::string state = AsciiLower(data->ReadString("FigureState"));
  // Reset first, because only one branch below sets it and a second load of the same figure would
  // otherwise keep the old flag.
  FStoppedVisible = false;
  if (state == "active") {
    FState = TVqFigureState::fsActive;
  } else if (state == "stopped") {
    FState = TVqFigureState::fsStopped;
  } else if (state == "nonvisiblestopped") {
    FState = TVqFigureState::fsStopped;
    FStoppedVisible = true;
  } else {
    FState = TVqFigureState::fsUnknown;
  }
  FTracked = data->ReadBoolean("Tracked");
  // 127 stands for no confidence given; RenderLabel checks for it and then leaves the percentage
  // out.
  FConfidence = data->ReadInt8("Confidence", 127);
  FHasDirection = data->Exists("DirectionVector");
  if (FHasDirection) {
    const IVqDataPtr dir = data->ReadVqData("DirectionVector");
    const int32_t ms = dir->ReadInteger("TimeMSec", 1000);
    // A movement over no time has no speed: the record is refused, not divided by zero.
    if (ms == 0) throw EVqMotionInfo("Invalid figure record: DirectionVector with TimeMSec 0");
    // Scales the movement to one second: X 30 over 500 ms gives a factor of 2 and a speed of 60.
    const float per_second = 1000.0f / static_cast<float>(ms);
    FDirection = {static_cast<float>(dir->ReadInteger("X")) * per_second,
                  static_cast<float>(dir->ReadInteger("Y")) * per_second};
  } else {
    FDirection = {0, 0};
  }
  const IVqDataPtr pos = data->ReadVqData("PosInM");
  FPositionInMeter = {static_cast<float>(pos->ReadDouble("X")), static_cast<float>(pos->ReadDouble("Y"))};
  FObjectColors.clear();
  const std::vector<int32_t> codes = data->ReadVqData("ObjectColors")->ReadIntegers();
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) FObjectColors += ", ";
    FObjectColors += GetTarvekColorDescByColorCode(codes[i]).ColorName;
  }
  if (FTracked) {
    if (data->Exists("SimplifiedHistory")) {
      // The array is flat, X and Y in turn, so 7 values make 3 points and the odd last one is
      // dropped.
      const std::vector<int16_t> values = data->ReadInt16Array("SimplifiedHistory");
      // The trail holds 50 points; a longer one keeps its first 50.
      const size_t pairs = std::min(values.size() / 2, size_t(kFigurePathLength));
      for (size_t i = 0; i < pairs; ++i) FHistory[i] = {float(values[2 * i]), float(values[2 * i + 1])};
      // Points past this count may be left from an earlier load, so readers of FHistory must stop
      // here.
      FHistoryLength = static_cast<int32_t>(pairs);
    }
    // Both times are read for tracked figures alone; a stop time of 0 means none and keeps
    // RenderFigure from drawing the elapsed-time strip.
    FStopTimestamp = data->ReadUTCTime("StopTimeMs", 0);
    FAppearanceTimestamp = data->ReadUTCTime("FigureAppearanceTimestamp", 0);
    if (FState == TVqFigureState::fsStopped) {
      FColor = FStoppedVisible ? FigureColorStopped : FigureColorStoppedFaded;
    } else {
      FColor = FigureColorActive;
    }
  } else {
    FColor = FigureColorUntracked;
  }
}

// Crops the mapped box to the panel, then enlarges it around its centre if the figure is selected.
// As UpdateSelection is given this same box, a small figure is picked up on its real box but let
// go only when the mouse leaves the enlarged one, which keeps the highlight from flickering at the
// edge.
TVqDXRect TVqFigure::GetScreenRect(const TVqMotionInfoRenderingData& rd) const {
  TVqDXRect r = TVqDXRect::FromRect(MagnifyVirtualRect(FRect, rd)).GetCropped(rd.FPanel);
  if (FSelected && IsSelectable()) {
    // The enlarged box leaves room for the label and the elapsed time. Without the type option, a
    // box from 100 to 130 grows by (80 - 30) / 2 = 25 on each side, to 75 and 155.
    const float min_width = HasRenderFigureOption(FRenderOptions, rfoObjectType) ? 140.0f : 80.0f;
    const float min_height = 60.0f;
    float l = r.FLeft, t = r.FTop, rt = r.FRight, b = r.FBottom;
    if (r.GetWidth() < min_width) {
      const float grow = (min_width - r.GetWidth()) / 2;
      l -= grow;
      rt += grow;
    }
    if (r.GetHeight() < min_height) {
      const float grow = (min_height - r.GetHeight()) / 2;
      t -= grow;
      b += grow;
    }
    r.Init(l, t, rt, b);
    // Growing can push the box over the panel's edge, so it is fitted to the panel again
    // afterwards.
    const TRect held = HoldRectInRect(r.ToRect(), rd.FPanel.ToRect());
    r = TVqDXRect::FromRect(held);
  }
  return r;
}

bool TVqFigure::IsSelected(const TVqMotionInfoRenderingData& rd) const {
  if (!IsSelectable()) return false;
  return GetScreenRect(rd).IsPointInside(rd.FMousePos);
}

// The return value says whether the selection changed, not whether the mouse is over the figure.
// An untracked figure keeps whatever selection it had.
bool TVqFigure::OnMouseMove(const TVqMotionInfoRenderingData& rd) {
  if (!FTracked) return false;
  return UpdateSelection(GetScreenRect(rd), rd);
}

bool TVqFigure::UpdateSelection(const TVqDXRect& screen_rect, const TVqMotionInfoRenderingData& rd) {
  const bool was = FSelected;
  FSelected = IsSelectable() && screen_rect.IsPointInside(rd.FMousePos);
  return was != FSelected;
}

// Leaves the display mode and current time as they were, so the elapsed time shown is that of the
// last draw with rendering data.
void TVqFigure::Draw(TVqDirectX& directx, const TVqDXRect& override_place) {
  RenderFigure(directx, override_place.ToRect());
}

void TVqFigure::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  const TVqDXRect r = GetScreenRect(rd);
  FDisplayMode = rd.FDisplayMode;
  // Must be set before RenderFigure, which measures the time since the stop against it.
  FCurrentTime = rd.FCurrentTime;
  RenderFigure(directx, r.ToRect());
}

void TVqFigure::RenderFigure(TVqDirectX& directx, const TRect& rect) {
  FLastDisplayRect = TVqDXRect::FromRect(rect);
  const bool highlight = IsSelectable() && FSelected;
  if (highlight) directx.SetAlphaBlend(true);
  // A local guard, so that blending is switched off again even if one of the draw calls below
  // throws.
  struct BlendOff {
    TVqDirectX& D;
    bool On;
    ~BlendOff() {
      if (On) D.SetAlphaBlend(false);
    }
  } blend_off{directx, highlight};
  if (FSelected) {
    directx.SetTexture(-1);
    directx.RenderTexturedRect(TVqDXRect::FromRect(rect), 0x40404040u);
    if (IsSelectable() && FStopTimestamp > 0) {
      const TRect strip{rect.Left, rect.Top, rect.Right, rect.Top + 16};
      directx.RenderTexturedRect(TVqDXRect::FromRect(strip), 0xA0202020u);
      // Held at 0 for a stop time later than the time being drawn, so the strip never shows a
      // negative duration.
      const int64_t elapsed = std::max<int64_t>(FCurrentTime - FStopTimestamp, 0);
      directx.RenderText(AnsiFormatElapsedTime(elapsed, true, false, 0), strip, DT_CENTER, false, false);
    }
  }
  // The colour comes through the virtual GetColor, so a derived class can change it without its
  // own drawing. RenderSpecRect switches blending off, so the translucent fills have to come
  // before it.
  RenderSpecRect(directx, TVqDXRect::FromRect(rect), GetColor(), 1);
  if (RectWidth(rect) > 20 && RectHeight(rect) > 20) RenderLabel(directx, rect, highlight);
}

// Builds up to two text blocks, type with confidence and then colours, measures them, and fills
// lines greedily from the bottom of the box downwards. Each pass of the outer loop lays out one
// line and moves start past the blocks it used.
void TVqFigure::RenderLabel(TVqDirectX& directx, const TRect& box, bool highlight) {
  struct Block {
    std::string Text, Separator;
    float TextWidth = 0, TextHeight = 0, SeparatorWidth = 0;
  };
  std::vector<Block> blocks;
  std::string first;
  if (HasRenderFigureOption(FRenderOptions, rfoObjectType) && !FType.empty()) {
    first = HasRenderFigureOption(FRenderOptions, rfoNoLocalize) ? FType : LocalizeTrackerObjectType(FType);
  }
  if (HasRenderFigureOption(FRenderOptions, rfoConfidence) && FConfidence != 127) {
    char confidence[16];
    std::snprintf(confidence, sizeof confidence, "(%d%%)", FConfidence);
    if (!first.empty()) first += ' ';
    first += confidence;
  }
  if (!first.empty()) blocks.push_back({first, ""});
  if (HasRenderFigureOption(FRenderOptions, rfoColors) && !FObjectColors.empty()) blocks.push_back({FObjectColors, " - "});
  if (blocks.empty()) return;
  const TVqDXRect box_rect = TVqDXRect::FromRect(box);
  for (Block& b : blocks) {
    const TVqDXRect t = directx.GetTextRect(b.Text, box_rect, 0);
    b.TextWidth = t.GetWidth();
    b.TextHeight = t.GetHeight();
    if (!b.Separator.empty()) b.SeparatorWidth = directx.GetTextRect(b.Separator, box_rect, 0).GetWidth();
  }
  // A highlighted figure's first line shares the box with other content on the left, so it starts
  // 83 pixels in and its first block may not overflow.
  const bool wrap_first = !highlight;
  TRect area = box;
  if (highlight) area.Left += 83;
  size_t start = 0;
  while (start < blocks.size()) {
    std::string line;
    float line_width = 0;
    size_t next = blocks.size();
    const float width = static_cast<float>(RectWidth(area));
    for (size_t k = start; k < blocks.size(); ++k) {
      const bool line_first = k == start;
      const float w = line_first ? blocks[k].TextWidth : blocks[k].SeparatorWidth + blocks[k].TextWidth;
      const std::string piece = line_first ? blocks[k].Text : blocks[k].Separator + blocks[k].Text;
      // Both limits must be passed: a box 80 wide allows 80 * 1.15 = 92, yet a line of 98 still
      // stays whole because it is under 100.
      const bool overflow = line_width + w > width * 1.15f && line_width + w > 100.0f;
      if (!overflow) {
        line += piece;
        line_width += w;
        continue;
      }
      if (k != 0 || wrap_first) {
        // A block too wide even for an empty line is drawn alone anyway, which guarantees
        // progress; otherwise the block waits for the next line, where it goes without its
        // separator.
        if (line_first) {
          line += piece;
          line_width += w;
          next = k + 1;
        } else {
          next = k;
        }
        break;
      }
      return;  // the first block alone is too wide and may not wrap
    }
    if (!line.empty()) {
      TRect r = area;
      uint32_t format = DT_CENTER | DT_BOTTOM;
      if (line_width > static_cast<float>(RectWidth(r))) {
        // The highlighted first line drops its indent and the centring, and runs from the box's
        // left edge with room to spare.
        if (start == 0 && !wrap_first) {
          format = DT_BOTTOM;
          r.Left = box.Left;
          r.Right = box.Left + static_cast<int32_t>(std::ceil(2 * line_width));
        } else {
          // Widens the rectangle evenly about the box's middle so centring still works: a 120 wide
          // line over a box from 100 to 180 gets 20 to 260.
          const int32_t centre = (box.Left + box.Right) / 2;
          r.Left = centre - static_cast<int32_t>(std::ceil(line_width));
          r.Right = centre + static_cast<int32_t>(std::ceil(line_width));
        }
      }
      directx.RenderText(line, r, format, false, false);
    }
    area.Left = box.Left;
    // Moving the bottom edge by one text height puts the next line below this one, since the text
    // is aligned to the bottom. The first block's height serves for every line.
    area.Bottom += static_cast<int32_t>(std::lround(blocks[0].TextHeight));
    start = next;
  }
}

// ---- Free functions ----

TVqOverlayBlend::TVqOverlayBlend(TVqDirectX& directx) : FDirectX(directx) {
  // Texture and alpha test stay as set here; the destructor undoes the blending alone.
  FDirectX.SetTexture(-1);
  FDirectX.SetAlphaTest(false);
  FDirectX.SetAlphaBlend(true);
}

// Switches blending off rather than restoring the earlier setting, so an inner guard's end also
// ends the blending of an outer one.
TVqOverlayBlend::~TVqOverlayBlend() { FDirectX.SetAlphaBlend(false); }

void RenderFigures(const std::vector<TVqFigure*>& figures, TVqDirectX& directx,
                   const TVqMotionInfoRenderingData& rd, TVqRenderFigureOptions options, bool show_untracked) {
  for (TVqFigure* f : figures) {
    if (!f || !(f->FTracked || show_untracked)) continue;
    // Options are added, not replaced, so a figure keeps those of earlier calls. They must be in
    // place before Draw, as both the box size and the label depend on them.
    f->SetRenderOptions(options);
    f->Draw(directx, rd);
  }
}

void DirectionArrowPlace(TPoint location, const TVqMotionInfoRenderingData& rd, TPoint& start, int32_t& length) {
  if (location.X == -1 || location.Y == -1) {
    start = {RoundHalfEven(rd.FPanel.GetWidth() / 2 + rd.FPanel.FLeft),
             RoundHalfEven(rd.FPanel.GetHeight() / 2 + rd.FPanel.FTop)};
  } else {
    start = MagnifyVirtualPoint(location, rd);
  }
  length = RoundHalfEven(rd.FPanel.GetWidth() / 6);
}

void RenderSpecRect(TVqDirectX& directx, const TVqDXRect& rect, uint32_t color, int32_t width) {
  // Takes a tenth of each side, held between 2 and 6, and uses the larger for all corners: a 50 by
  // 10 box gives 5 and 2, so the strokes are 5 long.
  const float l = std::max(Clamp(0.1f * rect.GetWidth(), 2, 6), Clamp(0.1f * rect.GetHeight(), 2, 6));
  directx.SetTexture(-1);
  directx.SetAlphaTest(false);
  directx.SetAlphaBlend(false);
  const auto line = [&](D3DXVECTOR2 a, D3DXVECTOR2 b) {
    if (width <= 1) {
      directx.RenderLine(a, b, color);
    } else {
      directx.RenderLine(a, b, color, static_cast<float>(width));
    }
  };
  const float x0 = rect.FLeft, y0 = rect.FTop, x1 = rect.FRight, y1 = rect.FBottom;
  line({x0, y0}, {x0 + l, y0});
  line({x0, y0}, {x0, y0 + l});
  line({x1, y0}, {x1 - l, y0});
  line({x1, y0}, {x1, y0 + l});
  line({x1, y1}, {x1 - l, y1});
  line({x1, y1}, {x1, y1 - l});
  line({x0, y1}, {x0 + l, y1});
  line({x0, y1}, {x0, y1 - l});
}

// Restates a point for a picture of another width. From 640 to 800, pixel X 480 becomes (480 -
// 320) * 1.25 + 400 = 600, the same share of the width; Y keeps its pixel count, so its virtual
// value changes with the new width.
TPoint CorrectVirtualPoint(TPoint point, int32_t image_width, int32_t dest_width) {
  if (image_width <= 0) return point;
  TPoint p = ConvertVirtualToScreen(point, image_width);
  p.X = RoundHalfEven((p.X - image_width / 2.0) * (static_cast<double>(dest_width) / image_width) + dest_width / 2.0);
  return ConvertScreenToVirtual(p, dest_width);
}

TPoint AreaPointToPanel(TPoint point, const TVqMotionInfoRenderingData& rd) {
  const float pw = rd.FPanel.GetWidth(), ph = rd.FPanel.GetHeight();
  const int32_t w = RoundHalfEven(pw);
  // The zoom rectangle is in fractions of the picture and needs non-zero sides. For 0.25 to 0.75
  // the scale is 2 and the offset -0.5, so a point at 0.25 lands on the panel's edge and one at
  // 0.5 stays in the middle.
  const float zx = 1.0f / rd.FZoomRect.GetWidth(), zy = 1.0f / rd.FZoomRect.GetHeight();
  const float ox = -rd.FZoomRect.FLeft * zx, oy = -rd.FZoomRect.FTop * zy;
  TPoint p = point;
  // The aspect correction works on virtual points, so it comes before the conversion to pixels; it
  // is skipped while the image width is not known.
  if (rd.FImageSize.X > 0) p = CorrectVirtualPoint(p, rd.FImageSize.X, rd.GetDestWidthForCorrection());
  p = ConvertVirtualToScreen(p, w);
  return {RoundHalfEven((static_cast<float>(p.X) / pw * zx + ox) * pw + rd.FPanel.FLeft),
          RoundHalfEven((static_cast<float>(p.Y) / ph * zy + oy) * ph + rd.FPanel.FTop)};
}

TPoint MagnifyVirtualPoint(TPoint point, const TVqMotionInfoRenderingData& rd) {
  // Both axes of a virtual point take the picture's width (the one virtual scale), so once in
  // pixels the zoom rectangle's own height zooms Y, exactly as for areas: a marker drawn at a
  // zone's corner stays on that corner whatever the zoom rectangle's shape.
  return AreaPointToPanel(point, rd);
}

// Two corners are enough because the mapping treats X and Y separately and never rotates.
TRect MagnifyVirtualRect(const TRect& rect, const TVqMotionInfoRenderingData& rd) {
  const TPoint a = MagnifyVirtualPoint({rect.Left, rect.Top}, rd);
  const TPoint b = MagnifyVirtualPoint({rect.Right, rect.Bottom}, rd);
  return {a.X, a.Y, b.X, b.Y};
}

void DrawColorArea(std::vector<TPoint>& screen_points, const TVqArea& area, const TVqMotionInfoRenderingData& rd,
                   TVqDirectX& directx, uint32_t color, uint32_t border_color) {
  // Cleared before the size check, so a caller never keeps points of an earlier area when this one
  // is too small.
  screen_points.clear();
  if (area.size() < kMinAreaPoints) return;
  screen_points.reserve(area.size());
  for (const TPoint& p : area) screen_points.push_back(AreaPointToPanel(p, rd));
  if (color == 0 && border_color == 0) {
    directx.RenderPolygon(screen_points, 0xFFFF0000u);
    return;
  }
  directx.SetTexture(-1);
  // The drawing surface's fill: even-odd and cut to the panel, so a concave or self-crossing
  // zone fills as drawn and a zone past the panel's edges stays inside it.
  if (color != 0) FillEvenOdd(directx, {ScreenOutline(screen_points)}, rd.FPanel.ToRect(), false, color, true);
  // Drawn after the fill so that the border stays visible on top of it.
  if (border_color != 0) directx.RenderPolygon(screen_points, border_color);
}

std::vector<D3DXVECTOR2> ScreenOutline(const std::vector<TPoint>& points) {
  std::vector<D3DXVECTOR2> v;
  v.reserve(points.size());
  for (const TPoint& p : points) v.push_back({float(p.X), float(p.Y)});
  return v;
}

void DrawArea(std::vector<TPoint>& screen_points, const TVqArea& area, const TVqMotionInfoRenderingData& rd,
              TVqDirectX& directx) {
  DrawColorArea(screen_points, area, rd, directx, 0, 0);
}

void DrawColorMask(TVqMask& screen_mask, const TVqMask& mask, const TVqMotionInfoRenderingData& rd,
                   TVqDirectX& directx, uint32_t color, uint32_t border_color) {
  // Sized like mask so that indexes match, with an empty entry for an area too small to draw. The
  // two arguments must be different objects, since this wipes screen_mask before mask is read.
  screen_mask.assign(mask.size(), {});
  for (size_t i = 0; i < mask.size(); ++i) DrawColorArea(screen_mask[i], mask[i], rd, directx, color, border_color);
}

void DrawMask(TVqMask& screen_mask, const TVqMask& mask, const TVqMotionInfoRenderingData& rd, TVqDirectX& directx) {
  DrawColorMask(screen_mask, mask, rd, directx, 0, 0);
}

std::vector<TPoint> FirstAreaInPixels(const TVqMask& mask, int32_t width, int32_t height) {
  if (mask.empty()) return {{0, 0}, {width, 0}, {width, height}, {0, height}};
  std::vector<TPoint> r;
  r.reserve(mask.front().size());
  // Both axes are converted with the width, because virtual units have one scale; height matters
  // only for the empty mask above.
  for (const TPoint& p : mask.front()) r.push_back(ConvertVirtualToScreen(p, width));
  return r;
}

// Ignores ASCII case, so "SmallObject" gives "Small Object"; a type outside the table gives
// "Unknown" rather than its own text.
std::string LocalizeTrackerObjectType(const std::string& type) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"human", "Human"}, {"vehicle", "Vehicle"}, {"smallobject", "Small Object"}, {"other", "Other"},
      {"small", "Small"}, {"normal", "Normal"},   {"large", "Large"}};
  const std::string lower = AsciiLower(type);
  for (const auto& [key, text] : kTypes) {
    if (lower == key) return std::string(text);
  }
  return "Unknown";
}

}  // namespace vq
