// The PTZ controller against a site stand-in: the command document of every command, preset
// changes with the site's refusals, and the move thread's coalescing and idle end on the manual
// clock.
#include "client/ptz/ptz_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <thread>

#include "client/client_test_util.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data_text.h"
#include "support/eventually.h"
#include "support/expect_raise.h"
#include "support/test_clock.h"

namespace vq::testing {
namespace {

const TGUID kServer = *TryStringToGUID("{B0000000-0000-4000-8000-000000000200}");
const TGUID kCamera = *TryStringToGUID("{B0000000-0000-4000-8000-000000000001}");
constexpr const char* kPtzControllerSetPTZCommand = "CameraManager.SetPTZCommand";

// Records the time-out of every send, then sends as the base does.
class RecordingController final : public TVqClientPTZControllerBase {
 public:
  using TVqClientPTZControllerBase::TVqClientPTZControllerBase;
  // The move thread calls the virtual SendPTZCommand, so it has to end while this class's override
  // and last_timeout still exist; by the time the base destructor runs, both are gone.
  ~RecordingController() override { StopMoveThread(); }
  IVqDataPtr SendPTZCommand(const IVqDataPtr& command, int32_t timeout_s) override {
    // Stored before the send is passed on, so once the site has the request, the time-out that
    // belongs to it can already be read.
    last_timeout = timeout_s;
    return TVqClientPTZControllerBase::SendPTZCommand(command, timeout_s);
  }
  // Atomic because a move is sent from the move thread while the test thread reads the value; the
  // other commands are sent by the caller.
  std::atomic<int32_t> last_timeout{0};
};

// The command documents the site received, as text.
std::vector<std::string> SentCommands(const FakeSiteConnection& site) {
  std::vector<std::string> commands;
  const auto calls = site.Calls();
  const auto requests = site.Requests();
  // The two lists run in step: requests[i] is the request of calls[i]. The request's own "Data"
  // item holds the whole command document, which in turn may hold an inner "Data" with the
  // arguments.
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == kPtzControllerSetPTZCommand) commands.push_back(VqDataToText(requests[i]->ReadVqData("Data")));
  }
  return commands;
}

// Tests take this count before a command and wait for one more, as a move goes out later, on
// another thread.
size_t SendCount(const FakeSiteConnection& site) { return SentCommands(site).size(); }

// One row of the command table: what to call, the arguments the site must then receive, and the
// time-out the send must carry.
struct CommandCase {
  TVqPTZCommandType type;
  std::function<void(RecordingController&)> send;
  std::string data;  // the "Data" document's items as text; empty: no "Data" item at all
  int32_t timeout_s = 300;
};

// Builds the full text to compare with, so a row's data must bring its own two-space indent and
// closing line break. Focus(0.25), for example, gives the header, the CommandType line, then the
// FocusSpeed line between the braces of "Data". The type's value is the index into the name table.
std::string Expected(TVqPTZCommandType type, const std::string& data) {
  std::string text = "# VqData\nString \"CommandType\" = \"" + std::string(kPTZCommandTypeNames[type]) + "\"\n";
  if (!data.empty()) text += "VqData \"Data\" {\n" + data + "}\n";
  return text;
}

// Commands this controller never sends, through ExecuteCommand without data.
CommandCase NotSentHere(TVqPTZCommandType type, int32_t timeout_s = 300) {
  // Null data must leave out the "Data" item altogether, which is why the expected text is empty
  // here. The call returns true because the site has a reply set for it.
  return {type, [type](RecordingController& c) {
            IVqDataPtr reply;
            EXPECT_TRUE(c.ExecuteCommand(type, nullptr, reply));
          },
          "", timeout_s};
}

