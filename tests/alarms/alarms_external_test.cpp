// Intrusion panels: the vocabulary (names, texts, state classes) as tables, one object's state and
// commands (colour, alarm, texts, refused commands), and the external alarm manager over a site
// stand-in: panel objects made from the detector list and indexed, state replies applied (a failed
// or stateless one marks everything offline), the once-per-second throttle, re-indexing on reload,
// a removed alarm centre taking its objects with it, commands and the panel-user calls.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "alarms/alarms_test_util.h"
#include "alarms/client_alarm_manager.h"
#include "alarms/external_alarm_state.h"
#include "alarms/external_alarm_vocabulary.h"
#include "client/domain/site_manager.h"
#include "core/clock.h"
#include "support/fake_site_connection.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using testing::FakeSiteConnection;
using testing::Guid;
using testing::ParamsOf;
using Flag = TVqExternalAlarmStateFlag;
using Command = TVqExternalAlarmCommand;
using Type = TVqExternalAlarmObjectType;

// The items carry no names of their own; the strings sit in the order given and repeats stay. The
// same list form serves flags, commands and assigned object IDs, so a test can feed a reader
// unknown, empty or doubled entries.
IVqDataPtr Names(std::initializer_list<const char*> names) {
  IVqDataPtr data = CreateVqData();
  for (const char* name : names) data->AddString(name);
  return data;
}

// Sets one bit per flag, at the flag's enum value. The order of the arguments is lost and a
// repeated flag changes nothing, so comparing with this value checks the exact set: one extra bit
// in the result fails the test.
TVqExternalAlarmState StateOf(std::initializer_list<Flag> flags) {
  TVqExternalAlarmState state;
  for (Flag flag : flags) state.set(static_cast<size_t>(flag));
  return state;
}

TEST(ExternalAlarmVocabularyTest, NamesReadWithoutRegardToCaseAndUnknownNamesAreSkipped) {
  // The two sizes matter further on: flag 112 and command 32 are the first values past these
  // tables, and the texts test uses them as out-of-range input.
  EXPECT_EQ(kExternalAlarmStateFlags.size(), 112u);
  EXPECT_EQ(kExternalAlarmCommands.size(), 32u);
  // The lower-case name still sets its bit, while the unknown and the empty name add nothing and
  // raise nothing.
  EXPECT_EQ(GetExternalAlarmStateFromVqData(*Names({"znev_active", "NOT_A_FLAG", ""})), StateOf({Flag::ZNEV_ACTIVE}));
  EXPECT_EQ(GetExternalAlarmStateFromVqData(*Names({"AREV_ALARM", "AREV_ALARM"})), StateOf({Flag::AREV_ALARM}));
  EXPECT_TRUE(GetExternalAlarmStateFromVqData(*Names({})).none());
  // A flag item that is no string reads as no name.
  IVqDataPtr mixed = Names({"TRGEV_FOB"});
  mixed->AddInteger(3);
  EXPECT_EQ(GetExternalAlarmStateFromVqData(*mixed), StateOf({Flag::TRGEV_FOB}));
  // Commands come back as a list, so unlike flags they keep the order of the document: Unset stays
  // before Set once "nonsense" is dropped.
  EXPECT_EQ(GetExternalAlarmCommandsFromVqData(*Names({"Unset", "nonsense", "SET"})),
            (std::vector<Command>{Command::Unset, Command::Set}));
  IVqDataPtr type = CreateVqData();
  type->WriteString("T", "keypad");
  type->WriteString("E", "");
  type->WriteString("X", "Hallway");
  EXPECT_EQ(ReadExternalAlarmObjectType(*type, "T"), Type::Keypad);
  // An empty text, a word that is no type and a name that is absent from the document give the
  // same fallback value instead of an exception.
  for (const char* name : {"E", "X", "missing"}) {
    EXPECT_EQ(ReadExternalAlarmObjectType(*type, name), Type::UnsupportedType) << name;
  }
}

