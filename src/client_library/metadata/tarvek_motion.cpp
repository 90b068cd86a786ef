/*
 * Loads and draws the detectors whose results are motion grids, masks, judged lines or object
 * boxes, and a people counter that extends the tripwire. The data constructors turn the record's
 * document into plain fields once, and drawing maps those virtual coordinates to the panel each
 * time. Simple motion has two outputs: Draw paints its masks, or the darkened surroundings, on the
 * panel, while DrawToTexture paints the moving cells into a render target the size of the grid.
 * The other detectors take their colours from alarm percentages or from a good-or-bad verdict per
 * line.
 */
#include "client_library/metadata/tarvek_motion.h"

#include <algorithm>
#include <cstring>

#include "data/vq_data.h"
#include "client_library/drawing/even_odd_fill.h"
#include "client_library/metadata/figure_points.h"
#include "client_library/render/direct_x.h"
#include "client_library/render/resources.h"
#include "video/frame/video_frame.h"

namespace vq {

namespace {

constexpr uint32_t kMotionCellColor = 0xAAFF0000u;
constexpr uint32_t kInvertedMaskColor = 0xC0404040u;
constexpr TD3DRenderState kSrcBlendState = static_cast<TD3DRenderState>(19);  // D3DRS_SRCBLEND
constexpr uint32_t kBlendOne = 2;                                               // D3DBLEND_ONE

// Returns false and leaves the switch as it was when the settings are null or of another type.
// Tarvek settings without any flags do switch it off, because a flag they do not hold reads as
// false.
bool ShowMaskFlag(const TVqBaseDisplayDetectorSettings* settings, bool& flag) {
  const auto* s = dynamic_cast<const TVqTarvekDisplaySettings*>(settings);
  if (!s) return false;
  flag = s->Flag(0);
  return true;
}

using figure_points::MaskBound;

// The corners are not sorted, so Left may exceed Right. Callers use them as the two ends of a
// line, and sorting would turn the line from (0, 10) to (10, 0) into the other diagonal.
TRect ReadCorners(const IVqDataPtr& d) {
  return {d->ReadInteger("X0"), d->ReadInteger("Y0"), d->ReadInteger("X1"), d->ReadInteger("Y1")};
}

}  // namespace

float JudgedLineWidth(const TVqMotionInfoRenderingData& rd) {
  // The width follows the panel: 640 pixels give 2. The lower limit is reached at 160 pixels and
  // the upper one at 800, so lines neither vanish on small panels nor swell on large ones.
  return std::clamp(rd.FPanel.GetWidth() / 320.0f, 0.5f, 2.5f);
}

// ---- Simple motion ----

void WriteMotionGrid(const IVqImagePtr& image, int32_t grid_width, int32_t grid_height, uint8_t* bits, int32_t pitch,
                     int32_t texture_width, int32_t texture_height, uint32_t color) {
  if (!image || !bits) return;
  // The grid is written only where the image has the cell and the texture the texel.
  const int32_t w = std::min({grid_width, texture_width, image->GetWidth()});
  // The smallest of the three sizes wins: a grid 48 high with an image of 40 rows writes 40.
  // Texels beyond that are not touched, and a size of zero or less writes nothing.
  const int32_t h = std::min({grid_height, texture_height, image->GetHeight()});
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* cells = image->GetPtrOfPixelRow(y);
    // The pitch counts bytes and can be more than four times the width, so the row is found on the
    // byte pointer before the cast. Widening y first keeps the product from overflowing 32 bits.
    auto* row = reinterpret_cast<uint32_t*>(bits + static_cast<ptrdiff_t>(y) * pitch);
    for (int32_t x = 0; x < w; ++x) {
      // The value 1 alone marks motion. Other values, and rows without a pointer, are written as
      // zero and not skipped, so that nothing the texel held before shows through.
      const uint32_t v = cells && cells[x] == 1 ? color : 0u;
      std::memcpy(row + x, &v, sizeof v);
    }
  }
}