// Sends each command once through a single controller and compares the document the site got, the
// time-out and the request's item names with the table.
TEST(PTZController, EveryCommandDocument) {
  ScopedManualClock clock;
  auto site = std::make_shared<FakeSiteConnection>();
  // Every command gets this same reply. Only creating a preset needs the item in it; for the
  // preset changes it names nothing as refused, so that call counts as a full success.
  IVqDataPtr created = CreateVqData();
  created->WriteText("PresetPositionOrToken", "7");
  site->SetReply(kPtzControllerSetPTZCommand, created);
  // The numbers are sums of powers of two, such as 0.5, -0.25 and 2.5. A move's floats therefore
  // widen to double without a rounding tail, and the text can be compared literally.
  const std::vector<CommandCase> cases = {
      {ptzMove, [](RecordingController& c) { c.Move({0.5f, -0.25f}); },
       "  Double \"DirXPercent\" = 0.5\n  Double \"DirYPercent\" = -0.25\n"},
      {ptzStep, [](RecordingController& c) { c.Step(ptzLeft, 5, true); },
       "  String \"Direction\" = \"ptzLeft\"\n  Boolean \"Continuous\" = True\n  Integer \"Speed\" = 5\n"},
      {ptzZoom, [](RecordingController& c) { c.Zoom(-0.5, ptzZoomContinous); },
       "  String \"Type\" = \"ptzZoomContinous\"\n  Double \"Value\" = -0.5\n"},
      NotSentHere(ptzGetConfig),
      NotSentHere(ptzSetConfig, 360),
      {ptzCreatePreset, [](RecordingController& c) { EXPECT_TRUE(c.CreatePreset("Door %s", ptzFlagDefault)); },
       "  Text \"PresetName\" = \"Door %s\"\n"},
      {ptzLoadPreset, [](RecordingController& c) { EXPECT_TRUE(c.GoHome()); },
       "  Text \"PresetName\" = \"home\"\n  String \"\" = \"Home\"\n"},
      {ptzRemovePreset, [](RecordingController& c) { EXPECT_TRUE(c.RemovePreset("Door %s")); },
       "  Text \"PresetName\" = \"Door %s\"\n"},
      NotSentHere(ptzRenamePreset),
      {ptzPresetChanges,
       [](RecordingController& c) { EXPECT_TRUE(c.ChangePresets({"Old"}, {{"A", "B"}}, {{"New", "4"}}, {"New", "B"}, ppmPositions)); },
       "  VqData \"Deleted\" {\n    Text \"\" = \"Old\"\n  }\n"
       "  VqData \"Renamed\" {\n    Text \"A\" = \"B\"\n  }\n"
       "  VqData \"Added\" {\n    VqData \"\" {\n      Text \"Name\" = \"New\"\n      Integer \"Position\" = 4\n    }\n  }\n"
       "  VqData \"PresetOrder\" {\n    Text \"\" = \"New\"\n    Text \"\" = \"B\"\n  }\n"},
      NotSentHere(ptzSaveFixedPoint),
      NotSentHere(ptzMoveToFixedPoint),
      NotSentHere(ptzRemoveFixedPoint),
      NotSentHere(ptzMoveToPoint),
      NotSentHere(ptzSetDefaultPosition),
      NotSentHere(ptzAutoMoveToPoint),
      NotSentHere(ptzSetAutoPTZState),
      NotSentHere(ptzStartGuardTour),
      NotSentHere(ptzStopGuardTour),
      {ptzFocus, [](RecordingController& c) { c.Focus(0.25); }, "  Double \"FocusSpeed\" = 0.25\n"},
      {ptzIris, [](RecordingController& c) { c.Iris(-1); }, "  Double \"IrisSpeed\" = -1\n"},
      {ptzSetPresetIndex, [](RecordingController& c) { c.SetHardwarePreset(3); }, "  Integer \"PresetIndex\" = 3\n"},
      {ptzGotoPresetIndex, [](RecordingController& c) { c.GotoHardwarePreset(4); }, "  Integer \"PresetIndex\" = 4\n"},
      {ptzEnterOSDMenu, [](RecordingController& c) { c.EnterOSDMenu(); }, ""},
      {ptzSetPosition, [](RecordingController& c) { c.SetPosition(10, -5, 2.5); },
       "  Double \"Pan\" = 10\n  Double \"Tilt\" = -5\n  Double \"Zoom\" = 2.5\n"},
      {ptzSelectCenterPoint, [](RecordingController& c) { c.SelectCenter(0.5, 0.75); },
       "  Double \"Pan\" = 0.5\n  Double \"Tilt\" = 0.75\n"},
      {ptzSelectZoomArea, [](RecordingController& c) { c.SelectZoomArea({0.125, 0.25, 0.5, 0.75}); },
       "  Double \"X1\" = 0.125\n  Double \"Y1\" = 0.25\n  Double \"X2\" = 0.5\n  Double \"Y2\" = 0.75\n"},
      {ptzSetSensitivity, [](RecordingController& c) { c.SetSensitivity(1, -0.5); },
       "  Double \"PanSensitivity\" = 1\n  Double \"TiltSensitivity\" = -0.5\n"},
      {ptzSetEnabled, [](RecordingController& c) { c.SetEnabled(false); }, "  Boolean \"IsEnabled\" = False\n"},
      {ptzSetPresetToken, [](RecordingController& c) { c.SetHardwarePreset(std::string("tok")); },
       "  Text \"PresetToken\" = \"tok\"\n"},
      {ptzGotoPresetToken, [](RecordingController& c) { c.GotoHardwarePreset(std::string("tok")); },
       "  Text \"PresetToken\" = \"tok\"\n"},
      {ptzStartManualTracking, [](RecordingController& c) { c.StartManualTracking(0.25, 0.5); },
       "  Double \"X\" = 0.25\n  Double \"Y\" = 0.5\n"},
  };
  // Together with the check in the loop that row i holds command value i, this means a command
  // added to the name table without a row here fails the test.
  ASSERT_EQ(cases.size(), std::size(kPTZCommandTypeNames));
  RecordingController controller(site, kServer, kCamera, ppmPositions);
  for (size_t i = 0; i < cases.size(); ++i) {
    const CommandCase& c = cases[i];
    ASSERT_EQ(static_cast<size_t>(c.type), i) << "the table follows the value order";
    const size_t before = SendCount(*site);
    c.send(controller);
    // Waiting for exactly one more send also makes the newest entry this row's command, which the
    // checks below rely on when they read back().
    ASSERT_TRUE(Eventually([&] { return SendCount(*site) == before + 1; })) << kPTZCommandTypeNames[i];
    EXPECT_EQ(SentCommands(*site).back(), Expected(c.type, c.data));
    EXPECT_EQ(controller.last_timeout.load(), c.timeout_s) << kPTZCommandTypeNames[i];
    const IVqDataPtr request = site->Requests().back();
    // Fixes the item names and their order. Of the two IDs only the camera's value is compared;
    // "ClientID" just has to be present.
    EXPECT_EQ(request->GetNames(), (std::vector<std::string>{"CameraID", "ClientID", "Data"}));
    EXPECT_EQ(request->ReadGUID("CameraID"), kCamera);
  }
  // What the replies left in the local mirror.
  double pan = 0, tilt = 0;
  // These values come from the ptzSetSensitivity and ptzSetEnabled rows above; no later row
  // changes them again.
  controller.GetSensitivity(pan, tilt);
  EXPECT_EQ(pan, 1);
  EXPECT_EQ(tilt, -0.5);
  EXPECT_FALSE(controller.GetEnabled());
}

