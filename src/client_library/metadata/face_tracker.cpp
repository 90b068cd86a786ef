/*
 * Turns a record's face list into figures and draws them over the video panel. The data
 * constructor reads the record once and builds one figure per entry, with gender counts kept
 * alongside. The member's Draw then passes those figures to RenderFigures, and a figure's own Draw
 * takes its corners from FaceQuad, its label from LabelText and its colours from LabelColors.
 * These helpers share the figure's customisation record, which counts only while FIsCustomize is
 * set. Loading a figure clears that flag, so customisation has to be applied after loading.
 */
#include "client_library/metadata/face_tracker.h"

#include <cmath>
#include <cstdio>

#include "data/messages/alarm_names.h"
#include "data/vq_data.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/fast_font.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct TGenderColors {
  uint32_t Border, Fill;
};
// Border and fill share a hue, the fill at alpha 0x40, about a quarter opaque, so the face stays
// visible beneath it. The default case takes the unidentified gender as well as 255.
TGenderColors GenderColors(uint8_t gender) {
  switch (gender) {
    case HQY_GENDER_MALE: return {0xFF0000FFu, 0x400000FFu};
    case HQY_GENDER_FEMALE: return {0xFFFF0000u, 0x40FF0000u};
    default: return {0xFF00FF00u, 0x4000FF00u};
  }
}

// The one-byte value of an enumeration stored by name; 255 when absent or not a value.
uint8_t ReadEnumByte(const IVqDataPtr& data, const char* key, std::initializer_list<const char*> names) {
  if (!data->Exists(key)) return 255;
  const std::string text = data->ReadString(key);
  // The position in names is the value returned, so a caller's list must follow the order of the
  // constants its result is compared with: "HQY_GENDER_MALE" stands second and gives 1.
  uint8_t i = 0;
  for (const char* n : names) {
    if (text == n) return i;
    ++i;
  }
  return 255;
}

// The position a track ID picks in a list of `count` items: the remainder, never negative.
size_t PickByTrackID(int64_t id, size_t count) {
  const auto n = static_cast<int64_t>(count);
  // In C++ the remainder takes the sign of the dividend: for ID -1 and 3 items, -1 % 3 is -1,
  // adding 3 gives 2, and the last % keeps it at 2. The count must not be 0, so callers test for
  // an empty list first.
  return static_cast<size_t>(((id % n) + n) % n);
}


}  // namespace

std::string FormatFaceTime(int64_t ms) {
  if (ms < 0) ms = 0;
  char text[48];
  // Minutes are not carried into hours: 3725000 ms gives "62:05.000".
  std::snprintf(text, sizeof text, "%02lld:%02lld.%03lld", static_cast<long long>(ms / 60000),
                static_cast<long long>(ms % 60000 / 1000), static_cast<long long>(ms % 1000));
  return text;
}

// A null document leaves the figure as it was.
void TVqFaceFigure::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  FFaceCenter = {};
  const IVqDataPtr face = data->ReadVqData("Face");
  // The keys count from 1, X1/Y1 to X4/Y4. FaceQuad and Draw rely on the corner order: 0 to 1 is
  // the top edge, 2 to 3 the bottom edge running back.
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i + 1);
    FFacePoly[size_t(i)] = {face->ReadInteger("X" + n), face->ReadInteger("Y" + n)};
  }
  FID = data->ReadInteger("TrackID");
  FAge = data->ReadInteger("Age");
  FAgeValid = GetAgeGroupFromVqData(FAge, *data, FAgeGroup);
  FRot = data->ReadInteger("RotationDeg");
  // Derived from the corners, so it must follow the loop that reads them.
  FRect = GetBound(FFacePoly);
  FGender = ReadEnumByte(data, "Gender", {"HQY_GENDER_UNIDENTIFIED", "HQY_GENDER_MALE", "HQY_GENDER_FEMALE"});
  FTracked = data->ReadBoolean("Tracked");
  FIsFrontal = data->ReadBoolean("IsFrontal");
  FTotalTime = data->ReadInt64("TotalTime");
  FFrontalTime = data->ReadInt64("FrontalTime");
  FGlassesPresent = ReadEnumByte(data, "GlassesPresent", {"HQY_GLASS_UNKNOWN", "HQY_GLASS_NOTPRESENT", "HQY_GLASS_PRESENT"});
  FIsCustomize = false;
}

