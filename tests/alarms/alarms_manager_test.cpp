// The client alarm manager over a site stand-in: the join's loads, the order of the lists, refreshes
// that keep identity, the detector-list throttle, event tracking and readers, the commands and
// their documents, and the index and on-screen lists that keep their last good load.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "alarms/alarms_test_util.h"
#include "alarms/client_alarm_manager.h"
#include "client/domain/site_manager.h"
#include "events/alarm_types.h"
#include "support/fake_site_connection.h"

namespace vq {
namespace {

using testing::AlarmFixture;
using testing::FakeSiteConnection;
using testing::Guid;
using testing::ParamsOf;

// Drives the client alarm manager against a fake connection that answers by method name and
// records each request. A test sets replies, calls a refresh, a command or the event handler, and
// then checks the objects held or the document sent. Refreshes merge into existing objects, so
// pointers taken before one are compared with those found after it. Successful detector loads are
// also spaced by the clock, so tests that need a second one advance a manual clock or force a
// reload.
const TGUID kDetector1 = Guid("{DE7E0000-0000-4000-8000-000000000001}");
const TGUID kPartition1 = Guid("{BA570000-0000-4000-8000-000000000001}");
const TGUID kAction1 = Guid("{AC710000-0000-4000-8000-000000000001}");

// Entries are added unnamed and in the given order, so one ID may appear twice with different
// indexes, which the test of odd index lists relies on.
IVqDataPtr IndexReply(std::initializer_list<std::pair<TGUID, int>> entries) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr items = reply->WriteVqData("Items");
  for (const auto& [id, index] : entries) {
    IVqDataPtr item = items->AddVqData();
    item->WriteGUID("ID", id);
    item->WriteInteger("Index", index);
  }
  return reply;
}

// An event document of one detector in one state.
IVqEventPtr MakeEvent(const TGUID& detector, TVqAlarmDetectorEventState state, TUTCTime time) {
  // Builds the event through its document form, so the manager has to read the detector, state and
  // time from there as it would for an event from the site.
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("EventCode", 4);
  data->WriteGUID("DetectorID", detector);
  data->WriteUTCTime("EventTime", time);
  data->WriteString("DetectorClassName", "AlarmDetectorIO");
  data->WriteEnum("State", kAlarmDetectorEventStateNames, state);
  return TVqEvent::Create(data);
}

class AlarmManagerTest : public ::testing::Test {
 protected:
  // Registers a good reply for each main list before the manager exists. Creating the manager
  // loads nothing, so each test starts its own loads and counts calls from zero.
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    site_->SetReply("AlarmManager.GetDetectors", AlarmFixture("AlarmManager.GetDetectors"));
    site_->SetReply("AlarmManager.GetPartitions", AlarmFixture("AlarmManager.GetPartitions"));
    site_->SetReply("AlarmManager.GetActions", AlarmFixture("AlarmManager.GetActions"));
    // The index numbers 7 and 3 are arbitrary; the lookups by index below expect exactly these.
    site_->SetReply("AlarmManager.GetPartitionIndexList", IndexReply({{kPartition1, 7}}));
    site_->SetReply("AlarmManager.GetActionIndexList", IndexReply({{kAction1, 3}}));
    manager_ = TVqClientAlarmManager::Create(ParamsOf(site_), nullptr);
  }
  void TearDown() override { site_->Disconnect(); }


  std::shared_ptr<FakeSiteConnection> site_;
  IVqClientAlarmManagerPtr manager_;
};

