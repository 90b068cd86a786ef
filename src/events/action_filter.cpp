/*
 * Decides where an action runs and which events trigger it, and keeps the on-screen action lists
 * of the cameras. Each type turns itself into a document tree and back, so the item names written
 * in SaveToVqData must match those read in LoadFromVqData. IsEventAllowed consults one filter at a
 * time: single detectors first, then detector classes, then the alarms-only flag. The camera lists
 * sit in one map behind a recursive lock, and a camera without actions has no entry there.
 */
#include "events/action_filter.h"

#include <algorithm>

namespace vq {

bool TVqActionExecuteServers::IsValid() const {
  // The server list matters in this mode alone; with other modes an empty list passes. There are
  // five mode names, so 0 to 4 are in range and 5 is rejected.
  if (FServersMode == smSpecifiedServers) return !FServersList.empty();
  return FServersMode < kActionExecuteServersModeNames.size();
}

void TVqActionExecuteServers::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  FServersMode = static_cast<uint8_t>(data->ReadEnumDef("Mode", kActionExecuteServersModeNames, smAllServers));
  FServersList = data->ReadVqData("ServerIDs")->ReadGUIDs();
}

IVqDataPtr TVqActionExecuteServers::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteEnum("Mode", kActionExecuteServersModeNames, FServersMode);
  // Written even with no servers, because LoadFromVqData reads this item without checking for it.
  IVqDataPtr servers = data->WriteVqData("ServerIDs");
  for (const TGUID& id : FServersList) servers->AddGUID(id);
  return data;
}

void TVqActionEventFilter::Init(bool alarms_only) {
  FDetectorClassesEnabled = false;
  FAlarmsOnly = alarms_only;
}

std::string TVqActionEventFilter::GetTypedEventCode(int32_t event_code, uint8_t detector_event_type) {
  std::string code = std::to_string(event_code);
  // Event 12 gives "12R" for a restore and "12" for both a simple event and a signal.
  if (detector_event_type == detRestore) code += 'R';
  return code;
}

bool TVqActionEventFilter::IsEventAllowed(const TVqEvent& event) const {
  // Once this filter is on it decides alone: a detector or code it doesn't list is refused, and
  // neither the class lists nor FAlarmsOnly are looked at.
  if (FDetectorsEnabled) {
    if (!FDetectors) return false;
    if (!FDetectors->Exists(GUIDToName(event.GetDetectorID()))) return false;
    const IVqDataPtr codes = FDetectors->ReadVqData(GUIDToName(event.GetDetectorID()));
    const std::string code = std::to_string(event.GetEventCode());
    if (!codes->Exists(code)) return false;
    const IVqDataPtr flags = codes->ReadVqData(code);
    const uint8_t type = event.GetDetectorEventType();
    if (type == detSimpleEvent || type == detSignal) return flags->ReadBoolean("SimpleEventOrSignal");
    return flags->ReadBoolean("SignalRestore");
  }
  if (FDetectorClassesEnabled) {
    if (FDetectorClassesEx && FDetectorClassesEx->GetCount() > 0) {
      // The versioned form wins as soon as it has entries. For version 2.1 the key is the class
      // name plus "v21", so an entry for the plain name doesn't match.
      const std::string name =
          GetVersionedDetectorClassName(event.GetDetectorClassName(), event.GetDetectorVersion());
      if (!FDetectorClassesEx->Exists(name)) return false;
      const std::string typed = GetTypedEventCode(event.GetEventCode(), event.GetDetectorEventType());
      for (const std::string& s : FDetectorClassesEx->ReadVqData(name)->ReadStrings()) {
        if (s == typed) return true;
      }
      return false;
    }
    if (FDetectorClasses && FDetectorClasses->GetCount() > 0) {
      // The plain form knows neither versions nor restores: code 12 here admits both the signal
      // and its restore.
      if (!FDetectorClasses->Exists(event.GetDetectorClassName())) return false;
      const std::vector<int32_t> codes = FDetectorClasses->ReadVqData(event.GetDetectorClassName())->ReadIntegers();
      return std::find(codes.begin(), codes.end(), event.GetEventCode()) != codes.end();
    }
    return false;
  }
  return !FAlarmsOnly || event.IsAlarm();
}

