// The alarm objects and class descriptors against the documents of the simulated site's
// fixtures: each saves exactly the document it was loaded from (item order included) but for
// the items it only reads, and the class rules, defaults and derived values behave as the
// site's clients expect.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alarms/alarm_action.h"
#include "alarms/alarm_detector.h"
#include "alarms/alarm_partition.h"
#include "alarms/alarms_test_util.h"
#include "data/vq_data_text.h"

namespace vq::testing {
namespace {

// Read, never written: the class texts, the partition's schedule, the action's servers and
// filter, and the detector's configuration.
const std::initializer_list<const char*> kReadOnly = {"ClassDisplayName", "ClassDescription", "TimeSchedule",
                                                      "Servers",          "EventFilter",      "Parameters"};

enum class ObjectKind { kDetector, kVirtualDetector, kPartition, kAction };

// The four factories share no common entry point, so this switch lets one loop run the same checks
// over every kind. The id is passed beside the document because the site keeps it as the item's
// name in the list. Null comes back only for a value outside the enumerators.
IVqAlarmObjectPtr Make(ObjectKind kind, const TGUID& id, const IVqDataPtr& item) {
  switch (kind) {
    case ObjectKind::kDetector:
      return TVqAlarmDetector::CreateFromVqData(kAlarmSiteID, id, item);
    case ObjectKind::kVirtualDetector:
      return TVqVirtualDetector::CreateFromVqData(kAlarmSiteID, id, item);
    case ObjectKind::kPartition:
      return TVqAlarmPartition::CreateFromVqData(kAlarmSiteID, id, item);
    case ObjectKind::kAction:
      return TVqAlarmAction::CreateFromVqData(kAlarmSiteID, id, item);
  }
  return nullptr;
}

// One row per fixture: the reply's name, the item inside it that holds the objects, and the
// factory for them. The entries of that list are named by GUID texts, which the test turns into
// object ids.
struct GoldenCase {
  const char* fixture;
  const char* list;
  ObjectKind kind;
};

TEST(AlarmObjectsGolden, SavedDocumentsAreTheSitesItemsWithoutWhatIsOnlyRead) {
  const GoldenCase cases[] = {{"AlarmManager.GetDetectors", "Detectors", ObjectKind::kDetector},
                              {"AlarmManager.GetVirtualDetectors", "Items", ObjectKind::kVirtualDetector},
                              {"AlarmManager.GetPartitions", "Partitions", ObjectKind::kPartition},
                              {"AlarmManager.GetActions", "Actions", ObjectKind::kAction}};
  int objects = 0;
  for (const GoldenCase& c : cases) {
    const IVqDataPtr list = AlarmFixture(c.fixture)->ReadVqData(c.list);
    // A list with fewer than two entries would let the loop below pass while checking almost
    // nothing, so that stops the test at once.
    ASSERT_GT(list->GetCount(), 1) << c.fixture;
    for (int i = 0; i < list->GetCount(); ++i) {
      SCOPED_TRACE(std::string(c.fixture) + " " + list->GetName(i));
      const IVqDataPtr item = list->ReadVqData(i);
      IVqAlarmObjectPtr object = Make(c.kind, NameToGUID(list->GetName(i)), item);
      IVqDataPtr expected = Without(item, kReadOnly);
      // A category name the client does not know goes back as the empty name.
      if (expected->ReadString("Category") == "dcNoSuchCategory") expected->WriteString("Category", "");
      const IVqDataPtr saved = object->SaveToVqData();
      // The text comparison is there for a readable failure message; the byte comparison is the
      // strict one and also pins the order of the items.
      EXPECT_EQ(VqDataToText(saved), VqDataToText(expected));
      EXPECT_EQ(saved->SaveToBytes(), expected->SaveToBytes());
      // The same object must equal both the full item and the saved one, which lacks the read-only
      // items. The comparison therefore may not count those items, nor tell an unknown category
      // name from the empty name that replaces it on saving.
      EXPECT_TRUE(object->IsEqualWithVqData(item));
      EXPECT_TRUE(object->IsEqualWithVqData(saved));
      // The saved document loads into the same object again.
      IVqAlarmObjectPtr again = Make(c.kind, object->GetItemID(), saved);
      EXPECT_EQ(again->SaveToVqData()->SaveToBytes(), saved->SaveToBytes());
      ++objects;
    }
  }
  // The total over all four fixtures. Adding an object to a fixture, or removing one, means
  // changing this number too.
  EXPECT_EQ(objects, 9);
}

TEST(AlarmObjectsGolden, SavingIntoADocumentReplacesItemsInPlace) {
  const IVqDataPtr item = AlarmFixture("AlarmManager.GetActions")->ReadVqData("Actions")->ReadVqData(0);
  IVqAlarmActionPtr action =
      TVqAlarmAction::CreateFromVqData(kAlarmSiteID, Guid("{AC710000-0000-4000-8000-000000000001}"), item);
  IVqDataPtr target = CreateVqData();
  target->WriteString("Before", "x");
  // Valid starts as false and in second place, so the checks can tell an overwritten value from an
  // untouched one, and a replaced item from one removed and appended again.
  target->WriteBoolean("Valid", false);
  action->SaveToVqData(target);
  EXPECT_EQ(target->GetName(0), "Before");
  EXPECT_EQ(target->GetName(1), "Valid");
  EXPECT_TRUE(target->ReadBoolean("Valid"));
  EXPECT_EQ(target->GetName(2), "ActionID");
  // Two items were there before. Valid is reused and nine others are appended from index 2 on,
  // which makes 2 + 9 = 11; an appended second Valid would give 12.
  EXPECT_EQ(target->GetCount(), 11);
}

// The document carries a PartitionID that differs from the id given to the factory, and the given
// id must win. As the document holds nothing else, all other getters show their defaults.
TEST(AlarmObjectsBase, IdentityDefaultsAndTheDeletedMark) {
  const TGUID given = Guid("{0B1EC700-0000-4000-8000-000000000001}");
  IVqDataPtr doc = CreateVqData();
  doc->WriteGUID("PartitionID", Guid("{0B1EC700-0000-4000-8000-000000000002}"));
  IVqAlarmPartitionPtr partition = TVqAlarmPartition::CreateFromVqData(kAlarmSiteID, given, doc);
  EXPECT_EQ(partition->GetItemID(), given);
  EXPECT_EQ(partition->GetSiteID(), kAlarmSiteID);
  EXPECT_FALSE(partition->GetEnabled());
  EXPECT_TRUE(partition->GetDisplayName().empty());
  EXPECT_FALSE(partition->GetArmed());
  EXPECT_TRUE(partition->ToString().empty());
  const IVqDataPtr saved = partition->SaveToVqData();
  // The order of the saved items is part of the contract, since the golden test compares bytes.
  // The id, the texts and Enabled lead, and EnableControlByAction closes the document.
  EXPECT_EQ(saved->GetName(0), "PartitionID");
  EXPECT_EQ(saved->GetName(1), "DisplayName");
  EXPECT_EQ(saved->GetName(2), "Description");
  EXPECT_EQ(saved->GetName(3), "Enabled");
  EXPECT_EQ(saved->GetName(saved->GetCount() - 1), "EnableControlByAction");

  // Released and deleted are two separate marks. Release(false) sets only the first, a later
  // Release(true) still adds the second to an object already released, and a load takes back the
  // deleted mark but leaves the object released. The calls have to run in this order to show each
  // step.
  partition->Release(false);
  EXPECT_FALSE(partition->GetDeletedFromSite());
  EXPECT_TRUE(partition->GetReleased());
  partition->Release(true);
  EXPECT_TRUE(partition->GetDeletedFromSite());
  partition->LoadFromVqData(saved);
  EXPECT_FALSE(partition->GetDeletedFromSite());
  EXPECT_TRUE(partition->GetReleased());
}

// The tests rely on the order of the fixture's list: index 0 is the motion detector, 1 an input
// with an unknown category, 2 a detector of a class outside the catalogue. Reordering the fixture
// breaks them.
IVqAlarmDetectorPtr FixtureDetector(int index) {
  const IVqDataPtr list = AlarmFixture("AlarmManager.GetDetectors")->ReadVqData("Detectors");
  return TVqAlarmDetector::CreateFromVqData(kAlarmSiteID, NameToGUID(list->GetName(index)), list->ReadVqData(index));
}

TEST(AlarmObjectsDetector, ClassTextsClassificationAndDerivedValues) {
  IVqAlarmDetectorPtr motion = FixtureDetector(0);
  // The catalogue's texts win over the site's.
  EXPECT_EQ(motion->GetDetectorClass(), "AlarmDetectorMotion");
  EXPECT_NE(motion->GetDetectorClassDisplayName(), "Motion (site text)");
  // Needed beside the check above, which an empty name would also pass.
  EXPECT_FALSE(motion->GetDetectorClassDisplayName().empty());
  EXPECT_EQ(motion->GetClassification(), dclMotion);
  EXPECT_EQ(motion->GetDetectorCategory(), dcPeople);
  EXPECT_EQ(motion->GetState(), adsOnline);
  EXPECT_EQ(motion->GetCameraID(), Guid("{CA3E0000-0000-4000-8000-000000000001}"));
  EXPECT_EQ(motion->GetPartitionIDs(), (TGUIDArray{Guid("{BA570000-0000-4000-8000-000000000001}"),
                                                   Guid("{BA570000-0000-4000-8000-000000000002}")}));
  // The detector answers with the table of version 1.0, while its class descriptor can be asked
  // for any version: 2.0 gives message code 201 for event code 1, and 3.0, which has no table,
  // gives null. Callers must therefore test the pointer before using it.
  ASSERT_TRUE(motion->GetMessages());
  EXPECT_EQ(motion->GetMessages()->GetEventMessages().size(), 2u);
  EXPECT_EQ(motion->GetMessages()->GetVersion(), TVqVersion(1, 0));
  const IVqAlarmDetectorClassDescriptorPtr descriptor = motion->GetClassDescriptor();
  ASSERT_TRUE(descriptor->GetMessages(TVqVersion(2, 0)));
  EXPECT_EQ(descriptor->GetMessages(TVqVersion(2, 0))->GetEventMessageByEC(1)->GetMessageCode(), 201);
  EXPECT_EQ(descriptor->GetMessages(TVqVersion(3, 0)), nullptr);
  EXPECT_EQ(descriptor->GetVersionInfo().NewVersion, TVqVersion(2, 0));
  EXPECT_EQ(descriptor->GetCreatableInstanceCount(), 61);

  // An unknown category reads as no value, shown as miscellaneous.
  IVqAlarmDetectorPtr input = FixtureDetector(1);
  EXPECT_EQ(input->GetClassDescriptor()->GetCategory(), dcMiscellaneous);
  EXPECT_EQ(input->GetClassDescriptor()->GetPreferredVersion(), TVqVersion(1, 2));
  EXPECT_EQ(input->GetClassDescriptor()->GetVersionInfo().FirstVersion, TVqVersion(1, 0));
  EXPECT_TRUE(input->GetBuiltIn());

  // A class the catalogue does not list shows its name; the site's description fills in.
  IVqAlarmDetectorPtr probe = FixtureDetector(2);
  // With no catalogue entry each value has its own fallback: the class name serves as display
  // name, the site's text as description, and the classification stays unclassified.
  EXPECT_EQ(probe->GetDetectorClassDisplayName(), "AcmeThermalProbe");
  EXPECT_EQ(probe->GetDetectorClassDescription(), "Reads an Acme probe");
  EXPECT_EQ(probe->GetClassification(), dclUnclassified);
  EXPECT_EQ(probe->GetClassDescriptor()->GetCreatableInstanceCount(), 0);
  EXPECT_EQ(probe->GetClassDescriptor()->GetPreferredVersion(), TVqVersion(3, 0));
  EXPECT_TRUE(probe->GetPartitionIDs().empty());
}

TEST(AlarmObjectsDetector, VersionsAndInstanceCountsFromTheClassDocument) {
  // A creatable count other than -1 is taken as it is, so 3 wins over a maximum of 1 with 9 in
  // use. With -1 the count is maximum minus current: 5 - 2 = 3, while 5 - 7 = -2 is raised to 0.
  // If either of those two is -1 as well, no difference can be formed and the result is -1.
  struct Case {
    int32_t creatable, max, current, expected;
  };
  for (const Case& c :
       {Case{3, 1, 9, 3}, Case{-1, 5, 2, 3}, Case{-1, 5, 7, 0}, Case{-1, -1, 2, -1}, Case{-1, 5, -1, -1}}) {
    IVqDataPtr doc = CreateVqData();
    doc->WriteInteger("CreatableInstanceCount", c.creatable);
    doc->WriteInteger("MaxInstanceCount", c.max);
    doc->WriteInteger("CurrentInstanceCount", c.current);
    EXPECT_EQ(TVqAlarmDetectorClassDescriptor::CreateFromVqData(doc)->GetCreatableInstanceCount(), c.expected)
        << c.creatable << " " << c.max << " " << c.current;
  }
  // DetectorVersion wins when it is not zero, then PreferredVersion, and with both zero the result
  // is 0x10000, which is version 1.0. The casts are needed because the document stores signed
  // integers.
  struct VersionCase {
    uint32_t version, preferred, expected;
  };
  for (const VersionCase& c :
       {VersionCase{0x20001, 0x10002, 0x20001}, VersionCase{0, 0x10002, 0x10002}, VersionCase{0, 0, 0x10000}}) {
    IVqDataPtr doc = CreateVqData();
    doc->WriteInteger("DetectorVersion", static_cast<int32_t>(c.version));
    doc->WriteInteger("PreferredVersion", static_cast<int32_t>(c.preferred));
    EXPECT_EQ(TVqAlarmDetectorClassDescriptor::CreateFromVqData(doc)->GetPreferredVersion().AsInteger(), c.expected);
  }
  // Two tables of one version stay two; the first answers; both are saved and read back.
  IVqDataPtr doc = CreateVqData();
  IVqDataPtr versions = doc->WriteVqData("Versions");
  // Both entries carry version 0x10000 and event code 1 and differ only in the message code, so
  // the lookup shows which one answered: 11, the earlier. A container keyed by version would drop
  // one of them and fail the count of 2 after saving.
  for (int32_t code : {11, 12}) {
    IVqDataPtr entry = versions->AddVqData();
    entry->WriteInteger("Version", 0x10000);
    IVqDataPtr message = entry->WriteVqData("EventMessages")->AddVqData();
    message->WriteInteger("EventCode", 1);
    message->WriteInteger("MessageCode", code);
  }
  auto descriptor = TVqAlarmDetectorClassDescriptor::CreateFromVqData(doc);
  EXPECT_EQ(descriptor->GetMessages(TVqVersion(1, 0))->GetEventMessageByEC(1)->GetMessageCode(), 11);
  const IVqDataPtr saved = descriptor->SaveToVqData();
  EXPECT_EQ(saved->ReadVqData("Versions")->GetCount(), 2);
  EXPECT_EQ(TVqAlarmDetectorClassDescriptor::CreateFromVqData(saved)->SaveToVqData()->SaveToBytes(),
            saved->SaveToBytes());
  // Without a category: miscellaneous, written as the empty name.
  EXPECT_EQ(descriptor->GetCategory(), dcMiscellaneous);
  // The default "missing" tells an item that is absent from one that is present and empty; only
  // the latter is right here.
  EXPECT_EQ(saved->ReadString("Category", "missing"), "");
}

TEST(AlarmObjectsDetector, ClassTextsStayWhileTheClassStays) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteString("DetectorClass", "AcmeThermalProbe");
  doc->WriteText("ClassDescription", "first");
  auto descriptor = TVqAlarmDetectorClassDescriptor::CreateFromVqData(doc);
  // The class name is unchanged at this reload, so the new description is ignored and "first"
  // stays. The texts are worked out again only when the class name changes, as it does below; the
  // document still says "second" then, but the catalogue knows that class and its text wins.
  doc->WriteText("ClassDescription", "second");
  descriptor->LoadFromVqData(doc);
  EXPECT_EQ(descriptor->GetClassDescription(), "first");
  doc->WriteString("DetectorClass", "AlarmDetectorMotion");
  descriptor->LoadFromVqData(doc);
  EXPECT_EQ(descriptor->GetClassification(), dclMotion);
  EXPECT_NE(descriptor->GetClassDescription(), "second");  // the catalogue's
  EXPECT_FALSE(descriptor->GetClassDescription().empty());
}

TEST(AlarmObjectsDetector, StateChangesFireOnlyWhenTheStateChanges) {
  IVqAlarmDetectorPtr motion = FixtureDetector(0);
  int changes = 0;
  motion->SetOnChange([&changes](TVqAlarmObject&) { ++changes; });
  // The fixture already has this detector online, so setting the same state must not call the
  // handler. The next call is a real change and must call it exactly once.
  motion->SetState(adsOnline);
  EXPECT_EQ(changes, 0);
  motion->SetState(adsSignal);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(motion->GetState(), adsSignal);
  EXPECT_EQ(motion->SaveToVqData()->ReadString("State"), "adsSignal");
}

// A reader takes one record: every value it reads comes from the same load, whichever load
// a reloading thread has reached.
TEST(AlarmObjectsDetector, AReaderSeesOneLoadOrTheNextNeverAMix) {
  const IVqDataPtr a = AlarmFixture("AlarmManager.GetDetectors")->ReadVqData("Detectors")->ReadVqData(0);
  // The two documents differ in three fields that the reader can check against each other: the
  // display name, the camera and whether there are partitions. A record holding values of both
  // loads would show a combination that neither document has.
  IVqDataPtr b = a->Clone();
  b->WriteText("DisplayName", "Other");
  b->WriteGUID("CameraID", Guid("{CA3E0000-0000-4000-8000-0000000000FF}"));
  b->WriteVqData("Partitions", CreateVqData());
  IVqAlarmDetectorPtr detector = TVqAlarmDetector::CreateFromVqData(kAlarmSiteID, a->ReadGUID("DetectorID"), a);
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    // Even rounds load b and odd rounds a. The detector starts from a, so every round really
    // changes the record under the reader.
    for (int i = 0; i < 2000; ++i) detector->LoadFromVqData(i % 2 ? a : b);
    stop = true;
  });
  int mixed = 0;
  int reads = 0;
  // Runs until the loader has finished and at least 100 records were read, so a loader that ends
  // early cannot leave the check without reads.
  while (!stop || reads < 100) {
    // All three values must come from this one pointer. Asking the detector again for each value
    // could take them from different loads, and the test would then count a mix that is no error
    // of the record.
    const std::shared_ptr<const TVqDetectorFields> f = detector->Fields();
    const bool is_b = f->DisplayName == u"Other";
    if (is_b != (f->CameraID == b->ReadGUID("CameraID")) || is_b != f->PartitionIDs.empty()) ++mixed;
    ++reads;
  }
  // The thread uses the detector, both documents and the flag by reference, and destroying a
  // joinable thread ends the program, so it is joined before these go out of scope.
  loader.join();
  EXPECT_EQ(mixed, 0);
}