TEST(PTZController, ValuesThatAreNotNumbersAreRefusedBeforeSending) {
  auto site = std::make_shared<FakeSiteConnection>();
  // With a reply in place, a value that slipped through would be sent without error, so the
  // exceptions below can come only from the check of the arguments.
  site->SetReply(kPtzControllerSetPTZCommand, CreateVqData());
  TVqClientPTZControllerBase controller(site, kServer, kCamera, ppmPositions);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // The last entry is an ordinary number: 11 is refused as out of range, whereas 1 and -0.5 are
  // accepted in the table test above.
  const std::function<void()> calls[] = {
      [&] { controller.Move({std::nanf(""), 0}); },  [&] { controller.Move({0, -INFINITY}); },
      [&] { controller.Zoom(nan, ptzZoomStep); },    [&] { controller.Focus(inf); },
      [&] { controller.Iris(nan); },                 [&] { controller.SetPosition(0, 0, nan); },
      [&] { controller.SelectCenter(inf, 0); },      [&] { controller.SelectZoomArea({0, 0, nan, 1}); },
      [&] { controller.StartManualTracking(0, inf); }, [&] { controller.SetSensitivity(nan, 0); },
      [&] { controller.SetSensitivity(0, 11); }};
  for (const auto& call : calls) EXPECT_THROW(call(), EPTZControlException);
  EXPECT_TRUE(site->Calls().empty());
  // Move has to check its values before it starts the thread, not leave that to the thread, where
  // the caller would get no exception.
  EXPECT_FALSE(controller.HasMoveThread());
}

