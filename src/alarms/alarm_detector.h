// Detectors and detector class descriptors. A detector's document holds its class descriptor's
// items at its own level, between "Enabled" and "State":
//
//   DetectorID DisplayName Description Enabled | Supported DetectorClass
//   DetectorVersion Category DetectorClassType LocationType PreferredVersion
//   HiddenClass CreatableInstanceCount MaxInstanceCount CurrentInstanceCount
//   VersionInfo Versions | State DetectorState CameraID [Partitions DeviceID
//   BuiltIn Hidden: alarm detectors only] | EventMessages
//
// "ClassDisplayName" and "ClassDescription" are read, never written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_object.h"
#include "events/alarm_types.h"
#include "events/event_messages.h"

namespace vq {

// The event messages of each version a class lists, in the site's order (duplicates kept).
using TVqVersionMessages = std::vector<std::pair<TVqVersion, IVqAlarmEventMessagesPtr>>;

struct TVqDetectorClassFields : TVqClassDescriptorFields {
  TVqAlarmDetectorClassification Classification = dclUnclassified;
  int8_t Category = kAlarmEnumNone;
  int8_t ClassType = kAlarmEnumNone;
  int8_t LocationType = kAlarmEnumNone;
  TVqVersion PreferredVersion;
  bool HiddenClass = false;
  int32_t CreatableInstanceCount = -1;
  int32_t MaxInstanceCount = -1;
  int32_t CurrentInstanceCount = -1;
  TVqDetectorVersionInfo VersionInfo{};
  TVqVersionMessages Messages;

  // previous: the values before this load (texts and version numbers it keeps), or null.
  void Load(const IVqData& data, const TVqDetectorClassFields* previous);
  void Save(IVqData& data) const;
  bool SameMembers(const TVqDetectorClassFields& other) const;

  // dcMiscellaneous without a value.
  TVqAlarmDetectorCategory GetCategory() const;
  // The class version, else the preferred one, else 1.0.
  TVqVersion GetPreferredVersion() const;
  // The site's creatable count when known, else max minus current (at least 0), else -1.
  int32_t GetCreatableInstanceCount() const;
  // The first table of that version, or null.
  IVqAlarmEventMessagesPtr GetMessages(TVqVersion version) const;
};

class TVqAlarmDetectorClassDescriptor final : public TVqAlarmClassDescriptorOf<TVqDetectorClassFields> {
 public:
  // A descriptor loaded from data (null: from an empty document).
  static std::shared_ptr<TVqAlarmDetectorClassDescriptor> CreateFromVqData(const IVqDataPtr& data);

  TVqAlarmDetectorClassification GetClassification() const { return Fields()->Classification; }
  TVqAlarmDetectorCategory GetCategory() const { return Fields()->GetCategory(); }
  int GetClassType() const { return Fields()->ClassType; }
  int GetLocationType() const { return Fields()->LocationType; }
  TVqVersion GetPreferredVersion() const { return Fields()->GetPreferredVersion(); }
  TVqDetectorVersionInfo GetVersionInfo() const { return Fields()->VersionInfo; }
  IVqAlarmEventMessagesPtr GetMessages(TVqVersion version) const { return Fields()->GetMessages(version); }
  bool IsHiddenClass() const { return Fields()->HiddenClass; }
  int32_t GetMaxInstanceCount() const { return Fields()->MaxInstanceCount; }
  int32_t GetCurrentInstanceCount() const { return Fields()->CurrentInstanceCount; }
  int32_t GetCreatableInstanceCount() const { return Fields()->GetCreatableInstanceCount(); }
};
using IVqAlarmDetectorClassDescriptorPtr = std::shared_ptr<TVqAlarmDetectorClassDescriptor>;

// Everything a detector holds; a virtual detector leaves the alarm detector's four at their
// defaults and never writes them.
struct TVqDetectorFields : TVqAlarmObjectFields {
  TVqDetectorClassFields Class;
  int8_t State = kAlarmEnumNone;
  int8_t DetectorState = kAlarmEnumNone;
  TGUID CameraID;
  TGUIDArray PartitionIDs;
  TGUID DeviceID;
  bool BuiltIn = false;
  bool Hidden = false;
  IVqAlarmEventMessagesPtr Messages;  // of the detector's version
};

class TVqAlarmBaseDetector : public TVqAlarmObject {
 public:
  static constexpr std::string_view kItemIDName = "DetectorID";
  std::string_view ItemIDName() const override { return kItemIDName; }