TEST(AlarmObjectsPartition, ScheduleAsTheSiteSendsIt) {
  const IVqDataPtr list = AlarmFixture("AlarmManager.GetPartitions")->ReadVqData("Partitions");
  IVqAlarmPartitionPtr perimeter =
      TVqAlarmPartition::CreateFromVqData(kAlarmSiteID, NameToGUID(list->GetName(0)), list->ReadVqData(0));
  TVqWeekScheduling week = perimeter->GetScheduling();
  ASSERT_EQ(week.Days[wsdMonday].size(), 2u);
  // Times are milliseconds from midnight: 64800000 / 3600000 = 18, so this span runs from 18:00 to
  // 24:00, with the end of the day written as 86400000 and not as 0.
  EXPECT_EQ(week.Days[wsdMonday][1].StartTime, 64800000);
  EXPECT_EQ(week.Days[wsdMonday][1].EndTime, 86400000);
  ASSERT_EQ(week.Days[wsdFriday].size(), 1u);
  EXPECT_EQ(week.Days[wsdFriday][0].EndTime, 0);  // missing end
  EXPECT_TRUE(week.Days[wsdSunday].empty());
  EXPECT_TRUE(perimeter->GetArmed());
  EXPECT_FALSE(perimeter->SaveToVqData()->Exists("TimeSchedule"));

  // A day named without its prefix is no day; a reload replaces every day.
  IVqDataPtr shorter = list->ReadVqData(0)->Clone();
  IVqDataPtr schedule = shorter->WriteVqData("TimeSchedule");
  schedule->WriteVqData("Monday")->AddVqData()->WriteInteger("StartTimeInMS", 5);
  schedule->WriteVqData("wsdTuesday")->AddVqData()->WriteInteger("StartTimeInMS", 6);
  perimeter->LoadFromVqData(shorter);
  // The local variable is a copy taken before the reload, so it has to be fetched again to show
  // the new days.
  week = perimeter->GetScheduling();
  EXPECT_TRUE(week.Days[wsdMonday].empty());
  EXPECT_TRUE(week.Days[wsdFriday].empty());
  ASSERT_EQ(week.Days[wsdTuesday].size(), 1u);
  EXPECT_EQ(week.Days[wsdTuesday][0].StartTime, 6);

  IVqAlarmPartitionPtr office =
      TVqAlarmPartition::CreateFromVqData(kAlarmSiteID, NameToGUID(list->GetName(1)), list->ReadVqData(1));
  for (const auto& day : office->GetScheduling().Days) EXPECT_TRUE(day.empty());
  EXPECT_FALSE(office->GetArmed());
  EXPECT_TRUE(office->GetControlByActionEnabled());
  EXPECT_EQ(office->GetRoleIDs(), TGUIDArray{Guid("{401E0000-0000-4000-8000-000000000001}")});
}

