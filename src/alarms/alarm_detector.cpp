/*
 * Loads, saves and compares detectors together with the class values they carry. A load builds a
 * new record from the document and the record before it, swaps it in, and then fires the change
 * handler if a compared member differs. Records are shared as const, so a method that takes one
 * pointer from Fields() works on the values of a single load. Virtual and alarm detectors use the
 * same code, and HasAlarmDetectorItems decides whether the four extra items take part.
 */
#include "alarms/alarm_detector.h"

namespace vq {

using namespace alarm_items;

// ---- Class values ------------------------------------------------------------------------------

void TVqDetectorClassFields::Load(const IVqData& data, const TVqDetectorClassFields* previous) {
  Supported = data.ReadBoolean("Supported");
  ClassName = data.ReadStringRaw("DetectorClass");
  // The casts here and in Save keep the bits, so a version number with its top bit set travels as
  // a negative integer and comes back unchanged.
  Version = TVqVersion::FromInteger(static_cast<uint32_t>(data.ReadInteger("DetectorVersion")));
  Category = ReadEnum(data, "Category", kAlarmDetectorCategoryNames);
  ClassType = ReadEnum(data, "DetectorClassType", kAlarmDetectorClassTypeNames);
  LocationType = ReadEnum(data, "LocationType", kAlarmDetectorLocationTypeNames);
  PreferredVersion = TVqVersion::FromInteger(static_cast<uint32_t>(data.ReadInteger("PreferredVersion")));
  HiddenClass = data.ReadBoolean("HiddenClass");
  // The class rule runs when the class name changes (an empty name included): the catalogue gives
  // the classification and the texts; otherwise the texts of earlier loads stay.
  const std::string previous_name = previous ? previous->ClassName : std::string();
  // A null previous counts as an empty name. A first load without a class name therefore enters
  // neither branch and keeps the defaults: dclUnclassified and empty texts.
  if (ClassName != previous_name) {
    Classification = GetDetectorClassification(ClassName);
    // Emptied before the lookup so that no text from before can remain, whatever the lookup fills
    // in.
    ClassDisplayName.clear();
    ClassDescription.clear();
    GetDetectorClassName(ClassName, ClassDisplayName, ClassDescription);
  } else if (previous) {
    Classification = previous->Classification;
    ClassDisplayName = previous->ClassDisplayName;
    ClassDescription = previous->ClassDescription;
  }
  // Has to follow the class rule, which clears or overwrites both texts; anything put there
  // earlier could be lost.
  FillTexts(data);
  // The default of -1 marks a missing count, which GetCreatableInstanceCount must tell from a real
  // 0.
  CreatableInstanceCount = data.ReadInteger("CreatableInstanceCount", -1);
  MaxInstanceCount = data.ReadInteger("MaxInstanceCount", -1);
  CurrentInstanceCount = data.ReadInteger("CurrentInstanceCount", -1);
  // A version whose item is missing keeps the value of the earlier load.
  VersionInfo = previous ? previous->VersionInfo : TVqDetectorVersionInfo{};
  VersionInfo.LoadFromVqData(data.ReadVqData("VersionInfo"));
  // Unlike VersionInfo, the message tables are not carried over: a version this document leaves
  // out has no table after the load.
  Messages.clear();
  const IVqDataPtr versions = data.ReadVqData("Versions");
  const int count = versions->GetCount();
  Messages.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const IVqDataPtr entry = versions->ReadVqData(i);
    const TVqVersion version = TVqVersion::FromInteger(static_cast<uint32_t>(entry->ReadInteger("Version")));
    auto messages = std::make_shared<TVqAlarmEventMessages>(version);
    messages->FillFromVqData(entry->ReadVqData("EventMessages"));
    Messages.emplace_back(version, std::move(messages));
  }
}