TEST(ExternalAlarmVocabularyTest, TextsAndStateClassesFollowTheTables) {
  // The name is what a request to the site carries, the text is what a user reads. Isolate,
  // DeviceIsolate and KeypadIsolate share the text "Isolate", so a text can't be turned back into
  // a command.
  struct CommandCase {
    Command command;
    const char* name;
    const char* text;
  };
  for (const CommandCase& c : {CommandCase{Command::ForcedSet, "ForcedSet", "Forced Set"},
                               CommandCase{Command::Unknown, "Unknown", ""},
                               CommandCase{Command::Isolate, "Isolate", "Isolate"},
                               CommandCase{Command::DeviceIsolate, "DeviceIsolate", "Isolate"},
                               CommandCase{Command::KeypadIsolate, "KeypadIsolate", "Isolate"},
                               CommandCase{Command::DeactivateSchedule, "DeactivateSchedule", "Deactivate Schedule"},
                               CommandCase{static_cast<Command>(32), "", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetExternalAlarmCommandName(c.command), c.name);
    EXPECT_EQ(GetExternalAlarmCommandText(c.command), c.text);
  }
  // The texts follow the order of the table, not the order in which flags were set: RASEV_OFFLINE
  // is given first here, yet "Tamper" comes out first.
  EXPECT_EQ(GetExternalAlarmStateTexts(StateOf({Flag::RASEV_OFFLINE, Flag::ZNEV_TAMPER})),
            (std::vector<std::string>{"Tamper", "RAS is offline"}));
  // Equal texts are not merged. Two different flags that both read "Active" give two entries, so
  // the number of texts matches the number of flags set.
  EXPECT_EQ(GetExternalAlarmStateTexts(StateOf({Flag::ZNEV_ACTIVE, Flag::OUTEV_ACTIVE})),
            (std::vector<std::string>{"Active", "Active"}));
  EXPECT_EQ(GetExternalAlarmStateFlagText(static_cast<Flag>(112)), "");
  EXPECT_EQ(GetExternalConnectionStateText(ecsAlarmCenterError), "Failed to retrieve data from Alarm Center");
  EXPECT_EQ(GetExternalConnectionStateShortText(ecsAlarmCenterError), "Error");
  EXPECT_EQ(GetExternalConnectionStateShortText(ecsSiteServerOffline), "Server offline");
  EXPECT_EQ(GetExternalConnectionStateText(static_cast<TVqExternalConnectionState>(3)), "");
  // The class counts of the table: a changed row shows here.
  int counts[kExternalAlarmStateClassCount] = {};
  // The class value is used directly as an index, so each row's class must lie below
  // kExternalAlarmStateClassCount. The expected counts add up to the table size: 25 + 41 + 9 + 7 +
  // 6 + 20 + 4 = 112.
  for (const auto& flag : kExternalAlarmStateFlags) ++counts[flag.StateClass];
  EXPECT_EQ(std::vector<int>(std::begin(counts), std::end(counts)), (std::vector<int>{25, 41, 9, 7, 6, 20, 4}));
}

// A holder whose owner records the commands it is asked to send.
class RecordingSupport : public IVqExternalAlarmStateAndCommandsSupport {
 public:
  // Nothing is sent from here. The list therefore shows exactly which commands got past the checks
  // of the state object, and in which order.
  void ExecuteCommand(TVqExternalAlarmCommand command) override { sent.push_back(command); }
  std::vector<TVqExternalAlarmCommand> sent;
};

// Builds a state report as the site would send it for one detector. With the defaults it is a good
// report: no error and no deleted mark. The three Booleans are positional, and their order differs
// from the order in which they are written below, so take care when passing them.
IVqDataPtr Report(std::initializer_list<const char*> flags, bool error = false, bool deleted_from_center = false,
                  bool center_deleted = false) {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("DeletedFromAlarmCenter", deleted_from_center);
  data->WriteBoolean("AlarmCenterDeletedFromSite", center_deleted);
  data->WriteBoolean("AlarmCenterError", error);
  data->WriteVqData("State", Names(flags));
  return data;
}

TEST(ExternalAlarmStateTest, ColourAlarmAndTextsFollowTheFirstRuleThatApplies) {
  // One row is a sequence: the reports are loaded in order, then the offline mark is set, then the
  // deleted mark, and only the end result is compared.
  struct Case {
    const char* what;
    std::vector<IVqDataPtr> reports;
    bool offline, deleted;
    uint32_t color;
    bool alarm;
    std::vector<std::string> texts;
  };
  // Read together, the rows give the precedence: a deleted mark beats a lost connection or a
  // centre error, and these beat the flags. In the last row the object is offline, deleted and has
  // AREV_ALARM, and it shows 0x505050 with "Deleted from site" alone. Among flags the lowest class
  // picks the colour, while the texts still list each flag that is set.
  const std::vector<Case> cases = {
      {"new", {}, false, false, 0x00A000, false, {}},
      {"alarm", {Report({"AREV_ALARM"})}, false, false, 0x2222FF, true, {"Alarm"}},
      {"lowest class wins", {Report({"ZNEV_ACTIVE", "ZNEV_FAULT"})}, false, false, 0x6666FF, false, {"Active", "Fault"}},
      {"class 6 only", {Report({"AREV_UNSET", "AREV_RTS"})}, false, false, 0x00A000, false,
       {"Unset", "Ready To Set (all conditions set)"}},
      {"class 4 before 5", {Report({"ZNEV_INHIBIT", "ZNEV_LEARNED"})}, false, false, 0xFF6666, false,
       {"Inhibited", "Learned"}},
      {"centre error keeps the flags", {Report({"AREV_ALARM"}), Report({}, true)}, false, false, 0x6666FF, false,
       {"Failed to retrieve data from Alarm Center"}},
      {"error, then a good report", {Report({"AREV_ALARM"}), Report({}, true), Report({"AREV_ALARM"})}, false, false,
       0x2222FF, true, {"Alarm"}},
      {"offline", {Report({"AREV_ALARM"})}, true, false, 0x6666FF, false, {"Site server offline"}},
      {"two deleted marks", {Report({"AREV_ALARM"}, false, true, true)}, false, false, 0x505050, false,
       {"Alarm Center deleted from site"}},
      {"deleted from site", {Report({"AREV_ALARM"})}, true, true, 0x505050, false, {"Deleted from site"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pair for each row keeps marks and flags from leaking into the next one. The support
    // object is declared first, so it outlives the state object that was built on it.
    RecordingSupport support;
    TVqExternalAlarmStateAndCommands state(support);
    // The reports have to come before the marks. A good report ends the offline state and clears
    // the deleted-from-site mark, so loading it last would wipe out what the row wants to test.
    for (const IVqDataPtr& report : c.reports) state.LoadState(*report);
    if (c.offline) state.MarkSiteServerOffline();
    if (c.deleted) state.MarkDeletedFromSite();
    EXPECT_EQ(state.GetStateColor(), c.color);
    EXPECT_EQ(state.GetIsAlarmState(), c.alarm);
    EXPECT_EQ(state.GetLocalizedState(), c.texts);
  }
  // A report clears the deleted-from-site mark and sets the two others from its Booleans.
  RecordingSupport support;
  TVqExternalAlarmStateAndCommands state(support);
  state.MarkDeletedFromSite();
  state.LoadState(*Report({}, false, true, false));
  EXPECT_FALSE(state.GetDeletedState().Has(edsDeletedFromSite));
  EXPECT_TRUE(state.GetDeletedState().Has(edsDeletedFromAlarmCenter));
  EXPECT_FALSE(state.GetDeletedState().Has(edsAlarmCenterDeletedFromSite));
  // An offline mark keeps the flags, which show again with the next report.
  state.LoadState(*Report({"ZNEV_TAMPER"}));
  state.MarkSiteServerOffline();
  // GetState gives the stored flags whatever the connection is, whereas the colour, the texts and
  // the alarm answer take the offline mark into account.
  EXPECT_EQ(state.GetState(), StateOf({Flag::ZNEV_TAMPER}));
  state.LoadState(*Report({"ZNEV_TAMPER"}));
  // Tamper counts as an alarm state too, so the answer does not depend on a flag with ALARM in its
  // name.
  EXPECT_TRUE(state.GetIsAlarmState());
}

TEST(ExternalAlarmStateTest, OnlyCommandsTheObjectListsReachTheOwnerWhileTheObjectExists) {
  RecordingSupport support;
  TVqExternalAlarmStateAndCommands state(support);
  IVqDataPtr parameters = CreateVqData();
  // "Set" is listed twice and "Unknown" is listed on purpose: the four entries checked below show
  // that loading neither merges repeats nor drops Unknown.
  parameters->WriteVqData("SupportedCommands", Names({"Set", "Unset", "Set", "Unknown"}));
  state.LoadFromVqData(*parameters);
  const auto commands = state.GetLocalizedCommands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], (TVqExternalAlarmLocalizedCommand{Command::Set, "Set"}));
  EXPECT_EQ(commands[1], (TVqExternalAlarmLocalizedCommand{Command::Unset, "Unset"}));
  EXPECT_EQ(commands[3], (TVqExternalAlarmLocalizedCommand{Command::Unknown, ""}));

  state.ExecuteCommand(Command::Unset);
  EXPECT_THROW(state.ExecuteCommand(Command::Isolate), EVqExternalAlarm);  // not offered
  // Unknown is in the supported list of this object, so being listed is not enough: it is refused
  // for its own sake.
  EXPECT_THROW(state.ExecuteCommand(Command::Unknown), EVqExternalAlarm);  // never a command
  state.MarkDeletedFromSite();
  EXPECT_THROW(state.ExecuteCommand(Command::Set), EVqExternalAlarm);
  // An empty report still proves that the object exists. It clears the deleted-from-site mark, and
  // the same Set command that was refused just before now goes through.
  state.LoadState(*Report({}));
  state.ExecuteCommand(Command::Set);
  state.Release(false);
  EXPECT_TRUE(state.GetReleased());
  // Release(false) leaves the deleted mark unset, so the refusal that follows comes from the
  // released state alone.
  EXPECT_FALSE(state.GetDeletedState().Has(edsDeletedFromSite));
  EXPECT_THROW(state.ExecuteCommand(Command::Set), EVqExternalAlarm);
  // Six commands were tried and two arrived. The four refused ones threw before the owner was
  // called.
  EXPECT_EQ(support.sent, (std::vector<Command>{Command::Unset, Command::Set}));
}

// ---- The manager

const TGUID kCenter = Guid("{AC000000-0000-4000-8000-000000000001}");
const TGUID kZone1 = Guid("{20000000-0000-4000-8000-000000000001}");
const TGUID kZone2 = Guid("{20000000-0000-4000-8000-000000000002}");
const TGUID kOutput = Guid("{30000000-0000-4000-8000-000000000001}");
// This one is listed with a detector class that is not a panel class. It has to appear in the
// alarm manager and stay out of the external one.
const TGUID kPlain = Guid("{DE7E0000-0000-4000-8000-0000000000AA}");

// Without a type the item gets no "Parameters", which is the form used for the panel itself and
// for the plain detector. With a type it becomes a panel object, tied to its panel by
// AlarmCenterID. Such objects offer only Isolate and Unisolate, and the command tests rely on
// that.
IVqDataPtr PanelItem(const TGUID& id, const char* detector_class, const char* name, const TGUID& center = {},
                     const char* type = "", const char* object_id = "") {
  IVqDataPtr item = CreateVqData();
  item->WriteGUID("DetectorID", id);
  item->WriteText("DisplayName", name);
  item->WriteBoolean("Enabled", true);
  item->WriteString("DetectorClass", detector_class);
  if (*type) {
    IVqDataPtr parameters = item->WriteVqData("Parameters");
    parameters->WriteGUID("AlarmCenterID", center);
    parameters->WriteString("ObjectType", type);
    parameters->WriteText("ObjectID", object_id);
    parameters->WriteVqData("AssignedObjectIDs", Names({"1", "2"}));
    parameters->WriteVqData("SupportedCommands", Names({"Isolate", "Unisolate"}));
  }
  return item;
}

// Items are named by their own DetectorID, so the key and the ID inside the item can't disagree.
IVqDataPtr DetectorReply(std::initializer_list<IVqDataPtr> items) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr detectors = reply->WriteVqData("Detectors");
  for (const IVqDataPtr& item : items) detectors->WriteVqData(GUIDToName(item->ReadGUID("DetectorID")), item);
  return reply;
}

