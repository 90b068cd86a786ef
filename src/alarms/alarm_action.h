// Actions (site operations executed on request) and action class descriptors. The document, in item
// order:
//
//   ActionID DisplayName Description Enabled ActionClass ActionVersion Category
//   Valid LiveReferences AllReferences
//
// and, read and never written: "ClassDisplayName", "ClassDescription", "Servers" (which servers run
// it) and "EventFilter" (which events trigger it). A stand-alone class descriptor is ActionClass,
// ActionVersion and Category.
#pragma once

#include <memory>
#include <string>

#include "alarms/alarm_object.h"
#include "events/action_filter.h"
#include "events/alarm_types.h"

namespace vq {

struct TVqActionClassFields : TVqClassDescriptorFields {
  int8_t Category = kAlarmEnumNone;

  // previous: the values before this load (its texts stay while the class stays), or null.
  void Load(const IVqData& data, const TVqActionClassFields* previous);
  void Save(IVqData& data) const;
  bool SameMembers(const TVqActionClassFields& other) const;
  // acMiscellaneous without a value.
  TVqAlarmActionCategory GetCategory() const;
};

class TVqAlarmActionClassDescriptor final : public TVqAlarmClassDescriptorOf<TVqActionClassFields> {
 public:
  static std::shared_ptr<TVqAlarmActionClassDescriptor> CreateFromVqData(const IVqDataPtr& data);

  std::string GetActionClassName() const { return Fields()->ClassName; }
  TVqAlarmActionCategory GetCategory() const { return Fields()->GetCategory(); }
};
using IVqAlarmActionClassDescriptorPtr = std::shared_ptr<TVqAlarmActionClassDescriptor>;

struct TVqActionFields : TVqAlarmObjectFields {
  TVqActionClassFields Class;
  bool Valid = false;
  int32_t LiveReferences = 0;
  int32_t AllReferences = 0;
  TVqActionExecuteServers ExecuteServers;
  TVqActionEventFilter EventFilter;
};

class TVqAlarmAction final : public TVqAlarmObject {
 public:
  static constexpr std::string_view kItemIDName = "ActionID";

  static std::shared_ptr<TVqAlarmAction> CreateFromVqData(const TGUID& site_id, const TGUID& item_id,
                                                          const IVqDataPtr& data);
  // Starts as if loaded from an empty document.
  explicit TVqAlarmAction(const TGUID& site_id);

  std::string_view ItemIDName() const override { return kItemIDName; }
  std::string GetActionClass() const { return Fields()->Class.ClassName; }
  std::string GetActionClassDisplayName() const { return Fields()->Class.ClassDisplayName; }
  std::string GetActionClassDescription() const { return Fields()->Class.ClassDescription; }
  TVqVersion GetActionVersion() const { return Fields()->Class.Version; }
  bool GetValid() const { return Fields()->Valid; }
  TVqAlarmActionCategory GetActionCategory() const { return Fields()->Class.GetCategory(); }
  uint8_t GetServersMode() const { return Fields()->ExecuteServers.FServersMode; }
  TGUIDArray GetServersList() const { return Fields()->ExecuteServers.FServersList; }
  TVqActionEventFilter GetEventFilter() const { return Fields()->EventFilter; }
  int32_t GetLiveReferences() const { return Fields()->LiveReferences; }
  int32_t GetAllReferences() const { return Fields()->AllReferences; }

  void LoadFromVqData(const IVqDataPtr& data) override;
  using TVqAlarmObject::SaveToVqData;
  void SaveToVqData(const IVqDataPtr& data) const override;
  bool IsEqualWithVqData(const IVqDataPtr& data) const override;

  std::shared_ptr<const TVqActionFields> Fields() const { return record_.Get(); }

 protected:
  std::shared_ptr<const TVqAlarmObjectFields> BaseFields() const override { return record_.Get(); }

 private:
  void LoadWithID(const IVqDataPtr& data, const TGUID* item_id);

  TVqAlarmRecord<TVqActionFields> record_;
};
using IVqAlarmActionPtr = std::shared_ptr<TVqAlarmAction>;

}  // namespace vq
