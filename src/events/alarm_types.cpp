/*
 * Holds the fixed tables that give enum values their stored names and give detector and action
 * classes their category and display texts, with the lookups over them. The functions keep no
 * state: the tables are constant, and a lookup scans its catalogue for an exact class name.
 * Another group of functions deals with versions, building the class key that event filters use
 * and reading or writing version pairs. The last function maps an event's state to the detector
 * state it leads to.
 */
#include "events/alarm_types.h"

#include "data/vq_data.h"

namespace vq {
namespace {

// The tables in this block pair a number with a name by position: the first name belongs to 0, the
// next to 1. Names have to stay in the order of their enum, because inserting one in the middle
// would give every later value another name in stored documents.
constexpr std::string_view kAlarmDetectorState[] = {"adsInitializing", "adsOnline", "adsSignal",
                                                    "adsOffline",      "adsError",  "adsInactive",
                                                    "adsUnavailable",  "adsDisabled", "adsNotConfigured"};
// Ordered differently from the table above, so the numbers of the two aren't interchangeable: 4 is
// adsError there and dsNormal here, while dsError is 2.
constexpr std::string_view kTarvekDetectorState[] = {"dsNotConfigured", "dsInit",   "dsError",   "dsUnableToOperate",
                                                     "dsNormal",        "dsSignal", "dsDisabled"};
// Each of these eight names has its own case in AlarmDetectorStateOfEventState; a ninth would give
// -1 there until it got a case too.
constexpr std::string_view kAlarmDetectorEventState[] = {"desInitBegin", "desInitCompleted", "desInitFailed",
                                                         "desRestored",  "desSignal",        "desSimpleEvent",
                                                         "desInactive",  "desActive"};
// IsEventAllowed puts the first two under one flag and the restore under another;
// GetTypedEventCode marks just the restore.
constexpr std::string_view kAlarmDetectorEventType[] = {"detSimpleEvent", "detSignal", "detRestore"};
constexpr std::string_view kAlarmEventType[] = {"etSignal", "etAlarm"};
constexpr std::string_view kAlarmEventCategory[] = {"ecNormal", "ecTechnical"};
constexpr std::string_view kAlarmDetectorLocationType[] = {"ltSystem", "ltOnBoard"};
constexpr std::string_view kAlarmDetectorClassType[] = {"ctSystem", "ctOnBoard", "ctOnBoardCamera", "ctSystemCamera"};
constexpr std::string_view kAlarmDetectorCategory[] = {"dcPeople", "dcVehicle",     "dcObject",
                                                       "dcMiscellaneous", "dcSystem", "dcThermometry",
                                                       "dcExternalAlarmSystem"};
// Position 0 doubles as the answer of GetDetectorClassification for a class that isn't in the
// catalogue.
constexpr std::string_view kAlarmDetectorClassification[] = {
    "dclUnclassified", "dclSabotage", "dclMotion", "dclObjectBase",  "dclTrackerBase",
    "dclTraffic",      "dclIOInput",  "dclSystem", "dclThermometry", "dclSmartMeta"};
constexpr std::string_view kAlarmActionCategory[] = {"acClient", "acServer",   "acCamera",
                                                     "acMobile", "acInternet", "acMiscellaneous"};
// The length of this table is also the upper bound in TVqActionExecuteServers::IsValid, so a sixth
// name would make mode 5 valid.
constexpr std::string_view kActionExecuteServersMode[] = {"smAllServers", "smSpecifiedServers", "smTriggeredServer",
                                                          "smMasterOnly", "smSlaveIfNoMaster"};
constexpr std::string_view kViewActionType[] = {"vatNone", "vatCamera", "vatView", "vatUndefined"};
constexpr std::string_view kDisplayMode[] = {"dmLive", "dmPlayback", "dmSystem"};
// Sunday comes first, so 0 is Sunday and 6 is Saturday, the same numbering as tm_wday in the C
// library.
constexpr std::string_view kWeekSchedulingDay[] = {"wsdSunday",   "wsdMonday", "wsdTuesday", "wsdWednesday",
                                                   "wsdThursday", "wsdFriday", "wsdSaturday"};

// Display texts shared by several classes.
constexpr std::string_view kLPRName = "License plate reader", kLPRDesc = "Recognizes license plates";
// Used for two class names, so both show the same texts.
constexpr std::string_view kPelomarName = "Pelomar Analytics",
                           kPelomarDesc = "Face recognition based age and gender analytics";
// The description also serves the intrusion detector, which brings a display name of its own.
constexpr std::string_view kEntryName = "Entry detector",
                           kEntryDesc = "Signals if tracked objects are entering into the selected area";
constexpr std::string_view kDirectionName = "Direction detector",
                           kDirectionDesc = "Signals if tracked objects are moving along a specific direction";
constexpr std::string_view kMotionName = "Motion detector", kMotionDesc = "Detects motion";
constexpr std::string_view kTripwireName = "Tripwire detector",
                           kTripwireDesc = "Signals if tracked objects cross the line";
constexpr std::string_view kAbandonedName = "Abandoned object detector", kAbandonedDesc = "Detects abandoned objects";
constexpr std::string_view kRotationName = "Rotation detector", kRotationDesc = "Detects camera rotation or covering";
constexpr std::string_view kStolenName = "Stolen object detector",
                           kStolenDesc = "Signals when the guarded object is stolen";

}  // namespace

// The arrays are constant-initialised and last for the whole program, so they are ready before
// these objects are built and outlive them.
const TVqEnumInfo kAlarmDetectorStateNames{kAlarmDetectorState};
const TVqEnumInfo kTarvekDetectorStateNames{kTarvekDetectorState};
const TVqEnumInfo kAlarmDetectorEventStateNames{kAlarmDetectorEventState};
const TVqEnumInfo kAlarmDetectorEventTypeNames{kAlarmDetectorEventType};
const TVqEnumInfo kAlarmEventTypeNames{kAlarmEventType};
const TVqEnumInfo kAlarmEventCategoryNames{kAlarmEventCategory};
const TVqEnumInfo kAlarmDetectorLocationTypeNames{kAlarmDetectorLocationType};
const TVqEnumInfo kAlarmDetectorClassTypeNames{kAlarmDetectorClassType};
const TVqEnumInfo kAlarmDetectorCategoryNames{kAlarmDetectorCategory};
const TVqEnumInfo kAlarmDetectorClassificationNames{kAlarmDetectorClassification};
const TVqEnumInfo kAlarmActionCategoryNames{kAlarmActionCategory};
const TVqEnumInfo kActionExecuteServersModeNames{kActionExecuteServersMode};
const TVqEnumInfo kViewActionTypeNames{kViewActionType};
const TVqEnumInfo kDisplayModeNames{kDisplayMode};
const TVqEnumInfo kWeekSchedulingDayNames{kWeekSchedulingDay};

// The class name in the first column is a key compared character by character, so its spelling
// must stay as it stands; the two FaceTracker rows, AlaramDetector and AlarmDetector, are separate
// keys with the same result. Keys may share texts yet differ in classification: SmartSearchLine is
// dclTrackerBase, SmartLiveLine dclSmartMeta. Rows beyond kDetectorCatalogueSize fail to compile,
// while too few leave value-initialised rows at the end that the scan would still visit.
const TVqAlarmDetectorRec kDetectorCatalogue[kDetectorCatalogueSize] = {
    {"AlarmDetectorCameraAvailability", dclSystem, "Camera availability detector", "Detects camera online/offline states"},
    {"AlarmDetectorLicensePlateRecognition", dclSystem, kLPRName, kLPRDesc},
    {"AlarmDetectorLPR", dclTraffic, kLPRName, kLPRDesc},
    {"AlarmDetectorSiteState", dclSystem, "Site state detector", "Detects server changes in site"},
    {"AlarmDetectorMultiIOInput", dclIOInput, "Multi IO Input", "Detects signal on Multi IO ports"},
    {"AlaramDetectorFaceTracker", dclSystem, kPelomarName, kPelomarDesc},
    {"AlarmDetectorFaceTracker", dclSystem, kPelomarName, kPelomarDesc},
    {"AlarmDetectorTCPEventReceiver", dclSystem, "TCP event receiver", "Generate events from external sources"},
    {"AlarmDetectorSystemCameraMotion", dclSystem, "Video motion detector (general)",
     "Signals when the built-in camera VMD detects motion"},
    {"AlarmDetectorOnvifEvent", dclSystem, "Device event detector",
     "Signals when a specified Onvif/Hanwha/Samsung event detected"},
    {"AlarmDetectorHiddenPTZPreset", dclSystem, "PTZ Preset detector",
     "Signals when the camera enters the specified PTZ preset position"},
    {"AlarmDetectorIO", dclIOInput, "IO input detector", "Signals when the selected IO-port is activated"},
    {"AlarmDetectorMotion", dclMotion, kMotionName, kMotionDesc},
    {"AlarmDetectorEntry", dclTrackerBase, kEntryName, kEntryDesc},
    {"AlarmDetectorDirection", dclTrackerBase, kDirectionName, kDirectionDesc},
    {"AlarmDetectorCrowd", dclMotion, "Crowd detector", "Detects crowd"},
    {"AlarmDetectorAppear", dclObjectBase, kAbandonedName, kAbandonedDesc},
    {"AlarmDetectorTurn", dclSabotage, kRotationName, kRotationDesc},
    {"AlarmDetectorRotation", dclSabotage, kRotationName, kRotationDesc},
    {"AlarmDetectorDisappear", dclObjectBase, kStolenName, kStolenDesc},
    {"AlarmDetectorStolenObject", dclObjectBase, kStolenName, kStolenDesc},
    {"AlarmDetectorCover", dclSabotage, "Covering detector", "Detects camera covering"},
    {"AlarmDetectorParking", dclTrackerBase, "Parking detector", "Detects parking"},
    {"AlarmDetectorSpeeding", dclTraffic, "Speed detector", "Detects speed"},
    {"AlarmDetectorAccident", dclTrackerBase, "Accident detector", "Detects accident"},
    {"AlarmDetectorSpeedAndCount", dclTraffic, "Speed and Count detector", "Detects traffic speed and count"},
    {"AlarmDetectorTraffic", dclTraffic, "Traffic detector", "Detects traffic"},
    {"AlarmDetectorTripwire", dclTrackerBase, kTripwireName, kTripwireDesc},
    {"AlarmDetectorPeopleCounter", dclTrackerBase, "People counter", "Counts passing people"},
    {"AlarmDetectorIntelligentMotion", dclTrackerBase, "Intelligent motion detector",
     "Signals if tracked objects are moving in selected area"},
    {"AlarmDetectorUnstopping", dclTrackerBase, "Unstopping detector", "Detects unstopping"},
    {"AlarmDetectorObjectCounter", dclTrackerBase, "Object counter", "Counts passing objects"},
    {"AlarmDetectorAbandonedObject", dclSabotage, kAbandonedName, kAbandonedDesc},
    {"AlarmDetectorHeatPath", dclTrackerBase, "HeatPath detector",
     "Create frequented path and hot spot image from the paths of the people"},
    {"AlarmDetectorSabotage", dclSabotage, "Sabotage detector", "Detects camera sabotage"},
    {"AlarmDetectorANPR", dclTraffic, "Built-in ANPR detector", kLPRDesc},
    {"AlarmDetectorMultiTripwire", dclTrackerBase, "Multi-tripwire detector", "Detects multiple tripwire violations"},
    {"AlarmDetectorRedStop", dclTraffic, "Red Stop detector",
     "Signals on tracked objects that crosses the line specified while the traffic light is forbidden"},
    {"AlarmDetectorEmergencyLane", dclTraffic, "Emergency Lane detector",
     "Signals on tracked objects are moving in the emergency lane"},
    {"AlarmDetectorForbiddenZone", dclTraffic, "Forbidden Zone detector",
     "Signals on tracked objects are moving in the forbidden zone"},
    {"AlarmDetectorStopViolation", dclTraffic, "Stop violation detector",
     "Signals on tracked objects that crosses the line specified without stopping"},
    {"AlarmDetectorUTurn", dclTraffic, "U-turn detector", "Signals on tracked objects that make a U-turn"},
    {"AlarmDetectorWhiteLineViolation", dclTraffic, "White Line violation detector",
     "Signals on tracked objects that crosses the white line"},
    {"AlarmDetectorWrongTurn", dclTraffic, "Wrong Turn detector", "Signals on tracked objects that turn the wrong way"},
    {"AlarmDetectorWrongWay", dclTraffic, "Wrong Way detector",
     "Signals on tracked objects that are moving in the wrong direction"},
    {"AlarmDetectorStoppedObject", dclTraffic, "Stopped Object detector", "Signals on tracked objects that are stopped"},
    {"AlarmDetectorLane", dclTraffic, "Lane detector", "Signals if tracked objects are moving in the selected lane"},
    {"AlarmDetectorTrafficLine", dclTraffic, "Traffic Line detector", "Signals if tracked objects cross the line"},
    {"AlarmDetectorCongestion", dclTraffic, "Congestion detector", "Signals if congestion detected"},
    {"AlarmDetectorTrafficFlow", dclTraffic, "Traffic Flow detector", "Signals if traffic speed drops below a limit"},
    {"AlarmDetectorHikvisionOEMVideoTampering", dclSabotage, "Video tampering detector", "Detects camera sabotage"},
    {"AlarmDetectorHikvisionOEMIntrusion", dclTrackerBase, "Intrusion detector", kEntryDesc},
    {"AlarmDetectorHikvisionOEMLineCrossing", dclTrackerBase, "Line crossing detector", kTripwireDesc},
    {"AlarmDetectorHikvisionOEMThermometry", dclThermometry, "Thermometry detector",
     "Signals when temperature reaches a threshold"},
    {"SmartSearchArea", dclTrackerBase, kEntryName, kEntryDesc},
    {"SmartSearchMotion", dclTrackerBase, kMotionName, kMotionDesc},
    {"SmartSearchLine", dclTrackerBase, kTripwireName, kTripwireDesc},
    {"SmartSearchDirection", dclTrackerBase, kDirectionName, kDirectionDesc},
    {"AlarmDetectorVIVurirozANPR", dclTraffic, kLPRName, kLPRDesc},
    {"SmartLiveArea", dclSmartMeta, kEntryName, kEntryDesc},
    {"SmartLiveMotion", dclSmartMeta, kMotionName, kMotionDesc},
    {"SmartLiveLine", dclSmartMeta, kTripwireName, kTripwireDesc},
    {"SmartLiveDirection", dclSmartMeta, kDirectionName, kDirectionDesc},
};

// Searched by whole name, so "SQL", "PelomarSQL" and "ANPRSQL" don't get in each other's way. The
// size constant has to change together with the rows, as for the detectors.
const TVqAlarmActionRec kActionCatalogue[kActionCatalogueSize] = {
    {"ClientNotify", acClient, "Client notify action", "Notifies client"},
    {"LaunchProgramOnServer", acServer, "Launch program action", "Executes a program on the server"},
    {"LogEvents", acServer, "Log events action", "Stores events in CSV file and upload to FTP"},
    {"SQL", acServer, "Database action", "Stores events in database"},
    {"PelomarSQL", acServer, "Pelomar database action", "Stores Pelomar events in database"},
    {"ANPRSQL", acServer, "ANPR database action", "Stores ANPR events in database"},
    {"GoToPreset", acCamera, "Go to preset action", "Turns a PTZ camera to a preset position"},
    {"CorvaneMultiIO", acServer, "Multi IO action", "Operates the Multi IO device"},
    {"PartitionControl", acServer, "Partition arming action", "Arms and disarms partitions"},
    {"StorageGroupControl", acServer, "Storage group action", "Changes the storage mode in case of alarm"},
    {"CameraAlarmStateControl", acServer, "Camera alarm state action", "Triggers an alarm condition in an KWT camera"},
    {"SendEmail", acInternet, "Send E-mail action", "Sends an E-mail"},
};

namespace {

// Scans from the top and returns the first exact, case-sensitive match, or null if there is none.
// The pointer goes into the constant catalogue, so it stays valid and isn't to be freed. The plain
// class name is expected: one built by GetVersionedDetectorClassName, such as
// "AlarmDetectorMotionv21", isn't found.
const TVqAlarmDetectorRec* FindDetector(std::string_view class_name) {
  for (const TVqAlarmDetectorRec& rec : kDetectorCatalogue) {
    if (rec.constClassName == class_name) return &rec;
  }
  return nullptr;
}

}  // namespace

TVqAlarmDetectorClassification GetDetectorClassification(std::string_view class_name) {
  const TVqAlarmDetectorRec* rec = FindDetector(class_name);
  // No row of the catalogue uses dclUnclassified, so this result tells the caller that the class
  // is unknown.
  return rec ? rec->Classification : dclUnclassified;
}

bool GetDetectorClassName(std::string_view class_name, std::string& display_name, std::string& description) {
  if (const TVqAlarmDetectorRec* rec = FindDetector(class_name)) {
    display_name = rec->resDisplayName;
    description = rec->resDescription;
    return true;
  }
  // An unknown class still gets something to show, its own class name; false tells the caller that
  // it isn't a catalogue text.
  display_name = class_name;
  description.clear();
  return false;
}

bool GetActionClassName(std::string_view class_name, std::string& display_name, std::string& description) {
  for (const TVqAlarmActionRec& rec : kActionCatalogue) {
    if (rec.constClassName == class_name) {
      display_name = rec.resDisplayName;
      description = rec.resDescription;
      return true;
    }
  }
  // Unlike for detectors, an unknown action yields an empty display name, so a caller that wants
  // to show something must check the result.
  display_name.clear();
  description.clear();
  return false;
}

// Builds the key for the versioned class lists, so its format has to match the names stored in
// them. Version 1.0 keeps the plain name, while "AlarmDetectorMotion" with 2.1 becomes
// "AlarmDetectorMotionv21", major and minor written without a separator.
std::string GetVersionedDetectorClassName(std::string_view class_name, TVqVersion version) {
  std::string result(class_name);
  if (version.AsInteger() > TVqVersion(1, 0).AsInteger()) {
    result += 'v';
    result += std::to_string(version.Major);
    result += std::to_string(version.Minor);
  }
  return result;
}

// Accepts both naming schemes without being told the location type, so either pair that
// SaveToVqData writes can be read back. A missing item, or a null document, leaves the version as
// it was.
void TVqDetectorVersionInfo::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) return;
  if (data->Exists("KWRVersion")) FirstVersion = TVqVersion::FromInteger(data->ReadInteger("KWRVersion"));
  if (data->Exists("KWTVersion")) NewVersion = TVqVersion::FromInteger(data->ReadInteger("KWTVersion"));
  // Read after the KWR and KWT items, so these values win if a document holds both; the order of
  // the four lines sets the priority.
  if (data->Exists("FirstVersion")) FirstVersion = TVqVersion::FromInteger(data->ReadInteger("FirstVersion"));
  if (data->Exists("NewVersion")) NewVersion = TVqVersion::FromInteger(data->ReadInteger("NewVersion"));
}

