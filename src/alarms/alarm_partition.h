// Partitions: groups of detectors armed and disarmed as a whole, with their actions and the users
// and roles to notify. The document, in item order:
//
//   PartitionID DisplayName Description Enabled Actions NotifyUserIDs
//   NotifyRoleIDs Armed EnableScheduling EnableControlByAction
//
// and "TimeSchedule" (one nested document per week day, named "wsdSunday" to "wsdSaturday", of
// {StartTimeInMS, EndTimeInMS} intervals), which is read and never written: phones get partitions
// without their schedule. The schedule is kept as the site sends it.
#pragma once

#include <memory>

#include "alarms/alarm_object.h"
#include "events/alarm_types.h"

namespace vq {

struct TVqPartitionFields : TVqAlarmObjectFields {
  TGUIDArray ActionIDs;
  TGUIDArray NotifyUserIDs;
  TGUIDArray NotifyRoleIDs;
  bool Armed = false;
  bool SchedulingEnabled = false;
  bool ControlByActionEnabled = false;
  TVqWeekScheduling Scheduling;
};

class TVqAlarmPartition final : public TVqAlarmObject {
 public:
  static constexpr std::string_view kItemIDName = "PartitionID";

  static std::shared_ptr<TVqAlarmPartition> CreateFromVqData(const TGUID& site_id, const TGUID& item_id,
                                                             const IVqDataPtr& data);
  // Starts as if loaded from an empty document.
  explicit TVqAlarmPartition(const TGUID& site_id);

  std::string_view ItemIDName() const override { return kItemIDName; }
  TGUIDArray GetActionIDs() const { return Fields()->ActionIDs; }
  TGUIDArray GetUserIDs() const { return Fields()->NotifyUserIDs; }
  TGUIDArray GetRoleIDs() const { return Fields()->NotifyRoleIDs; }
  bool GetArmed() const { return Fields()->Armed; }
  bool GetSchedulingEnabled() const { return Fields()->SchedulingEnabled; }
  bool GetControlByActionEnabled() const { return Fields()->ControlByActionEnabled; }
  TVqWeekScheduling GetScheduling() const { return Fields()->Scheduling; }

  void LoadFromVqData(const IVqDataPtr& data) override;
  using TVqAlarmObject::SaveToVqData;
  void SaveToVqData(const IVqDataPtr& data) const override;
  bool IsEqualWithVqData(const IVqDataPtr& data) const override;

  std::shared_ptr<const TVqPartitionFields> Fields() const { return record_.Get(); }

 protected:
  std::shared_ptr<const TVqAlarmObjectFields> BaseFields() const override { return record_.Get(); }

 private:
  void LoadWithID(const IVqDataPtr& data, const TGUID* item_id);

  TVqAlarmRecord<TVqPartitionFields> record_;
};
using IVqAlarmPartitionPtr = std::shared_ptr<TVqAlarmPartition>;

}  // namespace vq
