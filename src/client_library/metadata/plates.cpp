/*
 * Parses the records of two plate detectors and a text overlay detector, and draws their masks or
 * text over the picture. For each detector a data class copies the fields out of the record in its
 * constructor, and an info class reads the result through FData when it draws or hands out a
 * figure. Plate text passes through one conversion that yields UTF-8. Which masks are drawn
 * depends on switches set beforehand, such as those UpdateDrawStates takes from the viewer's
 * settings. CutPlateSurface stands apart: it copies the plate's part of a video surface into a new
 * one.
 */
#include "client_library/metadata/plates.h"

#include <algorithm>

#include "core/debug_log.h"
#include "core/sys_utils.h"
#include "core/text.h"
#include "data/vq_data.h"
#include "client_library/metadata/figure_points.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/resources.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

// Windows-1252 bytes 0x80 .. 0x9F (0 where the code page has no character).
constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes each sequence by its lead byte: n continuation bytes follow, each adding six bits to cp.
// E2 82 AC gives n = 2 and cp 0x2, 0x82, then 0x20AC, which is at least kMin[2] = 0x800 and
// passes. An empty string counts as valid.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last byte of the sequence is at i + n and must exist; this check keeps the loop below
    // inside a string that was cut in mid-character.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The stored bytes of an 8-bit string that holds UTF-8.
std::string ReadPlateString(const IVqDataPtr& data, std::string_view key) {
  return PlateTextToUtf8(data->ReadStringRaw(key));
}

// The value of an enumeration stored by name: `fallback` when absent, -1 for a name that is
// none of `names`.
int32_t ReadEnumName(const IVqDataPtr& data, std::string_view key, std::initializer_list<const char*> names,
                     int32_t fallback) {
  if (!data->Exists(key)) return fallback;
  const std::string text = data->ReadString(key);
  int32_t i = 0;
  for (const char* n : names) {
    // The position in the list becomes the stored value and is later compared with enumerators
    // such as plArabic, so each caller's list has to follow the order of the enumeration.
    if (text == n) return i;
    ++i;
  }
  return -1;
}

TRect MaskRect(const IVqDataPtr& d, const char* l, const char* t, const char* r, const char* b) {
  return {d->ReadInteger(l), d->ReadInteger(t), d->ReadInteger(r), d->ReadInteger(b)};
}

bool RectEmpty(const TRect& r) { return r.Right <= r.Left || r.Bottom <= r.Top; }

// An outline that is present but empty is no outline: its bound would be inverted.
void ReadPlateFrame(std::vector<TPoint> points, std::vector<TPoint>& frame, TRect& bound, bool& valid) {
  frame = std::move(points);
  valid = !frame.empty();
  bound = valid ? GetBound(frame) : TRect{0, 0, 0, 0};
}

using figure_points::MaskBound;

}  // namespace

std::string PlateTextToUtf8(std::string_view bytes) {
  // The choice is made for the whole string: one bad sequence sends every byte through the
  // Windows-1252 branch. The bytes C4 42 fail as UTF-8, since 42 is no continuation byte, and come
  // out as U+00C4 and U+0042. Codes the table leaves at 0 become U+FFFD.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    const char32_t cp = c >= 0x80 && c < 0xA0 ? (kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : 0xFFFD) : c;
    AppendUtf8(out, cp);
  }
  return out;
}

// Copies the plate area plus a margin into a new surface and returns its id, or -1 on failure.
// aspect is height over width and differs from 1.0 only on success. The new surface stays in the
// resource table under the returned id, so releasing it falls to the caller.
int32_t CutPlateSurface(TVqDirectX& directx, int32_t source_surface, const TRect& plate_bound, double& aspect) {
  aspect = 1.0;
  const TVqDirectXSurface* source = directx.Resources().GetSurface(source_surface);
  if (!source || source->Deleted || !source->Surface) return -1;
  int32_t id = -1;
  try {
    const TVqSurfaceDesc desc = source->Surface->GetDesc();
    const int32_t W = desc.Width, H = desc.Height;
    TRect r = ConvertVirtualRectToScreen(plate_bound, W);
    // Each side gains 15 percent of the width before cropping; top and bottom gain 25 percent of
    // the height after it, which is why they are clamped again. Away from the borders, and leaving
    // the parity step aside, a 100 x 40 plate becomes 130 x 60, an aspect of about 0.46.
    const int32_t d = RoundHalfEven((r.Right - r.Left) * 0.15);
    r.Left -= d;
    r.Right += d;
    r = CheckCornersParity(CropRect(r, {0, 0, W - 1, H - 1}));
    const int32_t e = RoundHalfEven((r.Bottom - r.Top) * 0.25);
    r.Top = std::max(r.Top - e, 0);
    r.Bottom = std::min(r.Bottom + e, H - 1);
    const int32_t w = r.Right - r.Left, h = r.Bottom - r.Top;
    if (w <= 0 || h <= 0) return -1;
    const HRESULT hr = desc.Format == D3DFMT_X8R8G8B8
                           ? directx.Resources().CreateRenderTarget(&directx, w, h, desc.Format, 0, 0, false, id)
                           : directx.Resources().CreateSurface(&directx, w, h, desc.Format, D3DPOOL_DEFAULT, id);
    if (hr < 0 || id == -1) return -1;
    const TRect dest{0, 0, w, h};
    if (directx.StretchRectToSurface(directx.Resources().GetSurface(id)->Surface, source_surface, &r, &dest,
                                     D3DTEXF_LINEAR) < 0) {
      directx.Resources().DeleteSurface(id);
      return -1;
    }
    aspect = double(h) / double(w);
    return id;
  } catch (const std::exception& ex) {
    // id is still -1 if the failure came before a surface was made; otherwise the unfinished
    // surface is removed here so that it does not leak.
    if (id != -1) directx.Resources().DeleteSurface(id);
    DebugPrintProcLnException(ex);
    return -1;
  }
}