TEST_F(AlarmManagerTest, JoinLoadsTheListsAndAFailingStepDoesNotStopTheOthers) {
  // Only the detector load fails. Partitions, actions and their index lists must still arrive in
  // the same join.
  site_->RemoveReply("AlarmManager.GetDetectors");
  manager_->OnSiteConnect();
  EXPECT_TRUE(manager_->Objects().GetDetectors().empty());
  EXPECT_EQ(manager_->Objects().GetPartitions().size(), 2u);
  EXPECT_FALSE(manager_->Objects().GetActions().empty());
  // The lookup goes from index 7 through the index list to an ID and on to the object, so it gives
  // the same pointer as the lookup by ID.
  EXPECT_EQ(manager_->Objects().GetPartitionByIndex(7), manager_->Objects().GetPartition(kPartition1));
  EXPECT_EQ(manager_->Objects().GetActionByIndex(3), manager_->Objects().GetAction(kAction1));
  // An index that no entry carries gives null instead of throwing.
  EXPECT_EQ(manager_->Objects().GetActionByIndex(4), nullptr);
  // The failed load stamped nothing: the next refresh loads at once.
  site_->SetReply("AlarmManager.GetDetectors", AlarmFixture("AlarmManager.GetDetectors"));
  // No clock is advanced here: this is an ordinary refresh right after the failed one, and it must
  // not be held back by the interval.
  manager_->RefreshDetectorList(false);
  EXPECT_EQ(manager_->Objects().GetDetectors().size(), 3u);
  IVqDataPtr request = site_->LastRequestOf("AlarmManager.GetDetectors");
  ASSERT_TRUE(request);
  // The default passed is the opposite of the value expected, so a request that lacks the item
  // fails the check as well.
  EXPECT_FALSE(request->ReadBoolean("ShowStates", true));
  EXPECT_TRUE(request->ReadBoolean("ShowGroups", false));
}

TEST_F(AlarmManagerTest, ListsComeInTheOrderOfTheIDsStoredBytesAndRefreshesKeepIdentity) {
  // 0x00000100 is stored 00 01 00 00 and comes before 0x00000002 (02 00 00 00), whatever the
  // site's order or the numbers' size.
  const TGUID low_bytes = Guid("{00000100-0000-4000-8000-000000000000}");
  const TGUID high_bytes = Guid("{00000002-0000-4000-8000-000000000000}");
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr items = reply->WriteVqData("Partitions");
  // The site's order and the numeric order agree in putting 2 before 256, so neither of them can
  // produce the result checked below.
  for (const TGUID& id : {high_bytes, low_bytes}) {
    IVqDataPtr item = items->WriteVqData(GUIDToName(id));
    item->WriteGUID("PartitionID", id);
    item->WriteText("DisplayName", "P");
  }
  site_->SetReply("AlarmManager.GetPartitions", reply);
  manager_->RefreshPartitionList();
  auto partitions = manager_->Objects().GetPartitions();
  ASSERT_EQ(partitions.size(), 2u);
  EXPECT_EQ(partitions[0]->GetItemID(), low_bytes);
  EXPECT_EQ(partitions[1]->GetItemID(), high_bytes);

  // A second refresh without the first partition: the kept one is the same object, the dropped
  // one is marked deleted for whoever still holds it.
  IVqDataPtr shorter = CreateVqData();
  // The surviving item is taken over unchanged from the first reply, so the only difference
  // between the two replies is the missing partition.
  shorter->WriteVqData("Partitions")->WriteVqData(GUIDToName(high_bytes), items->ReadVqData(GUIDToName(high_bytes)));
  site_->SetReply("AlarmManager.GetPartitions", shorter);
  manager_->RefreshPartitionList();
  ASSERT_EQ(manager_->Objects().GetPartitions().size(), 1u);
  // The earlier array still holds both objects. Its second entry is the kept partition, which has
  // now moved to the front of the manager's list.
  EXPECT_EQ(manager_->Objects().GetPartitions()[0], partitions[1]);
  EXPECT_TRUE(partitions[0]->GetDeletedFromSite());
  EXPECT_FALSE(partitions[1]->GetDeletedFromSite());
}

TEST_F(AlarmManagerTest, TheDetectorListLoadsAtMostOnceInFiveSecondsOfTheClock) {
  // The manual clock moves only when told to, so the interval can be tested to the millisecond
  // without waiting.
  ScopedManualClock clock;
  manager_->RefreshDetectorList(false);
  // Asking for states does not get past the interval: this call is dropped although its argument
  // differs from the first one's.
  manager_->RefreshDetectorList(true);
  EXPECT_EQ(site_->CallsOf("AlarmManager.GetDetectors"), 1u);
  // One millisecond short of the interval still counts as too early. The next step reaches the
  // interval exactly, and that is enough to load.
  clock->Advance(TVqClientAlarmManager::kDetectorRefreshIntervalMs - 1);
  manager_->RefreshDetectorList(true);
  EXPECT_EQ(site_->CallsOf("AlarmManager.GetDetectors"), 1u);
  clock->Advance(1);
  manager_->RefreshDetectorList(true);
  EXPECT_EQ(site_->CallsOf("AlarmManager.GetDetectors"), 2u);
  // ShowStates follows the argument of the call that really loaded.
  EXPECT_TRUE(site_->LastRequestOf("AlarmManager.GetDetectors")->ReadBoolean("ShowStates", false));
  // A join always loads again, and so does a reload, inside the interval too.
  manager_->OnSiteConnect();
  EXPECT_EQ(site_->CallsOf("AlarmManager.GetDetectors"), 3u);
  // No time has passed since the join's load, so a plain refresh would be dropped here.
  manager_->ReloadDetectorList(true);
  EXPECT_EQ(site_->CallsOf("AlarmManager.GetDetectors"), 4u);
  EXPECT_TRUE(site_->LastRequestOf("AlarmManager.GetDetectors")->ReadBoolean("ShowStates", false));
}

