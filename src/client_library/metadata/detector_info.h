// What most detector members share, written once: the data parsed from the record, owned for the
// member's life and read through Data(), and the registered class name as the member's own
// (TVqDetectorInfo); for a detector whose data lists the figures a viewer may zoom in on, those
// figures handed out for the zoom (TVqZoomableDetectorInfo); for a tracker, its OSD text, status,
// debug images, first area and figures by index and ID as well, and its overlay of areas, OSD
// text and figures (TVqTrackerDetectorInfo). A member adds only what is its own.
//
// TSelf is the member (its kClassName is the name it answers); TData its parsed data, made from
// the record's "Data" document and any further constructor arguments once TBase has read the
// record; TBase the family's base (TVqMotionInfo unless the family has its own). Ownership,
// threading and failures as for every member (motion_info_base.h): a data constructor that
// raises fails the member's construction.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client_library/metadata/figure.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/render/direct_x.h"

namespace vq {

template <class TSelf, class TData, class TBase = TVqMotionInfo>
class TVqDetectorInfo : public TBase {
 public:
  std::string GetClassName() const override { return TSelf::kClassName; }
  const TData& Data() const { return *FData; }

 protected:
  template <class... TArgs>
    requires std::constructible_from<TData, IVqDataPtr, TArgs...>
  TVqDetectorInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, TArgs&&... data_args)
      : TBase(record, source_frame),
        FData(std::make_unique<TData>(RecordData(record), std::forward<TArgs>(data_args)...)) {}
  // Data a subclass parsed itself, of a richer kind than TData.
  TVqDetectorInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, std::unique_ptr<TData> data)
      : TBase(record, source_frame), FData(std::move(data)) {}

  std::unique_ptr<TData> FData;
};

// Figures is the data's figure list (&TData::FFigures or the like).
template <class TSelf, class TData, auto Figures, class TBase = TVqMotionInfo>
class TVqZoomableDetectorInfo : public TVqDetectorInfo<TSelf, TData, TBase> {
 public:
  bool SupportIntelliZoom() const override { return true; }
  uint32_t GetIntelliFigureCount() const override { return static_cast<uint32_t>(ZoomFigures().Count()); }
  TVqFigure* GetIntelliFigureByIndex(int32_t index) const override { return ZoomFigures().At(index); }

 protected:
  using TVqDetectorInfo<TSelf, TData, TBase>::TVqDetectorInfo;

 private:
  const auto& ZoomFigures() const { return (*this->FData).*Figures; }
};

// TData has FOSD, FStatus, FAreas, FDebugImages and the figure list FFigures.
template <class TSelf, class TData, class TBase = TVqMotionInfo>
class TVqTrackerDetectorInfo : public TVqZoomableDetectorInfo<TSelf, TData, &TData::FFigures, TBase> {
 public:
  // The first area in pixels at width; the whole width x height without areas.
  std::vector<TPoint> GetArea(int32_t width, int32_t height) const {
    return FirstAreaInPixels(this->FData->FAreas, width, height);
  }
  TRect GetBoundingBox() const { return FBoundingBox; }
  void SetShowOSDState(bool show) { FShowOSD = show; }
  void SetShowMaskState(bool show) { FShowMask = show; }
  // The tracked figures (untracked ones too with show_untracked).
  void DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data, bool show_untracked) {
    RenderFigures(this->FData->FFigures.template Pointers<TVqFigure>(), directx, render_data,
                  this->FFigureRenderOptions, show_untracked);
  }
  const std::string& GetOSD() const { return this->FData->FOSD; }
  const std::string& GetStatus() const { return this->FData->FStatus; }
  const IVqDataPtr& GetDebugImages() const { return this->FData->FDebugImages; }
  int32_t GetFigureCount() const { return this->FData->FFigures.Count(); }
  // nullptr outside 0 .. count - 1, or for an ID no figure has.
  TVqFigure* GetFigure(int32_t index) const { return this->FData->FFigures.At(index); }
  TVqFigure* GetFigureByID(int32_t id) const { return this->FData->FFigures.ByID(id); }
  int32_t IndexOfFigure(int32_t id) const { return this->FData->FFigures.IndexOf(id); }

 protected:
  using TVqZoomableDetectorInfo<TSelf, TData, &TData::FFigures, TBase>::TVqZoomableDetectorInfo;

  // Alpha-blended: the areas when shown, the OSD text over the panel when shown and, unless only
  // the mask is asked, the figures (untracked ones too with show_untracked). Nothing when the
  // member may not show.
  void DrawTracker(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data, bool show_untracked) {
    if (!this->CanShow()) return;
    TVqOverlayBlend blend(directx);
    if (FShowMask) {
      TVqMask screen;
      DrawMask(screen, this->FData->FAreas, render_data, directx);
    }
    if (FShowOSD) directx.RenderText(this->FData->FOSD, render_data.FPanel.ToRect(), 0, true, false);
    if (!render_data.FMaskOnly) DrawMatchedFigures(directx, render_data, show_untracked);
  }

  bool FShowOSD = false;
  bool FShowMask = true;
  TRect FBoundingBox;
};

}  // namespace vq