  std::string GetDetectorClass() const { return Fields()->Class.ClassName; }
  TVqVersion GetDetectorVersion() const { return Fields()->Class.Version; }
  std::string GetDetectorClassDisplayName() const { return Fields()->Class.ClassDisplayName; }
  std::string GetDetectorClassDescription() const { return Fields()->Class.ClassDescription; }
  TVqAlarmDetectorClassification GetClassification() const { return Fields()->Class.Classification; }
  int GetDetectorClassType() const { return Fields()->Class.ClassType; }
  TVqAlarmDetectorCategory GetDetectorCategory() const { return Fields()->Class.GetCategory(); }
  IVqAlarmEventMessagesPtr GetMessages() const { return Fields()->Messages; }
  // The class values as a stand-alone descriptor (a copy).
  IVqAlarmDetectorClassDescriptorPtr GetClassDescriptor() const;

  void LoadFromVqData(const IVqDataPtr& data) override;
  using TVqAlarmObject::SaveToVqData;
  void SaveToVqData(const IVqDataPtr& data) const override;
  bool IsEqualWithVqData(const IVqDataPtr& data) const override;

  // The whole current record, for a reader that needs several values of one load.
  std::shared_ptr<const TVqDetectorFields> Fields() const { return record_.Get(); }

 protected:
  // Starts as if loaded from an empty document.
  explicit TVqAlarmBaseDetector(const TGUID& site_id);
  // Whether the kind has the alarm detector's items.
  virtual bool HasAlarmDetectorItems() const = 0;
  std::shared_ptr<const TVqAlarmObjectFields> BaseFields() const override { return record_.Get(); }
  // Loads data and puts the item ID in place of what data held.
  void LoadWithID(const IVqDataPtr& data, const TGUID* item_id);

  TVqAlarmRecord<TVqDetectorFields> record_;
};

class TVqVirtualDetector : public TVqAlarmBaseDetector {
 public:
  static std::shared_ptr<TVqVirtualDetector> CreateFromVqData(const TGUID& site_id, const TGUID& item_id,
                                                              const IVqDataPtr& data);

  int GetLocation() const { return Fields()->Class.LocationType; }
  int GetState() const { return Fields()->State; }
  int GetDetectorState() const { return Fields()->DetectorState; }
  TGUID GetCameraID() const { return Fields()->CameraID; }
  // An equal state changes nothing; a change fires the change handler.
  void SetState(TVqAlarmDetectorState state);

  explicit TVqVirtualDetector(const TGUID& site_id) : TVqAlarmBaseDetector(site_id) {}

 protected:
  bool HasAlarmDetectorItems() const override { return false; }
};
using IVqVirtualDetectorPtr = std::shared_ptr<TVqVirtualDetector>;

class TVqAlarmDetector : public TVqVirtualDetector {
 public:
  static std::shared_ptr<TVqAlarmDetector> CreateFromVqData(const TGUID& site_id, const TGUID& item_id,
                                                            const IVqDataPtr& data);

  TGUIDArray GetPartitionIDs() const { return Fields()->PartitionIDs; }
  TGUID GetDeviceID() const { return Fields()->DeviceID; }
  bool GetBuiltIn() const { return Fields()->BuiltIn; }
  bool GetHidden() const { return Fields()->Hidden; }

  explicit TVqAlarmDetector(const TGUID& site_id) : TVqVirtualDetector(site_id) {}

 protected:
  bool HasAlarmDetectorItems() const override { return true; }
};
using IVqAlarmDetectorPtr = std::shared_ptr<TVqAlarmDetector>;

}  // namespace vq
