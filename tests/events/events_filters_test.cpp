/*
 * Checks the event-message table, the action filter, the server and on-screen action lists and the
 * age groups. Documents are built in memory, loaded, and read back as lists, decisions or item
 * names, so the saved layout is pinned along with the behaviour. Steps within a test build on each
 * other: later expectations rest on what earlier adds, loads and deletes left in the same object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/vq_data.h"
#include "events/action_filter.h"
#include "events/event_messages.h"
#include "support/expect_raise.h"
#include "support/log_capture.h"

namespace vq {
namespace {

// Returns the message f raises. If f raises nothing, the expectation fails but the test goes on
// with an empty string.
std::string RaisedText(const std::function<void()>& f) {
  std::string text;
  EXPECT_TRUE(testing::Raises<EVqAlarmEventMessage>(f, [&](const EVqAlarmEventMessage& e) { text = e.Message(); }));
  return text;
}

TEST(EventsMessagesTest, AddRefusesBadCodesVersionlessTablesAndDuplicates) {
  TVqAlarmEventMessages unversioned;
  EXPECT_EQ(RaisedText([&] { unversioned.Add(5, 1, detSignal, etAlarm); }), "Invalid EventMessages version");
  // Still the versionless table, yet the code is reported: it is checked before the version.
  EXPECT_EQ(RaisedText([&] { unversioned.Add(-1, 1, detSignal, etAlarm); }),
            "Cannot add new event message to detector, invalid event code (-1)");
  TVqAlarmEventMessages table(TVqVersion(1, 0));
  EXPECT_EQ(table.Add(5, 100, detSignal, etAlarm)->GetEventCategory(), ecNormal);
  table.Add(5, 200, detRestore, etSignal);
  // Same code and type as the entry with message code 200; a new message code does not make it
  // distinct.
  const std::string duplicate = RaisedText([&] { table.Add(5, 300, detRestore, etSignal); });
  EXPECT_EQ(duplicate.rfind("Cannot add new event message to detector, event code and type/messagecode already exists (5): ", 0), 0u)
      << duplicate;
  // The other clash: the type is new for code 5, but the pair 5 and 100 is taken by the first
  // entry.
  RaisedText([&] { table.Add(5, 100, detSimpleEvent, etSignal); });
  EXPECT_EQ(table.GetEventMessages().size(), 2u);
  EXPECT_EQ(table.GetEventMessageByECType(5, detRestore)->GetMessageCode(), 200);
  EXPECT_EQ(table.GetEventMessageByMC(200)->GetDetectorEventType(), detRestore);
  EXPECT_EQ(table.GetEventMessageByECMC(5, 300), nullptr);
}

TEST(EventsMessagesTest, FillOrdersByCodeAndSyncUpdatesInPlace) {
  IVqDataPtr doc = CreateVqData();
  int n = 0;
  // Message codes 1, 2, 3 go to event codes 7, 3, 7. Code 3 sorts first, and the later seven lands
  // ahead of the earlier one, giving 2, 3, 1.
  for (int code : {7, 3, 7}) {
    IVqDataPtr item = doc->AddVqData();
    item->WriteInteger("EventCode", code);
    item->WriteInteger("MessageCode", ++n);
  }
  TVqAlarmEventMessages table(TVqVersion(1, 0));
  table.FillFromVqData(doc);
  std::vector<int> messages;
  for (const auto& m : table.GetEventMessages()) messages.push_back(m->GetMessageCode());
  EXPECT_EQ(messages, (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(table.GetEventMessageByEC(7)->GetMessageCode(), 3);

  // Saved and filled again: the same entries, by event code (equal codes turn round again).
  TVqAlarmEventMessages copy(TVqVersion(1, 0));
  copy.FillFromVqData(table.SaveToVqData());
  std::vector<int> copied;
  for (const auto& m : copy.GetEventMessages()) copied.push_back(m->GetMessageCode());
  EXPECT_EQ(copied, (std::vector<int>{2, 1, 3}));

  // Set so that the sync has something to undo: the update carries no such flag, and the entry
  // falls back to false.
  table.GetEventMessageByEC(3)->SetFilterOut(true);
  IVqDataPtr update = CreateVqData();
  IVqDataPtr hit = update->AddVqData();
  hit->WriteInteger("EventCode", 3);
  hit->WriteInteger("MessageCode", 2);
  hit->WriteText("MessageText", "Renamed");
  IVqDataPtr miss = update->WriteVqData("stray");
  miss->WriteInteger("EventCode", 9);
  testing::LogCapture log;
  table.SyncFromVqData(update);
  EXPECT_EQ(table.GetEventMessageByEC(3)->GetMessageText(), "Renamed");
  EXPECT_FALSE(table.GetEventMessageByEC(3)->GetFilterOut());
  EXPECT_EQ(log.Count("Cannot find EventMessage (stray)"), 1);
  // The sync adds nothing for the stray item and keeps the code 7 entries the update does not
  // mention. The fill below replaces the whole content instead.
  EXPECT_EQ(table.GetEventMessages().size(), 3u);
  table.FillFromVqData(CreateVqData());
  EXPECT_TRUE(table.GetEventMessages().empty());
}

IVqEventPtr Event(const char* class_name, int32_t version, int32_t code, const char* type, bool alarm,
                  const TGUID& detector = TGUID{}) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("EventCode", code);
  d->WriteString("EventType", alarm ? "etAlarm" : "etSignal");
  d->WriteString("DetectorEventType", type);
  d->WriteString("DetectorClassName", class_name);
  d->WriteInteger("DetectorVersion", version);
  d->WriteGUID("DetectorID", detector);
  return TVqEvent::Create(d);
}

TEST(EventsActionFilterTest, DecisionsByClassDetectorAndAlarm) {
  EXPECT_EQ(TVqActionEventFilter::GetTypedEventCode(12, detRestore), "12R");
  EXPECT_EQ(TVqActionEventFilter::GetTypedEventCode(12, detSignal), "12");
  EXPECT_EQ(TVqActionEventFilter::GetTypedEventCode(12, detSimpleEvent), "12");

  TVqActionEventFilter f;
  f.FDetectorClassesEnabled = true;
  f.FDetectorClassesEx = CreateVqData();
  // Keys join class name and version, 0x20000 giving v20, and codes are strings as
  // GetTypedEventCode makes them. So 0x10000 misses the key, and a restore looks for 3R, not 3.
  f.FDetectorClassesEx->WriteVqData("AlarmDetectorANPRv20")->AddString("3");
  EXPECT_TRUE(f.IsEventAllowed(*Event("AlarmDetectorANPR", 0x20000, 3, "detSignal", false)));
  EXPECT_FALSE(f.IsEventAllowed(*Event("AlarmDetectorANPR", 0x10000, 3, "detSignal", false)));
  EXPECT_FALSE(f.IsEventAllowed(*Event("AlarmDetectorANPR", 0x20000, 3, "detRestore", false)));

  f.FDetectorClassesEx = CreateVqData();
  f.FDetectorClasses = CreateVqData();
  // With the newer form empty the older one decides, by bare class name and integer code. Such a
  // code carries no type, so 4 also admits a restore.
  f.FDetectorClasses->WriteVqData("AlarmDetectorMotion")->AddInteger(4);
  EXPECT_TRUE(f.IsEventAllowed(*Event("AlarmDetectorMotion", 0x20000, 4, "detRestore", false)));
  EXPECT_FALSE(f.IsEventAllowed(*Event("AlarmDetectorMotion", 0x20000, 5, "detSignal", true)));

  TVqActionEventFilter alarms;
  alarms.Init(true);
  EXPECT_TRUE(alarms.IsEventAllowed(*Event("X", 0, 1, "detSignal", true)));
  EXPECT_FALSE(alarms.IsEventAllowed(*Event("X", 0, 1, "detSignal", false)));
  alarms.Init(false);
  EXPECT_TRUE(alarms.IsEventAllowed(*Event("X", 0, 1, "detSignal", false)));

  const TGUID detector = CreateGUID();
  TVqActionEventFilter per_detector;
  per_detector.FDetectorsEnabled = true;
  // The first signal below is no alarm and still passes, so with FDetectorsEnabled the detector's
  // own flags outrank this one.
  per_detector.FAlarmsOnly = true;
  per_detector.FDetectors = CreateVqData();
  IVqDataPtr flags = per_detector.FDetectors->WriteVqData(GUIDToName(detector))->WriteVqData("7");
  flags->WriteBoolean("SimpleEventOrSignal", true);
  EXPECT_TRUE(per_detector.IsEventAllowed(*Event("X", 0, 7, "detSignal", false, detector)));
  EXPECT_FALSE(per_detector.IsEventAllowed(*Event("X", 0, 7, "detRestore", false, detector)));
  EXPECT_FALSE(per_detector.IsEventAllowed(*Event("X", 0, 7, "detSignal", true, CreateGUID())));
  // flags points into the filter's own data, so the write takes effect without a reload.
  flags->WriteBoolean("SignalRestore", true);
  EXPECT_TRUE(per_detector.IsEventAllowed(*Event("X", 0, 7, "detRestore", false, detector)));
}

TEST(EventsActionFilterTest, AnUnchangedOlderFormKeepsTheNewerOne) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteBoolean("DetectorClassesEnabled", true);
  doc->WriteVqData("DetectorClasses")->WriteVqData("AlarmDetectorMotion")->AddInteger(4);
  doc->WriteVqData("DetectorClassesEx")->WriteVqData("AlarmDetectorMotion")->AddString("4R");
  TVqActionEventFilter f;
  f.LoadFromVqData(doc);
  IVqDataPtr older = CreateVqData();
  older->WriteBoolean("DetectorClassesEnabled", true);
  older->WriteVqData("DetectorClasses", doc->ReadVqData("DetectorClasses")->Clone());
  // The older list equals the one already loaded, so the newer list with 4R survives. Changing 4
  // to 5 below makes them differ, and the newer list is dropped.
  f.LoadFromVqData(older);
  EXPECT_EQ(f.FDetectorClassesEx->GetCount(), 1);
  older->ReadVqData("DetectorClasses")->ReadVqData("AlarmDetectorMotion")->SetInteger(0, 5);
  f.LoadFromVqData(older);
  EXPECT_EQ(f.FDetectorClassesEx->GetCount(), 0);
  EXPECT_EQ(f.SaveToVqData()->GetNames(),
            (std::vector<std::string>{"DetectorClassesEnabled", "DetectorsEnabled", "AlarmsOnly", "DetectorClasses"}));
}

TEST(EventsActionFilterTest, ExecuteServersAndOnScreenLists) {
  TVqActionExecuteServers servers;
  servers.LoadFromVqData(CreateVqData());
  EXPECT_EQ(servers.FServersMode, smAllServers);
  servers.FServersMode = smSpecifiedServers;
  EXPECT_FALSE(servers.IsValid());
  servers.FServersMode = smTriggeredServer;
  EXPECT_TRUE(servers.IsValid());

  TVqCameraOnScreenActionControlListBase list;
  const TGUID camera = CreateGUID(), other = CreateGUID(), a1 = CreateGUID(), a2 = CreateGUID();
  list.SetActionIDs(camera, {a1, a2});
  list.SetActionIDs(other, {a2});
  EXPECT_EQ(list.GetCameraIDsForAction(a2).size(), 2u);
  // Removes the action from both cameras: the first keeps a1, the other ends up empty. The result
  // is false when no camera had the action.
  EXPECT_TRUE(list.DeleteAction(a2));
  EXPECT_TRUE(list.GetActionIDs(other).empty());
  EXPECT_FALSE(list.DeleteAction(CreateGUID()));
  list.SetActionIDs(camera, {});
  // Neither camera has actions left, and a camera without actions is not saved.
  EXPECT_EQ(list.SaveToVqData()->ReadVqData("Cameras")->GetCount(), 0);
  list.SetActionIDs(camera, {a1});
  TVqCameraOnScreenActionControlListBase copy;
  copy.LoadFromVqData(list.SaveToVqData());
  EXPECT_EQ(copy.GetActionIDs(camera), (std::vector<TGUID>{a1}));
  // A document without Cameras changes nothing; an empty Cameras item, as below, clears the list.
  copy.LoadFromVqData(CreateVqData());
  EXPECT_EQ(copy.GetActionIDs(camera).size(), 1u);
  IVqDataPtr empty = CreateVqData();
  empty->WriteVqData("Cameras");
  copy.LoadFromVqData(empty);
  EXPECT_TRUE(copy.GetActionIDs(camera).empty());
}

TEST(EventsAgeGroupTest, BuiltInGroupsAndRanges) {
  const struct {
    int32_t age;
    bool found;
    int32_t lo;
  } cases[] = {{0, false, 0}, {7, true, 1}, {8, true, 8}, {25, true, 19}, {100, true, 57}, {101, false, 0}};
  for (const auto& c : cases) {
    THQYAgeGroup g;
    EXPECT_EQ(GetAgeGroupByAge(c.age, g), c.found) << c.age;
    if (c.found) {
      EXPECT_EQ(g.Lo, c.lo) << c.age;
    }
  }
  // Ages outside 0 to 255 do not match even within the bounds: 256 is refused in 250 to 300, and
  // -1 in -5 to 3. Reversed bounds are not swapped.
  EXPECT_TRUE((THQYAgeGroup{250, 300}).AgeInRange(255));
  EXPECT_FALSE((THQYAgeGroup{250, 300}).AgeInRange(256));
  EXPECT_TRUE((THQYAgeGroup{-5, 3}).AgeInRange(0));
  EXPECT_FALSE((THQYAgeGroup{-5, 3}).AgeInRange(-1));
  EXPECT_FALSE((THQYAgeGroup{9, 3}).AgeInRange(5));
}

}  // namespace
}  // namespace vq