// Both lists are written even when empty, and the difference matters: an empty list says that
// nothing is left on the site and marks known objects as deleted, while a reply without "States"
// counts as a failed query. Names are taken as plain strings so that a test can pass one that is
// no GUID.
IVqDataPtr StatesReply(std::initializer_list<std::pair<std::string, IVqDataPtr>> centers,
                       std::initializer_list<std::pair<std::string, IVqDataPtr>> detectors) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr states = reply->WriteVqData("States");
  IVqDataPtr c = states->WriteVqData("AlarmCenters");
  for (const auto& [name, data] : centers) c->WriteVqData(name, data);
  IVqDataPtr d = states->WriteVqData("Detectors");
  for (const auto& [name, data] : detectors) d->WriteVqData(name, data);
  return reply;
}

IVqDataPtr CenterState(bool error) {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("AlarmCenterError", error);
  return data;
}

class ExternalAlarmManagerTest : public ::testing::Test {
 protected:
  // The canned replies are in place before the alarm manager is created, and both managers work on
  // the same fake connection. If the last assertion fails, GoogleTest skips the test body but
  // still runs TearDown.
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    site_->SetReply("AlarmManager.GetDetectors",
                    DetectorReply({PanelItem(kCenter, "ExternalAlarmCenterDetector", "Panel"),
                                   PanelItem(kZone1, "ExternalAlarmDetector", "Door", kCenter, "Zone", "Z1"),
                                   PanelItem(kZone2, "ExternalAlarmDetector", "Window", kCenter, "Zone", "Z2"),
                                   PanelItem(kOutput, "ExternalAlarmDetector", "Siren", kCenter, "Output", "O1"),
                                   PanelItem(kPlain, "AlarmDetectorIO", "Input")}));
    site_->SetReply("ExternalAlarmManager.GetExternalAlarmStates",
                    StatesReply({{GUIDToName(kCenter), CenterState(false)}},
                                {{GUIDToName(kZone1), Report({"ZNEV_ALARM"})},
                                 {GUIDToName(kZone2), Report({})},
                                 {GUIDToName(kOutput), Report({"OUTEV_ON"})}}));
    alarms_ = TVqClientAlarmManager::Create(ParamsOf(site_), nullptr);
    external_ = alarms_->GetExternalAlarmManager();
    ASSERT_TRUE(external_);
  }
  // The component is released while its connection is still up, and the disconnect comes after it.
  void TearDown() override {
    alarms_->ReleaseComponent();
    site_->Disconnect();
  }
  // The ID is widened byte by byte, which is right for ASCII only. The lookup goes through the
  // manager's index on each call, so an empty result means that the object is not indexed under
  // this ID at that moment.
  IVqClientExternalDetectorPtr Zone(const char* id) const {
    return external_->TryGetExternalDetector(kCenter, Type::Zone, std::u16string(id, id + strlen(id)));
  }

  // Time stands still unless a test advances it, which makes the refresh intervals exact. As the
  // first member it is set up before the managers' pointers and destroyed after them.
  ScopedManualClock clock_;
  std::shared_ptr<FakeSiteConnection> site_;
  IVqClientAlarmManagerPtr alarms_;
  IVqClientExternalAlarmManagerPtr external_;
};

