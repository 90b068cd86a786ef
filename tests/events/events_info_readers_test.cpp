/*
 * Checks how an event's info document becomes one line of text. ReadEventInfoText picks a reader
 * by exact detector class name and hands it the event code and the document; a class with no
 * reader, a document with nothing to print and a reader that throws all end in the empty string.
 * Several tests are tables of a class, a code, a function that fills the document and the wanted
 * text. Others call the parsers, lookup tables and smart-point conversions directly. One test
 * registers readers and switches a process-wide option, so its order of steps matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/exception.h"
#include "data/vq_data.h"
#include "diag/debug_options.h"
#include "events/action_filter.h"
#include "events/event_info_parser.h"
#include "events/mmr_common.h"
#include "events/smart_search.h"
#include "support/event_documents.h"
#include "support/expect_raise.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using Fill = std::function<void(IVqData&)>;

IVqDataPtr Info(const Fill& fill) {
  IVqDataPtr d = CreateVqData();
  fill(*d);
  return d;
}

// fill runs inside ExpectTexts, while the calling test is still active, so its lambda may capture
// that test's locals by reference.
struct Case {
  const char* what;
  const char* class_name;
  int32_t event_code;
  Fill fill;
  const char* text;
};

void ExpectTexts(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(ReadEventInfoText(c.class_name, c.event_code, Info(c.fill)), c.text) << c.what;
  }
}

TEST(EventsInfoReadersTest, PlateReadings) {
  EXPECT_EQ(ReadEventInfoText("AlarmDetectorLPR", 0, testing::PlateEventInfo()), testing::kPlateEventInfoText);
  EXPECT_EQ(ReadEventInfoText("AlarmDetectorVIVurirozANPR", 0, testing::PlateEventInfo()), testing::kPlateEventInfoText);
  ExpectTexts({
      {"sub code without country, negative confidence", "AlarmDetectorLPR", 0,
       [](IVqData& d) {
         d.WriteString("Plate", "ABC123");
         // No CountryCode is written, and a sub code alone is not printed. The negative confidence
         // is printed as it stands.
         d.WriteText("CountrySubCode", "B");
         d.WriteInteger("Confidence", -5);
       },
       "ABC123 (-5%)"},
      {"make only", "AlarmDetectorLPR", 0,
       [](IVqData& d) {
         d.WriteString("Plate", "ABC123");
         d.WriteVqData("MMRData")->WriteString("Make", "Ford");
       },
       "ABC123 (Ford)"},
      {"colour outside the table", "AlarmDetectorLPR", 0,
       [](IVqData& d) {
         d.WriteString("Plate", "ABC123");
         IVqDataPtr mmr = d.WriteVqData("MMRData");
         mmr->WriteString("Category", "car");
         mmr->WriteInteger("Color", 0x123456);
       },
       "ABC123 (Car)"},
      {"unknown colour names", "AlarmDetectorLicensePlateRecognition", 0,
       [](IVqData& d) {
         d.WriteString("Plate", "X1");
         IVqDataPtr colors = d.WriteVqData("PlateColors");
         // An unknown colour name and a colour that is not written at all both come out as No
         // color, so the comma-separated fields keep their places. Country and sub code join as
         // DE_BY.
         colors->WriteVqData("BackColor")->WriteString("ColorName", "lprPlaid");
         d.WriteText("CountryCode", "DE");
         d.WriteText("CountrySubCode", "BY");
         d.WriteString("Direction", "lmdAway");
       },
       "X1,No color,No color,DE_BY,Moving away"},
      {"no plate", "AlarmDetectorLPR", 0, [](IVqData& d) { d.WriteInteger("Confidence", 50); }, ""},
      {"ANPR: no confidence, no make/model", "AlarmDetectorANPR", 0,
       [](IVqData& d) {
         // This reader takes the plate from Text, where the LPR one reads Plate, and prints none
         // of the other items.
         d.WriteString("Text", "ABC123");
         d.WriteInteger("Confidence", 50);
         d.WriteVqData("MMRData")->WriteString("Make", "Ford");
       },
       "ABC123"},
      {"versioned class name has no reader", "AlarmDetectorLPRv20", 0,
       [](IVqData& d) { d.WriteString("Plate", "ABC123"); }, ""},
      {"lower-case class name has no reader", "alarmdetectorlpr", 0,
       [](IVqData& d) { d.WriteString("Plate", "ABC123"); }, ""},
  });
  TVqLicensePlateRecognitionEventInfoParser lpr;
  // The CSV form keeps a field that has no value: the two semicolons between HU and 87 hold an
  // empty column, so the columns after it do not shift.
  EXPECT_EQ(lpr.ParseToCSV(0, *testing::PlateEventInfo()), "ABC123;White;Black;HU;;87;Approaching;-1;Car;White;Ford;Focus");
}

TEST(EventsInfoReadersTest, PlateTextIsUtf8WithWindows1252ForStrayBytes) {
  // The choice is made for the whole string: the cut sequence E2 82 fails as UTF-8, so each byte
  // is read as Windows-1252, E2 as â and 82 as a low quote. Literals are split after a hex escape
  // because a following B would be taken as another hex digit.
  const struct {
    std::string raw;
    const char* text;
  } cases[] = {
      {"\xC3\x96" "BB-12", "\xC3\x96" "BB-12"},        // UTF-8 Ö
      {"\xD6" "BB-12", "\xC3\x96" "BB-12"},            // Windows-1252 Ö
      {"A\x80" "B", "A\xE2\x82\xAC" "B"},              // Windows-1252 euro sign
      {"A\xE2\x82", "A\xC3\xA2\xE2\x80\x9A"},          // a cut UTF-8 sequence: its bytes as 1252
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // an encoded surrogate is no UTF-8
  };
  for (const auto& c : cases) {
    IVqDataPtr d = CreateVqData();
    d->WriteStringRaw("Plate", c.raw);
    IVqDataPtr mmr = d->WriteVqData("MMRData");
    mmr->WriteStringRaw("Make", c.raw);
    EXPECT_EQ(ReadEventInfoText("AlarmDetectorLPR", 0, d), std::string(c.text) + " (" + c.text + ")");
  }
}

TEST(EventsInfoReadersTest, ConfidenceOfAnyIntegerType) {
  const std::function<void(IVqData&, int)> writers[] = {
      [](IVqData& d, int v) { d.WriteInt8("Confidence", static_cast<int8_t>(v)); },
      [](IVqData& d, int v) { d.WriteInt16("Confidence", static_cast<int16_t>(v)); },
      [](IVqData& d, int v) { d.WriteInteger("Confidence", v); },
      [](IVqData& d, int v) { d.WriteInt64("Confidence", v); },
  };
  for (const auto& write : writers) {
    // One document is rewritten three times for each integer width, with values that all fit in
    // int8. 85 and -1 are printed, but 127 counts as no confidence in this reader and gives no
    // text.
    IVqDataPtr tracker = CreateVqData();
    write(*tracker, 85);
    EXPECT_EQ(ReadEventInfoText("AlarmDetectorTripwire", 0, tracker), "Confidence: 85");
    write(*tracker, -1);
    EXPECT_EQ(ReadEventInfoText("AlarmDetectorTripwire", 0, tracker), "Confidence: -1");
    write(*tracker, 127);
    EXPECT_EQ(ReadEventInfoText("AlarmDetectorTripwire", 0, tracker), "");
    IVqDataPtr plate = CreateVqData();
    plate->WriteString("Plate", "P");
    write(*plate, 60);
    EXPECT_EQ(ReadEventInfoText("AlarmDetectorLPR", 0, plate), "P (60%)");
  }
  IVqDataPtr text = CreateVqData();
  text->WriteText("Confidence", "85");
  text->WriteString("Other", "x");
  EXPECT_EQ(ReadEventInfoText("AlarmDetectorTripwire", 0, text), "");
}

TEST(EventsInfoReadersTest, SimpleReaders) {
  const TGUID a = CreateGUID(), b = CreateGUID();
  // The event code picks what the speed-and-count reader prints: 7 the speed, 12 a speed line even
  // when none is stored, 15 the count, 8 nothing. The traffic reader prints the count for 14 and
  // nothing for 8, 9 and 18. A port index is shown counting from one, so 0 becomes 1.
  ExpectTexts({
      {"speed 0.1", "AlarmDetectorSpeedAndCount", 7,
       [](IVqData& d) {
         d.WriteText("ObjectType", "Car");
         // A speed of 0.1 is dropped, while 0.11 is shown. Two decimals are printed, so 57.254
         // becomes 57.25.
         d.WriteDouble("SpeedKmPerH", 0.1);
       },
       "Car"},
      {"speed 0.11", "AlarmDetectorSpeedAndCount", 7,
       [](IVqData& d) {
         d.WriteText("ObjectType", "Car");
         d.WriteDouble("SpeedKmPerH", 0.11);
       },
       "Car: 0.11 km/h"},
      {"speed without type", "AlarmDetectorSpeedAndCount", 7, [](IVqData& d) { d.WriteDouble("SpeedKmPerH", 57.254); },
       "57.25 km/h"},
      {"average missing", "AlarmDetectorSpeedAndCount", 12, [](IVqData& d) { d.WriteInteger("x", 1); }, "0.00 km/h"},
      {"count", "AlarmDetectorSpeedAndCount", 15, [](IVqData& d) { d.WriteInteger("ObjectCountPerTimeWindow", 4); },
       "4"},
      {"speed code 8", "AlarmDetectorSpeedAndCount", 8, [](IVqData& d) { d.WriteDouble("SpeedKmPerH", 9); }, ""},
      {"traffic 8", "AlarmDetectorTraffic", 8, [](IVqData& d) { d.WriteInteger("ObjectCountPerTimeWindow", 4); }, ""},
      {"traffic 9", "AlarmDetectorTraffic", 9, [](IVqData& d) { d.WriteInteger("ObjectCountPerTimeWindow", 4); }, ""},
      {"traffic 18", "AlarmDetectorTraffic", 18, [](IVqData& d) { d.WriteInteger("ObjectCountPerTimeWindow", 4); }, ""},
      {"traffic 14", "AlarmDetectorTraffic", 14, [](IVqData& d) { d.WriteInteger("ObjectCountPerTimeWindow", 4); }, "4"},
      {"port 0", "AlarmDetectorIO", 0, [](IVqData& d) { d.WriteInteger("PortIndex", 0); }, "1"},
      {"no port", "AlarmDetectorMultiIOInput", 0, [](IVqData& d) { d.WriteInteger("Port", 0); }, ""},
      {"tracker 85", "AlarmDetectorSabotage", 0, [](IVqData& d) { d.WriteInt8("Confidence", 85); }, "Confidence: 85"},
      {"tracker none", "AlarmDetectorEntry", 0, [](IVqData& d) { d.WriteInteger("x", 1); }, ""},
      {"face", "AlarmDetectorFaceTracker", 0,
       [](IVqData& d) {
         d.WriteString("Gender", "HQY_GENDER_MALE");
         d.WriteInteger("Age", 25);
         // Milliseconds, shown in whole seconds: 3200 gives 3. Age 25 is shown as its built-in
         // group 19-34, not as the number.
         d.WriteInt64("FrontalTime", 3200);
       },
       "Male, age: 19-34, frontal time: 3 s"},
      {"face, halves to even", "AlaramDetectorFaceTracker", 0,
       [](IVqData& d) {
         d.WriteString("Gender", "HQY_GENDER_FEMALE");
         // This is 2.5 s; a half goes to the even neighbour, so 2 and not 3.
         d.WriteInt64("FrontalTime", 2500);
       },
       "Female, frontal time: 2 s"},
      {"face age only", "AlarmDetectorFaceTracker", 0, [](IVqData& d) { d.WriteInteger("Age", 40); },
       "Unknown, age: 35-56"},
      {"face age group given", "AlarmDetectorFaceTracker", 0,
       [](IVqData& d) {
         // Age 0 lies in no built-in group, so the range comes from the stored AgeGroup.
         d.WriteInteger("Age", 0);
         IVqDataPtr g = d.WriteVqData("AgeGroup");
         g->WriteInteger("Lo", 20);
         g->WriteInteger("Hi", 29);
       },
       "Unknown, age: 20-29"},
      {"face neither", "AlarmDetectorFaceTracker", 0, [](IVqData& d) { d.WriteInteger("x", 1); }, ""},
      {"site state", "AlarmDetectorSiteState", 0,
       [&](IVqData& d) {
         d.WriteGUID("ServerID", a);
         d.WriteText("ServerName", "Rack 1");
         // The text shows only ServerName, yet the source server has to be present: the next row
         // leaves it out and gets no text.
         d.WriteGUID("SourceServerID", b);
         d.WriteText("SourceServerName", "Rack 2");
       },
       "Rack 1"},
      {"site state without source", "AlarmDetectorSiteState", 0,
       [&](IVqData& d) {
         d.WriteGUID("ServerID", a);
         d.WriteText("ServerName", "Rack 1");
       },
       ""},
      {"no items", "AlarmDetectorIO", 0, [](IVqData&) {}, ""},
  });
}

// Builds a property that holds values: Class says how the numbers are read, and Name is left out
// when 0.
IVqDataPtr Leaf(int32_t name, const char* option_class, std::initializer_list<int32_t> values) {
  IVqDataPtr leaf = CreateVqData();
  if (name) leaf->WriteInteger("Name", name);
  leaf->WriteString("Class", option_class);
  IVqDataPtr list = leaf->WriteVqData("Values");
  for (int32_t v : values) list->AddInteger(v);
  return leaf;
}

// A likelihood of 0 and an empty property list are left out, so callers can test missing items.
// The key Likehood must keep this spelling, since the parser reads it so.
IVqDataPtr Descriptor(int32_t object_type, int32_t likelihood, std::initializer_list<IVqDataPtr> properties) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("ObjectType", object_type);
  if (likelihood) d->WriteInteger("Likehood", likelihood);
  if (properties.size()) {
    IVqDataPtr list = d->WriteVqData("Properties");
    for (const IVqDataPtr& p : properties) list->AddVqData(p);
  }
  return d;
}

IVqDataPtr SmartInfo(std::initializer_list<IVqDataPtr> descriptors) {
  IVqDataPtr info = CreateVqData();
  IVqDataPtr list = info->WriteVqData("Descriptors");
  for (const IVqDataPtr& d : descriptors) list->AddVqData(d);
  return info;
}

IVqDataPtr Node(int32_t name, std::initializer_list<IVqDataPtr> children) {
  IVqDataPtr node = CreateVqData();
  node->WriteInteger("Name", name);
  IVqDataPtr list = node->WriteVqData("Properties");
  for (const IVqDataPtr& c : children) list->AddVqData(c);
  return node;
}

TEST(EventsInfoReadersTest, SmartSearchDescriptors) {
  // Type 1 at 87 gives Human(87%). The gender leaf prints just its value, Male, while node 8
  // prints its name and puts its child's values 4 and 1 in brackets: Upper Clothing: (Red, Black).
  IVqDataPtr human = Descriptor(1, 87, {Leaf(4, "GenderProperty", {1}), Node(8, {Leaf(7, "ColorPropertyList", {4, 1})})});
  IVqDataPtr vehicle = Descriptor(2, 0, {Leaf(0, "VehicleCategoryProperty", {5})});
  IVqDataPtr animal = Descriptor(3, 0, {});
  EXPECT_EQ(ConvertSmartEventInfoToStr(*SmartInfo({human}), false), "Human(87%), (Male, Upper Clothing: (Red, Black))");
  EXPECT_EQ(ConvertSmartEventInfoToStr(*SmartInfo({vehicle}), false), "Vehicle, (Car)");
  EXPECT_EQ(ConvertSmartEventInfoToStr(*SmartInfo({animal}), false), "Animal");
  EXPECT_EQ(ConvertSmartEventInfoToStr(*SmartInfo({vehicle, animal}), false), "Vehicle, (Car) | Animal");
  IVqDataPtr target = SmartInfo({});
  // Only the last eight digits are printed, so 1234567890 ends as 34567890; the second argument
  // turns this part on or off.
  target->WriteInt64("TargetID", 1234567890);
  EXPECT_EQ(ConvertSmartEventInfoToStr(*target, true), " (34567890)");
  EXPECT_EQ(ConvertSmartEventInfoToStr(*target, false), "");
  target->WriteInt64("TargetID", 12345678);
  EXPECT_EQ(ConvertSmartEventInfoToStr(*target, true), " (12345678)");

  // 257 is 256 + 1 and reads like type 1, while 256 alone is Unknown.
  EXPECT_EQ(ParseDescriptor(*Descriptor(257, 100, {})), "Human(100%)");
  EXPECT_EQ(ParseDescriptor(*Descriptor(256, 0, {})), "Unknown");
  EXPECT_EQ(ParseDescriptor(*Descriptor(2, 0, {Leaf(3, "VehicleCategoryProperty", {0, -2, 42})})), "Vehicle, (Unknown)");
  // An unknown class gives no text, and a node whose children give none is dropped together with
  // its name, so no empty brackets remain.
  EXPECT_EQ(ParseDescriptor(*Descriptor(2, 0, {Node(9, {Leaf(0, "NoSuchClass", {1})})})), "Vehicle");
  EXPECT_EQ(GetSmartPropertyNameTypeStr(10), "Unknown");

  IVqDataPtr smart = SmartInfo({vehicle});
  EXPECT_EQ(ReadEventInfoText("SmartLiveArea", 0, smart), "Vehicle, (Car)");
  smart->WriteBoolean("AIValidated", true);
  EXPECT_EQ(ReadEventInfoText("SmartLiveArea", 0, smart), "Vehicle, (Car) (validated by AI analytics)");
  // EventType 1 silences the reader although the descriptors are still there.
  smart->WriteInteger("EventType", 1);
  EXPECT_EQ(ReadEventInfoText("SmartLiveArea", 0, smart), "");
  // With no Descriptors, the object type is taken from MetaType.
  IVqDataPtr meta_only = CreateVqData();
  meta_only->WriteVqData("EventMeta")->WriteInteger("MetaType", 2);
  EXPECT_EQ(ReadEventInfoText("SmartLiveMotion", 0, meta_only), "Vehicle");
}

// Site data may nest properties without end; past the cap the document is refused, and the
// event text is empty rather than a crash.
TEST(EventsInfoReadersTest, PropertyTreesDeeperThanTheCapAreRefused) {
  IVqDataPtr leaf = Leaf(4, "GenderProperty", {1});
  IVqDataPtr node = leaf;
  // Wraps the leaf in exactly kSmartPropertyMaxDepth nodes, the deepest tree still accepted; the
  // one extra level below is refused.
  for (int depth = 0; depth < kSmartPropertyMaxDepth; ++depth) node = Node(8, {node});
  EXPECT_NE(ParseProperty(*node), "");
  IVqDataPtr deeper = Node(8, {node});
  EXPECT_TRUE(testing::Raises<EVqDataException>([&] { ParseProperty(*deeper); }, [](const EVqDataException&) {}));
  testing::LogCapture log;
  EXPECT_EQ(ReadEventInfoText("SmartLiveLine", 0, SmartInfo({Descriptor(1, 0, {deeper})})), "");
  EXPECT_EQ(log.Count("nested too deeply"), 1);
}

// A reader that fails half-way gives no text at all: part of a line would go out as a push body.
TEST(EventsInfoReadersTest, AReaderThatFailsGivesTheEmptyText) {
  class TFailingReader final : public TVqBaseEventInfoParser {
   public:
    std::string ReadText(int32_t, const IVqData&) const override {
      std::string partial = "half";
      throw EConvertError("broken after " + partial);
    }
  };
  // Static because the registry is given a pointer to it and nothing here takes it out again; a
  // plain local would dangle once the test ends.
  static const TFailingReader failing;
  RegisterEventInfoParserClass("TestFailingDetector", &failing);
  RegisterEventInfoParserClass("AlarmDetectorLPR", &failing);  // later registrations are never found
  testing::LogCapture log;
  IVqDataPtr info = CreateVqData();
  info->WriteInteger("x", 1);
  EXPECT_EQ(ReadEventInfoText("TestFailingDetector", 0, info), "");
  EXPECT_EQ(log.Count("broken after half"), 1);
  EXPECT_EQ(ReadEventInfoText("AlarmDetectorLPR", 0, testing::PlateEventInfo()), testing::kPlateEventInfoText);

  // A mistyped item raises when type differences are exceptions: still no text.
  SetVqDataExceptOnTypeDifference(true);
  IVqDataPtr plate = testing::PlateEventInfo();
  plate->WriteInteger("CountryCode", 5);
  EXPECT_EQ(ReadEventInfoText("AlarmDetectorLPR", 0, plate), "");
  // The switch is global to the process: left on, it would make later tests raise on mistyped
  // items. The EXPECT above does not end the test on failure, so this line is still reached.
  SetVqDataExceptOnTypeDifference(false);
}

TEST(EventsInfoReadersTest, ExternalAlarmDetails) {
  // Items print in document order, Zone before User, and the lower-case timestamp is skipped. The
  // json kinds row has Timestamp with a capital, and that one is printed.
  const char* json = R"({"Items": {"timestamp": "12:00", "Zone": "3", "User": "Bob"}})";
  ExpectTexts({
      {"error", "ExternalAlarmDetector", 0,
       [](IVqData& d) {
         // Message and code print together. A code without a message gives nothing, and a message
         // without a code shows 0.
         d.WriteInteger("ErrorCode", 5);
         d.WriteText("ErrorMessage", "Zone open");
       },
       "Zone open (5)"},
      {"code only", "ExternalAlarmDetector", 0, [](IVqData& d) { d.WriteInteger("ErrorCode", 5); }, ""},
      {"message only", "ExternalAlarmCenterDetector", 0, [](IVqData& d) { d.WriteText("ErrorMessage", "Tamper"); },
       "Tamper (0)"},
      {"json", "ExternalAlarmCenterDetector", 0, [&](IVqData& d) { d.WriteStringRaw("DetailsJson", json); },
       "Zone: 3, User: Bob"},
      {"json kinds", "ExternalAlarmDetector", 0,
       [](IVqData& d) {
         // Numbers, booleans and null are printed as JSON writes them; an object or array as a
         // value leaves just its key and colon.
         d.WriteStringRaw("DetailsJson",
                          R"({"Items": {"Timestamp": 1, "n": 2.5, "t": true, "z": null, "o": {"a": 1}, "a": [1]}})");
       },
       "Timestamp: 1, n: 2.5, t: true, z: null, o: , a: "},
      {"json items an array", "ExternalAlarmDetector", 0,
       [](IVqData& d) { d.WriteStringRaw("DetailsJson", R"({"Items": [1, 2]})"); }, ""},
      {"json broken", "ExternalAlarmDetector", 0, [](IVqData& d) { d.WriteStringRaw("DetailsJson", R"({"Items": )"); },
       ""},
      {"data and error, error first", "ExternalAlarmDetector", 0,
       [](IVqData& d) {
         IVqDataPtr items = d.WriteVqData("DetailsData")->WriteVqData("Items");
         IVqDataPtr area = items->AddVqData();
         area->WriteText("Key", "Area");
         area->WriteText("Value", "2");
         // An item without Key and Value is not skipped: it prints as a bare colon between its
         // neighbours.
         items->AddVqData();
         IVqDataPtr door = items->AddVqData();
         door->WriteText("Key", "Door");
         door->WriteText("Value", "open");
         d.WriteText("ErrorMessage", "Tamper");
       },
       "Tamper (0), Area: 2, : , Door: open"},
  });
  EXPECT_EQ(TVqExternalAlarmEventInfo::CreateData(0, "")->GetCount(), 0);
  IVqDataPtr saved = TVqExternalAlarmEventInfo::CreateData(json, CreateVqData());
  EXPECT_EQ(saved->GetNames(), (std::vector<std::string>{"DetailsJson", "DetailsData"}));
}

TEST(EventsInfoReadersTest, VehicleTables) {
  // Colours hold red in the low byte: 255 is red, and 16711680, or 0xFF0000, is blue. WebColor
  // turns the usual web order into this one. Two shades may share a name, as both oranges do.
  const struct {
    int32_t color;
    const char* name;
  } colors[] = {{255, "RED"},           {WebColor("#FFA500"), "ORANGE"}, {WebColor("#FF8000"), "ORANGE"},
                {WebColor("#8B4513"), "BROWN"}, {16711680, "BLUE"}, {kNoVehicleColor, "UNKNOWN"}};
  for (const auto& c : colors) {
    TVqVehicleColorData row;
    ASSERT_TRUE(FindVehicleColor(c.color, row)) << c.name;
    EXPECT_EQ(row.Name, c.name);
  }
  TVqVehicleColorData none;
  EXPECT_FALSE(FindVehicleColor(0x123456, none));
  // Found does not mean there is a text: the empty code and unk have rows without one. Case is
  // ignored but spacing counts, so PICK UP is found and PICKUP is not.
  const struct {
    const char* code;
    bool found;
    const char* text;
  } categories[] = {{"car", true, "Car"},   {"CAR", true, "Car"},         {"PICK UP", true, "Pickup"},
                    {"PICKUP", false, ""},  {"", true, ""},               {"unk", true, ""},
                    {"MTB", true, "Motorbike"}, {"MOTORBIKE", true, "Motorbike"}};
  for (const auto& c : categories) {
    TVqVehicleCategoryData row;
    EXPECT_EQ(FindVehicleCategory(c.code, row), c.found) << c.code;
    if (c.found) {
      EXPECT_EQ(row.Text, c.text) << c.code;
    }
  }
  IVqDataPtr mmr = CreateVqData();
  mmr->WriteString("View", "vtSideways");
  // Starts at -1 to show that the call writes 0 even when the view name is unknown.
  int32_t confidence = -1;
  EXPECT_EQ(ReadMMRView(*mmr, confidence), vtNone);
  EXPECT_EQ(confidence, 0);

  TVqLPRGroupDatas groups;
  groups.LoadFromVqData(CreateVqData());
  EXPECT_EQ(groups.GroupIndex, -1);
  // Starts unset; the save supplies the document. AdditionalGroups is written even when empty.
  IVqDataPtr saved;
  groups.SaveToVqData(saved);
  EXPECT_EQ(saved->GetNames(), (std::vector<std::string>{"GroupIndex", "GroupColor", "AdditionalGroups"}));
  groups.AdditionalGroups.push_back({3, 7});
  groups.SaveToVqData(saved);
  TVqLPRGroupDatas back;
  back.LoadFromVqData(saved);
  ASSERT_EQ(back.AdditionalGroups.size(), 1u);
  EXPECT_EQ(back.AdditionalGroups[0].GroupColor, 7);
  EXPECT_EQ(GetArabianStandardPlateFormatFromCustomData(CreateVqData()), "");
}

TEST(EventsInfoReadersTest, SmartPointsRefuseEmptyImagesAndUseTheOneVirtualScale) {
  const TVqImageSize hd{1920, 1080};
  // Smart coordinates run from 0 to 16380 on both axes whatever the image size, so 960 of 1920
  // becomes 960 * 16380 / 1920 = 8190.
  EXPECT_EQ(TVqSmartPoint::Create(16380, 16380).ToImage(hd), (TVqPoint{1920, 1080}));
  TVqSmartPoint p;
  p.FromImage(hd, {960, 540});
  EXPECT_EQ(p, TVqSmartPoint::Create(8190, 8190));
  // Both axes in the picture's width: the bottom edge of a 16:9 picture is 10000 * 9 / 16.
  EXPECT_EQ(TVqSmartPoint::Create(16380, 16380).ToVirtual(hd), (TVqPoint{10000, 5625}));
  TVqSmartPoint back;
  back.FromVirtual(hd, {10000, 5625});
  EXPECT_EQ(back, TVqSmartPoint::Create(16380, 16380));
  // A side of zero or less leaves nothing to scale by, so conversions raise in either direction.
  for (const TVqImageSize empty : {TVqImageSize{0, 1080}, TVqImageSize{1920, 0}, TVqImageSize{-1, 5}}) {
    EXPECT_TRUE(testing::Raises<EArgumentException>([&] { (void)p.ToImage(empty); }, [](const auto&) {}));
    EXPECT_TRUE(testing::Raises<EArgumentException>([&] { p.FromImage(empty, {1, 1}); }, [](const auto&) {}));
    EXPECT_TRUE(testing::Raises<EArgumentException>([&] { p.FromVirtual(empty, {1, 1}); }, [](const auto&) {}));
  }
  // 2147483647 * 2147483647 / 16380 is about 2.8e14, far beyond int32, so X stops at its largest
  // value.
  EXPECT_EQ(TVqSmartPoint::Create(2147483647, 0).ToImage({2147483647, 1}).X, 2147483647) << "clamped, not overflowed";
  TVqSmartPolygon polygon;
  polygon.FromImage(hd, {{0, 0}, {1920, 1080}});
  TVqSmartPolygon loaded;
  loaded.LoadFromVqData(*polygon.SaveToVqData());
  EXPECT_EQ(loaded.Points, polygon.Points);
  EXPECT_EQ(loaded.ToImage(hd), (std::vector<TVqPoint>{{0, 0}, {1920, 1080}}));
}

}  // namespace
}  // namespace vq