// A refresh reloads every object the site still lists, not only those whose main values moved:
// a change in an event message, the instance counts, the order of a GUID list, a schedule
// interval or an action's servers reaches the same objects.
TEST_F(AlarmManagerTest, ARefreshAppliesChangesOutsideTheMainValues) {
  // The join already loads the detectors. Under a manual clock the later refresh is certain to
  // fall outside the interval once the clock is advanced.
  ScopedManualClock clock;
  manager_->OnSiteConnect();
  // The verified lookups throw when an object is absent, so the pointers used below are not null.
  IVqAlarmDetectorPtr detector = manager_->Objects().GetVerifiedDetector(kDetector1);
  std::shared_ptr<TVqAlarmPartition> partition = manager_->Objects().GetVerifiedPartition(kPartition1);
  std::shared_ptr<TVqAlarmAction> action = manager_->Objects().GetVerifiedAction(kAction1);
  // The starting values are asserted first; otherwise a fixture that already held the new values
  // would let the final checks pass without any change being applied.
  ASSERT_EQ(detector->GetMessages()->GetEventMessageByEC(1)->GetMessageText(), "Motion started");
  ASSERT_EQ(detector->GetPartitionIDs(), (TGUIDArray{kPartition1, Guid("{BA570000-0000-4000-8000-000000000002}")}));
  // Days[1] is the day read from wsdMonday. The end time of 28800000 ms is 8 hours and is changed
  // below to 32400000 ms, or 9 hours.
  ASSERT_EQ(partition->GetScheduling().Days[1].at(0).EndTime, 28800000);
  const TGUID new_server = Guid("{5A17E000-0000-4000-8000-000000000A01}");
  ASSERT_NE(action->GetServersList(), TGUIDArray{new_server});

  // The site's lists with one object's item changed by `change`.
  auto changed = [&](const char* list, const TGUID& id, const std::function<void(IVqData&)>& change) {
    // Each call starts from a fresh fixture, so the reply differs from the loaded one in this
    // single object.
    IVqDataPtr reply = AlarmFixture(std::string("AlarmManager.Get") + list);
    // The nested document read here is part of the reply, so what the callback changes in it is
    // sent along with the reply.
    change(*reply->ReadVqData(list)->ReadVqData(GUIDToName(id)));
    site_->SetReply(std::string("AlarmManager.Get") + list, reply);
  };
  changed("Detectors", kDetector1, [](IVqData& item) {
    // This change lies two levels down in the item, where a comparison of top-level values alone
    // would miss it.
    item.ReadVqData("EventMessages")->ReadVqData(0)->WriteText("MessageText", "Motion began");
    item.WriteInteger("CurrentInstanceCount", 4);
    // Writing the list anew drops its old entries. The same two partition IDs are then added in
    // reverse order, so only the order differs.
    item.WriteVqData("Partitions")->AddGUID(Guid("{BA570000-0000-4000-8000-000000000002}"));
    item.ReadVqData("Partitions")->AddGUID(kPartition1);
  });
  changed("Partitions", kPartition1, [](IVqData& item) {
    item.ReadVqData("TimeSchedule")->ReadVqData("wsdMonday")->ReadVqData(0)->WriteInteger("EndTimeInMS", 32400000);
  });
  changed("Actions", kAction1,
          [&](IVqData& item) { item.ReadVqData("Servers")->WriteVqData("ServerIDs")->AddGUID(new_server); });

  // The join's load started the interval, and without this step the unforced detector refresh
  // below would send nothing.
  clock->Advance(TVqClientAlarmManager::kDetectorRefreshIntervalMs);
  manager_->RefreshDetectorList(false);
  manager_->RefreshPartitionList();
  manager_->RefreshActionList();
  // Identity is asserted before the values: the checks that follow read through the old pointers,
  // which only means something if the manager still holds these objects.
  ASSERT_EQ(manager_->Objects().GetDetector(kDetector1), detector);
  ASSERT_EQ(manager_->Objects().GetPartition(kPartition1), partition);
  ASSERT_EQ(manager_->Objects().GetAction(kAction1), action);
  EXPECT_EQ(detector->GetMessages()->GetEventMessageByEC(1)->GetMessageText(), "Motion began");
  EXPECT_EQ(detector->Fields()->Class.CurrentInstanceCount, 4);
  EXPECT_EQ(detector->GetPartitionIDs(), (TGUIDArray{Guid("{BA570000-0000-4000-8000-000000000002}"), kPartition1}));
  EXPECT_EQ(partition->GetScheduling().Days[1].at(0).EndTime, 32400000);
  EXPECT_EQ(action->GetServersList(), TGUIDArray{new_server});
}