void TVqActionEventFilter::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  FDetectorClassesEnabled = data->ReadBoolean("DetectorClassesEnabled");
  FDetectorsEnabled = data->ReadBoolean("DetectorsEnabled");
  FAlarmsOnly = data->ReadBoolean("AlarmsOnly", FAlarmsOnly);
  IVqDataPtr classes = data->ReadVqData("DetectorClasses");
  if (data->Exists("Detectors")) FDetectors = data->ReadVqData("Detectors");
  // Typed codes are replaced when they are sent, when no classes were held yet, or when the plain
  // classes differ. In the last case the old typed codes have to go, since IsEventAllowed would
  // prefer them to the new list. The comparison must come before the move that overwrites
  // FDetectorClasses.
  if (data->Exists("DetectorClassesEx") || !FDetectorClasses ||
      classes->SaveToBytes() != FDetectorClasses->SaveToBytes()) {
    FDetectorClasses = std::move(classes);
    FDetectorClassesEx = data->ReadVqData("DetectorClassesEx");
  } else if (!FDetectorClassesEx) {
    FDetectorClassesEx = CreateVqData();
  }
}

IVqDataPtr TVqActionEventFilter::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("DetectorClassesEnabled", FDetectorClassesEnabled);
  data->WriteBoolean("DetectorsEnabled", FDetectorsEnabled);
  data->WriteBoolean("AlarmsOnly", FAlarmsOnly);
  if (FDetectors) data->WriteVqData("Detectors", FDetectors->Clone());
  if (FDetectorClasses) data->WriteVqData("DetectorClasses", FDetectorClasses->Clone());
  // Left out when empty, so the document looks like one from a sender of the older form.
  if (FDetectorClassesEx && FDetectorClassesEx->GetCount() > 0) {
    data->WriteVqData("DetectorClassesEx", FDetectorClassesEx->Clone());
  }
  return data;
}

std::vector<TGUID> TVqCameraOnScreenActionControlListBase::GetActionIDs(const TGUID& camera_id) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto it = cameras_.find(camera_id);
  // Returns a copy, so the caller can use it after the lock is released.
  return it == cameras_.end() ? std::vector<TGUID>{} : it->second;
}

void TVqCameraOnScreenActionControlListBase::SetActionIDs(const TGUID& camera_id, std::vector<TGUID> action_ids) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (action_ids.empty()) {
    cameras_.erase(camera_id);
  } else {
    cameras_[camera_id] = std::move(action_ids);
  }
}

std::vector<TGUID> TVqCameraOnScreenActionControlListBase::GetCameraIDsForAction(const TGUID& action_id) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::vector<TGUID> out;
  for (const auto& [camera, actions] : cameras_) {
    if (std::find(actions.begin(), actions.end(), action_id) != actions.end()) out.push_back(camera);
  }
  return out;
}

bool TVqCameraOnScreenActionControlListBase::DeleteAction(const TGUID& action_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  bool found = false;
  for (auto it = cameras_.begin(); it != cameras_.end();) {
    auto pos = std::find(it->second.begin(), it->second.end(), action_id);
    if (pos == it->second.end()) {
      ++it;
      continue;
    }
    found = true;
    it->second.erase(pos);
    // Erasing invalidates the current iterator, so the loop goes on from the one erase returns.
    // Dropping an emptied list keeps the rule that listed cameras have actions.
    it = it->second.empty() ? cameras_.erase(it) : std::next(it);
  }
  return found;
}

bool TVqCameraOnScreenActionControlListBase::DeleteCamera(const TGUID& camera_id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return cameras_.erase(camera_id) > 0;
}

void TVqCameraOnScreenActionControlListBase::LoadFromVqData(const IVqDataPtr& data) {
  if (!data || data->GetCount() == 0) return;
  // Read aside and swapped in whole: a camera name that is no GUID leaves the lists as they were.
  std::unordered_map<TGUID, std::vector<TGUID>, GUIDHash> loaded;
  const IVqDataPtr cameras = data->ReadVqData("Cameras");
  for (int i = 0; i < cameras->GetCount(); ++i) {
    const TGUID camera = NameToGUID(cameras->GetName(i));
    std::vector<TGUID> actions = cameras->ReadVqData(i)->ReadGUIDs();
    if (!actions.empty()) loaded[camera] = std::move(actions);
  }
  // Locked after parsing, so other threads wait just for the swap. The guard is declared after
  // loaded and destroyed before it, so the old lists are freed once this guard has let go.
  std::lock_guard<std::recursive_mutex> g(lock_);
  cameras_.swap(loaded);
}

IVqDataPtr TVqCameraOnScreenActionControlListBase::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  IVqDataPtr cameras = data->WriteVqData("Cameras");
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& [camera, actions] : cameras_) {
    if (actions.empty()) continue;
    IVqDataPtr list = cameras->WriteVqData(GUIDToName(camera));
    for (const TGUID& a : actions) list->AddGUID(a);
  }
  return data;
}

}  // namespace vq