// ---- Plate recognition ----

TVqPlateRecogInfoData::TVqPlateRecogInfoData(const IVqDataPtr& data) {
  FPlate = ReadPlateString(data, "Plate");
  FValid = data->ReadBoolean("Valid");
  FPlateType = ReadEnumName(data, "PlateType", {"plStandart", "plArabic", "plUnknow"}, plUnknow);
  FRecogTime = static_cast<uint32_t>(data->ReadInteger("RecogTime"));
  FConfidence = data->ReadInteger("Confidence");
  FGroupDatas.LoadFromVqData(data);
  FOriginalImageSize = {data->ReadInteger("ImageWidth"), data->ReadInteger("ImageHeight")};
  FDirection = ReadEnumName(data, "Direction", {"lmdApproach", "lmdAway", "lmdUndefined"}, lmdUndefined);
  FCharSize = data->ReadInteger("CharSize");
  FProcTime = data->ReadInteger("ProcTime");
  // The delay is never reported below the processing time: ProcDelay 0 with ProcTime 30 gives 30.
  FDelay = std::max(data->ReadInteger("ProcDelay"), FProcTime);
  FHasColorData = data->Exists("PlateColors");
  if (FHasColorData) {
    const IVqDataPtr colors = data->ReadVqData("PlateColors");
    FPlateBackColor = colors->ReadVqData("BackColor")->ReadInteger("ColorNameRGB", 0xFFFFFF);
    FPlateTextColor = colors->ReadVqData("FontColor")->ReadInteger("ColorNameRGB", 0);
  }
  if (data->Exists("PlateFrame")) {
    ReadPlateFrame(LoadAreaFromVqData(data->ReadVqData("PlateFrame")), FPlateFrame, FPlateFrameBound, FValidFrameBound);
  }
  FCustomData = data->ReadVqData("CustomData");
  const IVqDataPtr mask = data->ReadVqData("Mask");
  FPlateMask = MaskRect(mask, "Left", "Top", "Right", "Bottom");
  // This mask counts as present when its document has items, whatever its size, whereas the two
  // pre-filter masks below count only when their rectangle has a positive width and height.
  FHasPlateMask = data->Exists("Mask") && mask->GetCount() > 0;
  FPreFilterMask = MaskRect(data->ReadVqData("PreFilterMask"), "X1", "Y1", "X2", "Y2");
  FHasPreFiltereMask = !RectEmpty(FPreFilterMask);
  FPreFilterMMRMask = MaskRect(data->ReadVqData("PreFilterMMRMask"), "X1", "Y1", "X2", "Y2");
  FHasPreFiltereMMRMask = !RectEmpty(FPreFilterMMRMask);
  if (data->Exists("MMRData")) FMMRData = TVqLPREventInfoData::TMMRInfoData::Parse(data->ReadVqData("MMRData"));
}

std::string TVqPlateRecogInfoData::GetMotionDetectorClassName() const { return TVqPlateRecogInfo::kClassName; }

IVqDataPtr TVqLPRDisplayDetectorSettings::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("ShowMask", FShowMask);
  data->WriteBoolean("ShowAdvancedInfo", FShowAdvancedInfo);
  data->WriteBoolean("ShowPreFilterMask", FShowPreFilterMask);
  return data;
}

void TVqLPRDisplayDetectorSettings::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  FShowMask = data->ReadBoolean("ShowMask");
  FShowAdvancedInfo = data->ReadBoolean("ShowAdvancedInfo");
  FShowPreFilterMask = data->ReadBoolean("ShowPreFilterMask");
}

