/*
 * Holds the presets and their camera settings in memory and converts them to and from nested
 * documents. Copying goes through the same documents, so a copy carries just what is saved: camera
 * settings equal to the defaults and the always-visible list are left out. GetCamera makes up for
 * the omitted settings by answering with the defaults. Prepare is the step that fills the
 * always-visible list, and it has to be run again after a load.
 */
#include "client/views/ilv_presets.h"

#include <algorithm>

#include "data/vq_data.h"

namespace vq {

namespace {

// The nested documents among a list's entries; anything else in a list from the site is
// not a setting and is passed over.
template <class Visit>
void ForEachDocumentEntry(const IVqDataPtr& list, Visit&& visit) {
  for (int i = 0; i < list->GetCount(); ++i) {
    // The type is checked before reading, so an entry of another type is skipped without ending
    // the loop.
    if (list->GetDataType(i) == dtVqData) visit(*list->ReadVqData(i));
  }
}

}  // namespace

IVqDataPtr TVqIntelligentLiveViewPresets::TCameraConfig::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("CameraID", CameraID);
  data->WriteBoolean("AlwaysVisible", AlwaysVisible);
  data->WriteBoolean("VisibleOnAlarm", VisibleOnAlarm);
  data->WriteBoolean("VisibleOnSignal", VisibleOnSignal);
  return data;
}

void TVqIntelligentLiveViewPresets::TCameraConfig::LoadFromVqData(const IVqData& data) {
  CameraID = data.ReadGUID("CameraID");
  AlwaysVisible = data.ReadBoolean("AlwaysVisible", false);
  // These defaults must match the member initializers and DifferentFromDefault. If they drifted
  // apart, a setting left out on saving would come back with another meaning.
  VisibleOnAlarm = data.ReadBoolean("VisibleOnAlarm", true);
  VisibleOnSignal = data.ReadBoolean("VisibleOnSignal", false);
}

TVqIntelligentLiveViewPresets::TPreset::TPreset(std::string name) : FID(CreateGUID()), FName(std::move(name)) {}

TVqIntelligentLiveViewPresets::TPreset::TPreset(const IVqData& data) { LoadFromVqData(data); }

void TVqIntelligentLiveViewPresets::TPreset::AddCamera(TCameraConfig config) {
  // The setting is appended without looking for an earlier one with the same camera ID; GetCamera
  // then returns the earlier one. The always-visible list is not touched until the next Prepare.
  FCameras.push_back(std::make_shared<TCameraConfig>(config));
}

void TVqIntelligentLiveViewPresets::TPreset::ClearCameraList() {
  FCameras.clear();
  // The always-visible list is only good until the camera list changes.
  FAlwaysVisibleCameras.clear();
}

TVqIntelligentLiveViewPresets::TCameraConfig TVqIntelligentLiveViewPresets::TPreset::GetCamera(
    const TGUID& camera_id) const {
  for (const TCameraConfigPtr& camera : FCameras) {
    if (camera->CameraID == camera_id) return *camera;
  }
  // A fresh setting has only VisibleOnAlarm on, the same state whose saving is skipped, so a
  // camera dropped from the document is still answered correctly.
  TCameraConfig default_config;
  default_config.CameraID = camera_id;
  return default_config;
}

void TVqIntelligentLiveViewPresets::TPreset::Prepare(const TVqCheckCameraAcessible& check_camera_accessible) {
  // Asked from the last setting to the first, as callers' checks have always seen them.
  FAlwaysVisibleCameras.clear();
  std::vector<TCameraConfigPtr> kept;
  kept.reserve(FCameras.size());
  // With A and C always visible, B not, and a check that refuses C, the visit runs C, B, A. B and
  // A are kept, and reversing restores the order A, B; the always-visible list holds A alone.
  for (auto it = FCameras.rbegin(); it != FCameras.rend(); ++it) {
    const TCameraConfigPtr& camera = *it;
    if (!camera->AlwaysVisible) {
      kept.push_back(camera);
    } else if (!check_camera_accessible || check_camera_accessible(camera->CameraID)) {
      kept.push_back(camera);
      FAlwaysVisibleCameras.push_back(camera);
    }
  }
  // Both lists were filled back to front, so both are reversed to return to the stored order.
  std::reverse(kept.begin(), kept.end());
  std::reverse(FAlwaysVisibleCameras.begin(), FAlwaysVisibleCameras.end());
  // The refused cameras are really gone from the preset after this, so a later Prepare cannot
  // bring them back and a save will not contain them.
  FCameras = std::move(kept);
}