// Follows events from the reader callback into the detector objects: the state in an event is
// translated into a detector state, while the manager keeps the times of the last event.
TEST_F(AlarmManagerTest, EventsSetDetectorStatesAndTimes) {
  ScopedManualClock clock;
  manager_->RefreshDetectorList(false);
  IVqAlarmDetectorPtr detector = manager_->Objects().GetVerifiedDetector(kDetector1);
  struct Case {
    TVqAlarmDetectorEventState event;
    TVqAlarmDetectorState detector;
  };
  // Each expected state differs from the one before it, so an event that was ignored would leave
  // the previous state behind and fail. Restored, simple and active events all lead to online.
  for (const Case& c : {Case{desSignal, adsSignal}, Case{desRestored, adsOnline}, Case{desInitFailed, adsError},
                        Case{desInactive, adsInactive}, Case{desSimpleEvent, adsOnline}, Case{desInitBegin, adsInitializing},
                        Case{desActive, adsOnline}}) {
    SCOPED_TRACE(static_cast<int>(c.event));
    // The stream may be null: the handler takes what it needs from the event itself.
    manager_->OnAlarmEventRead(nullptr, MakeEvent(kDetector1, c.event, 5000));
    EXPECT_EQ(detector->GetState(), c.detector);
  }
  // A detector the list does not hold: only the times move. An earlier event time is taken too.
  clock->Advance(1000);
  // The time 4000 is earlier than the 5000 of the events above, so the last event time means the
  // last one received and not the latest in time.
  manager_->OnAlarmEventRead(nullptr, MakeEvent(Guid("{DE7E0000-0000-4000-8000-0000000000FF}"), desSignal, 4000));
  EXPECT_EQ(manager_->GetLastEventTime(), 4000);
  // The receive time comes from the client's clock, independent of the time written in the event.
  EXPECT_EQ(manager_->GetLastEventReceiveTime(), clock->UTCNow());
  // Online is what the last case above left. The signal for the unknown detector must not reach
  // this one.
  EXPECT_EQ(detector->GetState(), adsOnline);
  EXPECT_THROW(manager_->Objects().GetVerifiedDetector(Guid("{DE7E0000-0000-4000-8000-0000000000FF}")), EVqClientAlarmManager);
}

TEST_F(AlarmManagerTest, ReadersAreCalledOverASnapshotAndAFailingOneDoesNotStopTheOthers) {
  std::vector<std::string> calls;
  // Captured by reference, since the first reader is subscribed before the second one's number is
  // known. It is filled in before any event is delivered.
  uint64_t second = 0;
  manager_->SubscribeEventRead([&](const IVqEventStreamPtr&, const IVqEventPtr&) {
    calls.push_back("first");
    // Unsubscribing the next reader and adding one from within a call: this delivery still
    // walks the readers of its start; the change counts from the next event.
    manager_->UnsubscribeEventRead(second);
    manager_->SubscribeEventRead([&](const IVqEventStreamPtr&, const IVqEventPtr&) { calls.push_back("late"); });
    throw std::runtime_error("reader fails");
  });
  second = manager_->SubscribeEventRead([&](const IVqEventStreamPtr&, const IVqEventPtr&) { calls.push_back("second"); });
  // The delivery starts with the readers [first, second]. The first removes the second, adds a
  // late one and throws; the second is called all the same and the late one is not.
  manager_->OnAlarmEventRead(nullptr, MakeEvent(kDetector1, desSignal, 1));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  calls.clear();
  manager_->OnAlarmEventRead(nullptr, MakeEvent(kDetector1, desSignal, 2));
  // The second delivery starts with [first, late]. The first reader adds yet another late one,
  // which again has to wait, so "late" appears once. Unsubscribing a reader that is already gone
  // does no harm.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "late"}));
}