TVqSimpleMotionInfoData::TVqSimpleMotionInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame)
    : TVqTarvekMotionInfoData(data) {
  if (source_frame) FRotateType = source_frame->GetRotationType();
  if (data) {
    const IVqDataPtr motions = data->ReadVqData("Motions");
    for (int i = 0; i < motions->GetCount(); ++i) {
      const IVqDataPtr m = motions->ReadVqData(i);
      TMaskData entry;
      // An entry without a grid stays in the list with no image: Draw still paints its masks,
      // while DrawToTexture passes over it.
      if (m->Exists("Motion")) entry.FImage = CreateVqImage(m->ReadVqMem("Motion"));
      entry.FAlarmPercent = m->ReadDouble("AlarmPercent");
      entry.FDetectPercent = m->ReadDouble("DetectPercent");
      entry.FMask = LoadMaskFromArrayVqData(m->ReadVqData("Masks"));
      if (source_frame) {
        // The masks are turned once, here, and the grid image stays as the camera sent it.
        // DrawToTexture makes up for that by turning its texture coordinates; turning the image
        // here as well would turn it twice.
        RotateMask(entry.FMask, FRotateType, source_frame->GetRotatedWidth(), source_frame->GetRotatedHeight());
      }
      FData.push_back(std::move(entry));
    }
  }
  FMaskWidth = FResolution.cx;
  FMaskHeight = FResolution.cy;
  // The whole grid as one rectangle, which DrawToTexture uses for entries without masks. Without
  // data the resolution is zero and the rectangle has no area.
  FScreenPoly = {TPoint{0, 0}, TPoint{FMaskWidth, 0}, TPoint{FMaskWidth, FMaskHeight}, TPoint{0, FMaskHeight}};
}

std::string TVqSimpleMotionInfoData::GetMotionDetectorClassName() const { return TVqSimpleMotionInfo::kClassName; }

int32_t TVqSimpleMotionInfoData::RenderMaskTexture(TVqDirectX& directx, const IVqImagePtr& image) const {
  // The adapter number is part of the pool's name, so each adapter draws its textures from a pool
  // of its own.
  TVqTexturePool* pool = directx.Resources().GetTexturePool("SimpleMotion" + std::to_string(directx.Adapter()));
  // DrawToTexture takes -1 as the sign to skip the entry.
  if (!pool || !image || FMaskWidth <= 0 || FMaskHeight <= 0) return -1;
  const int32_t id = pool->GetTexture(&directx, FMaskWidth, FMaskHeight, D3DFMT_A8R8G8B8, 0, D3DPOOL_MANAGED, 0);
  TVqDirectXTexture* texture = directx.Resources().GetTexture(id);
  if (!texture || !texture->Texture) return id;
  TVqLockedRect locked;
  if (texture->Texture->LockRect(0, locked, nullptr, 0) < 0) return id;
  const TVqSurfaceDesc& desc = texture->Texture->GetDesc();
  // The write is bounded by the size the texture reports as well as by the size that was asked
  // for.
  WriteMotionGrid(image, FMaskWidth, FMaskHeight, locked.Bits, locked.Pitch, desc.Width, desc.Height, kMotionCellColor);
  texture->Texture->UnlockRect(0);
  return id;
}