std::string TVqFaceFigure::LabelText() const {
  const auto group = [&] { return std::to_string(FAgeGroup.Lo) + "-" + std::to_string(FAgeGroup.Hi); };
  if (FIsCustomize && !FCustomInfo.CustomTextList.empty()) {
    // A custom text replaces the whole label, so gender, frontal mark, times and glasses are left
    // out. With three texts, track ID 7 picks index 1.
    std::string text = FCustomInfo.CustomTextList[PickByTrackID(FID, FCustomInfo.CustomTextList.size())];
    if (FAgeValid && !FCustomInfo.HideAge) text += " (" + group() + ")";
    return text;
  }
  std::string text = GetGenderName(FGender == 255 ? -1 : FGender);
  // The bracket holds whichever parts exist: "(Frontal, 25-32)", "(Frontal)" or "(25-32)".
  if (FAgeValid || FIsFrontal) {
    text += "(";
    if (FIsFrontal) text += "Frontal";
    if (FAgeValid) text += (FIsFrontal ? ", " : "") + group();
    text += ")";
  }
  if (HasRenderFigureOption(FRenderOptions, rfoAdvancedInfo)) {
    text += "\n\rTotal: " + FormatFaceTime(FTotalTime) + "\n\rFrontal: " + FormatFaceTime(FFrontalTime);
  }
  if (HasRenderFigureOption(FRenderOptions, rfoGlassTip) && FGlassesPresent == HQY_GLASS_PRESENT) text += "\n\rGlasses: Yes";
  return text;
}

void TVqFaceFigure::LabelColors(uint32_t& text, uint32_t& back, uint32_t& border) const {
  border = GenderColors(FGender).Border;
  text = 0xFFFFFFFFu;
  back = 0xA0202020u;
  if (!FIsCustomize) return;
  const TVqFaceTrackerCustomizeInfo& c = FCustomInfo;
  // Colours chosen by track ID need both lists; a short or empty list keeps the set colours.
  if (c.RandomSelectColor && !c.CustomBackColors.empty() && c.CustomTextColors.size() >= c.CustomBackColors.size()) {
    // The index is taken from the back colour count and used in both lists, which is why the text
    // list may be longer but not shorter.
    const size_t k = PickByTrackID(FID, c.CustomBackColors.size());
    text = c.CustomTextColors[k];
    back = c.CustomBackColors[k];
  } else {
    text = c.TextColor;
    back = c.TextBackColor;
  }
  // The box is still drawn with an outline, which disappears by matching the background.
  if (c.HideTextBorder) border = back;
}

std::array<D3DXVECTOR2, 4> TVqFaceFigure::FaceQuad(const TVqMotionInfoRenderingData& rd) const {
  std::array<TPoint, 4> p;
  for (size_t i = 0; i < 4; ++i) p[i] = MagnifyVirtualPoint(FFacePoly[i], rd);
  float c = 0, d = 0;
  // Growth is 15% of the top edge's width and of the left edge's height, weighted towards the
  // hair. An upright 100 x 100 face gains 15 on each side, 45 above and 16.5 below, giving 130 x
  // 161.5.
  if (FIsCustomize && FCustomInfo.ScaleForHead) {
    c = float((p[1].X - p[0].X) * 0.15);
    d = float((p[3].Y - p[0].Y) * 0.15);
  }
  return {D3DXVECTOR2{p[0].X - c, p[0].Y - 3 * d}, D3DXVECTOR2{p[1].X + c, p[1].Y - 3 * d},
          D3DXVECTOR2{p[2].X + c, p[2].Y + 1.1f * d}, D3DXVECTOR2{p[3].X - c, p[3].Y + 1.1f * d}};
}

