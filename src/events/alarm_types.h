// The vocabulary of the site's alarm and event model: its enumerations (each travels in a
// document as the member's name, read back without regard to case), the built-in catalogues
// of detector and action classes with their display texts, the versioned class name (the key
// under which per-version data of a detector class is filed) and the records built on them.
//
// The catalogues are constant tables; every lookup here is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <array>
#include <vector>

#include "core/version.h"
#include "data/vq_data.h"

namespace vq {

// The stored byte of an enumeration field that holds no value: no member of any enumeration.
inline constexpr uint8_t kVqEnumNone = 255;

enum TVqAlarmDetectorState : uint8_t {
  adsInitializing, adsOnline, adsSignal, adsOffline, adsError, adsInactive, adsUnavailable, adsDisabled,
  adsNotConfigured
};
enum TVqTarvekDetectorState : uint8_t {
  dsNotConfigured, dsInit, dsError, dsUnableToOperate, dsNormal, dsSignal, dsDisabled
};
enum TVqAlarmDetectorEventState : uint8_t {
  desInitBegin, desInitCompleted, desInitFailed, desRestored, desSignal, desSimpleEvent, desInactive, desActive
};
// The state a detector takes on an event of the state; -1: the event leaves it as it is. The
// client's detector list and the simulated site's both follow it.
int AlarmDetectorStateOfEventState(uint8_t event_state);
enum TVqAlarmDetectorEventType : uint8_t { detSimpleEvent, detSignal, detRestore };
enum TVqAlarmEventType : uint8_t { etSignal, etAlarm };
enum TVqAlarmEventCategory : uint8_t { ecNormal, ecTechnical };
enum TVqAlarmDetectorLocationType : uint8_t { ltSystem, ltOnBoard };
enum TVqAlarmDetectorClassType : uint8_t { ctSystem, ctOnBoard, ctOnBoardCamera, ctSystemCamera };
enum TVqAlarmDetectorCategory : uint8_t {
  dcPeople, dcVehicle, dcObject, dcMiscellaneous, dcSystem, dcThermometry, dcExternalAlarmSystem
};
enum TVqAlarmDetectorClassification : uint8_t {
  dclUnclassified, dclSabotage, dclMotion, dclObjectBase, dclTrackerBase, dclTraffic, dclIOInput, dclSystem,
  dclThermometry, dclSmartMeta
};
enum TVqAlarmActionCategory : uint8_t { acClient, acServer, acCamera, acMobile, acInternet, acMiscellaneous };
enum TVqActionExecuteServersMode : uint8_t {
  smAllServers, smSpecifiedServers, smTriggeredServer, smMasterOnly, smSlaveIfNoMaster
};
enum TVqViewActionType : uint8_t { vatNone, vatCamera, vatView, vatUndefined };

// The member names, in ordinal order (TVqEnumInfo for the document accessors).
extern const TVqEnumInfo kAlarmDetectorStateNames;
extern const TVqEnumInfo kTarvekDetectorStateNames;
extern const TVqEnumInfo kAlarmDetectorEventStateNames;
extern const TVqEnumInfo kAlarmDetectorEventTypeNames;
extern const TVqEnumInfo kAlarmEventTypeNames;
extern const TVqEnumInfo kAlarmEventCategoryNames;
extern const TVqEnumInfo kAlarmDetectorLocationTypeNames;
extern const TVqEnumInfo kAlarmDetectorClassTypeNames;
extern const TVqEnumInfo kAlarmDetectorCategoryNames;
extern const TVqEnumInfo kAlarmDetectorClassificationNames;
extern const TVqEnumInfo kAlarmActionCategoryNames;
extern const TVqEnumInfo kActionExecuteServersModeNames;
extern const TVqEnumInfo kViewActionTypeNames;

// Catalogue entries. Texts are UTF-8; class names are matched byte for byte.
struct TVqAlarmDetectorRec {
  std::string_view constClassName;
  TVqAlarmDetectorClassification Classification;
  std::string_view resDisplayName;
  std::string_view resDescription;
};
struct TVqAlarmActionRec {
  std::string_view constClassName;
  TVqAlarmActionCategory Category;
  std::string_view resDisplayName;
  std::string_view resDescription;
};
inline constexpr size_t kDetectorCatalogueSize = 63;
inline constexpr size_t kActionCatalogueSize = 12;
extern const TVqAlarmDetectorRec kDetectorCatalogue[kDetectorCatalogueSize];
extern const TVqAlarmActionRec kActionCatalogue[kActionCatalogueSize];

// dclUnclassified for a class that is not in the catalogue.
TVqAlarmDetectorClassification GetDetectorClassification(std::string_view class_name);
// False for an unknown class, with the class name as display name and an empty description.
bool GetDetectorClassName(std::string_view class_name, std::string& display_name, std::string& description);
// False for an unknown class, with both texts empty.
bool GetActionClassName(std::string_view class_name, std::string& display_name, std::string& description);
// The class name, followed by "v<major><minor>" for a version above 1.0 ("AlarmDetectorANPRv20").
std::string GetVersionedDetectorClassName(std::string_view class_name, TVqVersion version);

// The first and the new version of a detector class; in a document "FirstVersion"/"NewVersion"
// for a class that runs on the server, "KWRVersion"/"KWTVersion" for one that runs on board.
struct TVqDetectorVersionInfo {
  TVqVersion FirstVersion;
  TVqVersion NewVersion;

