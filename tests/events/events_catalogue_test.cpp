/*
 * Pins the names under which alarm detectors, actions and enumerations are looked up and stored in
 * documents. Table-driven cases pass each name through a lookup and compare the texts, the
 * classification and what happens on a miss. Further tests follow detector versions from the
 * document into class names, item names and hash keys. The enumeration test writes and reads every
 * listed value through a fresh document. The tests share only the constant catalogues and name
 * tables, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/vq_data.h"
#include "events/alarm_types.h"

namespace vq {
namespace {

// Matching is exact: another case or a leading space is a miss. A miss returns false, gives the
// requested name back as display text, empties the description and classifies as dclUnclassified.
// Names with the same texts may still belong to different classes, as the three license plate rows
// show.
TEST(EventsCatalogueTest, DetectorLookupsAreExactAndKeepTheirOwnKinds) {
  const struct {
    const char* name;
    TVqAlarmDetectorClassification classification;
    bool found;
    const char* display;
    const char* description;
  } cases[] = {
      {"AlarmDetectorMotion", dclMotion, true, "Motion detector", "Detects motion"},
      {"alarmdetectormotion", dclUnclassified, false, "alarmdetectormotion", ""},
      {"AlaramDetectorFaceTracker", dclSystem, true, "Pelomar Analytics",
       "Face recognition based age and gender analytics"},
      {"AlarmDetectorFaceTracker", dclSystem, true, "Pelomar Analytics",
       "Face recognition based age and gender analytics"},
      {"AlarmDetectorLicensePlateRecognition", dclSystem, true, "License plate reader", "Recognizes license plates"},
      {"AlarmDetectorLPR", dclTraffic, true, "License plate reader", "Recognizes license plates"},
      {"AlarmDetectorVIVurirozANPR", dclTraffic, true, "License plate reader", "Recognizes license plates"},
      {"AlarmDetectorAppear", dclObjectBase, true, "Abandoned object detector", "Detects abandoned objects"},
      {"AlarmDetectorAbandonedObject", dclSabotage, true, "Abandoned object detector", "Detects abandoned objects"},
      {"SmartLiveDirection", dclSmartMeta, true, "Direction detector",
       "Signals if tracked objects are moving along a specific direction"},
      {" AlarmDetectorMotion", dclUnclassified, false, " AlarmDetectorMotion", ""},
  };
  for (const auto& c : cases) {
    // Starting from "x" reveals an output that the lookup leaves untouched, above all the
    // description that a miss has to clear.
    std::string display = "x", description = "x";
    EXPECT_EQ(GetDetectorClassName(c.name, display, description), c.found) << c.name;
    EXPECT_EQ(display, c.display) << c.name;
    EXPECT_EQ(description, c.description) << c.name;
    EXPECT_EQ(GetDetectorClassification(c.name), c.classification) << c.name;
  }
  // Fixes a position in the catalogue, so inserting or removing an earlier entry is noticed.
  EXPECT_EQ(kDetectorCatalogue[62].constClassName, "SmartLiveDirection");
}

// A miss empties both texts here, whereas the detector lookup falls back to the name. The strings
// still hold the SendEmail texts before the second call, so the clearing is really tested.
TEST(EventsCatalogueTest, ActionLookupGivesTextsOrNothing) {
  std::string display, description;
  EXPECT_TRUE(GetActionClassName("SendEmail", display, description));
  EXPECT_EQ(display, "Send E-mail action");
  EXPECT_EQ(description, "Sends an E-mail");
  EXPECT_FALSE(GetActionClassName("sendemail", display, description));
  EXPECT_EQ(display, "");
  EXPECT_EQ(description, "");
  EXPECT_EQ(kActionCatalogue[10].constClassName, "CameraAlarmStateControl");
}

// Versions up to 1.0 keep the bare class name; above that, "v" and both numbers are appended
// without a separator. Versions 1.10 and 11.0 therefore both end in "v110", and a name cannot be
// turned back into its version.
TEST(EventsCatalogueTest, VersionedClassNames) {
  const struct {
    uint16_t major, minor;
    const char* name;
  } cases[] = {
      {0, 0, "AlarmDetectorANPR"},      {0, 5, "AlarmDetectorANPR"},     {1, 0, "AlarmDetectorANPR"},
      {1, 1, "AlarmDetectorANPRv11"},   {2, 0, "AlarmDetectorANPRv20"},  {3, 12, "AlarmDetectorANPRv312"},
      {1, 10, "AlarmDetectorANPRv110"}, {11, 0, "AlarmDetectorANPRv110"}, {65535, 65535, "AlarmDetectorANPRv6553565535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetVersionedDetectorClassName("AlarmDetectorANPR", TVqVersion(c.major, c.minor)), c.name);
  }
}

TEST(EventsCatalogueTest, VersionInfoItemNamesFollowTheLocation) {
  IVqDataPtr both = CreateVqData();
  // With both spellings of the first version present, FirstVersion wins over KWRVersion: 7 and not
  // 5.
  both->WriteInteger("KWRVersion", 5);
  both->WriteInteger("FirstVersion", 7);
  TVqDetectorVersionInfo info;
  info.LoadFromVqData(both);
  EXPECT_EQ(info.FirstVersion.AsInteger(), 7u);
  EXPECT_EQ(info.NewVersion.AsInteger(), 0u);

  IVqDataPtr only_new = CreateVqData();
  only_new->WriteInteger("KWTVersion", 0x20000);
  // The same object is loaded again. An item missing from the document leaves its field alone, so
  // the first version stays 7 while only the new one changes.
  info.LoadFromVqData(only_new);
  EXPECT_EQ(info.FirstVersion.AsInteger(), 7u);
  EXPECT_EQ(info.NewVersion.AsInteger(), 0x20000u);

  // The location selects the item names when saving: a system detector gets the plain ones, an
  // on-board detector the KWR and KWT ones. An unknown location writes nothing at all.
  IVqDataPtr system = info.SaveToVqData(ltSystem);
  ASSERT_EQ(system->GetCount(), 2);
  EXPECT_EQ(system->GetName(0), "FirstVersion");
  EXPECT_EQ(system->GetName(1), "NewVersion");
  IVqDataPtr on_board = info.SaveToVqData(ltOnBoard);
  EXPECT_EQ(on_board->GetName(0), "KWRVersion");
  EXPECT_EQ(on_board->ReadInteger("KWTVersion"), 0x20000);
  EXPECT_EQ(info.SaveToVqData(static_cast<TVqAlarmDetectorLocationType>(7))->GetCount(), 0);
}

// The hash mixes only the length of the name with the version number, so different names of equal
// length collide and Equals has to tell them apart, with regard to case. For 17 characters and
// version 2.0, stored as 0x20000, it is 17 ^ 131072 = 131089.
TEST(EventsCatalogueTest, ClassAndVersionKeyEqualityAndHash) {
  const TVqDetectorClassAndVersion a("AlarmDetectorLane", TVqVersion(2, 0));
  const TVqDetectorClassAndVersion b("AlarmDetectorLPRx", TVqVersion(2, 0));  // same length
  EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
  EXPECT_FALSE(a.Equals(b));
  EXPECT_TRUE(a.Equals(TVqDetectorClassAndVersion("AlarmDetectorLane", TVqVersion(2, 0))));
  EXPECT_FALSE(a.Equals(TVqDetectorClassAndVersion("alarmDetectorLane", TVqVersion(2, 0))));
  EXPECT_EQ(a.GetHashCode(), 17u ^ 0x20000u);
}

// Every enumeration travels by name, reads back as itself, and reads its name in any case.
TEST(EventsCatalogueTest, EnumerationNamesRoundTripAndReadWithoutCase) {
  // Count and last name together notice a value that is added, removed or moved to the end; the
  // numbers themselves are positions in the name table.
  const struct {
    TVqEnumInfo names;
    size_t count;
    const char* last;
  } cases[] = {
      {kAlarmDetectorStateNames, 9, "adsNotConfigured"},
      {kTarvekDetectorStateNames, 7, "dsDisabled"},
      {kAlarmDetectorEventStateNames, 8, "desActive"},
      {kAlarmDetectorEventTypeNames, 3, "detRestore"},
      {kAlarmEventTypeNames, 2, "etAlarm"},
      {kAlarmEventCategoryNames, 2, "ecTechnical"},
      {kAlarmDetectorLocationTypeNames, 2, "ltOnBoard"},
      {kAlarmDetectorClassTypeNames, 4, "ctSystemCamera"},
      {kAlarmDetectorCategoryNames, 7, "dcExternalAlarmSystem"},
      {kAlarmDetectorClassificationNames, 10, "dclSmartMeta"},
      {kAlarmActionCategoryNames, 6, "acMiscellaneous"},
      {kActionExecuteServersModeNames, 5, "smSlaveIfNoMaster"},
      {kViewActionTypeNames, 4, "vatUndefined"},
      {kDisplayModeNames, 3, "dmSystem"},
      {kWeekSchedulingDayNames, 7, "wsdSaturday"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.names.size(), c.count) << c.last;
    EXPECT_EQ(c.names.back(), c.last);
    for (size_t v = 0; v < c.count; ++v) {
      IVqDataPtr d = CreateVqData();
      d->WriteEnum("V", c.names, static_cast<int>(v));
      EXPECT_EQ(d->ReadEnum("V", c.names), static_cast<int>(v)) << c.names[v];
      std::string lower(c.names[v]);
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      d->WriteString("V", lower);
      EXPECT_EQ(d->ReadEnum("V", c.names), static_cast<int>(v)) << lower;
    }
    IVqDataPtr d = CreateVqData();
    // No value is stored as an empty string and read back as -1, so it cannot be mistaken for the
    // first name at index 0.
    d->WriteEnum("V", c.names, kVqEnumNone);
    EXPECT_EQ(d->ReadString("V"), "") << "a value outside the enumeration is written empty";
    EXPECT_EQ(d->ReadEnum("V", c.names), -1);
  }
  // The week starts on Sunday with 0, which puts Saturday, the last of the seven names, at 6.
  EXPECT_EQ(wsdSunday, 0);
}

}  // namespace
}  // namespace vq