TEST_F(AlarmManagerTest, CommandsSendTheirDocumentsAndRaiseTheSitesRefusal) {
  site_->SetReply("AlarmManager.SetPartitionArmedState", CreateVqData());
  manager_->SetPartitionArmedState(kPartition1, true);
  IVqDataPtr arm = site_->LastRequestOf("AlarmManager.SetPartitionArmedState");
  ASSERT_TRUE(arm);
  // The count together with the names by position pins the whole document: two items, in this
  // order, and nothing else.
  ASSERT_EQ(arm->GetCount(), 2);
  EXPECT_EQ(arm->GetName(0), "PartitionID");
  EXPECT_EQ(arm->ReadGUID("PartitionID"), kPartition1);
  EXPECT_EQ(arm->GetName(1), "Armed");
  EXPECT_TRUE(arm->ReadBoolean("Armed", false));

  site_->SetReply("AlarmManager.EnableDetectors", CreateVqData());
  // The flag chooses the list the ID is written to: false puts it under Disable. A count of one
  // shows that no second list is sent along.
  manager_->EnableDetector(kDetector1, false);
  IVqDataPtr enable = site_->LastRequestOf("AlarmManager.EnableDetectors");
  ASSERT_EQ(enable->GetCount(), 1);
  EXPECT_EQ(enable->ReadVqData("Disable")->ReadGUIDs(), TGUIDArray{kDetector1});

  // ExecuteAction has no reply registered: the stand-in's refusal reaches the caller.
  EXPECT_THROW(manager_->ExecuteAction(kAction1), std::runtime_error);
  EXPECT_EQ(site_->LastRequestOf("AlarmManager.ExecuteAction")->ReadGUID("ActionID"), kAction1);

  site_->SetReply("AlarmManager.ExecuteDeviceCommand", CreateVqData());
  // The defaults have no site method of their own: they are fetched by a device command, and the
  // site's answer, here an empty document, is handed back.
  EXPECT_EQ(manager_->GetDetectorDefaults(kDetector1, "AlarmDetectorIO")->GetCount(), 0);
  EXPECT_EQ(site_->LastRequestOf("AlarmManager.ExecuteDeviceCommand")->ReadString("Command"), "GetDetectorDefaults");
}

TEST_F(AlarmManagerTest, AcknowledgeSendsNothingBeforeTheFirstEventThenTheLastEventsTime) {
  ScopedManualClock clock;
  // The reply is registered before the first attempt, so a count of zero means that nothing was
  // sent and not that a call was refused.
  site_->SetReply("AlarmManager.AcknowledgeEvents", CreateVqData());
  manager_->AcknowledgeEvents();
  EXPECT_EQ(site_->CallsOf("AlarmManager.AcknowledgeEvents"), 0u);
  // This event supplies the time to acknowledge up to; before it there is nothing an
  // acknowledgement could refer to.
  manager_->OnAlarmEventRead(nullptr, MakeEvent(kDetector1, desSignal, 123456));
  manager_->AcknowledgeEvents();
  IVqDataPtr ack = site_->LastRequestOf("AlarmManager.AcknowledgeEvents");
  ASSERT_TRUE(ack);
  // The two times have different sources: the event's own time and the client's clock at the
  // moment of acknowledging. The clock stands still, so both can be compared exactly.
  EXPECT_EQ(ack->ReadUTCTime("LastEventTime", 0), 123456);
  EXPECT_EQ(ack->ReadUTCTime("AcknowledgeTime", 0), clock->UTCNow());
}