// Two moves are the same when both components are close: 0.02 and -0.02, 0.04 apart, still match,
// while 0.5 and 0.55f, a hair over 0.05 apart, do not. Zero matches only zero, in each component
// by itself, so 0.01 against 0 differs although the gap is smaller.
TEST(PTZController, SameMoveRule) {
  struct Case {
    D3DXVECTOR2 a, b;
    bool same;
  };
  const Case cases[] = {
      {{0.5f, 0}, {0.5f, 0}, true},         {{0.5f, 0}, {0.53125f, 0}, true},
      {{0.5f, 0}, {0.5625f, 0}, false},     {{0.5f, 0}, {0.55f, 0}, false},  // 0.55f lies just above 0.55
      {{-0.5f, 0.25f}, {-0.53125f, 0.25f}, true}, {{0.01f, 0}, {0, 0}, false},
      {{0, 0}, {0, 0}, true},               {{0.5f, 0.01f}, {0.5f, 0}, false},
      {{0.02f, 0}, {-0.02f, 0}, true},      {{0.5f, 0.5f}, {0.5f, 0.6f}, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsSamePTZMove(c.a, c.b), c.same) << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
    // The rule must not depend on which of the two moves came first.
    EXPECT_EQ(IsSamePTZMove(c.b, c.a), c.same);
  }
}

// Moves recorded as they are sent; while gated, each send waits until the test lets it return.
class GatedController final : public TVqClientPTZControllerBase {
 public:
  // No site connection is needed, since the override below answers each send itself and never
  // calls the base.
  GatedController() : TVqClientPTZControllerBase(nullptr, kServer, kCamera, ppmPositions) {}
  ~GatedController() override {
    // Opening comes first: StopMoveThread waits for the thread, which could still be held at the
    // gate and would then never end. Stopping here also keeps the thread off the mutex and the
    // list once they are destroyed.
    Open();
    StopMoveThread();
  }
  // Runs on the move thread. A send records its move first, so WaitSent sees it while it is still
  // under way, and then waits at the gate.
  IVqDataPtr SendPTZCommand(const IVqDataPtr& command, int32_t) override {
    const IVqDataPtr data = command->ReadVqData("Data");
    std::unique_lock<std::mutex> lock(mutex_);
    // The values were floats before they became doubles, so narrowing them gives back the same
    // bits and the tests can compare the lists for equality.
    sent_.push_back({static_cast<float>(data->ReadDouble("DirXPercent")), static_cast<float>(data->ReadDouble("DirYPercent"))});
    const size_t mine = sent_.size();
    changed_.notify_all();
    // A send's number is its place in the list, counted from 1. The first returns once released_
    // is 1, the second once it is 2. The wait gives up the mutex, so the test can read the list
    // and release sends meanwhile.
    changed_.wait(lock, [&] { return !gated_ || released_ >= mine; });
    return CreateVqData();
  }
  std::vector<D3DXVECTOR2> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Accepts more than n moves as well; that none was sent in excess is shown by the comparison of
  // the whole list at the end of a test.
  bool WaitSent(size_t n) const {
    return Eventually([&] { return Sent().size() >= n; });
  }
  void Gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = true;
  }
  // Releases add up and are never reset, so one given before its send has arrived still counts for
  // it.
  void ReleaseOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  // Lets every waiting send return, whatever the number of releases, and holds none after that
  // until Gate is called again.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_ = false;
    changed_.notify_all();
  }

 private:
  // Guards the three members below, which the test thread and the move thread share.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<D3DXVECTOR2> sent_;
  bool gated_ = false;
  size_t released_ = 0;
};

