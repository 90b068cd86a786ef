// The event record: one signal, restore or simple event of one detector of a site, made from
// the flat event document that event streams, event queries and playback lists receive, with
// its derived states and readable texts. Its event message entry (which event code occurred,
// which catalogue message describes it, alarm or not, technical or not) is the entry type of
// a detector's event message table as well.
//
// Reading a document never changes it (a missing nested document reads as an empty detached
// one), so one document may be read into records on several threads. A record is complete
// once constructed; it has no lock, and is shared read-only (IVqEventPtr) once handed on.
// Texts are UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "data/messages/vq_exception.h"
#include "core/guid.h"
#include "core/version.h"
#include "data/vq_data_fwd.h"
#include "events/alarm_types.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqAlarmEventMessage, VqException);

class TVqAlarmEventMessage;
using IVqAlarmEventMessage = TVqAlarmEventMessage;
using IVqAlarmEventMessagePtr = std::shared_ptr<TVqAlarmEventMessage>;

// The enumeration fields hold kVqEnumNone while they have no value.
class TVqAlarmEventMessage {
 public:
  TVqAlarmEventMessage() = default;
  TVqAlarmEventMessage(int32_t event_code, int32_t message_code, TVqAlarmEventType alarm_type,
                       TVqAlarmEventCategory category, TVqAlarmDetectorEventType detector_event_type);
  explicit TVqAlarmEventMessage(const IVqDataPtr& data) { LoadFromVqData(data); }

  int32_t GetEventCode() const { return event_code_; }
  int32_t GetMessageCode() const { return message_code_; }
  bool GetEnabled() const { return enabled_; }
  void SetEnabled(bool v) { enabled_ = v; }
  const std::string& GetMessageText() const { return message_text_; }
  void SetMessageText(std::string v) { message_text_ = std::move(v); }
  uint8_t GetAlarmType() const { return alarm_type_; }
  void SetAlarmType(uint8_t v) { alarm_type_ = v; }
  uint8_t GetEventCategory() const { return event_category_; }
  void SetEventCategory(uint8_t v) { event_category_ = v; }
  uint8_t GetDetectorEventType() const { return detector_event_type_; }
  void SetDetectorEventType(uint8_t v) { detector_event_type_ = v; }
  bool GetFilterOut() const { return filter_out_; }
  void SetFilterOut(bool v) { filter_out_ = v; }

  // The eight items of the entry, "FilterOut" only when set.
  IVqDataPtr SaveToVqData() const;
  void SaveTo(IVqData& data) const;
  // Codes above 0 and a category or type already set are kept; see the document's rules.
  void LoadFromVqData(const IVqDataPtr& data);

 private:
  int32_t event_code_ = -1;
  int32_t message_code_ = -1;
  bool enabled_ = true;
  std::string message_text_;
  uint8_t alarm_type_ = kVqEnumNone;
  uint8_t event_category_ = kVqEnumNone;
  uint8_t detector_event_type_ = kVqEnumNone;
  bool filter_out_ = false;
};

class TVqEvent;
using IVqEvent = TVqEvent;
using IVqEventPtr = std::shared_ptr<const TVqEvent>;

class TVqEvent {
 public:
  // The event of a document (every missing item takes its default).
  explicit TVqEvent(const IVqDataPtr& data);
  // The event made from its parts. Raises EVqAlarmEventMessage "Invalid event message."
  // without an entry.
  TVqEvent(IVqAlarmEventMessagePtr event_message, int64_t event_time, const TGUID& detector_id,
           std::string detector_name, std::string detector_class_name, TVqVersion detector_version,
           TVqAlarmDetectorClassType detector_class_type, bool has_images, TVqAlarmDetectorLocationType location_type,
           const TGUID& site_id, const TGUID& source_id, std::string source_name, IVqDataPtr event_info);

  static IVqEventPtr Create(const IVqDataPtr& data) { return std::make_shared<const TVqEvent>(data); }