// The location type picks the item names: one pair for ltSystem, another for ltOnBoard, with the
// same two values behind them. Any other type gives an empty document, which LoadFromVqData takes
// without changing anything.
IVqDataPtr TVqDetectorVersionInfo::SaveToVqData(TVqAlarmDetectorLocationType location_type) const {
  IVqDataPtr data = CreateVqData();
  if (location_type == ltSystem) {
    data->WriteInteger("FirstVersion", static_cast<int32_t>(FirstVersion.AsInteger()));
    data->WriteInteger("NewVersion", static_cast<int32_t>(NewVersion.AsInteger()));
  } else if (location_type == ltOnBoard) {
    data->WriteInteger("KWRVersion", static_cast<int32_t>(FirstVersion.AsInteger()));
    data->WriteInteger("KWTVersion", static_cast<int32_t>(NewVersion.AsInteger()));
  }
  return data;
}

// Gives the state a detector is in after the event, as an int so that -1 can stand for an unknown
// event state. Callers have to test for -1 before using the result as a detector state, because a
// cast to an unsigned byte would turn it into 255. adsOffline, adsUnavailable, adsDisabled and
// adsNotConfigured never come out of here.
int AlarmDetectorStateOfEventState(uint8_t event_state) {
  switch (event_state) {
    case desInitBegin: return adsInitializing;
    case desInitCompleted: return adsOnline;
    case desInitFailed: return adsError;
    case desRestored: return adsOnline;
    case desSignal: return adsSignal;
    // Unlike desSignal, a simple event does not put the detector into adsSignal; it counts as
    // online straight away.
    case desSimpleEvent: return adsOnline;
    case desInactive: return adsInactive;
    case desActive: return adsOnline;
    // Reached by values outside the named states, since the parameter is a plain byte and may hold
    // any number up to 255.
    default: return -1;
  }
}

}  // namespace vq