void TVqFaceFigure::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  D3DXVECTOR2 centre{};
  for (const TPoint& v : FFacePoly) {
    const TPoint s = MagnifyVirtualPoint(v, rd);
    centre.x += s.X / 4.0f;
    centre.y += s.Y / 4.0f;
  }
  // Stored before the early return, so the centre is current even for a face that is not shown.
  // That return skips the label and arrow too.
  FFaceCenter = centre;
  if (FIsCustomize && FCustomInfo.DoNotShowFace) return;
  const TGenderColors colors = GenderColors(FGender);
  const std::array<D3DXVECTOR2, 4> q = FaceQuad(rd);
  const D3DXVECTOR2 tex[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<TVqScreenVertex> quad;
  for (size_t i = 0; i < 4; ++i) quad.push_back(CreateVertex(q[i], tex[i], colors.Fill));
  // Only a customised male or female face can have a texture; -1 selects the tinted polygon.
  const int32_t texture = !FIsCustomize                            ? -1
                          : FGender == HQY_GENDER_MALE   ? FCustomInfo.CustomMaleID
                          : FGender == HQY_GENDER_FEMALE ? FCustomInfo.CustomFemaleID
                                                                   : -1;
  directx.SetAlphaBlend(true);
  if (texture >= 0) {
    directx.SetTexture(texture);
    directx.RenderTexturedPolygon(quad, 0xFFFFFFFFu);
    directx.SetTexture(-1);
  } else {
    directx.RenderPolygon(quad, colors.Border, true);
  }

  // The label box along the bottom edge, away from the face.
  const std::string text = LabelText();
  const TVqDXRect measured = directx.GetTextRect(text, rd.FPanel, DT_CENTER | DT_BOTTOM);
  const float w = measured.GetWidth() + 10, h = measured.GetHeight();
  // Runs from corner 2 to corner 3, leftwards on an upright face; the level fallback {-1, 0} keeps
  // that direction.
  const D3DXVECTOR2 e{q[3].x - q[2].x, q[3].y - q[2].y};
  const float len = std::sqrt(e.x * e.x + e.y * e.y);
  uint32_t text_color = 0, back = 0, border = 0;
  LabelColors(text_color, back, border);
  const D3DXVECTOR2 m{q[2].x + e.x / 2, q[2].y + e.y / 2};
  // A face whose bottom edge has no length has no direction for the box: it stands level.
  const D3DXVECTOR2 u = len > 0 ? D3DXVECTOR2{e.x / len, e.y / len} : D3DXVECTOR2{-1, 0};
  // n is the edge direction turned a quarter and scaled to the box height. For u = (-1, 0) it is
  // (0, h), which points down the screen and so away from the face.
  const D3DXVECTOR2 a{u.x * w / 2, u.y * w / 2}, n{u.y * h, -u.x * h};
  const D3DXVECTOR2 b0{m.x + a.x, m.y + a.y}, b1{m.x - a.x, m.y - a.y};
  std::vector<TVqScreenVertex> box = {CreateVertex(b0, {}, back), CreateVertex(b1, {}, back),
                                      CreateVertex({b1.x + n.x, b1.y + n.y}, {}, back),
                                      CreateVertex({b0.x + n.x, b0.y + n.y}, {}, back)};
  directx.RenderPolygon(box, border, true);
  directx.SetAlphaBlend(false);
  // The text gets the upright bounds of the possibly tilted box, rounded outwards. With w = 100, h
  // = 20 and u = (-0.8, -0.6), n is (-12, 16) and the bounds are 80 + 12 = 92 wide and 60 + 16 =
  // 76 high.
  const float l = std::min(b0.x, b1.x) + std::min(0.0f, n.x), t = std::min(b0.y, b1.y) + std::min(0.0f, n.y);
  const TRect text_rect{int32_t(std::floor(l)), int32_t(std::floor(t)), int32_t(std::ceil(l + std::fabs(b0.x - b1.x) + std::fabs(n.x))),
                        int32_t(std::ceil(t + std::fabs(b0.y - b1.y) + std::fabs(n.y)))};
  directx.RenderTextColor(text, text_rect, DT_CENTER | DT_VCENTER, false, text_color, 0, 0, true, false);

  if (HasRenderFigureOption(FRenderOptions, rfoDirection)) {
    // The arrow starts at the middle of the box's outer edge and is 25 pixels long. Screen y grows
    // downwards, so rotation 0 points down and 90 points right.
    const D3DXVECTOR2 s{m.x + n.x, m.y + n.y};
    const double rad = FRot * kPi / 180.0;
    directx.RenderDirection(s, {float(s.x + 25 * std::sin(rad)), float(s.y + 25 * std::cos(rad))}, 0xFFFFFF00u,
                            colors.Border, 4.0f);
  }
}

TVqFaceTrackerInfoData::TVqFaceTrackerInfoData(const IVqDataPtr& data) {
  const IVqDataPtr info = data->ReadVqData("FaceTrackerInfo");
  FOSD = info->ReadText("OSD");
  FStatus = info->ReadString("Status", "Disabled");
  const IVqDataPtr faces = info->ReadVqData("Faces");
  for (int i = 0; i < faces->GetCount(); ++i) {
    auto face = std::make_unique<TVqFaceFigure>();
    face->LoadFromVqData(faces->ReadVqData(i));
    FMaleCount += face->FGender == HQY_GENDER_MALE;
    FFemaleCount += face->FGender == HQY_GENDER_FEMALE;
    // Read before the call because moving face in the same argument list could empty the pointer
    // first.
    const auto id = static_cast<int32_t>(face->FID);
    FFaces.Add(id, std::move(face));
  }
  FHDContent = ReadSelectiveHDContent(info->ReadVqData("SelectiveHD"));
  FAreas = LoadMaskFromVqData(info->ReadVqData("Areas"));
}

std::string TVqFaceTrackerInfoData::GetMotionDetectorClassName() const { return TVqFaceTrackerInfo::kClassName; }

TVqFaceTrackerInfo::TVqFaceTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqZoomableDetectorInfo(record, source_frame) {
  SetRenderFigureOption(rfoGlassTip, true);
  SetRenderFigureOption(rfoDirection, true);
}

void TVqFaceTrackerInfo::SetCustomizeInfo(const TVqFaceTrackerCustomizeInfo& info) {
  // Each face keeps its own copy, so later changes to info have no effect until this is called
  // again.
  for (int32_t i = 0; i < FData->FFaces.Count(); ++i) FData->FFaces.At(i)->SetCustomizeInfo(info);
}

void TVqFaceTrackerInfo::DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  // The final true includes untracked faces.
  RenderFigures(FData->FFaces.Pointers<TVqFigure>(), directx, rd, FFigureRenderOptions, true);
}

void TVqFaceTrackerInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  if (FShowOSD) directx.RenderText(FData->FOSD, rd.FPanel.ToRect(), 0, true, false);
  if (!rd.FMaskOnly) DrawMatchedFigures(directx, rd);
}

}  // namespace vq