  // Items that are missing leave their fields; "FirstVersion"/"NewVersion" win over the others.
  void LoadFromVqData(const IVqDataPtr& data);
  // An empty document for a location type outside the enumeration.
  IVqDataPtr SaveToVqData(TVqAlarmDetectorLocationType location_type) const;
};

// The key of per-class, per-version data.
struct TVqDetectorClassAndVersion {
  std::string FDetectorClassName;
  TVqVersion FDetectorVersion;

  TVqDetectorClassAndVersion() = default;
  TVqDetectorClassAndVersion(std::string_view class_name, TVqVersion version)
      : FDetectorClassName(class_name), FDetectorVersion(version) {}

  bool Equals(const TVqDetectorClassAndVersion& other) const {
    return FDetectorClassName == other.FDetectorClassName && FDetectorVersion == other.FDetectorVersion;
  }
  friend bool operator==(const TVqDetectorClassAndVersion& a, const TVqDetectorClassAndVersion& b) {
    return a.Equals(b);
  }
  // The class name's length in bytes combined by exclusive-or with the version's value.
  uint32_t GetHashCode() const {
    return static_cast<uint32_t>(FDetectorClassName.size()) ^ FDetectorVersion.AsInteger();
  }
  struct Hash {
    size_t operator()(const TVqDetectorClassAndVersion& key) const { return key.GetHashCode(); }
  };
};

// ---- Display and schedule types of the client library (device states: client/devices/device.h,
// the display panel rectangle: video/geometry) -------------------------------------------
enum TVqDisplayMode : uint8_t { dmLive, dmPlayback, dmSystem };
enum TVqWeekSchedulingDay : uint8_t {
  wsdSunday, wsdMonday, wsdTuesday, wsdWednesday, wsdThursday, wsdFriday, wsdSaturday
};
extern const TVqEnumInfo kDisplayModeNames;
extern const TVqEnumInfo kWeekSchedulingDayNames;

struct TVqWeekSchedulerInterval {
  int32_t StartTime = 0, EndTime = 0, Data = 0;
};
using TVqWeekSchedulerIntervalArray = std::vector<TVqWeekSchedulerInterval>;
struct TVqWeekScheduling {
  std::array<TVqWeekSchedulerIntervalArray, 7> Days;  // wsdSunday first
};

}  // namespace vq