TEST_F(ExternalAlarmManagerTest, TheDetectorListMakesPanelObjectsAndTheirStatesComeWithTheRefresh) {
  alarms_->RefreshDetectorList(false);
  EXPECT_EQ(alarms_->Objects().GetDetectors().size(), 5u);  // the alarm manager lists them all
  // Of the five listed detectors one is the panel and three are its objects; the plain input is in
  // neither list.
  ASSERT_EQ(external_->GetAlarmCenters().size(), 1u);
  ASSERT_EQ(external_->GetExternalDetectors().size(), 3u);
  auto door = Zone("Z1");
  ASSERT_TRUE(door);
  EXPECT_EQ(door->GetItemID(), kZone1);
  // Both managers hand out the same object, not two copies, so a state applied through one is seen
  // through the other.
  EXPECT_EQ(alarms_->Objects().GetDetector(kZone1), door);
  EXPECT_EQ(door->GetAlarmCenter(), external_->TryGetAlarmCenter(kCenter));
  EXPECT_EQ(door->GetAssignedObjectIDs(), (std::vector<std::u16string>{u"1", u"2"}));
  // The index key is centre, type and object ID together. "Z1" exists, but not as an output, and a
  // zone's ID in place of the centre's finds nothing either.
  EXPECT_FALSE(external_->TryGetExternalDetector(kCenter, Type::Output, u"Z1"));
  EXPECT_FALSE(external_->TryGetExternalDetector(kZone1, Type::Zone, u"Z1"));
  // The saved document is the base detector's: no "Parameters".
  EXPECT_FALSE(door->SaveToVqData()->Exists("Parameters"));
  // Loading the detector list makes the objects but does not ask for their states.
  EXPECT_EQ(site_->CallsOf("ExternalAlarmManager.GetExternalAlarmStates"), 0u);

  // The join of the external manager: the detector list is fresh, so only the states are asked.
  external_->OnSiteConnect();
  EXPECT_EQ(site_->CallsOf("AlarmManager.GetDetectors"), 1u);
  EXPECT_EQ(site_->CallsOf("ExternalAlarmManager.GetExternalAlarmStates"), 1u);
  auto state = door->GetAlarmStateAndCommands();
  EXPECT_TRUE(state->GetIsAlarmState());
  EXPECT_EQ(state->GetLocalizedState(), (std::vector<std::string>{"Alarm"}));
  EXPECT_EQ(external_->TryGetAlarmCenter(kCenter)->GetLocalizedConnectionState(), "Online");
}