  const TVqEvent* GetSelf() const { return this; }
  const TGUID& GetEventID() const { return event_id_; }
  const TGUID& GetRelatedEventID() const { return related_event_id_; }
  bool GetEnabled() const { return message_ ? message_->GetEnabled() : true; }
  int32_t GetEventCode() const { return message_ ? message_->GetEventCode() : -1; }
  int32_t GetMessageCode() const { return message_ ? message_->GetMessageCode() : -1; }
  const TGUID& GetSiteID() const { return site_id_; }
  const TGUID& GetDetectorID() const { return detector_id_; }
  const std::string& GetDetectorName() const { return detector_name_; }
  const std::string& GetDetectorClassName() const { return detector_class_name_; }
  uint8_t GetDetectorClassType() const { return detector_class_type_; }
  TVqVersion GetDetectorVersion() const { return detector_version_; }
  int64_t GetEventTime() const { return event_time_; }
  // detSimpleEvent without an entry; kVqEnumNone for an entry without a type.
  uint8_t GetDetectorEventType() const { return message_ ? message_->GetDetectorEventType() : uint8_t{detSimpleEvent}; }
  uint8_t GetState() const { return state_; }
  uint8_t GetDetectorState() const { return detector_state_; }
  uint8_t GetEventCategory() const { return message_ ? message_->GetEventCategory() : uint8_t{ecNormal}; }
  bool GetHasImages() const { return has_images_; }
  uint8_t GetLocationType() const { return location_type_; }
  const TGUID& GetSourceID() const { return source_id_; }
  const std::string& GetSourceName() const { return source_name_; }
  // Null when the event has no event information.
  const IVqDataPtr& GetEventInfo() const { return event_info_; }
  const IVqAlarmEventMessagePtr& GetEventMessage() const { return message_; }
  bool IsAlarm() const { return message_ && message_->GetAlarmType() == etAlarm; }
  bool IsTechnical() const { return message_ && message_->GetEventCategory() == ecTechnical; }
  int32_t GetPriority() const { return priority_; }
  void SetPriority(int32_t v) { priority_ = v; }

  // The entry's own text, else the catalogue text of its message code, else
  // "[Unknown eventcode (%d)]".
  std::string GetEventMessageText() const;
  // The readable line of the event information; empty without one.
  std::string GetEventInfoAsText() const;
  // The message text and " (<event info text>)" when that text is not empty;
  // "[Invalid eventcode]" for a negative event code.
  std::string GetEventMessageTextWithEventInfo() const;

  const TGUID& GetViewActionID() const { return view_action_id_; }
  const TGUID& GetViewActionSiteID() const { return view_action_site_id_; }
  uint8_t GetViewActionType() const { return view_action_type_; }
  int32_t GetViewActionRestoreTime() const { return view_action_restore_time_; }
  void SetViewActionID(const TGUID& v) { view_action_id_ = v; }
  void SetViewActionSiteID(const TGUID& v) { view_action_site_id_ = v; }
  void SetViewActionType(uint8_t v) { view_action_type_ = v; }
  void SetViewActionRestoreTime(int32_t v) { view_action_restore_time_ = v; }
  bool GetEnabledInILV() const { return enabled_in_ilv_; }
  void SetEnabledInILV(bool v) { enabled_in_ilv_ = v; }

  // Reads every item again with a new entry; states the rules leave unset keep their values.
  void LoadFromVqData(const IVqDataPtr& data);
  // A new document: the entry's items, then the event's own in their fixed order.
  IVqDataPtr SaveToVqData() const;

 private:
  int32_t priority_ = 0;
  IVqAlarmEventMessagePtr message_;
  TGUID event_id_, related_event_id_, site_id_, detector_id_;
  std::string detector_name_;
  std::string detector_class_name_;
  uint8_t detector_class_type_ = ctSystem;
  TVqVersion detector_version_;
  int64_t event_time_ = 0;
  uint8_t state_ = desInitBegin;
  uint8_t detector_state_ = dsNormal;
  bool has_images_ = false;
  uint8_t location_type_ = ltOnBoard;
  TGUID source_id_;
  std::string source_name_;
  IVqDataPtr event_info_;
  TGUID view_action_id_, view_action_site_id_;
  uint8_t view_action_type_ = vatUndefined;
  int32_t view_action_restore_time_ = 0;
  bool enabled_in_ilv_ = true;
};

// The event state of an entry's detector event type: signal, restore or simple event;
// desInitBegin for an entry without a type.
uint8_t EventStateOfDetectorEventType(uint8_t detector_event_type);

}  // namespace vq