TEST_F(AlarmManagerTest, IndexAndOnScreenListsKeepTheirLastGoodLoad) {
  const TGUID camera = Guid("{CA3E0000-0000-4000-8000-000000000001}");
  IVqDataPtr screens = CreateVqData();
  // The site lists action IDs under each camera, while the query asks the other way round, for the
  // cameras of one action.
  screens->WriteVqData("Cameras")->WriteVqData(GUIDToName(camera))->AddGUID(kAction1);
  site_->SetReply("AlarmManager.GetCameraOnScreenActionControlLists", screens);
  // Refreshing the actions also loads their index list and the on-screen lists, so this one call
  // fills all that is checked next.
  manager_->RefreshActionList();
  EXPECT_EQ(manager_->GetCameraOnScreenActionCameras(kAction1), TGUIDArray{camera});
  // Kept for comparison after the failed loads below.
  const TVqAlarmIndexList copy = manager_->Objects().GetActionIndexList();

  // A camera name that is no GUID fails the on-screen load half-way, and the index list is
  // refused: both keep what was there.
  IVqDataPtr broken = CreateVqData();
  IVqDataPtr cameras = broken->WriteVqData("Cameras");
  // A valid camera comes before the bad name. A load that wrote straight into the live list would
  // already have put this camera in when it failed.
  cameras->WriteVqData(GUIDToName(Guid("{CA3E0000-0000-4000-8000-000000000002}")))->AddGUID(kAction1);
  cameras->WriteVqData("not a camera")->AddGUID(kAction1);
  site_->SetReply("AlarmManager.GetCameraOnScreenActionControlLists", broken);
  site_->RemoveReply("AlarmManager.GetActionIndexList");
  manager_->RefreshActionList();
  // The camera ending in 2 must not show up: the broken reply is dropped as a whole, its readable
  // part included.
  EXPECT_EQ(manager_->GetCameraOnScreenActionCameras(kAction1), TGUIDArray{camera});
  EXPECT_EQ(manager_->Objects().GetActionIndexList(), copy);
  // The old index list still resolves to the current object, although the actions themselves were
  // refreshed in the same call.
  EXPECT_EQ(manager_->Objects().GetActionByIndex(3), manager_->Objects().GetAction(kAction1));

  // Items that are no document or name no object are skipped; a later entry of the same ID wins.
  IVqDataPtr odd = IndexReply({{kAction1, 9}, {TGUID{}, 4}, {kAction1, 11}});
  // An entry that is a plain integer and no document, added after the valid ones.
  odd->ReadVqData("Items")->AddInteger(5);
  site_->SetReply("AlarmManager.GetActionIndexList", odd);
  manager_->RefreshActionList();
  // Of the four entries the one with the null ID and the integer are skipped. Index 9 is first
  // taken for the action and then replaced by 11, so a single pair is left.
  EXPECT_EQ(manager_->Objects().GetActionIndexList(), (TVqAlarmIndexList{{kAction1, 11}}));
  // The earlier index of the same ID must not linger as a second way to reach the action.
  EXPECT_EQ(manager_->Objects().GetActionByIndex(9), nullptr);
  EXPECT_EQ(manager_->Objects().GetActionByIndex(11), manager_->Objects().GetAction(kAction1));
}

TEST_F(AlarmManagerTest, DisconnectReleasesTheObjectsAndTheDebugDocumentListsThem) {
  manager_->OnSiteConnect();
  IVqDataPtr debug = manager_->GetDebugData();
  EXPECT_EQ(debug->ReadVqData("Detectors")->GetCount(), 3);
  // Objects are listed in the debug document under their IDs in name form, the same form that
  // names the items in the site's replies.
  EXPECT_TRUE(debug->ReadVqData("Partitions")->Exists(GUIDToName(kPartition1)));
  // This pointer keeps the partition alive after the manager lets go of it, so its flags can still
  // be read.
  auto partition = manager_->Objects().GetPartition(kPartition1);
  manager_->OnSiteDisconnect();
  EXPECT_TRUE(manager_->Objects().GetPartitions().empty());
  EXPECT_TRUE(partition->GetReleased());
  // Released and deleted are separate marks: a disconnect ends the manager's use of the object but
  // says nothing about whether the site still has it.
  EXPECT_FALSE(partition->GetDeletedFromSite());
}

