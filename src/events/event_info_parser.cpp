/*
 * Picks a reader by detector class name and lets it turn an event's document into one line of
 * text. ReadEventInfoText is the guarded way in: it looks the reader up in a registry that fills
 * itself with the built-in readers on first use, runs it outside the registry lock, and turns a
 * thrown std::exception into empty text. The two plate readers differ only in Parse, which fills a
 * TVqLPREventInfoData that the shared ReadText and ParseToCSV then format.
 * TVqExternalAlarmEventInfo works in both directions, as it also writes the kind of document its
 * reader takes apart.
 */
#include "events/event_info_parser.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/debug_log.h"
#include "data/messages/alarm_names.h"
#include "diag/debug_options.h"
#include "events/age_group.h"
#include "events/smart_search.h"

namespace vq {
namespace {

constexpr TVqEnumInfo::element_type kLPRColorNames[] = {"lprUnknown", "lprBlack", "lprWhite", "lprRed",
                                                        "lprGreen",   "lprBlue",  "lprYellow"};
constexpr TVqEnumInfo::element_type kGenderNames[] = {"HQY_GENDER_UNIDENTIFIED", "HQY_GENDER_MALE",
                                                      "HQY_GENDER_FEMALE"};
// Appended when the analytics confirmed a smart-search event.
constexpr std::string_view kAIValidatedLabel = "(validated by AI analytics)";

// The format must take exactly one double. Output is cut at 63 characters, the buffer less its
// terminating zero.
std::string Format2f(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Looks one level down: the named item is a document of its own whose ColorName holds the colour,
// with lprUnknown as the default.
std::string PlateColor(const IVqData& colors, std::string_view name) {
  return GetLPRColorName(colors.ReadVqData(name)->ReadEnumDef("ColorName", kLPRColorNames, lprUnknown));
}

// Reads what both plate forms share after the plate text.
void ParsePlateCommon(const IVqData& info, TVqLPREventInfoData& data) {
  // Without PlateColors both colours keep the empty text left by the caller's Clear, and ReadText
  // then leaves them out.
  if (info.Exists("PlateColors")) {
    const IVqDataPtr colors = info.ReadVqData("PlateColors");
    data.BackColor = PlateColor(*colors, "BackColor");
    data.FontColor = PlateColor(*colors, "FontColor");
  }
  data.CountryCode = info.ReadText("CountryCode");
  data.CountrySubCode = info.ReadText("CountrySubCode");
  data.Direction = static_cast<uint8_t>(info.ReadEnum("Direction", kPlateMovingDirectionNames, lmdUndefined));
  data.GroupIndex = info.ReadInteger("GroupIndex", -1);
}

// Builds the bracketed vehicle part with its own leading space, so it can be appended to the plate
// as it is. A comma is added only when something stands before it: Car, Red and model X without a
// make give " (Car, Red, X)", while a valid record with no texts gives nothing. View is not shown.
std::string MMRText(const TVqLPREventInfoData::TMMRInfoData& mmr) {
  if (!mmr.Valid) return {};
  std::string s = mmr.Category;
  if (!mmr.Color.empty()) {
    if (!s.empty()) s += ", ";
    s += mmr.Color;
  }
  if (!mmr.Make.empty() || !mmr.Model.empty()) {
    if (!s.empty()) s += ", ";
    s += mmr.Make;
    if (!mmr.Make.empty() && !mmr.Model.empty()) s += ' ';
    s += mmr.Model;
  }
  return s.empty() ? std::string() : " (" + s + ")";
}

class TVqIOInputEventInfoParser final : public TVqBaseEventInfoParser {
 public:
  std::string ReadText(int32_t, const IVqData& info) const override {
    // Port 0 is a real port, so absence is tested by Exists and not by value.
    if (!info.Exists("PortIndex")) return {};
    // Shown counting from 1, so index 0 reads "1". Widening to 64 bits before the addition keeps
    // the largest 32-bit index from overflowing.
    return std::to_string(static_cast<int64_t>(info.ReadInteger("PortIndex")) + 1);
  }
};

// The event code decides which item is read: 7 gives the object type and its speed, 10 to 13 an
// average speed, 14 to 17 an object count. Other codes give no text.
class TVqSpeedAndCountEventInfoParser : public TVqBaseEventInfoParser {
 public:
  std::string ReadText(int32_t event_code, const IVqData& info) const override {
    if (event_code == 7) {
      const std::string object_type = info.ReadText("ObjectType");
      const double speed = info.ReadDouble("SpeedKmPerH");
      // Written as a negated test so that NaN also counts as no speed. With type Car, 52.3 gives
      // "Car: 52.30 km/h" and 0.05 gives just "Car".
      if (!(speed > 0.1)) return object_type;
      if (object_type.empty()) return Format2f("%.2f km/h", speed);
      return object_type + ": " + Format2f("%.2f km/h", speed);
    }
    if (event_code >= 10 && event_code <= 13) return Format2f("%.2f km/h", info.ReadDouble("SpeedAvgKmPerHPerTimeWindow"));
    if (event_code >= 14 && event_code <= 17) return std::to_string(info.ReadInteger("ObjectCountPerTimeWindow"));
    return {};
  }
};

class TVqTrafficEventInfoParser final : public TVqSpeedAndCountEventInfoParser {
 public:
  std::string ReadText(int32_t event_code, const IVqData& info) const override {
    // Lets through the same codes the base class handles; a code added there gives no text here
    // until this test admits it too.
    if (event_code == 7 || (event_code >= 10 && event_code <= 17)) {
      return TVqSpeedAndCountEventInfoParser::ReadText(event_code, info);
    }
    return {};
  }
};

class TVqFaceTrackerEventInfoParser final : public TVqBaseEventInfoParser {
 public:
  std::string ReadText(int32_t, const IVqData& info) const override {
    // Gender or age alone is enough to give a text; a missing gender then falls back to
    // HQY_GENDER_UNIDENTIFIED.
    if (!info.Exists("Gender") && !info.Exists("Age")) return {};
    std::string text = GetGenderName(info.ReadEnumDef("Gender", kGenderNames, HQY_GENDER_UNIDENTIFIED));
    THQYAgeGroup group;
    if (GetAgeGroupFromVqData(info.ReadInteger("Age"), info, group)) {
      text += ", age: " + std::to_string(group.Lo) + "-" + std::to_string(group.Hi);
    }
    // A frontal time that cannot be read is logged and left out. Without this inner catch the
    // exception would reach ReadEventInfoText and cost the gender and age as well.
    try {
      const int64_t frontal_ms = info.ReadInt64("FrontalTime");
      if (frontal_ms > 0) {
        // Milliseconds become whole seconds: 2600 gives "3 s" and 400 gives "0 s". In the default
        // rounding mode halves go to the even number, so 2500 gives "2 s".
        text += ", frontal time: " +
                std::to_string(static_cast<int64_t>(std::nearbyint(static_cast<double>(frontal_ms) / 1000.0))) + " s";
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    return text;
  }
};

class TVqSiteStateEventInfoParser final : public TVqBaseEventInfoParser {
 public:
  std::string ReadText(int32_t, const IVqData& info) const override {
    const TGUID server = info.ReadGUID("ServerID"), source = info.ReadGUID("SourceServerID");
    std::string server_name = info.ReadText("ServerName");
    const std::string source_name = info.ReadText("SourceServerName");
    // Ids and names of both servers must be present before anything is shown; the source name is a
    // condition and not part of the text.
    if (server.IsNull() || source.IsNull() || server_name.empty() || source_name.empty()) return {};
    return server_name;
  }
};

class TVqBaseTrackerInfoParser final : public TVqBaseEventInfoParser {
 public:
  std::string ReadText(int32_t, const IVqData& info) const override {
    // Sent as Int8 by most servers; any integer width is taken.
    const int32_t confidence = ReadAnyInteger(info, "Confidence", 127);
    // 127 doubles as the default, so a missing item, one that is no integer and a sent 127 all
    // give no text. A sent 0 still shows as "Confidence: 0".
    if (confidence == 127) return {};
    return "Confidence: " + std::to_string(confidence);
  }
};

class TVqSmartEventInfoParser final : public TVqBaseEventInfoParser {
 public:
  std::string ReadText(int32_t, const IVqData& info) const override {
    // EventType 1 gives no text at all, not even the AI label.
    if (info.ReadInteger("EventType") == 1) return {};
    std::string text = ConvertSmartEventInfoToStr(info, DebugOptions.SmartSearch.ShowDebugInfoInEvents);
    if (text.empty()) text = GetSmartObjectTypeStr(info.ReadVqData("EventMeta")->ReadInteger("MetaType"));
    if (info.ReadBoolean("AIValidated")) text += " " + std::string(kAIValidatedLabel);
    return text;
  }
};

// Names of JSON detail members that are bookkeeping, never shown.
bool IsBookkeeping(const std::string& name) {
  return name == "timestamp" || name == "unique_id" || name == "logType" || name == "event_ID" ||
         name == "sessionType";
}

// Strings are taken out directly because dump would put quotes round them. Numbers, booleans and
// null use their JSON spelling. An object or array gives empty text, so its member shows as a name
// and colon with nothing after.
std::string JsonValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() || v.is_array()) return {};
  return v.dump();
}

// Takes the direct members of the Items object in document order, which ordered_json keeps. Items
// holding zone 3, logType 1 and state "open" gives "zone: 3, state: open".
std::string JsonDetails(const std::string& json_text) {
  if (json_text.empty()) return {};
  // The false argument turns parse exceptions off: bad JSON comes back as a discarded value and
  // costs only this part, not the error message and the other details.
  const nlohmann::ordered_json root = nlohmann::ordered_json::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return {};
  auto items = root.find("Items");
  if (items == root.end() || !items->is_object()) return {};
  std::string text;
  for (const auto& [name, value] : items->items()) {
    if (IsBookkeeping(name)) continue;
    if (!text.empty()) text += ", ";
    text += name + ": " + JsonValueText(value);
  }
  return text;
}

class TVqExternalAlarmBaseDetectorInfoParser : public TVqBaseEventInfoParser {
 public:
  std::string ReadText(int32_t, const IVqData& info) const override {
    const TVqExternalAlarmEventInfo record = TVqExternalAlarmEventInfo::Create(info);
    // Parts are collected first and joined at the end, so an absent one leaves no stray comma.
    // Their order is error, JSON details, then key and value pairs.
    std::vector<std::string> parts;
    // The code is shown only beside a message; an error code alone adds nothing.
    if (!record.FErrorMessage.empty()) {
      parts.push_back(record.FErrorMessage + " (" + std::to_string(record.FErrorCode) + ")");
    }
    if (std::string json = JsonDetails(record.FDetailsJson); !json.empty()) parts.push_back(std::move(json));
    if (record.FDetailsData) {
      std::string data;
      for (const IVqDataPtr& item : record.FDetailsData->ReadVqData("Items")->ReadVqDatas()) {
        if (!data.empty()) data += ", ";
        data += item->ReadText("Key") + ": " + item->ReadText("Value");
      }
      if (!data.empty()) parts.push_back(std::move(data));
    }
    std::string text;
    for (const std::string& p : parts) {
      if (!text.empty()) text += ", ";
      text += p;
    }
    return text;
  }
};
class TVqExternalAlarmDetectorInfoParser final : public TVqExternalAlarmBaseDetectorInfoParser {};
class TVqExternalAlarmCenterDetectorInfoParser final : public TVqExternalAlarmBaseDetectorInfoParser {};

struct TRegistry {
  std::mutex lock;
  // Searched from the front, so order matters. The registry does not own the readers it points to.
  std::vector<std::pair<std::string, const TVqBaseEventInfoParser*>> entries;

  TRegistry() {
    static const TVqLicensePlateRecognitionEventInfoParser lpr;
    static const TVqLPReaderEventInfoParser lp_reader;
    static const TVqIOInputEventInfoParser io;
    static const TVqSpeedAndCountEventInfoParser speed;
    static const TVqTrafficEventInfoParser traffic;
    static const TVqFaceTrackerEventInfoParser face;
    static const TVqSiteStateEventInfoParser site_state;
    static const TVqBaseTrackerInfoParser tracker;
    static const TVqSmartEventInfoParser smart;
    static const TVqExternalAlarmCenterDetectorInfoParser alarm_center;
    static const TVqExternalAlarmDetectorInfoParser alarm_detector;
    // Several class names may share a reader, and each spelling needs its own entry because lookup
    // compares whole names exactly.
    const std::pair<std::vector<const char*>, const TVqBaseEventInfoParser*> table[] = {
        {{"AlarmDetectorLPR", "AlarmDetectorLicensePlateRecognition", "AlarmDetectorVIVurirozANPR"}, &lpr},
        {{"AlarmDetectorANPR"}, &lp_reader},
        {{"AlarmDetectorMultiIOInput", "AlarmDetectorIO"}, &io},
        {{"AlarmDetectorSpeedAndCount"}, &speed},
        {{"AlarmDetectorTraffic"}, &traffic},
        {{"AlaramDetectorFaceTracker", "AlarmDetectorFaceTracker"}, &face},
        {{"AlarmDetectorSiteState"}, &site_state},
        {{"AlarmDetectorEntry", "AlarmDetectorTripwire", "AlarmDetectorDirection", "AlarmDetectorIntelligentMotion",
          "AlarmDetectorPeopleCounter", "AlarmDetectorRedStop", "AlarmDetectorMultiTripwire",
          "AlarmDetectorEmergencyLane", "AlarmDetectorForbiddenZone", "AlarmDetectorWhiteLineViolation",
          "AlarmDetectorWrongTurn", "AlarmDetectorUTurn", "AlarmDetectorWrongWay", "AlarmDetectorLane",
          "AlarmDetectorTrafficLine", "AlarmDetectorStoppedObject", "AlarmDetectorCongestion",
          "AlarmDetectorStopViolation", "AlarmDetectorSabotage", "AlarmDetectorStolenObject",
          "AlarmDetectorTrafficFlow"},
         &tracker},
        {{"SmartLiveArea", "SmartLiveMotion", "SmartLiveLine", "SmartLiveDirection"}, &smart},
        {{"ExternalAlarmCenterDetector"}, &alarm_center},
        {{"ExternalAlarmDetector"}, &alarm_detector},
    };
    // No lock is taken here: construction finishes before another thread can get the registry from
    // Registry().
    for (const auto& [names, parser] : table) {
      for (const char* name : names) entries.emplace_back(name, parser);
    }
  }
};

// Built on the first call, with concurrent first callers made to wait. A registration from another
// static initialiser therefore still finds the built-in table in place.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

std::string TVqBaseEventInfoParser::ReadText(int32_t, const IVqData&) const { return {}; }

// The built-in names are in the table before this appends, so registering one of them again does
// not change what lookups find. The pointer is stored as given: the reader must stay alive as long
// as a lookup can return it.
void RegisterEventInfoParserClass(std::string_view detector_class_name, const TVqBaseEventInfoParser* parser) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.entries.emplace_back(std::string(detector_class_name), parser);
}

const TVqBaseEventInfoParser* GetEventInfoParserClass(std::string_view detector_class_name) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (const auto& [name, parser] : r.entries) {
    if (name == detector_class_name) return parser;
  }
  return nullptr;
}

std::string ReadEventInfoText(std::string_view detector_class_name, int32_t event_code, const IVqDataPtr& event_info) {
  try {
    if (!event_info || event_info->GetCount() == 0) return {};
    const TVqBaseEventInfoParser* parser = GetEventInfoParserClass(detector_class_name);
    if (!parser) return {};
    return parser->ReadText(event_code, *event_info);
  } catch (const std::exception& e) {
    // A half-built line would go out as a push body: nothing is better than part of one.
    DebugPrintProcException(e);
    return {};
  }
}

std::string TVqLPREventInfoData::GetDirectionText() const {
  if (Direction == lmdApproach) return "Approaching";
  if (Direction == lmdAway) return "Moving away";
  return {};
}

// Valid says only that a non-empty document was there, not that anything in it was recognised. A
// category or colour outside the tables leaves its text empty.
TVqLPREventInfoData::TMMRInfoData TVqLPREventInfoData::TMMRInfoData::Parse(const IVqDataPtr& mmr_data) {
  TMMRInfoData r;
  if (!mmr_data || mmr_data->GetCount() == 0) return r;
  // The read functions need somewhere to put a confidence; each call overwrites it and the values
  // are not kept.
  int32_t confidence = 0;
  TVqVehicleCategoryData category;
  if (FindVehicleCategory(ReadMMRCategory(*mmr_data, confidence), category)) r.Category = category.Text;
  TVqVehicleColorData color;
  if (FindVehicleColor(ReadMMRColor(*mmr_data, confidence), color)) r.Color = color.Text;
  r.Make = ReadMMRMake(*mmr_data, confidence);
  r.Model = ReadMMRModel(*mmr_data, confidence);
  r.View = ReadMMRView(*mmr_data, confidence);
  r.Valid = true;
  return r;
}

// Plate AB123 without colours, country D, subcode B, approaching, with confidence 87 and no
// vehicle data gives "AB123,D_B,Approaching (87%)". Colours appear as a pair or not at all, and a
// subcode only after its country.
std::string TVqLPREventInfoParser::ReadText(int32_t, const IVqData& event_info) const {
  TVqLPREventInfoData d;
  if (!Parse(event_info, d) || d.Plate.empty()) return {};
  std::string text = d.Plate;
  if (!d.BackColor.empty() && !d.FontColor.empty()) text += "," + d.BackColor + "," + d.FontColor;
  if (!d.CountryCode.empty()) {
    text += "," + d.CountryCode;
    if (!d.CountrySubCode.empty()) text += "_" + d.CountrySubCode;
  }
  if (const std::string direction = d.GetDirectionText(); !direction.empty()) text += "," + direction;
  // 0 counts as no confidence, which is also how plates from TVqLPReaderEventInfoParser arrive.
  if (d.Confidence != 0) text += " (" + std::to_string(d.Confidence) + "%)";
  return text + MMRText(d.MMRInfo);
}

// Writes eight fields, or twelve when there is valid vehicle data. Empty fields keep their
// separators so that positions stay fixed, and a zero confidence or a group of -1 is written out,
// unlike in ReadText.
std::string TVqLPREventInfoParser::ParseToCSV(int32_t, const IVqData& event_info) const {
  TVqLPREventInfoData d;
  if (!Parse(event_info, d)) return {};
  std::string text = d.Plate + ";" + d.BackColor + ";" + d.FontColor + ";" + d.CountryCode + ";" + d.CountrySubCode +
                     ";" + std::to_string(d.Confidence) + ";" + d.GetDirectionText() + ";" +
                     std::to_string(d.GroupIndex);
  if (d.MMRInfo.Valid) {
    text += ";" + d.MMRInfo.Category + ";" + d.MMRInfo.Color + ";" + d.MMRInfo.Make + ";" + d.MMRInfo.Model;
  }
  return text;
}

// Clear comes first because data may hold an earlier reading and ParsePlateCommon does not touch
// the colours when they are absent. A false return leaves the record cleared.
bool TVqLicensePlateRecognitionEventInfoParser::Parse(const IVqData& info, TVqLPREventInfoData& data) const {
  data.Clear();
  data.Plate = ReadUtf8String(info, "Plate");
  if (data.Plate.empty()) return false;
  ParsePlateCommon(info, data);
  // Sent as Integer; other integer widths are taken too.
  data.Confidence = ReadAnyInteger(info, "Confidence", 0);
  data.ParseMMRData(info.ReadVqData("MMRData"));
  return true;
}

// Confidence and MMRInfo keep their cleared defaults, so ReadText adds neither for this form and
// the CSV line stays at eight fields.
bool TVqLPReaderEventInfoParser::Parse(const IVqData& info, TVqLPREventInfoData& data) const {
  data.Clear();
  data.Plate = ReadUtf8String(info, "Text");
  if (data.Plate.empty()) return false;
  ParsePlateCommon(info, data);
  return true;
}

TVqExternalAlarmEventInfo TVqExternalAlarmEventInfo::Create(int32_t error_code, std::string error_message) {
  TVqExternalAlarmEventInfo r;
  r.FErrorCode = error_code;
  r.FErrorMessage = std::move(error_message);
  return r;
}

TVqExternalAlarmEventInfo TVqExternalAlarmEventInfo::Create(std::string details_json, IVqDataPtr details_data) {
  TVqExternalAlarmEventInfo r;
  r.FDetailsJson = std::move(details_json);
  r.FDetailsData = std::move(details_data);
  return r;
}

TVqExternalAlarmEventInfo TVqExternalAlarmEventInfo::Create(const IVqData& data) {
  TVqExternalAlarmEventInfo r;
  r.FErrorCode = data.ReadInteger("ErrorCode");
  r.FErrorMessage = data.ReadText("ErrorMessage");
  r.FDetailsJson = data.ReadStringRaw("DetailsJson");
  r.FDetailsData = data.ReadVqData("DetailsData");
  return r;
}

// Items still at their defaults are not written, and Create reads a missing item back as the same
// default, so a record survives the round trip. The exception is a null DetailsData, which comes
// back as an empty document.
IVqDataPtr TVqExternalAlarmEventInfo::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  if (FErrorCode != 0) data->WriteInteger("ErrorCode", FErrorCode);
  if (!FErrorMessage.empty()) data->WriteText("ErrorMessage", FErrorMessage);
  if (!FDetailsJson.empty()) data->WriteStringRaw("DetailsJson", FDetailsJson);
  if (FDetailsData) data->WriteVqData("DetailsData", FDetailsData);
  return data;
}

IVqDataPtr TVqExternalAlarmEventInfo::CreateData(int32_t error_code, std::string error_message) {
  return Create(error_code, std::move(error_message)).SaveToVqData();
}
IVqDataPtr TVqExternalAlarmEventInfo::CreateData(std::string details_json, IVqDataPtr details_data) {
  return Create(std::move(details_json), std::move(details_data)).SaveToVqData();
}

}  // namespace vq