// Holds the sends at the gate so that each move reaches the controller at a known moment: while
// another is being sent, after it was sent, or with the thread idle.
TEST(PTZMoveThread, KeepsTheNewestMoveAndDropsNearEqualOnes) {
  ScopedManualClock clock;
  GatedController controller;
  EXPECT_FALSE(controller.HasMoveThread());
  controller.Gate();
  controller.Move({0.1f, 0});
  // Without this wait the next move could replace (0.1, 0) before the thread picked it up, and
  // (0.1, 0) would never be sent.
  ASSERT_TRUE(controller.WaitSent(1));
  // While (0.1, 0) is being sent: (0.50, 0) waits, the next two are too near it to replace it.
  controller.Move({0.5f, 0});
  controller.Move({0.52f, 0});
  // Compared with the waiting 0.5, not with the dropped 0.52; the gap of 0.04 is still within the
  // limit.
  controller.Move({0.54f, 0});
  controller.ReleaseOne();
  ASSERT_TRUE(controller.WaitSent(2));
  // Arriving after (0.50, 0) went out, (0.54, 0) is dropped by the thread as the same move.
  controller.Move({0.54f, 0});
  controller.ReleaseOne();
  // The thread sleeps on the clock only when it has nothing left to handle, so by now it has
  // dropped (0.54, 0). Going on earlier could let (0.9, 0) replace that move and leave the drop
  // untested.
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  controller.Open();
  controller.Move({0.9f, 0});
  ASSERT_TRUE(controller.WaitSent(3));
  // Once the thread is idle again, no further send can follow, and the list compared next is
  // final.
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  EXPECT_EQ(controller.Sent(), (std::vector<D3DXVECTOR2>{{0.1f, 0}, {0.5f, 0}, {0.9f, 0}}));
}

TEST(PTZMoveThread, ZeroNeverMatchesAMoveAndTheThreadEndsWhenIdle) {
  ScopedManualClock clock;
  GatedController controller;
  // The first move of a thread is compared with (0, 0): a stop is not sent.
  controller.Move({0, 0});
  // Shows that the thread has handled the stop; an empty list before that would prove nothing.
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  EXPECT_TRUE(controller.Sent().empty());
  controller.Move({0.01f, 0});
  ASSERT_TRUE(controller.WaitSent(1));
  // Though only 0.01 away from the last move, the stop has to be sent: were it dropped as
  // near-equal, the site would never hear that the movement ended.
  controller.Move({0, 0});
  ASSERT_TRUE(controller.WaitSent(2));
  // The thread must already be sleeping when the clock is advanced, or its idle time would start
  // only after the jump and not run out.
  ASSERT_TRUE(WaitForSleepers(clock.clock(), 1));
  EXPECT_TRUE(controller.HasMoveThread());

  // 30 s without a move end the thread; the next move starts a new one that compares with
  // (0, 0) again, so the same move as the last one sent goes out.
  clock->Advance(TVqClientPTZControllerBase::kMoveThreadIdleMs);
  ASSERT_TRUE(Eventually([&] { return !controller.HasMoveThread(); }));
  controller.Move({0.3f, 0});
  // Dropped on either path: as equal to the move still waiting, or, if that has gone out already,
  // as equal to the last one sent.
  controller.Move({0.3f, 0});
  EXPECT_TRUE(controller.HasMoveThread());
  ASSERT_TRUE(controller.WaitSent(3));
  controller.Move({0, 0});
  ASSERT_TRUE(controller.WaitSent(4));
  EXPECT_EQ(controller.Sent(), (std::vector<D3DXVECTOR2>{{0.01f, 0}, {0, 0}, {0.3f, 0}, {0, 0}}));
}

TEST(PTZMoveThread, ReleaseStopsASendingThread) {
  ScopedManualClock clock;
  // Held by pointer so that the test picks the moment of destruction, with one send at the gate
  // and another move waiting.
  auto controller = std::make_unique<GatedController>();
  controller->Gate();
  controller->Move({0.7f, 0});
  ASSERT_TRUE(controller->WaitSent(1));
  controller->Move({0.1f, 0.1f});  // pending while the send is under way
  // The destructor lets the send return, stops the thread and waits for it, on no time rule.
  EXPECT_TRUE(ReturnsWithTheClockStill(clock.clock(), [&] { controller.reset(); }));
}