TEST_F(AlarmManagerTest, DetectorClassesDropTheOlderPlateClassOnlyBesideTheNewOne) {
  // Entries are added unnamed, so a class name can be repeated in one reply, which the cases below
  // need.
  const auto reply = [](std::initializer_list<const char*> names) {
    IVqDataPtr data = CreateVqData();
    for (const char* name : names) data->AddVqData()->WriteStringRaw("DetectorClass", name);
    return data;
  };
  const auto names = [](const std::vector<IVqAlarmDetectorClassDescriptorPtr>& classes) {
    std::vector<std::string> result;
    for (const auto& c : classes) result.push_back(c->GetAlarmObjectClassName());
    return result;
  };
  constexpr const char* kOld = "AlarmDetectorLicensePlateRecognition";
  // Holds the old class twice with the new one between them. One old entry is dropped, "Z" from
  // the end stands in its place and the second old entry stays, so the order of the rest is not
  // fully kept.
  site_->SetReply("AlarmManager.GetDetectorClasses", reply({"A", kOld, "AlarmDetectorLPR", kOld, "Z"}));
  EXPECT_EQ(names(manager_->Classes().GetSystemDetectorClasses()),
            (std::vector<std::string>{"A", "Z", "AlarmDetectorLPR", kOld}));
  EXPECT_TRUE(site_->LastRequestOf("AlarmManager.GetDetectorClasses")->ReadBoolean("ShowSystem", false));
  // Without the new class beside it the old one is left alone, duplicates included.
  site_->SetReply("AlarmManager.GetDetectorClasses", reply({"A", kOld, kOld}));
  EXPECT_EQ(names(manager_->Classes().GetOnBoardDetectorClasses(kDetector1, false)), (std::vector<std::string>{"A", kOld, kOld}));
  IVqDataPtr request = site_->LastRequestOf("AlarmManager.GetDetectorClasses");
  // The on-board query passes its ID on as DeviceID and asks for no system classes, where the
  // system query above asked for them.
  EXPECT_EQ(request->ReadGUID("DeviceID"), kDetector1);
  EXPECT_FALSE(request->ReadBoolean("ShowSystem", true));
  // The old name last: it simply goes.
  site_->SetReply("AlarmManager.GetDetectorClasses", reply({"AlarmDetectorLPR", kOld}));
  EXPECT_EQ(names(manager_->Classes().GetSystemDetectorClasses()), (std::vector<std::string>{"AlarmDetectorLPR"}));
}

TEST_F(AlarmManagerTest, DetectorQueriesFilterTheSnapshotInItsOrder) {
  manager_->RefreshDetectorList(false);
  const TGUID camera = Guid("{CA3E0000-0000-4000-8000-000000000001}");
  const TGUID io_device = Guid("{DE71CE00-0000-4000-8000-000000000002}");
  const TGUID input = Guid("{DE7E0000-0000-4000-8000-000000000002}");
  const TGUID probe = Guid("{DE7E0000-0000-4000-8000-000000000003}");
  struct Case {
    const char* what;
    std::vector<IVqAlarmDetectorPtr> found;
    TGUIDArray expected;
  };
  // Every query runs while this list is being built, before the first comparison, and all of them
  // see the same loaded detectors. The results come in the order of the detector list, so the
  // class names may be given in any order.
  for (const Case& c : {
           Case{"class", manager_->DetectorQueries().GetDetectorsByClassName("AlarmDetectorIO"), {input}},
           Case{"class, other case", manager_->DetectorQueries().GetDetectorsByClassName("alarmdetectorio"), {}},
           Case{"classes", manager_->DetectorQueries().GetDetectorsByClassNames({"AcmeThermalProbe", "AlarmDetectorMotion"}),
                {kDetector1, probe}},
           Case{"no classes", manager_->DetectorQueries().GetDetectorsByClassNames({}), {}},
           Case{"camera", manager_->DetectorQueries().GetDetectorsByCameraID(camera), {kDetector1}},
           Case{"system camera", manager_->DetectorQueries().GetSystemCameraDetectorsByCameraID(camera), {kDetector1}},
           Case{"on-board camera", manager_->DetectorQueries().GetOnBoardCameraDetectorsByCameraID(camera), {}},
           Case{"on-board device", manager_->DetectorQueries().GetOnBoardDetectorsByDeviceID(io_device), {input}},
           Case{"system", manager_->DetectorQueries().GetSystemDetectors(), {kDetector1, probe}},
           Case{"type", manager_->DetectorQueries().GetDetectorsByType(ctSystem), {probe}},
       }) {
    SCOPED_TRACE(c.what);
    // Comparing ID arrays checks which detectors were found and their order at once, and an empty
    // result needs no special case.
    EXPECT_EQ(TVqAlarmDetectorQueries::GetDetectorIDsByDetectorArray(c.found), c.expected);
  }
  // The ID forms give the IDs of their queries' detectors in the same order.
  EXPECT_EQ(manager_->DetectorQueries().GetSystemDetectorIDs(), (TGUIDArray{kDetector1, probe}));
  EXPECT_EQ(manager_->DetectorQueries().GetOnBoardDetectorIDsByDeviceID(io_device), (TGUIDArray{input}));
  // The camera does have a detector, but a system one, so the on-board form returns an empty
  // array.
  EXPECT_EQ(manager_->DetectorQueries().GetOnBoardCameraDetectorIDsByCameraID(camera), TGUIDArray{});
  EXPECT_EQ(manager_->DetectorQueries().GetSystemCameraDetectorIDsByCameraID(camera), (TGUIDArray{kDetector1}));
  // The same detector twice gives its ID twice.
  const auto yard = manager_->Objects().GetDetector(kDetector1);
  // The conversion maps entry by entry and does not remove duplicates.
  EXPECT_EQ(TVqAlarmDetectorQueries::GetDetectorIDsByDetectorArray({yard, yard}), (TGUIDArray{kDetector1, kDetector1}));
}

