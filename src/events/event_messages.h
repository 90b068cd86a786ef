// A detector class's table of the events it can report, one entry per event code and kind,
// for one detector version. The site sends one with every class descriptor and detector; a
// table may also be built entry by entry or updated in place. One reentrant lock guards the
// entry array; the entries themselves are shared with whoever obtained them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/version.h"
#include "data/vq_data_fwd.h"
#include "events/event.h"

namespace vq {

using TVqAlarmEventMessageArray = std::vector<IVqAlarmEventMessagePtr>;

class TVqAlarmEventMessages {
 public:
  TVqAlarmEventMessages() = default;
  explicit TVqAlarmEventMessages(TVqVersion version) : version_(version) {}

  TVqVersion GetVersion() const { return version_; }
  void SetVersion(TVqVersion v) { version_ = v; }
  TVqAlarmEventMessageArray GetEventMessages() const;
  IVqAlarmEventMessagePtr GetEventMessageByEC(int32_t event_code) const;
  IVqAlarmEventMessagePtr GetEventMessageByECType(int32_t event_code, uint8_t detector_event_type) const;
  IVqAlarmEventMessagePtr GetEventMessageByMC(int32_t message_code) const;
  IVqAlarmEventMessagePtr GetEventMessageByECMC(int32_t event_code, int32_t message_code) const;
  // Raises EVqAlarmEventMessage for a negative code, a table without version and a duplicate
  // (same code with the same type or the same message code).
  IVqAlarmEventMessagePtr Add(int32_t event_code, int32_t message_code, TVqAlarmDetectorEventType type,
                              TVqAlarmEventType alarm_type);
  IVqAlarmEventMessagePtr Add(int32_t event_code, int32_t message_code, TVqAlarmDetectorEventType type,
                              TVqAlarmEventCategory category, TVqAlarmEventType alarm_type);
  // All entries replaced by the document's, ordered by event code (equal codes in reverse
  // document order).
  void FillFromVqData(const IVqDataPtr& data);
  // Existing entries updated; items that match none are logged.
  void SyncFromVqData(const IVqDataPtr& data);
  IVqDataPtr SaveToVqData() const;

 private:
  template <class Pred>
  IVqAlarmEventMessagePtr Find(Pred pred) const;

  TVqVersion version_;
  mutable std::recursive_mutex lock_;
  TVqAlarmEventMessageArray messages_;
};
using IVqAlarmEventMessagesPtr = std::shared_ptr<TVqAlarmEventMessages>;

}  // namespace vq