// An empty list is left out instead of written as an empty item; with both empty, the reply is a
// document without items, which ChangePresets takes as success.
IVqDataPtr ChangeReply(const std::vector<std::string>& not_deleted, const std::vector<std::string>& not_renamed) {
  IVqDataPtr reply = CreateVqData();
  if (!not_deleted.empty()) reply->WriteVqData("NotDeleted")->AddTexts(not_deleted);
  if (!not_renamed.empty()) reply->WriteVqData("NotRenamed")->AddTexts(not_renamed);
  return reply;
}

// Goes through three states of the site in turn: it refuses the call, it returns no document, it
// returns a usable reply. The local preset list may change only in the last.
TEST(PTZPresets, CreateAndRemoveAgainstRefusals) {
  auto site = std::make_shared<FakeSiteConnection>();
  TVqClientPTZControllerBase controller(site, kServer, kCamera, ppmPositions);
  // Put straight into the local settings, so "Door" exists without any call to the site.
  controller.GetPTZSettings().AddPreset("Door", 3);

  // A name already in the local list is refused before anything is sent, as the empty call list
  // below confirms.
  EXPECT_TRUE(Raises<EPTZControlException>([&] { controller.CreatePreset("Door", ptzFlagDefault); },
                                           [](const auto& e) { EXPECT_STREQ(e.what(), "Preset name already exists."); }));
  EXPECT_TRUE(site->Calls().empty());
  // No reply entry: the stand-in refuses every call.
  EXPECT_TRUE(Raises<EPTZControlException>([&] { controller.CreatePreset("Gate", ptzFlagDefault); },
                                           [](const auto& e) { EXPECT_STREQ(e.what(), "Failed to create PTZ preset."); }));
  EXPECT_TRUE(Raises<EPTZControlException>([&] { controller.RemovePreset("Door"); },
                                           [](const auto& e) { EXPECT_STREQ(e.what(), "Failed to remove PTZ preset."); }));
  EXPECT_EQ(controller.GetPresetCount(), 1);
  // Refusals surface differently: loading returns false, while SetEnabled and ChangePresets throw.
  // The enabled state keeps its old value because the command failed.
  EXPECT_FALSE(controller.LoadPreset("Door", ptzFlagDefault));
  EXPECT_ANY_THROW(controller.SetEnabled(false));
  EXPECT_TRUE(controller.GetEnabled());
  EXPECT_ANY_THROW(controller.ChangePresets({"Door"}, {}, {}, {}, ppmPositions));

  // A call that returns no document is no reply.
  site->SetReply(kPtzControllerSetPTZCommand, nullptr);
  EXPECT_FALSE(controller.LoadPreset("Door", ptzFlagDefault));
  EXPECT_THROW(controller.CreatePreset("Gate", ptzFlagDefault), EPTZControlException);
  // Here the missing document gives false, unlike the refused call above, which throws.
  EXPECT_FALSE(controller.ChangePresets({"Door"}, {}, {}, {}, ppmPositions));

  IVqDataPtr created = CreateVqData();
  created->WriteText("PresetPositionOrToken", "12");
  site->SetReply(kPtzControllerSetPTZCommand, created);
  EXPECT_TRUE(controller.CreatePreset("Gate", ptzFlagDefault));
  EXPECT_TRUE(controller.CreatePreset("home", ptzFlagHome));  // the home position is no local preset
  EXPECT_EQ(controller.GetPresetCount(), 2);
  // The reply carries the position as text; in positions mode "12" becomes the number 12, stored
  // with "Gate" at index 1, behind "Door".
  EXPECT_EQ(controller.GetPresetPositionByIndex(1), 12);
  EXPECT_TRUE(controller.GetPresetPositionExists(12));
  EXPECT_FALSE(controller.GetPresetTokenExists("12"));  // positions mode: no tokens
  EXPECT_TRUE(controller.RemovePreset("Door"));
  // With "Door" removed, "Gate" moves up from index 1 to 0.
  EXPECT_EQ(controller.GetPresetNameByIndex(0), "Gate");
}

