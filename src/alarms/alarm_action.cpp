/*
 * Loads, saves and compares an alarm action and its class values from site documents. Each load
 * fills a fresh record on top of the current one and then swaps it in through record_, so a reader
 * holding the earlier record keeps a consistent view. The class values reuse the names already
 * looked up while the class name stays the same.
 */
#include "alarms/alarm_action.h"

namespace vq {

using namespace alarm_items;

namespace {

// Whether this program runs actions of the class itself. It runs none, so every action class reads
// as not supported.
bool IsSupportedActionClass(const std::string&) { return false; }

// Reads the members that SameMembers compares, so LoadWithID and IsEqualWithVqData judge a
// document by the same rules. previous may be null and only serves the class lookup.
void LoadMembers(const IVqData& data, const TVqActionFields* previous, TVqActionFields& fields) {
  fields.Load(data, TVqAlarmAction::kItemIDName);
  fields.Class.Load(data, previous ? &previous->Class : nullptr);
  fields.Valid = data.ReadBoolean("Valid");
  fields.LiveReferences = data.ReadInteger("LiveReferences");
  fields.AllReferences = data.ReadInteger("AllReferences");
}

bool SameMembers(const TVqActionFields& a, const TVqActionFields& b) {
  return a.SameMembers(b) && a.Class.SameMembers(b.Class) && a.Valid == b.Valid &&
         a.LiveReferences == b.LiveReferences && a.AllReferences == b.AllReferences;
}

}  // namespace

// ---- Class values ------------------------------------------------------------------------------

void TVqActionClassFields::Load(const IVqData& data, const TVqActionClassFields* previous) {
  ClassName = data.ReadStringRaw("ActionClass");
  // The document holds the version as a signed number and Save casts it the same way back:
  // 0x80000001 is stored as -2147483647 and the cast to uint32_t restores the bits.
  Version = TVqVersion::FromInteger(static_cast<uint32_t>(data.ReadInteger("ActionVersion")));
  Category = ReadEnum(data, "Category", kAlarmActionCategoryNames);
  const std::string previous_name = previous ? previous->ClassName : std::string();
  // A missing previous counts as an empty class name, so an empty name never causes a lookup.
  if (ClassName != previous_name) {
    Supported = IsSupportedActionClass(ClassName);
    ClassDisplayName.clear();
    ClassDescription.clear();
    GetActionClassName(ClassName, ClassDisplayName, ClassDescription);
  } else if (previous) {
    Supported = previous->Supported;
    ClassDisplayName = previous->ClassDisplayName;
    ClassDescription = previous->ClassDescription;
  }
  FillTexts(data);
}

void TVqActionClassFields::Save(IVqData& data) const {
  data.WriteStringRaw("ActionClass", ClassName);
  data.WriteInteger("ActionVersion", static_cast<int32_t>(Version.AsInteger()));
  WriteEnum(data, "Category", kAlarmActionCategoryNames, Category);
}

// Supported and the display texts are left out because they are derived on load, not stored by
// Save.
bool TVqActionClassFields::SameMembers(const TVqActionClassFields& other) const {
  return ClassName == other.ClassName && Version == other.Version && Category == other.Category;
}

// Any negative Category is answered as acMiscellaneous; the raw number stays in the field for Save
// and SameMembers.
TVqAlarmActionCategory TVqActionClassFields::GetCategory() const {
  return Category < 0 ? acMiscellaneous : static_cast<TVqAlarmActionCategory>(Category);
}

std::shared_ptr<TVqAlarmActionClassDescriptor> TVqAlarmActionClassDescriptor::CreateFromVqData(const IVqDataPtr& data) {
  auto descriptor = std::make_shared<TVqAlarmActionClassDescriptor>();
  descriptor->LoadFromVqData(data);
  return descriptor;
}

// ---- Actions -----------------------------------------------------------------------------------

TVqAlarmAction::TVqAlarmAction(const TGUID& site_id) : TVqAlarmObject(site_id) {
  // An empty record from the start lets LoadWithID dereference the previous record without a null
  // check.
  record_.Swap(std::make_shared<const TVqActionFields>());
}

std::shared_ptr<TVqAlarmAction> TVqAlarmAction::CreateFromVqData(const TGUID& site_id, const TGUID& item_id,
                                                                 const IVqDataPtr& data) {
  auto action = std::make_shared<TVqAlarmAction>(site_id);
  action->LoadWithID(data, &item_id);
  return action;
}

void TVqAlarmAction::LoadWithID(const IVqDataPtr& data, const TGUID* item_id) {
  // Null data is read as an empty document.
  const IVqDataPtr source = data ? data : CreateVqData();
  const std::shared_ptr<const TVqActionFields> previous = record_.Get();
  auto next = std::make_shared<TVqActionFields>();
  LoadMembers(*source, previous.get(), *next);
  // Set after LoadMembers so that the caller's ID wins over one read from the document.
  if (item_id) next->ItemID = *item_id;
  next->ExecuteServers.LoadFromVqData(source->ReadVqData("Servers"));
  // The filter reader keeps a newer class form that an older sender left out, so it reads on top of
  // the earlier filter.
  next->EventFilter = previous->EventFilter;
  next->EventFilter.LoadFromVqData(source->ReadVqData("EventFilter"));
  // Swapped in only once fully read: an exception above leaves the old record in place, and
  // whoever FireChange notifies already finds the new one.
  record_.Swap(next);
  LoadedFromSite(next, *source);
  if (!SameMembers(*previous, *next)) FireChange();
}

void TVqAlarmAction::LoadFromVqData(const IVqDataPtr& data) { LoadWithID(data, nullptr); }

void TVqAlarmAction::SaveToVqData(const IVqDataPtr& data) const {
  // One record is held for the whole save, so a load in between cannot mix old and new values.
  const std::shared_ptr<const TVqActionFields> fields = Fields();
  fields->Save(*data, kItemIDName);
  fields->Class.Save(*data);
  data->WriteBoolean("Valid", fields->Valid);
  data->WriteInteger("LiveReferences", fields->LiveReferences);
  data->WriteInteger("AllReferences", fields->AllReferences);
}

bool TVqAlarmAction::IsEqualWithVqData(const IVqDataPtr& data) const {
  const std::shared_ptr<const TVqActionFields> current = Fields();
  TVqActionFields other;
  // Passing the current class values spares the name lookup when the class is unchanged.
  LoadMembers(data ? *data : *CreateVqData(), current.get(), other);
  return SameMembers(*current, other);
}

}  // namespace vq