void TVqSimpleMotionInfoData::DrawToTexture(TVqDirectX& directx, int32_t target) const {
  TVqMotionInfoRenderingData rd;
  // The target is treated as a panel with one pixel per grid cell, so the mapped mask points are
  // grid positions and can be turned straight into texture coordinates.
  rd.FPanel = TVqDXRect::Create(0, 0, float(FMaskWidth), float(FMaskHeight));
  rd.FZoomRect = WholeImageRect();
  const bool turned = FRotateType == rt90 || FRotateType == rt270;
  // After a quarter turn the picture's sides change places: a grid of 64 by 48 belongs to a
  // picture of 48 by 64.
  if (turned) rd.FImageSize = {FMaskHeight, FMaskWidth};
  // Leaves before the target is activated, so there is nothing to restore, and keeps the divisions
  // by width and height below from meeting a zero.
  if (FMaskWidth <= 0 || FMaskHeight <= 0) return;
  directx.ActivateRenderTargetTexture(target);
  // Puts the state back on every way out once the target is active, and gives up the target last.
  struct Restore {
    TVqDirectX& D;
    int32_t Target;
    ~Restore() {
      D.SetFilter(true);
      D.SetTextureAddressMode(1);
      D.SetAlphaBlend(false);
      D.DeActivateRenderTargetTexture(Target);
    }
  } restore{directx, target};
  // Cleared once, before the loop, so that the entries build up on one another.
  directx.ClearTarget(0);
  const float w = float(FMaskWidth), h = float(FMaskHeight);
  // Texture corners of the grid for a turned picture: the grid keeps the camera's orientation.
  const auto tex = [&](float x, float y) -> D3DXVECTOR2 {
    // Dividing by the grid size gives 0 to 1. For rt90 the corner (0, 0) then reads the texture at
    // (0, 1), and the corner (w, 0) reads it at (0, 0).
    const float u = x / w, v = y / h;
    switch (FRotateType) {
      case rt90: return {v, 1 - u};
      case rt270: return {1 - v, u};
      default: return {u, v};
    }
  };
  for (const TMaskData& entry : FData) {
    const int32_t t = RenderMaskTexture(directx, entry.FImage);
    if (t == -1) continue;
    directx.SetTexture(t);
    directx.SetAlphaTest(false);
    directx.SetAlphaBlend(true);
    directx.SetDestBlend(directx.Features().Blend_DestColor);
    directx.SetTextureAddressMode(3);
    // With a source factor of one the cell colour goes in at full strength, not scaled by its
    // alpha.
    directx.D3DDevice()->SetRenderState(kSrcBlendState, kBlendOne);
    std::vector<std::vector<TPoint>> polygons;
    for (const TVqArea& area : entry.FMask) {
      if (area.size() < kMinAreaPoints) continue;
      std::vector<TPoint> screen;
      for (const TPoint& p : area) screen.push_back(AreaPointToPanel(p, rd));
      polygons.push_back(std::move(screen));
    }
    // The test is on the entry's masks and not on the polygons kept: without masks the whole grid
    // is drawn, but masks whose areas are all too short draw nothing.
    if (entry.FMask.empty()) polygons.emplace_back(FScreenPoly.begin(), FScreenPoly.end());
    for (const auto& polygon : polygons) {
      std::vector<TVqScreenVertex> v;
      // Each polygon carries the grid texture at its own position, so a moving cell shows only
      // where a mask covers it.
      for (const TPoint& p : polygon) v.push_back(CreateVertex({float(p.X), float(p.Y)}, tex(float(p.X), float(p.Y)), DXColorWhite));
      directx.RenderTexturedPolygon(v, DXColorWhite);
    }
  }
}

TVqSimpleMotionInfo::TVqSimpleMotionInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame, source_frame) {}

// This detector hangs on the motion display feature alone; the base class is not asked.
bool TVqSimpleMotionInfo::CanShow() const { return (GetDisplayFeatureFlags() & kDisplayFeatureMotion) != 0; }

void TVqSimpleMotionInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  ShowMaskFlag(settings, FShowMask);
}

float TVqSimpleMotionInfo::GetDetectRatio(int32_t mask_index) const {
  // The index counts the record's "Motions" entries, not the areas inside their masks. Outside the
  // range the ratio is 0.
  if (mask_index < 0 || mask_index >= GetMaskCount()) return 0;
  return static_cast<float>(FData->FData[size_t(mask_index)].FDetectPercent);
}

void TVqSimpleMotionInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FShowMask) return;
  TVqOverlayBlend blend(directx);
  if (FInvertMode) {
    // Everything outside the masks darkened: the drawing surface's inverted even-odd fill over
    // the masks' zones, each zone mapped as the areas are.
    std::vector<std::vector<D3DXVECTOR2>> outlines;
    // The zones of all entries are gathered before the fill. Darkening entry by entry would cover
    // the zones of the others.
    for (const TVqSimpleMotionInfoData::TMaskData& entry : FData->FData) {
      for (const TVqArea& area : entry.FMask) {
        if (area.size() < 3) continue;
        std::vector<TPoint> screen;
        for (const TPoint& p : area) screen.push_back(AreaPointToPanel(p, rd));
        outlines.push_back(ScreenOutline(screen));
      }
    }
    FillEvenOdd(directx, outlines, rd.FPanel.ToRect(), true, kInvertedMaskColor, true);
    return;
  }
  for (const TVqSimpleMotionInfoData::TMaskData& entry : FData->FData) {
    // Only receives the mapped points; each entry starts with an empty one.
    TVqMask screen;
    DrawMask(screen, entry.FMask, rd, directx);
  }
}

