/*
 * Reads one smart live rule from its record and draws it over the video as a tripwire or a zone,
 * with an arrow for a direction rule. The data object takes the polygon and, by kind, the
 * forbidden direction or the arrow's centre and angles. Draw sizes the polygon to the picture,
 * moves it to the panel and hands it to the shared shape helpers. The kind fixed at construction
 * selects the record keys, the settings flags and the shape.
 */
#include "client_library/metadata/smart_live.h"

#include "data/vq_data.h"
#include "client_library/metadata/overlay_shapes.h"
#include "client_library/render/direct_x.h"
#include "video/geometry/rect_geometry.h"

namespace vq {

TVqSmartLiveInfoData::TVqSmartLiveInfoData(const IVqDataPtr& data, TVqSmartLiveKind kind, std::string class_name)
    : TVqTarvekMotionInfoData(data), FClassName(std::move(class_name)) {
  if (!data) return;
  FMask.LoadFromVqData(*data->ReadVqData(kind == TVqSmartLiveKind::Line ? "Lines" : "Mask"));
  if (kind == TVqSmartLiveKind::Line) {
    FForbiddenDirection = static_cast<TVqTripWireForbieddenDirection>(data->ReadInteger("ForbiddenLineDirection") & 0xFF);
  } else if (kind == TVqSmartLiveKind::Direction) {
    FCenter = {data->ReadInteger("LocationX", -1), data->ReadInteger("LocationY", -1)};
    FDirectionDeg = data->ReadDouble("DirectionAngleDeg");
    // The two tolerances become one symmetric half-width, their mean: minus 30 and plus 60 give 45
    // on either side.
    FDeltaDeg = (data->ReadDouble("ToleranceMinusDeg", 45) + data->ReadDouble("TolerancePlusDeg", 45)) / 2;
  }
}

std::vector<TPoint> TVqSmartLiveInfoData::MaskToVirtual(const TVqMotionInfoRenderingData& rd) const {
  TVqImageSize size{rd.FImageSize.X, rd.FImageSize.Y};
  // Only the width is tested, so a picture width of 0 replaces the height by the panel's as well.
  if (rd.FImageSize.X <= 0) size = {RoundHalfEven(rd.FPanel.GetWidth()), RoundHalfEven(rd.FPanel.GetHeight())};
  std::vector<TPoint> r;
  // A picture without area has no place for the points.
  if (size.Width <= 0 || size.Height <= 0) return r;
  for (const TVqPoint& v : FMask.ToVirtual(size)) r.push_back(MagnifyVirtualPoint({v.X, v.Y}, rd));
  return r;
}

// The base gets a null record, which keeps it from making an OSD child; the real record goes to
// the data object alone.
TVqSmartLiveInfo::TVqSmartLiveInfo(const IVqDataPtr& record, IVqVideoFrame* source_frame, TVqSmartLiveKind kind,
                                   const char* class_name)
    : TVqTarvekMotionInfo(nullptr, source_frame),
      FData(std::make_unique<TVqSmartLiveInfoData>(RecordData(record), kind, class_name)),
      FKind(kind),
      FClassName(class_name) {}

void TVqSmartLiveInfo::UpdateSettings(const TVqBaseDisplayDetectorSettings* settings) {
  // Null or settings of another type leave the switches as they were.
  const auto* s = dynamic_cast<const TVqTarvekDisplaySettings*>(settings);
  if (!s) return;
  FShowMask = s->Flag(0);
  if (FKind == TVqSmartLiveKind::Line) FShowForbiddenDirections = s->Flag(2);
  if (FKind == TVqSmartLiveKind::Direction) FShowDirection = s->Flag(2);
}

bool TVqSmartLiveInfo::ArrowPlace(const TVqMotionInfoRenderingData& rd, TPoint& start, int32_t& length) const {
  // A NaN direction or tolerance is not -1 and so still gives an arrow, as the record asks.
  if (FKind != TVqSmartLiveKind::Direction || !FShowDirection || FData->FDirectionDeg == -1 || FData->FDeltaDeg == -1) {
    return false;
  }
  DirectionArrowPlace(FData->FCenter, rd, start, length);
  return true;
}

void TVqSmartLiveInfo::Draw(TVqDirectX& directx, const TVqMotionInfoRenderingData& rd) {
  if (!CanShow()) return;
  TVqOverlayBlend blend(directx);
  if (FShowMask && FData->FMask.GetLength() > 0) {
    const std::vector<TPoint> p = FData->MaskToVirtual(rd);
    if (FKind == TVqSmartLiveKind::Line) {
      DrawTripWireShape(directx, rd, p, {}, FData->FForbiddenDirection, FShowForbiddenDirections);
    } else {
      DrawZoneShape(directx, rd, p);
    }
  }
  TPoint start;
  int32_t length = 0;
  // The arrow does not depend on FShowMask or on the polygon having points.
  if (ArrowPlace(rd, start, length)) {
    DrawThresholdedDirection(directx, rd, start, length, FData->FDirectionDeg, FData->FDeltaDeg, true);
  }
}

}  // namespace vq
