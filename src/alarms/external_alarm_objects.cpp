/*
 * Loads external detectors and alarm centres from the site's documents and keeps their states. A
 * detector holds its panel items as a snapshot that is replaced whole, and its state in a member
 * object; creation and reload fill both, while LoadState touches only the state. Commands and
 * alarm-centre look-ups go through a weak support pointer, so a detector never keeps its manager
 * alive.
 */
#include "alarms/external_alarm_objects.h"

namespace vq {

IVqClientExternalDetectorPtr TVqClientExternalDetector::Create(std::weak_ptr<IVqClientExternalDetectorSupport> support,
                                                               const TGUID& site_id, const TGUID& detector_id,
                                                               const IVqDataPtr& data) {
  auto detector = std::make_shared<TVqClientExternalDetector>(site_id);
  detector->self_ = detector;
  detector->LoadWithID(data, &detector_id);
  detector->LoadPanelItems(data);
  // Set last, so nothing in the loads above can reach the manager with a half-made detector.
  detector->support_ = std::move(support);
  return detector;
}

TVqClientExternalDetector::TVqClientExternalDetector(const TGUID& site_id) : TVqAlarmDetector(site_id) {
  // An empty snapshot from the start means Panel() can be dereferenced before the first load.
  panel_.Swap(std::make_shared<const PanelFields>());
}

TVqClientExternalDetector::PanelFields TVqClientExternalDetector::ReadPanelItems(const IVqDataPtr& data) {
  const IVqDataPtr parameters = data ? data->ReadVqData("Parameters") : CreateVqData();
  PanelFields fields;
  fields.Key.AlarmCenterID = parameters->ReadGUID("AlarmCenterID");
  fields.Key.ObjectType = ReadExternalAlarmObjectType(*parameters, "ObjectType");
  fields.Key.ObjectID = parameters->ReadTextW("ObjectID");
  const IVqDataPtr assigned = parameters->ReadVqData("AssignedObjectIDs");
  const int count = assigned->GetCount();
  fields.AssignedObjectIDs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const TVqDataType type = assigned->GetDataType(i);
    // An item that is not text keeps its place as an empty string: "A", 5, "B" loads as "A", "",
    // "B".
    fields.AssignedObjectIDs.push_back(type == dtText || type == dtString ? assigned->ReadTextW(i) : std::u16string());
  }
  fields.SupportedCommands = GetExternalAlarmCommandsFromVqData(*parameters->ReadVqData("SupportedCommands"));
  return fields;
}

void TVqClientExternalDetector::LoadPanelItems(const IVqDataPtr& data) {
  // Parsed before anything changes: if this raises, the old state and the old panel items both
  // stay.
  auto next = std::make_shared<PanelFields>(ReadPanelItems(data));
  state_.LoadFromVqData(*(data ? data->ReadVqData("Parameters") : CreateVqData()));
  panel_.Swap(std::move(next));
}

bool TVqClientExternalDetector::IsEqualWithVqData(const IVqDataPtr& data) const {
  return TVqAlarmDetector::IsEqualWithVqData(data) && ReadPanelItems(data) == *Panel();
}

void TVqClientExternalDetector::LoadFromVqData(const IVqDataPtr& data) {
  TVqAlarmDetector::LoadFromVqData(data);
  LoadPanelItems(data);
  // Told only after the new snapshot is in place, so the manager reads the new key when it indexes
  // the detector again.
  if (auto support = support_.lock()) {
    if (auto self = self_.lock()) support->DetectorReloaded(self);
  }
}

std::shared_ptr<TVqExternalAlarmStateAndCommands> TVqClientExternalDetector::GetAlarmStateAndCommands() {
  auto self = self_.lock();
  // Shares ownership with the whole detector while pointing at its member, so a caller holding
  // only the state keeps the detector alive.
  return self ? std::shared_ptr<TVqExternalAlarmStateAndCommands>(self, &state_) : nullptr;
}

IVqClientExternalAlarmCenterPtr TVqClientExternalDetector::GetAlarmCenter() const {
  auto support = support_.lock();
  // Looked up afresh on each call, so the detector holds no reference to a centre that has been
  // removed.
  return support ? support->TryGetAlarmCenter(GetAlarmCenterID()) : nullptr;
}

void TVqClientExternalDetector::LoadState(const IVqData& data) {
  LoadedFromSite();
  state_.LoadState(data);
}

void TVqClientExternalDetector::MarkDeletedFromSite() {
  TVqAlarmDetector::MarkDeletedFromSite();
  state_.MarkDeletedFromSite();
}

void TVqClientExternalDetector::DoRelease() {
  TVqAlarmDetector::DoRelease();
  state_.Release(GetDeletedFromSite());
}

void TVqClientExternalDetector::ExecuteCommand(TVqExternalAlarmCommand command) {
  auto support = support_.lock();
  // Raised so that the caller learns the command was not sent.
  if (!support) throw EVqExternalAlarm("The external alarm manager of the alarm object is gone.");
  support->ExecuteCommand(*this, command);
}

IVqClientExternalAlarmCenterPtr TVqClientExternalAlarmCenter::Create(const TGUID& site_id,
                                                                     const TGUID& alarm_center_id,
                                                                     const IVqDataPtr& data) {
  auto center = std::make_shared<TVqClientExternalAlarmCenter>(site_id);
  center->LoadWithID(data, &alarm_center_id);
  return center;
}

std::string TVqClientExternalAlarmCenter::GetLocalizedConnectionState() const {
  // Deletion comes first, or a removed centre would go on showing its last connection state.
  if (GetDeletedFromSite()) return GetDeletedFromSiteText();
  return GetExternalConnectionStateShortText(GetConnectionState());
}

void TVqClientExternalAlarmCenter::LoadState(const IVqData& data) {
  LoadedFromSite();
  // A missing flag reads as false, so a state document without it puts the centre online, even if
  // it was offline before.
  connection_state_.store(data.ReadBoolean("AlarmCenterError", false) ? ecsAlarmCenterError : ecsOnline);
}

}  // namespace vq