IVqDataPtr TVqIntelligentLiveViewPresets::TPreset::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("ID", FID);
  data->WriteText("Name", FName);
  data->WriteInteger("WaitBeforeCameraRemoveMs", FWaitBeforeCameraRemoveMs);
  data->WriteInteger("WaitBeforeLayoutReductionMs", FWaitBeforeLayoutReductionMs);
  data->WriteInteger("AutoRestartAfterMs", FAutoRestartAfterMs);
  IVqDataPtr cameras = data->WriteVqData("Cameras");
  for (const TCameraConfigPtr& camera : FCameras) {
    // A setting that is off, on, off for always, alarm and signal is skipped. A reloaded preset
    // may therefore have fewer entries in Cameras() than the one that was saved.
    if (camera->DifferentFromDefault()) cameras->AddVqData(camera->SaveToVqData());
  }
  return data;
}

void TVqIntelligentLiveViewPresets::TPreset::LoadFromVqData(const IVqData& data) {
  // Needed because the loop below appends; without it, the old settings would stay in front and
  // win in GetCamera.
  ClearCameraList();
  FID = data.ReadGUID("ID");
  FName = data.ReadText("Name");
  FWaitBeforeCameraRemoveMs = data.ReadInteger("WaitBeforeCameraRemoveMs", kDefaultWaitMs);
  FWaitBeforeLayoutReductionMs = data.ReadInteger("WaitBeforeLayoutReductionMs", kDefaultWaitMs);
  FAutoRestartAfterMs = data.ReadInteger("AutoRestartAfterMs", 0);
  ForEachDocumentEntry(data.ReadVqData("Cameras"), [&](const IVqData& entry) { AddCamera(TCameraConfig(entry)); });
}

void TVqIntelligentLiveViewPresets::Assign(const TVqIntelligentLiveViewPresets& source) {
  // Assigning a collection to itself would swap its presets for new objects and drop their default
  // settings, so it is left alone.
  if (&source == this) return;
  LoadFromVqData(*source.SaveToVqData());
}

TVqIntelligentLiveViewPresets::TPresetPtr TVqIntelligentLiveViewPresets::GetPresetByID(const TGUID& preset_id) const {
  for (const TPresetPtr& preset : FPresets) {
    if (preset->ID() == preset_id) return preset;
  }
  return nullptr;
}

TVqIntelligentLiveViewPresets::TPresetPtr TVqIntelligentLiveViewPresets::GetPresetByName(
    const std::string& preset_name) const {
  for (const TPresetPtr& preset : FPresets) {
    if (preset->Name() == preset_name) return preset;
  }
  return nullptr;
}

void TVqIntelligentLiveViewPresets::DeletePresetByID(const TGUID& preset_id) {
  // The search finds the first match and the erase compares pointers, so another preset object
  // with the same ID stays in the list. An unknown ID changes nothing.
  if (TPresetPtr preset = GetPresetByID(preset_id)) std::erase(FPresets, preset);
}

void TVqIntelligentLiveViewPresets::DeletePresetByName(const std::string& preset_name) {
  if (TPresetPtr preset = GetPresetByName(preset_name)) std::erase(FPresets, preset);
}

void TVqIntelligentLiveViewPresets::ModifyPresetName(const TGUID& preset_id, const std::string& new_preset_name) {
  // The preset is renamed in place, so everyone sharing the pointer sees the new name. Whether
  // another preset already has that name is not checked here; CheckPresetNameExsist can tell.
  if (TPresetPtr preset = GetPresetByID(preset_id)) preset->SetName(new_preset_name);
}

IVqDataPtr TVqIntelligentLiveViewPresets::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  IVqDataPtr presets = data->WriteVqData("Presets");
  for (const TPresetPtr& preset : FPresets) presets->AddVqData(preset->SaveToVqData());
  return data;
}

void TVqIntelligentLiveViewPresets::LoadFromVqData(const IVqData& data) {
  // Only the list's own references are dropped. A preset that someone still holds lives on
  // unchanged, as the load below creates new objects.
  Clear();
  ForEachDocumentEntry(data.ReadVqData("Presets"),
                       [&](const IVqData& entry) { FPresets.push_back(std::make_shared<TPreset>(entry)); });
}

}  // namespace vq