// The class texts and the classification are not written. Load gets the classification from the
// class name, and GetClassDescriptor adds the texts itself.
void TVqDetectorClassFields::Save(IVqData& data) const {
  data.WriteBoolean("Supported", Supported);
  data.WriteStringRaw("DetectorClass", ClassName);
  data.WriteInteger("DetectorVersion", static_cast<int32_t>(Version.AsInteger()));
  WriteEnum(data, "Category", kAlarmDetectorCategoryNames, Category);
  WriteEnum(data, "DetectorClassType", kAlarmDetectorClassTypeNames, ClassType);
  WriteEnum(data, "LocationType", kAlarmDetectorLocationTypeNames, LocationType);
  data.WriteInteger("PreferredVersion", static_cast<int32_t>(PreferredVersion.AsInteger()));
  data.WriteBoolean("HiddenClass", HiddenClass);
  data.WriteInteger("CreatableInstanceCount", CreatableInstanceCount);
  data.WriteInteger("MaxInstanceCount", MaxInstanceCount);
  data.WriteInteger("CurrentInstanceCount", CurrentInstanceCount);
  // A negative LocationType means no value, so it is turned into kVqEnumNone before the cast to
  // the enum.
  data.WriteVqData("VersionInfo", VersionInfo.SaveToVqData(static_cast<TVqAlarmDetectorLocationType>(
                                      LocationType < 0 ? kVqEnumNone : LocationType)));
  IVqDataPtr versions = data.WriteVqData("Versions");
  for (const auto& [version, messages] : Messages) {
    IVqDataPtr entry = versions->AddVqData();
    entry->WriteInteger("Version", static_cast<int32_t>(version.AsInteger()));
    entry->WriteVqData("EventMessages", messages->SaveToVqData());
  }
}

// The instance counts, VersionInfo, message tables, classification and texts are left out. If only
// CurrentInstanceCount goes from 3 to 4, a detector still takes the new record but fires no change
// on that account.
bool TVqDetectorClassFields::SameMembers(const TVqDetectorClassFields& other) const {
  return Supported == other.Supported && ClassName == other.ClassName && Version == other.Version &&
         Category == other.Category && ClassType == other.ClassType && LocationType == other.LocationType &&
         PreferredVersion == other.PreferredVersion && HiddenClass == other.HiddenClass;
}

TVqAlarmDetectorCategory TVqDetectorClassFields::GetCategory() const {
  return Category < 0 ? dcMiscellaneous : static_cast<TVqAlarmDetectorCategory>(Category);
}

// A version whose integer is 0 counts as not set: 0 with a preferred 2.0 gives 2.0, and 0 with 0
// gives 1.0.
TVqVersion TVqDetectorClassFields::GetPreferredVersion() const {
  if (Version.AsInteger() != 0) return Version;
  if (PreferredVersion.AsInteger() != 0) return PreferredVersion;
  return TVqVersion(1, 0);
}

