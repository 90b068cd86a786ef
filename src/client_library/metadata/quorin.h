// Quorin traffic cameras' detectors of metadata version 2.0, on the Tarvek tracker base:
// multi-tripwire ("AlarmDetectorMultiTripwirev20", numbered polylines each with its crossed
// segments), red stop ("AlarmDetectorRedStopv20": stop and forbidden lines, traffic-light
// areas and the lit state of each light), stopped object ("AlarmDetectorStoppedObjectv20"), and
// the thin members that parse and draw as an existing member and differ only in the class name
// they answer (and the lanes in their stripe fill): QuorinMembers() is their table.
//
// Crossed-segment indexes from the record are checked against the polyline; an index outside
// it is skipped. Thin members make no OSD child, whatever the record holds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client_library/metadata/detector_info.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/tarvek_detectors.h"
#include "client_library/metadata/tarvek_motion.h"

namespace vq {

// One colour per point of the polyline, clear (0x8000FF00), with the segments the record lists
// under "IndexesOfCrossedLines" crossed (0x80FF0000); at least one colour.
std::vector<uint32_t> CrossedSegmentColors(const IVqDataPtr& data, size_t point_count);

// ---- Multi-tripwire ----

class TVqQuorinMultiTripwireInfoData : public TVqTarvekTrackerBaseMotionInfoData {
 public:
  struct TTripwire {
    std::vector<TPoint> FLines;
    std::vector<uint32_t> FLineColors;
    int32_t FSequenceNumber = 0;
  };

  TVqQuorinMultiTripwireInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;

  std::vector<TTripwire> FLineGroup;
};

class TVqQuorinMultiTripwireInfo
    : public TVqTrackerBasedInfo<TVqQuorinMultiTripwireInfo, TVqQuorinMultiTripwireInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorMultiTripwirev20";
  TVqQuorinMultiTripwireInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqTrackerBasedInfo(record, source_frame) {}

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;

  bool FShowSequenceNumbers = false;
};

// ---- Red stop ----

enum TLightType : uint8_t { ltMainGreen, ltMainOrange, ltMainRed, ltUnknown };

struct TLightState {
  TPoint Pos;
  bool State = false;
  uint32_t Color = 0;
  uint32_t Border = 0;
  TLightType LightType = ltUnknown;
};

// "maingreen", "mainorange", "mainred" in any case; anything else ltUnknown.
TLightType LightTypeOfText(const std::string& text);

class TVqQuorinRedStopInfoData : public TVqTarvekTrackerBaseMotionInfoData {
 public:
  TVqQuorinRedStopInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;
  int32_t GetLightCount() const { return static_cast<int32_t>(FLightStates.size()); }
  // Raises EVqMotionInfo outside 0 .. count - 1.
  TLightState GetLight(int32_t index) const;
  bool CheckLightState(TLightType type) const;

  std::vector<TPoint> FStopLine;
  std::vector<TLightState> FLightStates;
  TRect FMainLightRect;
  std::vector<TPoint> FForbiddenLine;
  std::vector<uint32_t> FStopLineColors;
  std::vector<TRect> FAdditionalLightsRect;
};

class TVqQuorinRedStopInfo
    : public TVqDetectorInfo<TVqQuorinRedStopInfo, TVqQuorinRedStopInfoData, TVqTarvekTrackerBaseMotionInfo> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorRedStopv20";
  TVqQuorinRedStopInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame);

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  TVqTarvekTrackerBaseMotionInfoData* GetTrackerBaseData() const override { return FData.get(); }
  void UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) override;
  // The dot of the lit main light in the panel's bottom-right corner: false when no main light
  // is lit.
  bool ActiveLightDot(const TVqMotionInfoRenderingData& render_data, TPoint& centre, float& radius,
                      uint32_t& color, uint32_t& border) const;

  bool FShowForbiddenLine = true;
  bool FShowMainTrafficLight = true;
  bool FShowAdditionalTrafficLights = true;
};

// ---- Stopped object ----

class TVqQuorinStoppedObjectInfoData : public TVqTarvekTrackerBaseMotionInfoData {
 public:
  TVqQuorinStoppedObjectInfoData(const IVqDataPtr& data, IVqVideoFrame* source_frame);
  std::string GetMotionDetectorClassName() const override;

  TVqMask FMask;
};

class TVqQuorinStoppedObjectInfo
    : public TVqTrackerBasedInfo<TVqQuorinStoppedObjectInfo, TVqQuorinStoppedObjectInfoData> {
 public:
  static constexpr const char* kClassName = "AlarmDetectorStoppedObjectv20";
  TVqQuorinStoppedObjectInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame)
      : TVqTrackerBasedInfo(record, source_frame) {}

  void Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& render_data) override;
  TVqDXRect GetMaskBound() const override;
};

// ---- Thin members ----

// A member that parses and draws as Base and answers its own class name. Its data object is
// Base's (it answers Base's detector name); the base is built without the record, so no OSD
// child is made. strip_texture: -1 keeps the base's switch.
template <class Base>
class TVqQuorinThinInfo final : public Base {
 public:
  TVqQuorinThinInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, const char* class_name,
                    int strip_texture)
      : Base(nullptr, nullptr), FName(class_name) {
    if (record) this->LoadData(record, source_frame);
    if constexpr (requires { this->FUseStripTexture; }) {
      if (strip_texture >= 0) this->FUseStripTexture = strip_texture != 0;
    }
  }
  std::string GetClassName() const override { return FName; }

 private:
  const char* FName;
};

struct TVqQuorinMember {
  const char* ClassName;
  const char* DataClassName;  // what the data object answers
  TVqMotionInfoConstructor Make;
};
// Every thin member, the stopped object among them.
std::span<const TVqQuorinMember> QuorinMembers();

}  // namespace vq