// ---- Cover and stolen object ----

TVqAlarmMaskInfoData::TVqAlarmMaskInfoData(const IVqDataPtr& data, std::string class_name)
    : TVqTarvekMotionInfoData(data), FClassName(std::move(class_name)) {
  if (data) FMask = LoadMaskFromArrayVqData(data->ReadVqData("Masks"));
}

TVqAlarmMaskInfo::TVqAlarmMaskInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, std::string class_name)
    : TVqTarvekMotionInfo(record, source_frame), FClassName(std::move(class_name)) {
  // Without a record the data stays null, and for that reason Draw and GetMaskBound test FData.
  if (record) LoadData(record, source_frame);
}

void TVqAlarmMaskInfo::LoadData(const IVqDataPtr& record, IVqVideoFrame*) {
  // The data gets a copy of the class name, so FClassName has to be set before this runs; the
  // constructor's initialiser list sees to that.
  FData = std::make_unique<TVqAlarmMaskInfoData>(RecordData(record), FClassName);
}

TVqDXRect TVqAlarmMaskInfo::GetMaskBound() const {
  return FData ? MaskBound(FData->FMask) : TVqMotionInfo::GetMaskBound();
}

void TVqAlarmMaskInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  ShowMaskFlag(settings, FShowMask);
}

void TVqAlarmMaskInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FShowMask || !FData) return;
  TVqOverlayBlend blend(directx);
  TVqMask screen;
  DrawColorMask(screen, FData->FMask, rd, directx, FData->FAlarmColor.ToARGB(), FData->FAlarmBorderColor.ToARGB());
}

// ---- Rotation ----

TVqTarvekRotationInfoData::TVqTarvekRotationInfoData(const IVqDataPtr& data) : TVqTarvekMotionInfoData(data) {
  if (!data) return;
  const IVqDataPtr lines = data->ReadVqData("Lines");
  for (int i = 0; i < lines->GetCount(); ++i) {
    const TRect c = ReadCorners(lines->ReadVqData(i));
    // Every line begins as bad, so one that gets no verdict below is never shown as good.
    FLines.push_back({{c.Right, c.Bottom}, false, {c.Left, c.Top}});
  }
  const IVqDataPtr good = data->ReadVqData("IsGood");
  // Verdicts are matched to lines by position, and the lists may differ in length: with three
  // lines and two verdicts the third line stays bad, and surplus verdicts are ignored.
  for (int i = 0; i < good->GetCount() && size_t(i) < FLines.size(); ++i) FLines[size_t(i)].FGood = good->ReadBoolean(i);
}

std::string TVqTarvekRotationInfoData::GetMotionDetectorClassName() const { return TVqTarvekRotationInfo::kClassName; }

TVqTarvekRotationInfo::TVqTarvekRotationInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame) {}

void TVqTarvekRotationInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  ShowMaskFlag(settings, FShowLines);
}

TVqTarvekRotationLine TVqTarvekRotationInfo::GetLineByIndex(int32_t index) const {
  // An index outside the list gives a default line, so a caller who must tell the two apart has to
  // check the count first.
  if (index < 0 || index >= GetLineCount()) return {};
  return FData->FLines[size_t(index)];
}

void TVqTarvekRotationInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FShowLines) return;
  TVqOverlayBlend blend(directx);
  const float w = JudgedLineWidth(rd);
  for (const TVqTarvekRotationLine& line : FData->FLines) {
    const TPoint s = MagnifyVirtualPoint(line.FStart, rd), e = MagnifyVirtualPoint(line.FEnd, rd);
    directx.RenderLine({float(s.X), float(s.Y)}, {float(e.X), float(e.Y)}, line.FGood ? kJudgedLineGood : kJudgedLineBad,
                       w);
  }
}

// ---- Abandoned object ----