// A reported 0 is a known count and is returned as it is. Otherwise both other counts are needed:
// max 8 and current 3 give 5, max 5 and current 7 give 0 instead of -2, and a missing one gives
// -1.
int32_t TVqDetectorClassFields::GetCreatableInstanceCount() const {
  if (CreatableInstanceCount >= 0) return CreatableInstanceCount;
  if (MaxInstanceCount < 0 || CurrentInstanceCount < 0) return -1;
  const int64_t left = int64_t{MaxInstanceCount} - CurrentInstanceCount;
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

IVqAlarmEventMessagesPtr TVqDetectorClassFields::GetMessages(TVqVersion version) const {
  for (const auto& [entry_version, messages] : Messages) {
    if (entry_version == version) return messages;
  }
  return nullptr;
}

// ---- Stand-alone class descriptor --------------------------------------------------------------

std::shared_ptr<TVqAlarmDetectorClassDescriptor> TVqAlarmDetectorClassDescriptor::CreateFromVqData(
    const IVqDataPtr& data) {
  auto descriptor = std::make_shared<TVqAlarmDetectorClassDescriptor>();
  descriptor->LoadFromVqData(data);
  return descriptor;
}

// ---- Detectors ---------------------------------------------------------------------------------

TVqAlarmBaseDetector::TVqAlarmBaseDetector(const TGUID& site_id) : TVqAlarmObject(site_id) {
  auto empty = std::make_shared<TVqDetectorFields>();
  // SaveToVqData dereferences Messages without a test, so a detector saved before its first load
  // needs this empty table.
  empty->Messages = std::make_shared<TVqAlarmEventMessages>();
  // LoadWithID reads the previous record without a null test, so one must be in place before the
  // first load.
  record_.Swap(std::move(empty));
}

// The copy travels through a document, so the descriptor gets its values by its own load and
// shares no record with the detector.
IVqAlarmDetectorClassDescriptorPtr TVqAlarmBaseDetector::GetClassDescriptor() const {
  auto descriptor = std::make_shared<TVqAlarmDetectorClassDescriptor>();
  IVqDataPtr data = CreateVqData();
  const std::shared_ptr<const TVqDetectorFields> fields = Fields();
  fields->Class.Save(*data);
  // Class.Save leaves the two texts out. Without these writes the descriptor would miss texts that
  // the detector got from the site or kept from earlier loads.
  data->WriteText("ClassDisplayName", fields->Class.ClassDisplayName);
  data->WriteText("ClassDescription", fields->Class.ClassDescription);
  descriptor->LoadFromVqData(data);
  return descriptor;
}

// Null data is loaded as an empty document. With a null item_id the detector takes the ID found in
// the document.
void TVqAlarmBaseDetector::LoadWithID(const IVqDataPtr& data, const TGUID* item_id) {
  const IVqDataPtr source = data ? data : CreateVqData();
  const std::shared_ptr<const TVqDetectorFields> previous = record_.Get();
  auto next = std::make_shared<TVqDetectorFields>();
  next->Load(*source, kItemIDName);
  // Set before the comparison below, so the record is compared and published with the caller's ID.
  if (item_id) next->ItemID = *item_id;
  next->Class.Load(*source, &previous->Class);
  next->State = ReadEnum(*source, "State", kAlarmDetectorStateNames);
  next->DetectorState = ReadEnum(*source, "DetectorState", kTarvekDetectorStateNames);
  next->CameraID = source->ReadGUID("CameraID");
  // For a virtual detector the four members keep their defaults in both records, so the comparison
  // below finds them equal.
  if (HasAlarmDetectorItems()) {
    next->PartitionIDs = ReadGUIDList(*source, "Partitions");
    next->DeviceID = source->ReadGUID("DeviceID");
    next->BuiltIn = source->ReadBoolean("BuiltIn");
    next->Hidden = source->ReadBoolean("Hidden");
  }
  // Needs the class loaded first, because the table is made for the version just read.
  next->Messages = std::make_shared<TVqAlarmEventMessages>(next->Class.Version);
  next->Messages->FillFromVqData(source->ReadVqData("EventMessages"));
  // The detector's own event messages are not compared, so a load that alters nothing else
  // replaces them without firing a change.
  const bool changed = !previous->SameMembers(*next) || !previous->Class.SameMembers(next->Class) ||
                       previous->State != next->State || previous->DetectorState != next->DetectorState ||
                       previous->CameraID != next->CameraID || !SameGUIDs(previous->PartitionIDs, next->PartitionIDs) ||
                       previous->DeviceID != next->DeviceID || previous->BuiltIn != next->BuiltIn ||
                       previous->Hidden != next->Hidden;
  // Swapped in before the handler fires, so a handler that reads the detector sees the new values.
  record_.Swap(next);
  LoadedFromSite(next, *source);
  if (changed) FireChange();
}

void TVqAlarmBaseDetector::LoadFromVqData(const IVqDataPtr& data) { LoadWithID(data, nullptr); }

void TVqAlarmBaseDetector::SaveToVqData(const IVqDataPtr& data) const {
  const std::shared_ptr<const TVqDetectorFields> fields = Fields();
  fields->Save(*data, kItemIDName);
  fields->Class.Save(*data);
  WriteEnum(*data, "State", kAlarmDetectorStateNames, fields->State);
  WriteEnum(*data, "DetectorState", kTarvekDetectorStateNames, fields->DetectorState);
  data->WriteGUID("CameraID", fields->CameraID);
  if (HasAlarmDetectorItems()) {
    WriteGUIDList(*data, "Partitions", fields->PartitionIDs);
    data->WriteGUID("DeviceID", fields->DeviceID);
    data->WriteBoolean("BuiltIn", fields->BuiltIn);
    data->WriteBoolean("Hidden", fields->Hidden);
  }
  data->WriteVqData("EventMessages", fields->Messages->SaveToVqData());
}

// Tests the same members as LoadWithID does, without touching the record: true means that loading
// this document now with LoadFromVqData would fire no change. The class is loaded into a temporary
// with the current class as its previous values, as a real load would do.
bool TVqAlarmBaseDetector::IsEqualWithVqData(const IVqDataPtr& data) const {
  const std::shared_ptr<const TVqDetectorFields> fields = Fields();
  const IVqDataPtr source = data ? data : CreateVqData();
  TVqAlarmObjectFields base;
  base.Load(*source, kItemIDName);
  TVqDetectorClassFields cls;
  cls.Load(*source, &fields->Class);
  bool same = fields->SameMembers(base) && fields->Class.SameMembers(cls) &&
              fields->State == ReadEnum(*source, "State", kAlarmDetectorStateNames) &&
              fields->DetectorState == ReadEnum(*source, "DetectorState", kTarvekDetectorStateNames) &&
              fields->CameraID == source->ReadGUID("CameraID");
  if (same && HasAlarmDetectorItems()) {
    same = SameGUIDs(fields->PartitionIDs, ReadGUIDList(*source, "Partitions")) &&
           fields->DeviceID == source->ReadGUID("DeviceID") && fields->BuiltIn == source->ReadBoolean("BuiltIn") &&
           fields->Hidden == source->ReadBoolean("Hidden");
  }
  return same;
}

std::shared_ptr<TVqVirtualDetector> TVqVirtualDetector::CreateFromVqData(const TGUID& site_id, const TGUID& item_id,
                                                                         const IVqDataPtr& data) {
  auto detector = std::make_shared<TVqVirtualDetector>(site_id);
  // Loading waits until the object is complete: LoadWithID calls HasAlarmDetectorItems, which is
  // pure virtual in the base and could not reach this class from the base constructor.
  detector->LoadWithID(data, &item_id);
  return detector;
}

// The current record may be in a reader's hands, so the state is changed in a copy that then takes
// its place. The lambda returns an empty pointer when there is nothing to change, and the handler
// stays silent.
void TVqVirtualDetector::SetState(TVqAlarmDetectorState state) {
  const int8_t value = static_cast<int8_t>(state);
  const bool changed = record_.Update([value](const std::shared_ptr<const TVqDetectorFields>& current) {
    if (!current || current->State == value) return std::shared_ptr<const TVqDetectorFields>();
    auto copy = std::make_shared<TVqDetectorFields>(*current);
    copy->State = value;
    return std::shared_ptr<const TVqDetectorFields>(std::move(copy));
  });
  if (changed) FireChange();
}

std::shared_ptr<TVqAlarmDetector> TVqAlarmDetector::CreateFromVqData(const TGUID& site_id, const TGUID& item_id,
                                                                     const IVqDataPtr& data) {
  auto detector = std::make_shared<TVqAlarmDetector>(site_id);
  // HasAlarmDetectorItems is true for this kind, so this load also reads Partitions, DeviceID,
  // BuiltIn and Hidden.
  detector->LoadWithID(data, &item_id);
  return detector;
}

}  // namespace vq
