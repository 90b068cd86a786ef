/*
 * Saves a rotation by indexing prebuilt documents with its number and loads it by looking its
 * stored name up in the same name table, where a number outside the four becomes rt0.
 */
#include "video/fill/camera_display_settings.h"

#include <array>
#include <string_view>

#include "data/vq_data.h"

namespace vq {

namespace {

// A name's position is the number cast to and from TVqRotationType, so the order must follow that
// enum: index 1 is both rt90 and "rt90".
constexpr std::string_view kRotationNames[] = {"rt0", "rt90", "rt180", "rt270"};
constexpr TVqEnumInfo kRotationInfo{kRotationNames};

struct SharedForms {
  std::array<IVqDataPtr, 4> general;
  std::array<IVqDataPtr, 4> frame;

  SharedForms() {
    for (int r = 0; r < 4; ++r) {
      general[r] = CreateVqData();
      general[r]->WriteVqData("Rotation")->WriteEnum("Type", kRotationInfo, r);
      frame[r] = CreateVqData();
      frame[r]->WriteEnum("RotationType", kRotationInfo, r);
    }
  }
};

// Built once on first use, for all four rotations, and kept for the process.
const SharedForms& Forms() {
  // C++ initialises a local static once even when several threads arrive together, so first use
  // needs no lock.
  static const SharedForms forms;
  return forms;
}

TVqRotationType RotationOrZero(int value) {
  return value >= 0 && value < 4 ? static_cast<TVqRotationType>(value) : rt0;
}

}  // namespace

IVqDataPtr TVqCameraDisplaySettings::SaveToVqData() const {
  // The mask keeps the index inside the four entries: 5 would pick entry 1.
  return Forms().general[static_cast<size_t>(FRotationType) & 3];
}

IVqDataPtr TVqCameraDisplaySettings::SaveToVideoFrame() const {
  return Forms().frame[static_cast<size_t>(FRotationType) & 3];
}

void TVqCameraDisplaySettings::LoadFromVqData(const IVqDataPtr& data) {
  const IVqDataPtr rotation = data->ReadOrAddVqData("Rotation");
  FRotationType = RotationOrZero(rotation->ReadEnumDef("Type", kRotationInfo, 0));
}

void TVqCameraDisplaySettings::LoadFromVideoFrame(const IVqDataPtr& data) {
  FRotationType = RotationOrZero(data->ReadEnumDef("RotationType", kRotationInfo, 0));
}

std::string GetCameraPrivacyZoneAccessRight(const TGUID& camera_id, const TGUID& zone_id) {
  return "AllAccess/CameraMgr/AccessPrivacyZones/" + GUIDToString(camera_id) + "/" + GUIDToString(zone_id);
}

bool CompareCameraIDs(const TGUID& a, const TGUID& b) { return a == b; }

}  // namespace vq