TVqAbandonedObjectData::TVqAbandonedObjectData(const IVqDataPtr& item) {
  const IVqDataPtr r = item->ReadVqData("Rect");
  // These corners are numbered from 1, not from 0 as in ReadCorners, which would take X1 for the
  // right side.
  FRect = {r->ReadInteger("X1"), r->ReadInteger("Y1"), r->ReadInteger("X2"), r->ReadInteger("Y2")};
  FID = item->ReadInt64("Id");
  FAlarmPercent = item->ReadDouble("AlarmPercent ");  // the key ends with a blank
  // The colour is settled at load from the object's own percentage, so a box can differ from the
  // mask, which is painted in the detector's colour.
  FColor = AlarmFillColor(FAlarmPercent).ToARGB();
}

TVqAbandonedObjectInfoData::TVqAbandonedObjectInfoData(const IVqDataPtr& data) : TVqTarvekMotionInfoData(data) {
  if (!data) return;
  FMask = LoadMaskFromArrayVqData(data->ReadVqData("Masks"));
  FDetectPercent = data->ReadDouble("DetectPercent");
  const IVqDataPtr objects = data->ReadVqData("AbandonedObjects");
  for (int i = 0; i < objects->GetCount(); ++i) FAbandonedObjects.emplace_back(objects->ReadVqData(i));
}

std::string TVqAbandonedObjectInfoData::GetMotionDetectorClassName() const {
  return TVqTarvekAbandonedObjectInfo::kClassName;
}

const TVqAbandonedObjectData* TVqAbandonedObjectInfoData::GetAbandonedObjectByIndex(int32_t index) const {
  // The pointer leads into the vector: it holds as long as this data lives and the list is not
  // changed.
  return index >= 0 && index < GetAbandonedObjectCount() ? &FAbandonedObjects[size_t(index)] : nullptr;
}

TVqTarvekAbandonedObjectInfo::TVqTarvekAbandonedObjectInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqDetectorInfo(record, source_frame) {}

TVqDXRect TVqTarvekAbandonedObjectInfo::GetMaskBound() const { return MaskBound(FData->FMask); }

void TVqTarvekAbandonedObjectInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  ShowMaskFlag(settings, FShowMask);
}

void TVqTarvekAbandonedObjectInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow() || !FShowMask) return;
  TVqOverlayBlend blend(directx);
  TVqMask screen;
  // The mask goes first so that the object boxes lie on top of its fill.
  DrawColorMask(screen, FData->FMask, rd, directx, FData->FAlarmColor.ToARGB(), FData->FAlarmBorderColor.ToARGB());
  for (const TVqAbandonedObjectData& object : FData->FAbandonedObjects) {
    RenderSpecRect(directx, TVqDXRect::FromRect(MagnifyVirtualRect(object.FRect, rd)), object.FColor, 2);
  }
}

// ---- People counter of version 2.0 ----

TVqTarvekPeopleCounterInfoData::TVqTarvekPeopleCounterInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame)
    : TVqTarvekTripwireInfoData(data, source_frame) {
  if (!data) return;
  FTripCountRight = data->ReadInteger("LeftToRight");
  FTripCountLeft = data->ReadInteger("RightToLeft");
  // The tripwire constructor has already read its own line; a "Line" item replaces it with one of
  // two points. The line colours are kept from there, at least one being present.
  if (data->Exists("Line")) {
    const TRect c = ReadCorners(data->ReadVqData("Line"));
    FMask = {{c.Left, c.Top}, {c.Right, c.Bottom}};
  }
  FRects.clear();
  const char* const kNames[] = {"First", "Middle", "Last"};
  for (size_t i = 0; i < 3; ++i) {
    // The place in the list tells which zone a rectangle is, so a missing zone before a present
    // one leaves a default rectangle. With "Last" alone the list has three entries, the first two
    // default; with "First" alone it has one.
    if (!data->Exists(kNames[i])) continue;
    if (FRects.size() < i + 1) FRects.resize(i + 1);
    FRects[i] = ReadCorners(data->ReadVqData(kNames[i]));
  }
}

TVqTarvekPeopleCounterInfo::TVqTarvekPeopleCounterInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
    : TVqTarvekTripwireInfo(nullptr, nullptr) {
  // The base was given no record, so it loaded no tripwire data that would be replaced here. The
  // real frame is passed now because the tracker figures are looked up through it, and the
  // inherited Draw then works on this data.
  FData = std::make_unique<TVqTarvekPeopleCounterInfoData>(RecordData(record), source_frame);
}

}  // namespace vq
