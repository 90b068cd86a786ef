/*
 * Keeps a partition's values in one record that is built aside and swapped in whole, so whoever
 * holds a record sees the values of a single load. LoadMembers and SameMembers together define
 * what counts as a difference, both for firing a change and for IsEqualWithVqData. The week
 * schedule travels in the same record but takes no part in comparing or saving.
 */
#include "alarms/alarm_partition.h"

namespace vq {

using namespace alarm_items;

namespace {

// Members after the base's, the schedule aside (it is not a member).
void LoadMembers(const IVqData& data, TVqPartitionFields& fields) {
  fields.Load(data, TVqAlarmPartition::kItemIDName);
  fields.ActionIDs = ReadGUIDList(data, "Actions");
  fields.NotifyUserIDs = ReadGUIDList(data, "NotifyUserIDs");
  fields.NotifyRoleIDs = ReadGUIDList(data, "NotifyRoleIDs");
  fields.Armed = data.ReadBoolean("Armed");
  fields.SchedulingEnabled = data.ReadBoolean("EnableScheduling");
  fields.ControlByActionEnabled = data.ReadBoolean("EnableControlByAction");
}

bool SameMembers(const TVqPartitionFields& a, const TVqPartitionFields& b) {
  return a.SameMembers(b) && SameGUIDs(a.ActionIDs, b.ActionIDs) && SameGUIDs(a.NotifyUserIDs, b.NotifyUserIDs) &&
         SameGUIDs(a.NotifyRoleIDs, b.NotifyRoleIDs) && a.Armed == b.Armed &&
         a.SchedulingEnabled == b.SchedulingEnabled && a.ControlByActionEnabled == b.ControlByActionEnabled;
}

// Refills each day in document order, without sorting or merging intervals.
// kWeekSchedulingDayNames must have an entry for each element of Days, in the same order.
void LoadSchedule(const IVqData& data, TVqWeekScheduling& schedule) {
  const IVqDataPtr week = data.ReadVqData("TimeSchedule");
  for (size_t day = 0; day < schedule.Days.size(); ++day) {
    const IVqDataPtr intervals = week->ReadVqData(kWeekSchedulingDayNames[day]);
    TVqWeekSchedulerIntervalArray& out = schedule.Days[day];
    out.clear();
    const int count = intervals->GetCount();
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      const IVqDataPtr interval = intervals->ReadVqData(i);
      out.push_back({interval->ReadInteger("StartTimeInMS"), interval->ReadInteger("EndTimeInMS"), 0});
    }
  }
}

}  // namespace

// Starts with a default record because the first load dereferences the previous one to compare.
TVqAlarmPartition::TVqAlarmPartition(const TGUID& site_id) : TVqAlarmObject(site_id) {
  record_.Swap(std::make_shared<const TVqPartitionFields>());
}

std::shared_ptr<TVqAlarmPartition> TVqAlarmPartition::CreateFromVqData(const TGUID& site_id, const TGUID& item_id,
                                                                       const IVqDataPtr& data) {
  auto partition = std::make_shared<TVqAlarmPartition>(site_id);
  partition->LoadWithID(data, &item_id);
  return partition;
}

void TVqAlarmPartition::LoadWithID(const IVqDataPtr& data, const TGUID* item_id) {
  const IVqDataPtr source = data ? data : CreateVqData();
  auto next = std::make_shared<TVqPartitionFields>();
  LoadMembers(*source, *next);
  // Must follow LoadMembers, so that the caller's ID has the last word over the document's.
  if (item_id) next->ItemID = *item_id;
  LoadSchedule(*source, next->Scheduling);
  // Swapped in only after the whole document is read: if a read throws, the old record stays. The
  // change is fired last, so a handler finds the new values; a load that alters only the schedule
  // stores it without firing.
  const std::shared_ptr<const TVqPartitionFields> previous = record_.Swap(next);
  LoadedFromSite(next, *source);
  if (!SameMembers(*previous, *next)) FireChange();
}

void TVqAlarmPartition::LoadFromVqData(const IVqDataPtr& data) { LoadWithID(data, nullptr); }

void TVqAlarmPartition::SaveToVqData(const IVqDataPtr& data) const {
  // Taken once, so a load on another thread cannot mix two records in the saved document.
  const std::shared_ptr<const TVqPartitionFields> fields = Fields();
  fields->Save(*data, kItemIDName);
  WriteGUIDList(*data, "Actions", fields->ActionIDs);
  WriteGUIDList(*data, "NotifyUserIDs", fields->NotifyUserIDs);
  WriteGUIDList(*data, "NotifyRoleIDs", fields->NotifyRoleIDs);
  data->WriteBoolean("Armed", fields->Armed);
  data->WriteBoolean("EnableScheduling", fields->SchedulingEnabled);
  data->WriteBoolean("EnableControlByAction", fields->ControlByActionEnabled);
}

bool TVqAlarmPartition::IsEqualWithVqData(const IVqDataPtr& data) const {
  TVqPartitionFields other;
  // Null compares as an empty document; the temporary one lives until LoadMembers returns.
  LoadMembers(data ? *data : *CreateVqData(), other);
  return SameMembers(*Fields(), other);
}

}  // namespace vq