// The first query is at 0 ms, the call at 999 ms is dropped and the one at 1000 ms goes out. The
// dropped call must not restart the interval, or the last one would come just 1 ms into a new one.
TEST_F(ExternalAlarmManagerTest, StatesAreAskedAtMostOncePerSecondOfTheClock) {
  alarms_->RefreshDetectorList(false);
  external_->RefreshStates();
  clock_->Advance(999);
  external_->RefreshStates();
  EXPECT_EQ(site_->CallsOf("ExternalAlarmManager.GetExternalAlarmStates"), 1u);
  clock_->Advance(1);
  external_->RefreshStates();
  EXPECT_EQ(site_->CallsOf("ExternalAlarmManager.GetExternalAlarmStates"), 2u);
}

TEST_F(ExternalAlarmManagerTest, AFailedOrStatelessReplyMarksEverythingOfflineAndDeletesNothing) {
  alarms_->RefreshDetectorList(false);
  external_->RefreshStates();
  auto door = Zone("Z1");
  auto center = external_->TryGetAlarmCenter(kCenter);
  // The null pointer is no reply at all but a marker: for it the canned reply is removed, so the
  // call itself fails. The empty document is a call that succeeds without "States".
  for (IVqDataPtr reply : {IVqDataPtr(), CreateVqData()}) {
    SCOPED_TRACE(reply ? "no States" : "refused");
    // The good refresh above has stamped the time, so without this step the throttle would swallow
    // the query and nothing would be marked offline.
    clock_->Advance(TVqClientExternalAlarmManager::kStateRefreshIntervalMs);
    if (reply) {
      site_->SetReply("ExternalAlarmManager.GetExternalAlarmStates", reply);
    } else {
      site_->RemoveReply("ExternalAlarmManager.GetExternalAlarmStates");
    }
    external_->RefreshStates();
    EXPECT_EQ(center->GetLocalizedConnectionState(), "Server offline");
    EXPECT_EQ(door->GetAlarmStateAndCommands()->GetLocalizedState(), (std::vector<std::string>{"Site server offline"}));
    // Offline says nothing about existence: with no list to compare against, no object may be
    // taken as removed.
    EXPECT_FALSE(door->GetDeletedFromSite());
    EXPECT_FALSE(center->GetDeletedFromSite());
    // A failed query stamps nothing: the next call asks at once.
    const size_t asked = site_->CallsOf("ExternalAlarmManager.GetExternalAlarmStates");
    external_->RefreshStates();
    EXPECT_EQ(site_->CallsOf("ExternalAlarmManager.GetExternalAlarmStates"), asked + 1);
  }
}