TEST(AlarmObjectsAction, ClassTextsServersAndFilter) {
  const IVqDataPtr list = AlarmFixture("AlarmManager.GetActions")->ReadVqData("Actions");
  IVqAlarmActionPtr mail =
      TVqAlarmAction::CreateFromVqData(kAlarmSiteID, NameToGUID(list->GetName(0)), list->ReadVqData(0));
  EXPECT_EQ(mail->GetActionClassDisplayName(), "Send E-mail action");
  EXPECT_EQ(mail->GetActionCategory(), acInternet);
  EXPECT_EQ(mail->GetServersMode(), smSpecifiedServers);
  EXPECT_EQ(mail->GetServersList(), TGUIDArray{Guid("{5A17E000-0000-4000-8000-000000000A00}")});
  EXPECT_TRUE(mail->GetEventFilter().FAlarmsOnly);
  EXPECT_EQ(mail->GetAllReferences(), 3);
  IVqAlarmActionPtr siren =
      TVqAlarmAction::CreateFromVqData(kAlarmSiteID, NameToGUID(list->GetName(1)), list->ReadVqData(1));
  EXPECT_EQ(siren->GetActionClassDisplayName(), "Acme siren");
  EXPECT_EQ(siren->GetActionClassDescription(), "Sounds an Acme siren");
  EXPECT_EQ(siren->GetActionCategory(), acMiscellaneous);
  EXPECT_EQ(siren->GetServersMode(), smAllServers);
  EXPECT_EQ(siren->GetActionVersion(), TVqVersion(2, 1));

  // An action class without texts has an empty display name; unlike a detector class, it does not
  // fall back to the class name. Loading the mail action's own document does not make a descriptor
  // supported either, so that flag does not follow from the document's texts.
  IVqDataPtr bare = CreateVqData();
  bare->WriteString("ActionClass", "AcmeSiren");
  auto descriptor = TVqAlarmActionClassDescriptor::CreateFromVqData(bare);
  EXPECT_TRUE(descriptor->GetClassDisplayName().empty());
  EXPECT_FALSE(descriptor->GetSupported());
  EXPECT_FALSE(TVqAlarmActionClassDescriptor::CreateFromVqData(list->ReadVqData(0))->GetSupported());
  const IVqDataPtr saved = descriptor->SaveToVqData();
  ASSERT_EQ(saved->GetCount(), 3);
  EXPECT_EQ(saved->GetName(0), "ActionClass");
  // Category is one of the three saved items even without a value, and the default "missing"
  // proves that it is there and empty.
  EXPECT_EQ(saved->ReadString("Category", "missing"), "");
}

}  // namespace
}  // namespace vq::testing
