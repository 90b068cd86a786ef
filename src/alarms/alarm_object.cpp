/*
 * Holds what the kinds of alarm object share: reading and writing common items, remembering the
 * last load, and reporting changes. A whole-object load ends in LoadedFromSite, which keeps the
 * new record and the document's bytes; IsLoadedFrom later checks both to tell whether a refresh
 * can skip the object. The load memory and the change handler have separate locks, each held just
 * long enough to copy or replace pointers.
 */
#include "alarms/alarm_object.h"

#include <algorithm>

namespace vq {

namespace alarm_items {

int8_t ReadEnum(const IVqData& data, std::string_view name, TVqEnumInfo info) {
  const int value = data.ReadEnum(name, info);
  // The range test comes before the cast because int8_t could not hold 128 or more: 200 would turn
  // into -56 rather than kAlarmEnumNone.
  return value < 0 || value > 127 ? kAlarmEnumNone : static_cast<int8_t>(value);
}

void WriteEnum(IVqData& data, std::string_view name, TVqEnumInfo info, int8_t value) {
  data.WriteEnum(name, info, value);
}

TGUIDArray ReadGUIDList(const IVqData& data, std::string_view name) {
  const IVqDataPtr list = data.ReadVqData(name);
  TGUIDArray guids;
  const int count = list->GetCount();
  guids.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) guids.push_back(list->ReadGUID(i));
  return guids;
}

void WriteGUIDList(IVqData& data, std::string_view name, const TGUIDArray& list) {
  IVqDataPtr nested = data.WriteVqData(name);
  nested->AddGUIDs(list);
}

bool SameGUIDs(const TGUIDArray& a, const TGUIDArray& b) {
  if (a.size() != b.size()) return false;
  // Sorting copies keeps repeats significant: {A, A, B} and {A, B, B} differ here, though as sets
  // they would match.
  TGUIDArray x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace alarm_items

void TVqAlarmObjectFields::Load(const IVqData& data, std::string_view id_name) {
  ItemID = data.ReadGUID(id_name);
  DisplayName = data.ReadTextW("DisplayName");
  Description = data.ReadTextW("Description");
  Enabled = data.ReadBoolean("Enabled");
}

void TVqAlarmObjectFields::Save(IVqData& data, std::string_view id_name) const {
  data.WriteGUID(id_name, ItemID);
  data.WriteTextW("DisplayName", DisplayName);
  data.WriteTextW("Description", Description);
  data.WriteBoolean("Enabled", Enabled);
}

bool TVqAlarmObjectFields::SameMembers(const TVqAlarmObjectFields& other) const {
  return ItemID == other.ItemID && DisplayName == other.DisplayName && Description == other.Description &&
         Enabled == other.Enabled;
}

void TVqAlarmObject::Release(bool mark_deleted_from_site) {
  // Marked first, so a thread that sees the released flag also sees this mark.
  if (mark_deleted_from_site) MarkDeletedFromSite();
  DoRelease();
}

IVqDataPtr TVqAlarmDocumentObject::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  SaveToVqData(data);
  return data;
}

IVqDataPtr TVqAlarmDocumentObject::GetDebugData() {
  IVqDataPtr data = TVqInterfacedObject::GetDebugData();
  data->WriteVqData("SaveToVqData", SaveToVqData());
  return data;
}

void TVqAlarmObject::LoadedFromSite(std::shared_ptr<const TVqAlarmObjectFields> record, const IVqData& source) {
  LoadedFromSite();
  // Serialized before the lock is taken; record and bytes then change together, so IsLoadedFrom
  // can't pair one load's record with another's bytes.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(source.SaveToBytes());
  std::lock_guard<std::mutex> guard(load_lock_);
  loaded_record_ = record;
  loaded_bytes_ = std::move(bytes);
}

bool TVqAlarmObject::IsLoadedFrom(const IVqData& item) const {
  if (GetDeletedFromSite()) return false;
  std::shared_ptr<const TVqAlarmObjectFields> record;
  std::shared_ptr<const std::vector<uint8_t>> loaded;
  {
    std::lock_guard<std::mutex> guard(load_lock_);
    record = loaded_record_.lock();
    loaded = loaded_bytes_;
  }
  // Compares pointers, not values: a record swapped in since the load fails even if its members
  // are equal. This cheap test also spares the byte comparison.
  if (!record || !loaded || record != BaseFields()) return false;
  return VqDataWritesBytes(item, *loaded);
}

void TVqAlarmObject::SetOnChange(TVqAlarmObjectChange on_change) {
  // An empty function is stored as null, so FireChange has one case to test.
  auto handler = on_change ? std::make_shared<const TVqAlarmObjectChange>(std::move(on_change)) : nullptr;
  std::lock_guard<std::mutex> guard(change_lock_);
  on_change_ = std::move(handler);
}

void TVqAlarmObject::FireChange() {
  std::shared_ptr<const TVqAlarmObjectChange> handler;
  {
    std::lock_guard<std::mutex> guard(change_lock_);
    handler = on_change_;
  }
  // Runs on the copied pointer with the lock released, so the handler may call SetOnChange itself;
  // one replaced meanwhile stays alive until its call returns.
  if (handler) (*handler)(*this);
}

void TVqClassDescriptorFields::FillTexts(const IVqData& data) {
  // Fills only gaps, so texts that should win must be set before this call.
  if (ClassDisplayName.empty()) ClassDisplayName = data.ReadText("ClassDisplayName");
  if (ClassDescription.empty()) ClassDescription = data.ReadText("ClassDescription");
}

}  // namespace vq
