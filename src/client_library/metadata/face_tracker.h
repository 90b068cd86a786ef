// The face tracker ("AlaramDetectorFaceTracker", spelled so): per frame the faces a camera sees,
// each a quadrilateral with track ID, age group, gender, frontal time, glasses and head
// rotation, drawn as a tinted quad in its gender's colour with a label box along its bottom
// edge and an optional direction arrow. A viewer may restyle the faces (textures, texts,
// colours, head-sized boxes) through one customisation record.
//
// Track IDs choose custom texts and colours by their remainder, taken non-negative; empty
// custom lists choose nothing (the default texts and colours stay).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events/action_filter.h"
#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/figure.h"
#include "client_library/metadata/figure_list.h"
#include "client_library/metadata/motion_info_base.h"
#include "client_library/metadata/tracker.h"
#include "video/areas/areas.h"

namespace vq {

struct TVqFaceTrackerCustomizeInfo {
  bool HideAge = false;
  int32_t TextFont = -1;
  uint32_t TextColor = 0xFFFFFFFFu;
  bool ScaleForHead = false;
  int32_t CustomMaleID = -1;
  uint32_t TextBackColor = 0xA0202020u;
  bool HideTextBorder = false;
  std::vector<std::string> CustomTextList;
  int32_t CustomFemaleID = -1;
  bool DoNotShowFace = false;
  std::vector<uint32_t> CustomBackColors;
  std::vector<uint32_t> CustomTextColors;
  bool RandomSelectColor = false;
};

// "mm:ss.zzz" of a time in milliseconds.
std::string FormatFaceTime(int64_t milliseconds);

class TVqFaceFigure : public TVqFigure {
 public:
  TVqFaceFigure() : TVqFigure("TrackID") {}
  void LoadFromVqData(const IVqDataPtr& data) override;
  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  void SetCustomizeInfo(const TVqFaceTrackerCustomizeInfo& info) {
    FCustomInfo = info;
    FIsCustomize = true;
  }
  // The label the face shows with its render options and customisation.
  std::string LabelText() const;
  // Label text and box colours: (text, back); the border colour is the gender's.
  void LabelColors(uint32_t& text, uint32_t& back, uint32_t& border) const;
  // The face quad in screen pixels, grown to the head when customised so.
  std::array<D3DXVECTOR2, 4> FaceQuad(const TVqMotionInfoRenderingData& render_data) const;

  int32_t FAge = 0;
  int32_t FRot = 0;
  uint8_t FGender = 255;  // 255: not a known gender
  bool FAgeValid = false;
  std::array<TPoint, 4> FFacePoly{};
  THQYAgeGroup FAgeGroup;
  bool FIsFrontal = false;
  int64_t FTotalTime = 0;
  D3DXVECTOR2 FFaceCenter;
  TVqFaceTrackerCustomizeInfo FCustomInfo;
  int64_t FFrontalTime = 0;
  bool FIsCustomize = false;
  uint8_t FGlassesPresent = 255;
};

class TVqFaceTrackerInfoData : public TVqMotionInfoData {
 public:
  explicit TVqFaceTrackerInfoData(const IVqDataPtr& data);
  std::string GetMotionDetectorClassName() const override;

  std::string FOSD;
  TVqMask FAreas;
  TVqFigureList<TVqFaceFigure> FFaces;
  std::string FStatus = "Disabled";
  int32_t FMaleCount = 0;
  TVqSelectiveHDContent FHDContent;
  int32_t FFemaleCount = 0;
};

class TVqFaceTrackerInfo
    : public TVqZoomableDetectorInfo<TVqFaceTrackerInfo, TVqFaceTrackerInfoData, &TVqFaceTrackerInfoData::FFaces> {
 public:
  static constexpr const char* kClassName = "AlaramDetectorFaceTracker";
  TVqFaceTrackerInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;

  const std::string& GetOSD() const { return FData->FOSD; }
  const std::string& GetStatus() const { return FData->FStatus; }
  int32_t GetFaceCount() const { return FData->FFaces.Count(); }
  int32_t GetMaleCount() const { return FData->FMaleCount; }
  int32_t GetFemaleCount() const { return FData->FFemaleCount; }
  TVqFaceFigure* GetFaceByID(int32_t id) const { return FData->FFaces.ByID(id); }
  TVqFaceFigure* GetFace(int32_t index) const { return FData->FFaces.At(index); }
  int32_t IndexOfFace(int32_t id) const { return FData->FFaces.IndexOf(id); }
  TVqSelectiveHDContent GetHDContent() const { return FData->FHDContent; }
  void SetShowOSDState(bool show) { FShowOSD = show; }
  void SetCustomizeInfo(const TVqFaceTrackerCustomizeInfo& info);
  void DrawMatchedFigures(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data);

 private:
  bool FShowOSD = false;
};

}  // namespace vq