TEST(PTZPresets, ChangesReportWhatTheSiteRefusedWithNamesAsData) {
  auto site = std::make_shared<FakeSiteConnection>();
  TVqClientPTZControllerBase controller(site, kServer, kCamera, ppmTokens);
  struct Case {
    std::vector<std::string> not_deleted, not_renamed;
    std::string message;
  };
  // Names with percent signs must come out unchanged, which fails if a name is ever used as a
  // format string. When both lists are filled, the two blocks are joined with one extra "\n\r"
  // between them.
  const Case cases[] = {
      {{}, {}, ""},
      {{"Door", "100% %s%n"}, {},
       "Could not remove the following presets: \n\r   Door\n\r   100% %s%n\n\r"},
      {{}, {"Gate"}, "Could not rename the following presets: \n\r   Gate\n\r"},
      {{"A"}, {"%d"},
       "Could not remove the following presets: \n\r   A\n\r\n\rCould not rename the following presets: \n\r   %d\n\r"},
  };
  for (const Case& c : cases) {
    site->SetReply(kPtzControllerSetPTZCommand, ChangeReply(c.not_deleted, c.not_renamed));
    const auto change = [&] {
      return controller.ChangePresets({"Door"}, {{"door", "a"}, {"Door", "b"}}, {{"New", "tok-9"}}, {}, ppmTokens);
    };
    // An empty expected message stands for a change the site accepted in full; otherwise the
    // exception's message must match to the character.
    if (c.message.empty()) {
      EXPECT_TRUE(change());
    } else {
      EXPECT_TRUE(Raises<EPTZControlException>(change, [&](const auto& e) { EXPECT_EQ(e.Message(), c.message); }));
    }
  }
  // Both renames arrive, though their names differ only in case; tokens mode adds a token.
  const IVqDataPtr data = site->Requests().back()->ReadVqData("Data")->ReadVqData("Data");
  const IVqDataPtr renamed = data->ReadVqData("Renamed");
  ASSERT_EQ(renamed->GetCount(), 2);
  EXPECT_EQ(renamed->GetName(0), "door");
  EXPECT_EQ(renamed->GetName(1), "Door");
  EXPECT_EQ(renamed->ReadText(1), "b");
  // Positions mode writes an Integer "Position" here instead, as the command table shows.
  EXPECT_EQ(data->ReadVqData("Added")->ReadVqData(0)->GetNames(), (std::vector<std::string>{"Name", "Token"}));
  EXPECT_EQ(controller.GetPresetCount(), 0);  // the local list is not changed by it

  // An old name that cannot be an item name as it is would rename another preset, or none.
  const size_t calls = site->Calls().size();
  // The refused names are one character over the accepted length of 255, and one in characters an
  // item name cannot hold. Not every non-ASCII character is refused: a name with an accented
  // letter passes below.
  for (const std::string& name : {std::string(256, 'x'), std::string("\xE6\x97\xA5\xE6\x9C\xAC")}) {
    EXPECT_THROW(controller.ChangePresets({}, {{name, "new"}}, {}, {}, ppmTokens), EPTZControlException);
  }
  // The unchanged call count shows that both names were refused before sending.
  EXPECT_EQ(site->Calls().size(), calls);
  // Replaces the last case's reply, whose refusals would make this call throw too.
  site->SetReply(kPtzControllerSetPTZCommand, ChangeReply({}, {}));
  EXPECT_TRUE(controller.ChangePresets({}, {{std::string(255, 'x'), "new"}, {"Caf\xC3\xA9", "new"}}, {}, {}, ppmTokens));
}

TEST(PTZController, WithoutItsSiteConnectionCommandsFail) {
  auto site = std::make_shared<FakeSiteConnection>();
  TVqClientPTZControllerBase controller(site, kServer, kCamera, ppmPositions);
  // Drops the test's reference to the connection. The failures that follow depend on the
  // controller not keeping the connection alive by itself.
  site.reset();
  IVqDataPtr reply;
  // ExecuteCommand reports the lost connection as false, whereas SetEnabled passes it on as an
  // exception.
  EXPECT_FALSE(controller.ExecuteCommand(ptzFocus, CreateVqData(), reply));
  EXPECT_THROW(controller.SetEnabled(true), EVqCommNotConnected);
}

}  // namespace
}  // namespace vq::testing
