/*
 * Turns flat event documents into event records and back, and builds the readable texts shown for
 * an event. Loading first reads the message entry from the same document, then the event's own
 * items, and last reconciles two views of the state: the event state and the detector state. Which
 * of the two leads depends on the detector version, so the version and the entry's event type must
 * be known before the states are derived. Saving puts the entry's items and the event's items side
 * by side in one document, which is the layout that loading expects. The text methods build on one
 * another, from the plain message to the message with its event information.
 */
#include "events/event.h"

#include <cstdio>

#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "events/event_info_parser.h"

namespace vq {
namespace {

// Event state -> detector state, for detector versions below 2.0.
constexpr uint8_t kDetectorStateOfEventState[] = {
    dsInit,             // desInitBegin
    dsNormal,           // desInitCompleted
    dsError,            // desInitFailed
    dsNormal,           // desRestored
    dsSignal,           // desSignal
    dsNormal,           // desSimpleEvent
    dsUnableToOperate,  // desInactive
    dsNormal,           // desActive
};

// Used for detector versions from 2.0 on, where the detector state leads. The fault, init and
// disabled states decide alone; dsNormal, dsSignal and a missing state leave the choice to the
// event type. So dsSignal with detRestore gives desRestored, and dsError with detSignal still
// gives desInitFailed.
uint8_t EventStateOfDetectorState(uint8_t detector_state, uint8_t detector_event_type) {
  switch (detector_state) {
    case dsNotConfigured: return desInitFailed;
    case dsInit: return desInitBegin;
    case dsError: return desInitFailed;
    case dsUnableToOperate: return desInactive;
    case dsDisabled: return desInactive;
    default:
      if (detector_event_type == detSignal) return desSignal;
      if (detector_event_type == detRestore) return desRestored;
      return desSimpleEvent;
  }
}

// Maps a negative ordinal to kVqEnumNone, so that "no value" has one stored form that the getters
// and the checks below can compare with.
uint8_t EnumByte(int ordinal) { return ordinal < 0 ? kVqEnumNone : static_cast<uint8_t>(ordinal); }

}  // namespace

uint8_t EventStateOfDetectorEventType(uint8_t detector_event_type) {
  switch (detector_event_type) {
    case detSimpleEvent: return desSimpleEvent;
    case detSignal: return desSignal;
    case detRestore: return desRestored;
    default: return desInitBegin;
  }
}

// The remaining members keep their initializers: enabled, no own text, not filtered out. With an
// empty text, the event's message comes from the catalogue by message code.
TVqAlarmEventMessage::TVqAlarmEventMessage(int32_t event_code, int32_t message_code, TVqAlarmEventType alarm_type,
                                           TVqAlarmEventCategory category,
                                           TVqAlarmDetectorEventType detector_event_type)
    : event_code_(event_code),
      message_code_(message_code),
      alarm_type_(alarm_type),
      event_category_(category),
      detector_event_type_(detector_event_type) {}

// Merges the document into the entry instead of resetting it: codes, category and detector event
// type are filled in where unset, while the other items are taken from the document. A null
// document changes nothing.
void TVqAlarmEventMessage::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  // Zero counts as unset here as well as the initial -1, so an entry holding code 0 takes the
  // document's value.
  if (event_code_ <= 0) event_code_ = data->ReadInteger("EventCode");
  if (message_code_ <= 0) message_code_ = data->ReadInteger("MessageCode");
  enabled_ = data->ReadBoolean("Enabled", enabled_);
  message_text_ = data->ReadText("MessageText", message_text_);
  alarm_type_ = EnumByte(data->ReadEnumDef("EventType", kAlarmEventTypeNames, alarm_type_));
  if (event_category_ == kVqEnumNone) event_category_ = EnumByte(data->ReadEnum("EventCategory", kAlarmEventCategoryNames));
  if (detector_event_type_ == kVqEnumNone) {
    detector_event_type_ = EnumByte(data->ReadEnum("DetectorEventType", kAlarmDetectorEventTypeNames));
  }
  // Unlike "Enabled", a missing item resets the flag, which matches SaveTo leaving it out when
  // false.
  filter_out_ = data->ReadBoolean("FilterOut", false);
}