TEST_F(ExternalAlarmManagerTest, MalformedItemsAreSkippedAndObjectsLeftOutAreMarkedDeletedUntilNamedAgain) {
  alarms_->RefreshDetectorList(false);
  // A bad name comes first: the items after it still apply, and only the detector left out is
  // marked deleted.
  IVqDataPtr reply = StatesReply({{GUIDToName(kCenter), CenterState(true)}},
                                 {{"not a guid", Report({"ZNEV_TAMPER"})},
                                  {GUIDToName(kZone1), Report({"ZNEV_TAMPER"})},
                                  {GUIDToName(kOutput), Report({})},
                                  {GUIDToName(Guid("{99999999-0000-4000-8000-000000000001}")), Report({})}});
  // The capture has to exist before the reply is applied, as the message is logged during that
  // call.
  testing::LogCapture log;
  // Applying the reply directly leaves out the query and its throttle, so the clock need not move
  // between the two replies of this test.
  external_->ApplyStates(reply);
  EXPECT_TRUE(Zone("Z1")->GetAlarmStateAndCommands()->GetIsAlarmState());
  // The mark leaves the object in the index: the zone is still found, and a later report can bring
  // it back. Removal from the index takes a new detector list.
  EXPECT_TRUE(Zone("Z2")->GetDeletedFromSite());
  EXPECT_EQ(Zone("Z2")->GetAlarmStateAndCommands()->GetLocalizedState(), (std::vector<std::string>{"Deleted from site"}));
  EXPECT_FALSE(Zone("Z1")->GetDeletedFromSite());
  EXPECT_EQ(external_->TryGetAlarmCenter(kCenter)->GetLocalizedConnectionState(), "Error");
  EXPECT_EQ(external_->GetExternalDetectors().size(), 3u);  // nothing made for the unknown ID
  // Only the name that is no GUID counts as malformed. The well-formed but unknown ID is passed
  // over without being counted.
  EXPECT_EQ(log.Count("1 malformed detector items skipped"), 1);
  // Now the lists are turned round: the second zone is named again and loses its mark, while the
  // empty centre list marks the panel as deleted.
  external_->ApplyStates(StatesReply({}, {{GUIDToName(kZone2), Report({})}}));
  EXPECT_FALSE(Zone("Z2")->GetDeletedFromSite());
  EXPECT_TRUE(external_->TryGetAlarmCenter(kCenter)->GetDeletedFromSite());
}