TEST_F(AlarmManagerTest, NamesOfEveryKindAreEmptyForAnIDTheListDoesNotHold) {
  site_->features.SmartSearchSupported = true;
  site_->SetReply("AlarmManager.GetVirtualDetectors", AlarmFixture("AlarmManager.GetVirtualDetectors"));
  // The virtual detectors, partitions and actions each have their own refresh and need to be
  // loaded before their names can be found.
  manager_->RefreshVirtualDetectorList();
  manager_->RefreshPartitionList();
  manager_->RefreshActionList();
  const TGUID hall = Guid("{D1E70000-0000-4000-8000-000000000002}");
  const TGUID missing = Guid("{00000000-0000-4000-8000-0000000000FF}");
  EXPECT_EQ(manager_->Objects().GetVirtualDetectorName(hall), u"Hall crowd");
  // The name lookups answer an unknown ID with an empty text, where the verified lookups throw.
  EXPECT_EQ(manager_->Objects().GetVirtualDetectorName(missing), u"");
  EXPECT_EQ(manager_->Objects().GetPartitionName(kPartition1), u"Perimeter");
  EXPECT_EQ(manager_->Objects().GetActionName(missing), u"");

  using Lookup = bool (TVqAlarmObjects::*)(const TGUID&, std::u16string&, std::u16string&) const;
  struct Case {
    const char* what;
    // The lookups of all four kinds share one signature, so a member pointer lets a single loop
    // run them all.
    Lookup lookup;
    TGUID id;
    bool found;
    std::u16string name, description;
  };
  for (const Case& c : {
           Case{"virtual detector", &TVqAlarmObjects::GetVirtualDetectorNameAndDescription, hall, true,
                u"Hall crowd", u"Crowd in the hall"},
           Case{"partition", &TVqAlarmObjects::GetPartitionNameAndDescription, kPartition1, true, u"Perimeter",
                u"Fence and gate"},
           Case{"action", &TVqAlarmObjects::GetActionNameAndDescription, kAction1, true, u"Mail the guard",
                u"Sends the guard an e-mail"},
           Case{"missing virtual detector", &TVqAlarmObjects::GetVirtualDetectorNameAndDescription, missing,
                false, u"", u""},
           Case{"missing detector", &TVqAlarmObjects::GetDetectorNameAndDescription, missing, false, u"", u""},
           Case{"missing partition", &TVqAlarmObjects::GetPartitionNameAndDescription, missing, false, u"", u""},
           Case{"missing action", &TVqAlarmObjects::GetActionNameAndDescription, missing, false, u"", u""},
       }) {
    SCOPED_TRACE(c.what);
    // Stale texts in the caller's strings never survive a lookup.
    std::u16string name = u"stale", description = u"stale";
    // The parentheses around the member pointer expression are needed, because a call binds more
    // tightly than the .* operator.
    EXPECT_EQ((manager_->Objects().*c.lookup)(c.id, name, description), c.found);
    // For the missing IDs this expects an empty text, so a failed lookup has to clear both strings
    // and not merely return false.
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(description, c.description);
  }
}

}  // namespace
}  // namespace vq