// Writes into the caller's document, so that an event can place these items directly among its
// own.
void TVqAlarmEventMessage::SaveTo(IVqData& data) const {
  data.WriteInteger("EventCode", event_code_);
  data.WriteInteger("MessageCode", message_code_);
  data.WriteBoolean("Enabled", enabled_);
  data.WriteText("MessageText", message_text_);
  data.WriteEnum("EventType", kAlarmEventTypeNames, alarm_type_);
  data.WriteEnum("EventCategory", kAlarmEventCategoryNames, event_category_);
  data.WriteEnum("DetectorEventType", kAlarmDetectorEventTypeNames, detector_event_type_);
  if (filter_out_) data.WriteBoolean("FilterOut", true);
}

IVqDataPtr TVqAlarmEventMessage::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  SaveTo(*data);
  return data;
}

TVqEvent::TVqEvent(const IVqDataPtr& data) { LoadFromVqData(data); }

TVqEvent::TVqEvent(IVqAlarmEventMessagePtr event_message, int64_t event_time, const TGUID& detector_id,
                   std::string detector_name, std::string detector_class_name, TVqVersion detector_version,
                   TVqAlarmDetectorClassType detector_class_type, bool has_images,
                   TVqAlarmDetectorLocationType location_type, const TGUID& site_id, const TGUID& source_id,
                   std::string source_name, IVqDataPtr event_info) {
  // Must come first: the states below are derived by dereferencing the entry.
  if (!event_message) throw EVqAlarmEventMessage("Invalid event message.");
  message_ = std::move(event_message);
  event_time_ = event_time;
  detector_id_ = detector_id;
  detector_name_ = std::move(detector_name);
  detector_class_name_ = std::move(detector_class_name);
  detector_class_type_ = detector_class_type;
  detector_version_ = detector_version;
  site_id_ = site_id;
  has_images_ = has_images;
  location_type_ = location_type;
  source_id_ = source_id;
  source_name_ = std::move(source_name);
  event_info_ = std::move(event_info);
  // The states are taken once from the shared entry; changing its detector event type later does
  // not update them. A detRestore entry gives desRestored with dsNormal.
  state_ = EventStateOfDetectorEventType(message_->GetDetectorEventType());
  detector_state_ = message_->GetDetectorEventType() == detSignal ? dsSignal : dsNormal;
}

void TVqEvent::LoadFromVqData(const IVqDataPtr& source) {
  // A null source is read as an empty document, so the items below take their defaults without
  // further null checks.
  const IVqDataPtr data = source ? source : CreateVqData();
  // A fresh entry is needed because loading into the old one would keep its codes, category and
  // type. It also leaves other holders of the old entry untouched.
  message_ = std::make_shared<TVqAlarmEventMessage>(data);
  event_id_ = data->ReadGUID("EventID");
  related_event_id_ = data->ReadGUID("RelatedEventID");
  site_id_ = data->ReadGUID("SiteID");
  detector_id_ = data->ReadGUID("DetectorID");
  detector_name_ = data->ReadText("DetectorName");
  detector_class_name_ = data->ReadString("DetectorClassName");
  detector_class_type_ = EnumByte(data->ReadEnumDef("DetectorClassType", kAlarmDetectorClassTypeNames, ctSystem));
  detector_version_ = TVqVersion::FromInteger(static_cast<uint32_t>(data->ReadInteger("DetectorVersion")));
  event_time_ = data->ReadUTCTimeOrNow("EventTime");
  priority_ = data->ReadInteger("Priority");
  // Without "DetectorState", the "State" item is read as a detector state name. For versions below
  // 2.0 the result is provisional, as the table lookup below normally replaces it.
  detector_state_ = EnumByte(data->ReadEnumDef(data->Exists("DetectorState") ? "DetectorState" : "State",
                                               kTarvekDetectorStateNames, dsNormal));
  // Below 2.0 the event state leads and the detector state follows from it. A version 1.0 document
  // with no "State" and type detSignal gives desSignal, then dsSignal. With neither item, a new
  // record keeps desInitBegin and so ends up as dsInit.
  if (detector_version_.Major < 2) {
    if (data->Exists("State")) {
      state_ = EnumByte(data->ReadEnumDef("State", kAlarmDetectorEventStateNames, desSimpleEvent));
    } else if (message_->GetDetectorEventType() != kVqEnumNone) {
      state_ = EventStateOfDetectorEventType(message_->GetDetectorEventType());
    }
    // The table has eight entries in event state order. The bound keeps kVqEnumNone (255) from
    // indexing past it; the detector state read above then stands.
    if (state_ < std::size(kDetectorStateOfEventState)) detector_state_ = kDetectorStateOfEventState[state_];
  } else {
    state_ = EventStateOfDetectorState(detector_state_, message_->GetDetectorEventType());
  }
  location_type_ = EnumByte(data->ReadEnumDef("LocationType", kAlarmDetectorLocationTypeNames, ltOnBoard));
  has_images_ = data->ReadBoolean("HasImages");
  source_id_ = data->ReadGUID("SourceID");
  source_name_ = data->ReadText("SourceName");
  // A read never adds the item: the document stays as it came.
  IVqDataPtr info = data->ReadVqData("EventInfo");
  // An empty nested document is stored as null, so a null test is enough wherever event
  // information is used.
  event_info_ = info && info->GetCount() > 0 ? std::move(info) : nullptr;
  view_action_id_ = data->ReadGUID("ViewActionID");
  view_action_site_id_ = data->ReadGUID("ViewActionSiteID");
  view_action_type_ = EnumByte(data->ReadEnum("ViewActionType", kViewActionTypeNames, vatUndefined));
  view_action_restore_time_ = data->ReadInteger("ViewActionRestoreTime");
  enabled_in_ilv_ = data->ReadBoolean("EnabledInILV", true);
}