// An object the reply names twice ends with the later of its two states, either way round.
TEST_F(ExternalAlarmManagerTest, AnObjectNamedTwiceKeepsTheLaterState) {
  alarms_->RefreshDetectorList(false);
  // Running both orders rules out a rule such as "alarm wins" or "first wins", either of which
  // would pass one of the two runs.
  for (bool alarm_last : {false, true}) {
    SCOPED_TRACE(alarm_last ? "alarm last" : "alarm first");
    const auto state = [](bool alarm) { return alarm ? Report({"ZNEV_ALARM"}) : Report({}); };
    IVqDataPtr reply = StatesReply({}, {{GUIDToName(kZone1), state(!alarm_last)}, {GUIDToName(kZone2), Report({})}});
    // The test needs the list inside the reply itself here, since the slot added next must be part
    // of what ApplyStates reads.
    IVqDataPtr detectors = reply->ReadVqData("States")->ReadVqData("Detectors");
    // As a site's reply may come: the second item of the same name (Rename refuses that).
    detectors->AddSlot(GUIDToName(kZone1)).SetVqData(state(alarm_last));
    external_->ApplyStates(reply);
    EXPECT_EQ(Zone("Z1")->GetAlarmStateAndCommands()->GetIsAlarmState(), alarm_last);
    EXPECT_FALSE(Zone("Z1")->GetDeletedFromSite());
  }
}

TEST_F(ExternalAlarmManagerTest, AReloadReindexesAndARemovedCentreTakesItsObjectsAlong) {
  alarms_->RefreshDetectorList(false);
  auto door = Zone("Z1");
  // The site renumbers the zone: found under its new identifier only, and still one object.
  site_->SetReply("AlarmManager.GetDetectors",
                  DetectorReply({PanelItem(kCenter, "ExternalAlarmCenterDetector", "Panel"),
                                 PanelItem(kZone1, "ExternalAlarmDetector", "Door", kCenter, "Zone", "Z9"),
                                 PanelItem(kZone2, "ExternalAlarmDetector", "Window", kCenter, "Zone", "Z2"),
                                 PanelItem(kOutput, "ExternalAlarmDetector", "Siren", kCenter, "Output", "O1")}));
  // The refresh is not forced, so the interval has to pass before the site is asked again and the
  // new list is seen.
  clock_->Advance(TVqClientAlarmManager::kDetectorRefreshIntervalMs);
  alarms_->RefreshDetectorList(false);
  EXPECT_FALSE(Zone("Z1"));
  // The pointer taken before the reload is still the current object: a renumbered zone is updated
  // in place, so holders of it need not look it up again.
  EXPECT_EQ(Zone("Z9"), door);
  EXPECT_EQ(alarms_->Objects().GetDetector(kZone1), door);

  // The panel goes from the site's list (its zones stay listed): its objects leave the manager
  // too and refuse commands before anything is sent.
  site_->SetReply("AlarmManager.GetDetectors",
                  DetectorReply({PanelItem(kZone1, "ExternalAlarmDetector", "Door", kCenter, "Zone", "Z9"),
                                 PanelItem(kZone2, "ExternalAlarmDetector", "Window", kCenter, "Zone", "Z2")}));
  clock_->Advance(TVqClientAlarmManager::kDetectorRefreshIntervalMs);
  alarms_->RefreshDetectorList(false);
  EXPECT_TRUE(external_->GetAlarmCenters().empty());
  // The reply still lists both zones, but an object whose panel is gone is not kept.
  EXPECT_TRUE(external_->GetExternalDetectors().empty());
  EXPECT_FALSE(Zone("Z9"));
  EXPECT_TRUE(door->GetDeletedFromSite());
  // The caller's pointer keeps the object alive after its removal, so the object itself has to
  // refuse. The zero count below shows that the refusal came before any request.
  EXPECT_THROW(door->GetAlarmStateAndCommands()->ExecuteCommand(Command::Isolate), Exception);
  EXPECT_EQ(site_->CallsOf("ExternalAlarmManager.ExecuteDetectorCommand"), 0u);
}

