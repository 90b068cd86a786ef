// Smart live rules: the geometry of a line-crossing rule ("SmartLiveLine"), an area rule
// ("SmartLiveArea"), a motion area ("SmartLiveMotion") and a direction rule
// ("SmartLiveDirection"), given in smart coordinates (0 .. 16380 across the picture's width
// and height whatever its resolution) and drawn over the video. They carry no figures and no
// alarm colouring, and never an OSD child.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "events/smart_search.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/tracker.h"

namespace vq {

enum class TVqSmartLiveKind : uint8_t { Line, Area, Motion, Direction };

class TVqSmartLiveInfoData : public TVqTarvekMotionInfoData {
 public:
  TVqSmartLiveInfoData(const IVqDataPtr& data, TVqSmartLiveKind kind, std::string class_name);
  std::string GetMotionDetectorClassName() const override { return FClassName; }
  // The rule's points in control pixels of the panel (the picture's size from the rendering
  // data, else the panel's).
  std::vector<TPoint> MaskToVirtual(const TVqMotionInfoRenderingData& render_data) const;

  TVqSmartPolygon FMask;
  TVqTripWireForbieddenDirection FForbiddenDirection = twfBoth;  // line
  TPoint FCenter{-1, -1};                                         // direction; -1: the panel's centre
  double FDeltaDeg = 45;
  double FDirectionDeg = 0;

 private:
  std::string FClassName;
};

class TVqSmartLiveInfo : public TVqTarvekMotionInfo {
 public:
  TVqSmartLiveInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, TVqSmartLiveKind kind,
                   const char* class_name);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  std::string GetClassName() const override { return FClassName; }
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;
  // Where the direction arrow starts and how long it is; false when no arrow is drawn.
  bool ArrowPlace(const TVqMotionInfoRenderingData& render_data, TPoint& start, int32_t& length) const;
  const TVqSmartLiveInfoData& Data() const { return *FData; }

  bool FShowMask = true;
  bool FShowForbiddenDirections = true;  // line
  bool FShowDirection = true;            // direction

 private:
  std::unique_ptr<TVqSmartLiveInfoData> FData;
  TVqSmartLiveKind FKind;
  std::string FClassName;
};

template <TVqSmartLiveKind Kind>
class TVqSmartLiveMember final : public TVqSmartLiveInfo {
 public:
  static constexpr const char* kClassName = Kind == TVqSmartLiveKind::Line     ? "SmartLiveLine"
                                            : Kind == TVqSmartLiveKind::Area   ? "SmartLiveArea"
                                            : Kind == TVqSmartLiveKind::Motion ? "SmartLiveMotion"
                                                                               : "SmartLiveDirection";
  TVqSmartLiveMember(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqSmartLiveInfo(record, source_frame, Kind, kClassName) {}
};
using TVqSmartLiveLineInfo = TVqSmartLiveMember<TVqSmartLiveKind::Line>;
using TVqSmartLiveAreaInfo = TVqSmartLiveMember<TVqSmartLiveKind::Area>;
using TVqSmartLiveMotionInfo = TVqSmartLiveMember<TVqSmartLiveKind::Motion>;
using TVqSmartLiveDirectionInfo = TVqSmartLiveMember<TVqSmartLiveKind::Direction>;

}  // namespace vq
