/*
 * Keeps the event table as an array that every lookup scans from the front, returning the first
 * match or null. Entries made with Add stay in call order while FillFromVqData sorts by code, so
 * which of several matches is found depends on how the table was filled. Add needs a version set
 * beforehand; filling and syncing do not check it.
 */
#include "events/event_messages.h"

#include <algorithm>
#include <cstdio>

#include "core/debug_log.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"

namespace vq {

// The predicate runs with the lock held. The entry comes back as a shared pointer, so it stays
// valid even if the table is refilled afterwards.
template <class Pred>
IVqAlarmEventMessagePtr TVqAlarmEventMessages::Find(Pred pred) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const IVqAlarmEventMessagePtr& m : messages_) {
    if (pred(*m)) return m;
  }
  return nullptr;
}

// Hands out a copy of the array, so callers can loop over it without the lock. The entries are the
// same objects, and a later SyncFromVqData shows through them.
TVqAlarmEventMessageArray TVqAlarmEventMessages::GetEventMessages() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return messages_;
}

IVqAlarmEventMessagePtr TVqAlarmEventMessages::GetEventMessageByEC(int32_t event_code) const {
  return Find([&](const TVqAlarmEventMessage& m) { return m.GetEventCode() == event_code; });
}
IVqAlarmEventMessagePtr TVqAlarmEventMessages::GetEventMessageByECType(int32_t event_code, uint8_t type) const {
  return Find([&](const TVqAlarmEventMessage& m) {
    return m.GetEventCode() == event_code && m.GetDetectorEventType() == type;
  });
}
IVqAlarmEventMessagePtr TVqAlarmEventMessages::GetEventMessageByMC(int32_t message_code) const {
  return Find([&](const TVqAlarmEventMessage& m) { return m.GetMessageCode() == message_code; });
}
IVqAlarmEventMessagePtr TVqAlarmEventMessages::GetEventMessageByECMC(int32_t event_code, int32_t message_code) const {
  return Find([&](const TVqAlarmEventMessage& m) {
    return m.GetEventCode() == event_code && m.GetMessageCode() == message_code;
  });
}

IVqAlarmEventMessagePtr TVqAlarmEventMessages::Add(int32_t event_code, int32_t message_code,
                                                   TVqAlarmDetectorEventType type, TVqAlarmEventType alarm_type) {
  return Add(event_code, message_code, type, ecNormal, alarm_type);
}

IVqAlarmEventMessagePtr TVqAlarmEventMessages::Add(int32_t event_code, int32_t message_code,
                                                   TVqAlarmDetectorEventType type, TVqAlarmEventCategory category,
                                                   TVqAlarmEventType alarm_type) {
  char text[160];
  if (event_code < 0) {
    std::snprintf(text, sizeof text, "Cannot add new event message to detector, invalid event code (%d)", event_code);
    throw EVqAlarmEventMessage(text);
  }
  if (version_.AsInteger() == 0) throw EVqAlarmEventMessage("Invalid EventMessages version");
  // The duplicate check and the append share one lock, or two threads could both pass the check.
  // With code 5, type A, message 100 present, code 5 with type B is refused for message 100 but
  // accepted for 101.
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const IVqAlarmEventMessagePtr& m : messages_) {
    if (m->GetEventCode() == event_code && (m->GetDetectorEventType() == type || m->GetMessageCode() == message_code)) {
      std::snprintf(text, sizeof text,
                    "Cannot add new event message to detector, event code and type/messagecode already exists (%d): ",
                    event_code);
      throw EVqAlarmEventMessage(text + GetMessage(static_cast<TMessageCode>(message_code)));
    }
  }
  auto entry = std::make_shared<TVqAlarmEventMessage>(event_code, message_code, alarm_type, category, type);
  messages_.push_back(entry);
  return entry;
}

void TVqAlarmEventMessages::FillFromVqData(const IVqDataPtr& data) {
  // Built aside and moved in at the end, so an exception while reading leaves the old table whole.
  // Null data empties the table.
  TVqAlarmEventMessageArray fresh;
  if (data) {
    for (const IVqDataPtr& item : data->ReadVqDatas()) {
      auto entry = std::make_shared<TVqAlarmEventMessage>(item);
      // A new entry goes before those of the same code, as the sorted list inserts it.
      auto pos = std::lower_bound(fresh.begin(), fresh.end(), entry->GetEventCode(),
                                  [](const IVqAlarmEventMessagePtr& m, int32_t code) { return m->GetEventCode() < code; });
      fresh.insert(pos, std::move(entry));
    }
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  messages_ = std::move(fresh);
}

void TVqAlarmEventMessages::SyncFromVqData(const IVqDataPtr& data) {
  // Null changes nothing here, whereas FillFromVqData would empty the table.
  if (!data) return;
  // Held over the whole pass; GetEventMessageByECMC takes it again, which is why the mutex must be
  // recursive.
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (int i = 0; i < data->GetCount(); ++i) {
    const IVqDataPtr item = data->ReadVqData(i);
    const IVqAlarmEventMessagePtr entry =
        GetEventMessageByECMC(item->ReadInteger("EventCode"), item->ReadInteger("MessageCode"));
    if (entry) {
      entry->LoadFromVqData(item);
    } else {
      DebugPrintProcMsgFmtAt(SourceLocation::current(), "Cannot find EventMessage (%s)", data->GetName(i).c_str());
    }
  }
}

// Writes in table order. Loading the result with FillFromVqData reverses the order among entries
// of one code.
IVqDataPtr TVqAlarmEventMessages::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const IVqAlarmEventMessagePtr& m : messages_) data->AddVqData(m->SaveToVqData());
  return data;
}

}  // namespace vq