TEST_F(ExternalAlarmManagerTest, CommandsGoOutByNameAndDisconnectReleasesEverything) {
  alarms_->RefreshDetectorList(false);
  // The fake site needs an answer for this procedure, since a call without one fails; an empty
  // document is enough for success.
  site_->SetReply("ExternalAlarmManager.ExecuteDetectorCommand", CreateVqData());
  auto door = Zone("Z1");
  door->GetAlarmStateAndCommands()->ExecuteCommand(Command::Unisolate);
  IVqDataPtr request = site_->LastRequestOf("ExternalAlarmManager.ExecuteDetectorCommand");
  ASSERT_TRUE(request);
  // The comparison covers the exact fields and their order, so an added or renamed field shows
  // here.
  EXPECT_EQ(request->GetNames(), (std::vector<std::string>{"DetectorID", "Command"}));
  EXPECT_EQ(request->ReadGUID("DetectorID"), kZone1);
  EXPECT_EQ(request->ReadString("Command"), "Unisolate");
  // ForcedSet is a real command, but the zone does not list it. The count of one request at the
  // end confirms that it was not sent.
  EXPECT_THROW(door->GetAlarmStateAndCommands()->ExecuteCommand(Command::ForcedSet), EVqExternalAlarm);

  // The handler is called directly while the fake connection stays up, so what follows is the work
  // of the handler and not of a broken connection.
  external_->OnSiteDisconnect();
  EXPECT_TRUE(external_->GetAlarmCenters().empty());
  EXPECT_TRUE(external_->GetExternalDetectors().empty());
  EXPECT_FALSE(Zone("Z2"));
  EXPECT_TRUE(door->GetAlarmStateAndCommands()->GetReleased());
  EXPECT_EQ(site_->CallsOf("ExternalAlarmManager.ExecuteDetectorCommand"), 1u);
}

TEST_F(ExternalAlarmManagerTest, PanelUserCallsGiveTheDefaultsOfWhatTheReplyLacks) {
  IVqDataPtr add = CreateVqData();
  add->WriteBoolean("Success", false);
  add->WriteInteger("UserID", 7);
  site_->SetReply("ExternalAlarmManager.AddAtsUser", add);
  int32_t user_id = 0;
  EXPECT_FALSE(external_->AddAtsUser(kCenter, u"{\"pin\":\"1234\"}", user_id));
  // The reply does carry the ID 7, but it is ignored because "Success" is false. Starting from 0
  // shows that the call itself writes the -1.
  EXPECT_EQ(user_id, -1);
  add->WriteBoolean("Success", true);
  add->Remove("UserID");
  // The reply is set again after the edit, so the changed document is in effect whether or not the
  // fake kept its own copy.
  site_->SetReply("ExternalAlarmManager.AddAtsUser", add);
  EXPECT_TRUE(external_->AddAtsUser(kCenter, u"{}", user_id));
  // Success without an ID still gives -1, so a caller must check the ID as well as the returned
  // Boolean.
  EXPECT_EQ(user_id, -1);
  IVqDataPtr sent = site_->LastRequestOf("ExternalAlarmManager.AddAtsUser");
  EXPECT_EQ(sent->GetNames(), (std::vector<std::string>{"AlarmCenterID", "UserData"}));

  IVqDataPtr user = CreateVqData();
  user->WriteText("User", "{\"pin\":\"1234\"}");
  site_->SetReply("ExternalAlarmManager.GetAtsUser", user);
  // The user text is present, yet without "Success" the reply counts as a failure and the result
  // is empty.
  EXPECT_EQ(external_->GetAtsUserAsJsonString(kCenter, 3), u"");  // no "Success"
  site_->SetReply("ExternalAlarmManager.GetAtsPinLength", CreateVqData());
  EXPECT_EQ(external_->GetAtsPinLength(kCenter), 0);

  IVqDataPtr names = CreateVqData();
  IVqDataPtr centers = names->WriteVqData("AlarmCenters");
  IVqDataPtr users = centers->WriteVqData(GUIDToName(kCenter));
  // The IDs are chosen to show how they are compared: "9" and "10" tell text order from number
  // order, "a" and "A" tell whether case matters.
  for (const char* id : {"9", "10", "a", "A"}) {
    IVqDataPtr entry = users->AddVqData();
    entry->WriteText("UserID", id);
    entry->WriteText("UserName", std::string("user ") + id);
  }
  centers->WriteVqData(GUIDToName(kZone1));  // no users: left out
  // This name is no GUID, so its user is dropped along with it and the centres that can be read
  // are still returned.
  centers->WriteVqData("abc")->AddVqData()->WriteText("UserID", "1");
  site_->SetReply("ExternalAlarmManager.GetAlarmCenterUserNames", names);
  const TVqAlarmCenterUserNames map = external_->GetAlarmCenterUserNames();
  ASSERT_EQ(map.size(), 1u);
  std::vector<std::u16string> ids;
  for (const auto& [id, name] : map.at(kCenter)) ids.push_back(id);
  // The keys are sorted as text by code unit: "10" comes before "9" because '1' is less than '9',
  // and "A" before "a". All four remain, so IDs that differ only in case are different users.
  EXPECT_EQ(ids, (std::vector<std::u16string>{u"10", u"9", u"A", u"a"}));
}

}  // namespace
}  // namespace vq
