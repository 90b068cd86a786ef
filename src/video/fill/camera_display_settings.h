// A camera's display settings (the turn that makes its picture upright) with their two stored
// forms, the right that lets a user see through one privacy zone, and the camera-ID equality
// the monitoring engine uses.
//
// The stored forms are shared: saving hands out one finished document per rotation, the same
// object every time, so a frame record costs no document for its "DisplaySettings". Receivers
// must never change those documents.
#pragma once

#include <string>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/pixel_format.h"

namespace vq {

struct TVqCameraDisplaySettings {
  TVqRotationType FRotationType = rt0;

  void Init() { FRotationType = rt0; }
  // General form: {"Rotation": {"Type": "rt90"}}.
  IVqDataPtr SaveToVqData() const;
  // Frame form: {"RotationType": "rt90"}.
  IVqDataPtr SaveToVideoFrame() const;
  // "Rotation"/"Type" (names matched without regard to case); rt0 when missing or unknown.
  // Adds an empty "Rotation" record to data when it has none.
  void LoadFromVqData(const IVqDataPtr& data);
  // "RotationType"; rt0 when missing or unknown (a rotation outside the four never reaches the
  // frame caches that index by it).
  void LoadFromVideoFrame(const IVqDataPtr& data);
};

// "AllAccess/CameraMgr/AccessPrivacyZones/{CAMERA}/{ZONE}" with braced upper-case GUIDs.
std::string GetCameraPrivacyZoneAccessRight(const TGUID& camera_id, const TGUID& zone_id);
bool CompareCameraIDs(const TGUID& a, const TGUID& b);

}  // namespace vq