IVqDataPtr TVqEvent::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  if (message_) message_->SaveTo(*data);
  if (!event_id_.IsNull()) data->WriteGUID("EventID", event_id_);
  if (!related_event_id_.IsNull()) data->WriteGUID("RelatedEventID", related_event_id_);
  data->WriteGUID("SiteID", site_id_);
  data->WriteGUID("DetectorID", detector_id_);
  data->WriteText("DetectorName", detector_name_);
  data->WriteString("DetectorClassName", detector_class_name_);
  data->WriteEnum("DetectorClassType", kAlarmDetectorClassTypeNames, detector_class_type_);
  // The cast keeps the bits of the packed version, and loading casts back before unpacking it.
  data->WriteInteger("DetectorVersion", static_cast<int32_t>(detector_version_.AsInteger()));
  data->WriteUTCTime("EventTime", event_time_);
  data->WriteInteger("Priority", priority_);
  // Both states are saved because loading starts from "State" below version 2.0 and from
  // "DetectorState" otherwise.
  data->WriteEnum("State", kAlarmDetectorEventStateNames, state_);
  data->WriteEnum("DetectorState", kTarvekDetectorStateNames, detector_state_);
  data->WriteEnum("LocationType", kAlarmDetectorLocationTypeNames, location_type_);
  data->WriteBoolean("HasImages", has_images_);
  if (!source_id_.IsNull()) data->WriteGUID("SourceID", source_id_);
  data->WriteText("SourceName", source_name_);
  // Cloned so that later changes to the returned document cannot reach the record's own event
  // information.
  if (event_info_) data->WriteVqData("EventInfo", event_info_->Clone());
  data->WriteGUID("ViewActionID", view_action_id_);
  data->WriteGUID("ViewActionSiteID", view_action_site_id_);
  data->WriteEnum("ViewActionType", kViewActionTypeNames, view_action_type_);
  data->WriteInteger("ViewActionRestoreTime", view_action_restore_time_);
  data->WriteBoolean("EnabledInILV", enabled_in_ilv_);
  return data;
}

std::string TVqEvent::GetEventMessageText() const {
  if (!message_) return {};
  if (!message_->GetMessageText().empty()) return message_->GetMessageText();
  // Message code 0 is looked up like any other; a negative code falls through to the text with the
  // event code.
  if (message_->GetMessageCode() >= 0) return GetMessage(static_cast<TMessageCode>(message_->GetMessageCode()));
  char text[48];
  // The longest result, for -2147483648, takes 33 characters and the terminator, so 48 bytes
  // suffice.
  std::snprintf(text, sizeof text, "[Unknown eventcode (%d)]", message_->GetEventCode());
  return text;
}

std::string TVqEvent::GetEventInfoAsText() const {
  if (!event_info_) return {};
  return ReadEventInfoText(detector_class_name_, GetEventCode(), event_info_);
}

std::string TVqEvent::GetEventMessageTextWithEventInfo() const {
  if (!message_) return {};
  // Tested before the message text, so a negative event code hides even an entry's own text here,
  // though GetEventMessageText would return it.
  if (message_->GetEventCode() < 0) return "[Invalid eventcode]";
  std::string text = GetEventMessageText();
  if (event_info_) {
    const std::string info = ReadEventInfoText(detector_class_name_, GetEventCode(), event_info_);
    // "Door open" with the information "Gate 3" becomes "Door open (Gate 3)"; an empty line adds
    // no empty brackets.
    if (!info.empty()) text += " (" + info + ")";
  }
  return text;
}

}  // namespace vq