TVqPlateRecogInfo::TVqPlateRecogInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame),
      FIntelliFigure(TVqFigure::Make(nullptr, "Figure_Id")) {}

// The object holds one plate, so the index is ignored. The single figure is refreshed on each call
// and stays owned by this object, so callers must not delete it.
TVqFigure* TVqPlateRecogInfo::GetIntelliFigureByIndex(int32_t) const {
  FIntelliFigure->FRect = FData->FPlateFrameBound;
  return FIntelliFigure.get();
}

void TVqPlateRecogInfo::UpdateDrawStates(const TVqLPRDisplayDetectorSettings* settings) {
  FShowMask = settings && settings->FShowMask;
  FShowPreFilterMask = settings && settings->FShowPreFilterMask;
}

std::string TVqPlateRecogInfo::GetStandardPlateFormat() const {
  if (FData->FPlateType != plArabic) return {};
  const std::string format = GetArabianStandardPlateFormatFromCustomData(FData->FCustomData);
  // An empty format yields an empty string, not a bare pair of brackets.
  return format.empty() ? std::string() : "(" + format + ")";
}

void TVqPlateRecogInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  const bool mask = FShowMask && FData->FHasPlateMask;
  const bool pre = FShowPreFilterMask && FData->FHasPreFiltereMask;
  const bool mmr = FShowPreFilterMask && FData->FHasPreFiltereMMRMask;
  // Leaving before the blend object is built keeps the render state untouched when there is
  // nothing to draw. One switch governs both pre-filter rectangles.
  if (!mask && !pre && !mmr) return;
  TVqOverlayBlend blend(directx);
  const auto rect = [&](const TRect& r, uint32_t fill, uint32_t border) {
    const TVqDXRect screen = TVqDXRect::FromRect(MagnifyVirtualRect(r, rd));
    if (fill != 0) directx.RenderTexturedRect(screen, fill);
    directx.RenderRect(screen, border, uint8_t{1});
  };
  if (mask) rect(FData->FPlateMask, 0, 0xFFFF0000u);
  if (pre) rect(FData->FPreFilterMask, 0x8000FF00u, 0xFFC8C800u);
  if (mmr) rect(FData->FPreFilterMMRMask, 0x80C8C800u, 0xFFC8C800u);
}

// ---- Plate reader ----

TVqLPReaderInfoData::TVqLPReaderInfoData(const IVqDataPtr& data) {
  // Valid means that the item exists, so a record without any plates can be valid with an empty
  // list. The masks are read in either case.
  FValid = data->Exists("PlateData");
  if (FValid) {
    const IVqDataPtr plates = data->ReadVqData("PlateData");
    for (int i = 0; i < plates->GetCount(); ++i) {
      const IVqDataPtr item = plates->ReadVqData(i);
      TVqPlateData plate;
      plate.FPlate = ReadPlateString(item, "Text");
      plate.FDirection = ReadEnumName(item, "Direction", {"lmdApproach", "lmdAway", "lmdUndefined"}, lmdUndefined);
      if (item->Exists("PlateFrame")) {
        const IVqDataPtr frame = item->ReadVqData("PlateFrame");
        std::vector<int16_t> values;
        if (frame->GetCount() > 0) values = frame->ReadInt16Array(0);
        ReadPlateFrame(LoadAreaFromArray(values), plate.FPlateFrame, plate.FPlateFrameBound, plate.FValidFrameBound);
      }
      plate.FHasColorData = item->Exists("PlateColors");
      if (plate.FHasColorData) {
        const IVqDataPtr colors = item->ReadVqData("PlateColors");
        plate.FPlateBackColor = colors->ReadVqData("BackColor")->ReadInteger("ColorNameRGB", 0xFFFFFF);
        plate.FPlateTextColor = colors->ReadVqData("FontColor")->ReadInteger("ColorNameRGB", 0);
      }
      FPlates.push_back(std::move(plate));
    }
  }
  FPlateMask = LoadMaskFromArrayVqData(data->ReadVqData("Masks"));
}

std::string TVqLPReaderInfoData::GetMotionDetectorClassName() const { return TVqLPReaderInfo::kClassName; }

TVqLPReaderInfo::TVqLPReaderInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame),
      FIntelliFigure(TVqFigure::Make(nullptr, "Figure_Id")) {}

TVqDXRect TVqLPReaderInfo::GetMaskBound() const { return MaskBound(FData->FPlateMask); }

TVqFigure* TVqLPReaderInfo::GetIntelliFigureByIndex(int32_t index) const {
  // All plates share one figure, so a second call overwrites the rectangle seen through a pointer
  // returned earlier. Use each result before asking for the next.
  if (index < 0 || size_t(index) >= FData->FPlates.size()) return nullptr;
  FIntelliFigure->FRect = FData->FPlates[size_t(index)].FPlateFrameBound;
  return FIntelliFigure.get();
}

void TVqLPReaderInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!FDrawMasks) return;
  TVqMask screen;
  DrawMask(screen, FData->FPlateMask, rd, directx);
}

// ---- TCP event receiver ----

TVqTCPEventReceiverInfoData::TVqTCPEventReceiverInfoData(const IVqDataPtr& data) {
  const IVqDataPtr overlay = data->ReadVqData("Overlay");
  FUseFixedFont = overlay->ReadBoolean("FixedFont");
  FOverlayText = overlay->ReadBoolean("UTF8") ? ReadPlateString(overlay, "Text") : overlay->ReadString("Text");
}

std::string TVqTCPEventReceiverInfoData::GetMotionDetectorClassName() const {
  return TVqTCPEventReceiverInfo::kClassName;
}

// FData has to be filled before FLineCount is initialised, as the lines are counted once, here,
// and the count is reused for every layout.
TVqTCPEventReceiverInfo::TVqTCPEventReceiverInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame),
      FLineCount(GetTextLineCount(FData->FOverlayText)) {}

// Splits the text into columns of whole lines and picks the font, with 66 pixels of the height
// held back. At height 486, 420 remain: 19 lines need 418 and fit in the large font, 20 need 440
// and switch to the small one, which holds 420 / 14 = 30 lines. 65 lines then make (65 + 29) / 30
// = 3 columns. Without a normal font the whole text is one column and font stays -1.
std::vector<std::string> TVqTCPEventReceiverInfo::Columns(const TFontSet& fonts, float panel_height, int32_t& font) const {
  font = -1;
  if (fonts.NormalFontID == -1) return {FData->FOverlayText};
  const bool large = panel_height - 66 > float(FLineCount) * 22;
  const int32_t line_height = large ? 22 : 14;
  if (large) {
    font = FData->FUseFixedFont ? fonts.NormalFixedFontID : fonts.NormalFontID;
  } else {
    font = FData->FUseFixedFont ? fonts.SmallFixedFontID : fonts.SmallFontID;
  }
  // A column is given at least two lines even on a panel too low for them, which also keeps the
  // next division from a zero or negative divisor.
  const int32_t lines = std::max(static_cast<int32_t>(panel_height - 66) / line_height, 2);
  const int32_t count = (FLineCount + lines - 1) / lines;
  std::vector<std::string> columns;
  std::string_view rest = FData->FOverlayText;
  for (int32_t c = 0; c < count; ++c) {
    size_t end = 0;
    int32_t taken = 0;
    // end moves past each line break, so a column keeps its trailing break. When no break is left,
    // the column takes all the remaining text.
    while (taken < lines) {
      const size_t br = rest.find("\r\n", end);
      if (br == std::string_view::npos) {
        end = rest.size();
        break;
      }
      end = br + 2;
      ++taken;
    }
    columns.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return columns;
}

void TVqTCPEventReceiverInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd, const TFontSet& fonts) {
  if (!CanShow() || FData->FOverlayText.empty()) return;
  int32_t font = -1;
  const std::vector<std::string> columns = Columns(fonts, rd.FPanel.GetHeight(), font);
  // An empty list would make columns.size() - 1 wrap further down.
  if (columns.empty()) return;
  struct RestoreFont {
    TVqDirectX& D;
    bool Changed;
    // Puts the default font back on every way out, including an exception, but only if it was
    // changed here.
    ~RestoreFont() {
      if (Changed) D.SetWriteFont(D.DefaultFont());
    }
  } restore{directx, font != -1};
  if (font != -1) directx.SetWriteFont(font);
  TRect rect = rd.FPanel.ToRect();
  std::vector<int32_t> widths;
  for (const std::string& c : columns) {
    const TRect r = directx.GetTextRect(c, TVqDXRect::Create(0, 0, 0, 0), 0).ToRect();
    widths.push_back(r.Right - r.Left + 6);
  }
  // The newest columns stay: walking back from the last, the first that does not fit is left
  // out with all before it (the last is drawn even alone too wide).
  int32_t room = rect.Right - rect.Left;
  size_t first = columns.size() - 1;
  // With 300 pixels and widths 100, 150 and 120, room goes 180, 30, -70, so first ends at 1 and
  // the last two columns are drawn, at offsets 0 and 150.
  for (size_t i = columns.size(); i-- > 0;) {
    room -= widths[i];
    if (room < 0 && i != columns.size() - 1) break;
    first = i;
    if (room < 0) break;
  }
  for (size_t i = first; i < columns.size(); ++i) {
    directx.RenderText(columns[i], rect, 0, true, false);
    rect.Left += widths[i];
  }
}

}  // namespace vq
