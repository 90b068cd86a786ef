// The gateway's alarm manager and event query as real processes: sitesim with two servers, the
// gateway, and a phone on loopback. Detectors come in the order of their IDs' stored bytes; an
// arm reaches the site as its two-item document under the phone user's name, and a user the site
// refuses gets the site's text; a site event changes the state the next "GetDetectors" shows,
// also one sent before the phone's first alarm call;
// an event query merges both servers' stored events, takes the requested side of its start, goes
// on with one server down, answers a request without a count or detectors as the search does,
// cuts a count beyond its bound, searches more detectors than one search takes in parts, and
// ends a search the site never completes at the call's time-out with the site's sessions
// stopped; a user without the right to a camera gets none of its events, live or searched.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/connection_intf.h"
#include "comm/session/session_intf.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_end_to_end.h"
#include "support/gateway_phone.h"
#include "support/test_programs.h"
#include "support/tool_process.h"
#include "site/stream_test_util.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::GatewayPhone;
using testing::GatewayProcess;
using testing::HasText;
using testing::ScratchPath;
using testing::SiteSimProcess;
namespace fs = std::filesystem;

const std::string kAlarmFixtures = std::string(VQ_SOURCE_DIR) + "/tests/alarms/fixtures/site/";
const TGUID kYard = *TryStringToGUID("{DE7E0000-0000-4000-8000-000000000001}");
const TGUID kInput = *TryStringToGUID("{DE7E0000-0000-4000-8000-000000000002}");
const TGUID kPerimeter = *TryStringToGUID("{BA570000-0000-4000-8000-000000000001}");
const TGUID kOffice = *TryStringToGUID("{BA570000-0000-4000-8000-000000000002}");
const TGUID kSiteID = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000701}");
// A camera the user "guest" has no right to, and a detector of it.
const TGUID kDeniedCamera = *TryStringToGUID("{CA3E0000-0000-4000-8000-0000000000C1}");
const TGUID kCameraMotion = *TryStringToGUID("{DE7E0000-0000-4000-8000-000000000003}");
// A detector whose searches the site never completes.
const TGUID kHeld = *TryStringToGUID("{DE7E0000-0000-4000-8000-0000000000AA}");
// Stored events lie around this time (2026-01-01 in milliseconds since 1601).
constexpr TUTCTime kT = 13411000000000;
// A detector with more stored events than one answer holds, at kT + 1 s, kT + 2 s, ...
const TGUID kBusy = *TryStringToGUID("{DE7E0000-0000-4000-8000-0000000000BB}");
constexpr int kBusyEvents = 1100;
// More detectors than one site search takes, each with one stored event an hour after kT, in an
// order that interleaves the parts: detector i at kT + 1 h + ((i * 37) % 100) s.
constexpr int kManyDetectors = 100;
TGUID ManyDetector(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "{DE7E1000-0000-4000-8000-%012X}", i);
  return *TryStringToGUID(text);
}
constexpr TUTCTime kManyAt = kT + 3600 * 1000;

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Stored events of the yard detector at kT + each offset (seconds), one of another detector and,
// when asked, one whose source is the denied camera and those of the busy and the many
// detectors.
std::string StoredEvents(std::initializer_list<int> offsets, bool camera_event = false) {
  IVqDataPtr stored = CreateVqData();
  IVqDataPtr events = stored->WriteVqData("Events");
  for (int offset : offsets) {
    IVqDataPtr event = events->AddVqData();
    event->WriteInteger("EventCode", 4);
    event->WriteText("MessageText", "Stored " + std::to_string(offset));
    event->WriteGUID("SiteID", kSiteID);
    event->WriteGUID("DetectorID", kYard);
    event->WriteUTCTime("EventTime", kT + offset * 1000);
  }
  IVqDataPtr other = events->AddVqData();
  other->WriteGUID("DetectorID", kInput);
  other->WriteUTCTime("EventTime", kT + 1500);
  if (camera_event) {
    IVqDataPtr camera = events->AddVqData();
    camera->WriteText("MessageText", "Stored camera motion");
    camera->WriteGUID("DetectorID", kCameraMotion);
    camera->WriteGUID("SourceID", kDeniedCamera);
    camera->WriteUTCTime("EventTime", kT + 1700);
    for (int i = 1; i <= kBusyEvents; ++i) {
      IVqDataPtr busy = events->AddVqData();
      busy->WriteText("MessageText", "Busy " + std::to_string(i));
      busy->WriteGUID("DetectorID", kBusy);
      busy->WriteUTCTime("EventTime", kT + i * 1000);
    }
    for (int i = 0; i < kManyDetectors; ++i) {
      IVqDataPtr one = events->AddVqData();
      one->WriteText("MessageText", "Many " + std::to_string(i));
      one->WriteGUID("DetectorID", ManyDetector(i));
      one->WriteUTCTime("EventTime", kManyAt + (i * 37 % kManyDetectors) * 1000);
    }
  }
  stored->WriteVqData("HeldDetectorIDs")->AddGUID(kHeld);
  return VqDataToText(stored);
}

class GatewayAlarmsE2E : public testing::GatewayEndToEnd {
 protected:
  void SetUp() override {
    dir_ = ScratchPath("alarm_site");
    files_.push_back(dir_);
    const fs::path fixtures = fs::path(dir_) / "site";
    fs::create_directories(fixtures / "server0");
    fs::create_directories(fixtures / "server1");
    for (const char* name : {"AlarmManager.GetDetectors.txt", "AlarmManager.GetPartitions.txt",
                             "AlarmManager.GetActions.txt"}) {
      fs::copy_file(kAlarmFixtures + name, fixtures / name);
    }
    WriteFile(fixtures / "AlarmManager.SetPartitionArmedState@guest.error.txt",
              "# VqData\nText \"ExceptionClass\" = \"EVqSecurity\"\n"
              "Text \"ErrorMessage\" = \"You have no right to arm partitions\"\n");
    WriteFile(fixtures / "server0" / "EventQueryManager.StoredEvents.txt", StoredEvents({-2, 1, 3}, true));
    WriteFile(fixtures / "server1" / "EventQueryManager.StoredEvents.txt", StoredEvents({-1, 0, 2}));
    WriteFile(fs::path(dir_) / "site.ini",
              "[site]\nid = {5A17E000-0000-4000-8000-000000000701}\nserver_id = "
              "{5A17E000-0000-4000-8000-000000000702}\nname = Alarm Site\nhost = 127.0.0.1\nfixtures = site\n"
              "[users]\ndemo = plain:demo\nguest = plain:guest\n"
              "[denied_cameras]\nguest = {CA3E0000-0000-4000-8000-0000000000C1}\n");
    StartSite({.config = dir_ + "/site.ini", .args = {"--servers", "2", "--control", "--tls", "off"},
               .request_log = true});
    ASSERT_EQ(site_->Servers(), 2u);
    StartGateway({});
    ASSERT_NE(port_, 0);
  }

  // The site's control request; the answer (null: none).
  IVqDataPtr Control(const IVqDataPtr& request, int server = 0) { return SiteControl(request, size_t(server)); }

  // "StartEventQuery" with the call's own time-out; the phone waits longer than the gateway.
  IVqDataPtr Query(GatewayPhone& phone, TUTCTime start, int count, bool forward, int timeout_s = 60) {
    IVqDataPtr data = CreateVqData();
    IVqDataPtr params = data->WriteVqData("Params");
    params->WriteUTCTime("StartTime", start);
    params->WriteInteger("Count", count);
    params->WriteBoolean("Forward", forward);
    data->WriteVqData("DetectorIDs")->AddGUID(kYard);
    return phone.Call("EventQueryManager", "StartEventQuery", data, timeout_s);
  }

  // The site's control request that sends one signal of the yard detector.
  static IVqDataPtr YardSignal() {
    IVqDataPtr send = CreateVqData();
    send->WriteString("Action", "SendEvent");
    IVqDataPtr event = send->WriteVqData("Event");
    event->WriteGUID("DetectorID", kYard);
    event->WriteString("State", "desSignal");
    event->WriteString("DetectorEventType", "detSignal");
    return send;
  }

  static std::vector<std::string> Texts(const IVqDataPtr& reply) {
    std::vector<std::string> texts;
    IVqDataPtr events = reply->ReadVqData("Events");
    for (int i = 0; i < events->GetCount(); ++i) texts.push_back(events->ReadVqData(i)->ReadText("MessageText"));
    return texts;
  }

  std::string dir_;
};

TEST_F(GatewayAlarmsE2E, ListsArmsAndExecutesAsThePhoneUserAndFollowsTheSitesEvents) {
  GatewayPhone phone(port_, "demo", "demo");
  IVqDataPtr detectors = phone.Call("AlarmManager", "GetDetectors");
  ASSERT_TRUE(detectors);
  ASSERT_EQ(detectors->GetCount(), 3);
  std::vector<TGUID> ids;
  for (int i = 0; i < detectors->GetCount(); ++i) ids.push_back(detectors->ReadVqData(i)->ReadGUID("DetectorID"));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(detectors->ReadVqData(0)->ReadString("State"), "adsOnline");

  // Arming: exactly the two items reach the site, under the phone user's own name.
  IVqDataPtr arm = CreateVqData();
  arm->WriteGUID("PartitionID", kOffice);
  arm->WriteBoolean("Armed", true);
  IVqDataPtr armed = phone.Call("AlarmManager", "SetPartitionArmedState", arm);
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->GetCount(), 0);
  const std::string log = RequestLog();
  const size_t at = log.find("call=AlarmManager.SetPartitionArmedState");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string header = log.substr(log.rfind('#', at), at - log.rfind('#', at));
  EXPECT_TRUE(HasText(header, "user=demo")) << header;
  const std::string block = log.substr(at, log.find("\n\n", at) - at);
  EXPECT_TRUE(HasText(block, "GUID \"PartitionID\" = {BA570000-0000-4000-8000-000000000002}")) << block;
  EXPECT_TRUE(HasText(block, "Boolean \"Armed\" = True")) << block;
  // The call's "Data" holds these two items and nothing else.
  const size_t data_at = block.find("VqData \"Data\" {\n");
  ASSERT_NE(data_at, std::string::npos) << block;
  const std::string data = block.substr(data_at, block.find("\n}", data_at) - data_at);
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 2) << block;
  EXPECT_TRUE(HasText(site_->Output(), "partition Office armed by demo")) << site_->Output();
  // The site's list shows it at the next refresh.
  IVqDataPtr partitions = phone.Call("AlarmManager", "GetPartitions");
  ASSERT_EQ(partitions->GetCount(), 2);
  EXPECT_EQ(partitions->ReadVqData(1)->ReadGUID("PartitionID"), kOffice);
  EXPECT_TRUE(partitions->ReadVqData(1)->ReadBoolean("Armed", false));

  // "PartitionID" wins over "Partitions"; in a list, an item without an ID is skipped and a
  // missing "Armed" disarms.
  IVqDataPtr both = CreateVqData();
  both->WriteGUID("PartitionID", kPerimeter);
  both->WriteBoolean("Armed", true);
  both->WriteVqData("Partitions")->AddVqData()->WriteGUID("PartitionID", kOffice);
  phone.Call("AlarmManager", "SetPartitionArmedState", both);
  IVqDataPtr listed = CreateVqData();
  IVqDataPtr items = listed->WriteVqData("Partitions");
  items->AddVqData()->WriteBoolean("Armed", true);
  items->AddVqData()->WriteGUID("PartitionID", kOffice);
  phone.Call("AlarmManager", "SetPartitionArmedState", listed);
  const std::string out = site_->Output();
  EXPECT_TRUE(HasText(out, "partition Perimeter armed by demo")) << out;
  EXPECT_TRUE(HasText(out, "partition Office disarmed by demo")) << out;
  EXPECT_EQ(testing::CountText(RequestLog(), "call=AlarmManager.SetPartitionArmedState"), 3u);

  // Executing an action the site knows, and one it does not: the site's refusal comes back.
  IVqDataPtr execute = CreateVqData();
  execute->WriteGUID("ActionID", *TryStringToGUID("{AC710000-0000-4000-8000-000000000001}"));
  EXPECT_EQ(phone.Call("AlarmManager", "ExecuteAction", execute)->GetCount(), 0);
  execute->WriteGUID("ActionID", kOffice);
  try {
    phone.Call("AlarmManager", "ExecuteAction", execute);
    FAIL() << "an unknown action was executed";
  } catch (const std::exception& e) {
    EXPECT_TRUE(HasText(e.what(), "Invalid ActionID.")) << e.what();
  }

  // One signal of the yard detector once the gateway's event stream is up: the list shows it
  // from the stream (the list itself is not loaded again).
  ASSERT_TRUE(Eventually([&] { return HasText(site_->Output(), "events started on stream"); })) << site_->Output();
  IVqDataPtr sent = Control(YardSignal());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ReadInteger("Sent"), 1);
  EXPECT_TRUE(Eventually([&] {
    IVqDataPtr now = phone.Call("AlarmManager", "GetDetectors");
    return now->GetCount() == 3 && now->ReadVqData(0)->ReadString("State") == "adsSignal";
  })) << site_->Output();
  // The other detectors keep their state.
  EXPECT_EQ(phone.Call("AlarmManager", "GetDetectors")->ReadVqData(2)->ReadString("State"), "adsOffline");
}

// The gateway follows the site's events from the phone's first alarm call on; a signal between
// the login (whose join loaded the list) and that call shows in the first list all the same,
// sent once.
TEST_F(GatewayAlarmsE2E, ASignalBeforeThePhonesFirstAlarmCallShowsInItsFirstList) {
  GatewayPhone phone(port_, "demo", "demo");
  ASSERT_TRUE(Control(YardSignal()));
  IVqDataPtr detectors = phone.Call("AlarmManager", "GetDetectors");
  ASSERT_TRUE(detectors);
  ASSERT_EQ(detectors->GetCount(), 3);
  EXPECT_EQ(detectors->ReadVqData(0)->ReadGUID("DetectorID"), kYard);
  EXPECT_EQ(detectors->ReadVqData(0)->ReadString("State"), "adsSignal");
  EXPECT_EQ(detectors->ReadVqData(2)->ReadString("State"), "adsOffline");
}

TEST_F(GatewayAlarmsE2E, AUserWithoutTheRightGetsTheSitesRefusalText) {
  GatewayPhone phone(port_, "guest", "guest");
  IVqDataPtr arm = CreateVqData();
  IVqDataPtr list = arm->WriteVqData("Partitions");
  IVqDataPtr item = list->AddVqData();
  item->WriteGUID("PartitionID", kPerimeter);
  try {
    phone.Call("AlarmManager", "SetPartitionArmedState", arm);
    FAIL() << "the arm was reported as done";
  } catch (const std::exception& e) {
    EXPECT_TRUE(HasText(e.what(), "You have no right to arm partitions")) << e.what();
  }
  EXPECT_FALSE(HasText(site_->Output(), "disarmed by guest"));
}

TEST_F(GatewayAlarmsE2E, EventQueryMergesBothServersOnTheRequestedSideAndSurvivesOneDown) {
  GatewayPhone phone(port_, "demo", "demo");
  EXPECT_EQ(Texts(Query(phone, kT, 2, true)), (std::vector<std::string>{"Stored 1", "Stored 2"}));
  EXPECT_EQ(Texts(Query(phone, kT, 2, false)), (std::vector<std::string>{"Stored -2", "Stored -1"}));
  EXPECT_EQ(Texts(Query(phone, kT, 10, true)), (std::vector<std::string>{"Stored 1", "Stored 2", "Stored 3"}));
  // The events keep the site's own ID (the live relay's events carry the gateway's).
  IVqDataPtr first = Query(phone, kT, 1, true)->ReadVqData("Events")->ReadVqData(0);
  EXPECT_EQ(first->ReadGUID("SiteID"), kSiteID);
  EXPECT_NE(first->ReadGUID("SiteID"), phone.Site()->ReadGUID("SiteID"));

  IVqDataPtr stop = CreateVqData();
  stop->WriteString("Action", "StopServer");
  stop->WriteInteger("Server", 1);
  Control(stop);
  EXPECT_EQ(Texts(Query(phone, kT, 2, true)), (std::vector<std::string>{"Stored 1", "Stored 3"}));
}

// The site withholds the events of a camera from a user without the right to it: through the
// gateway that user gets neither the live event nor the stored one, which another user gets.
TEST_F(GatewayAlarmsE2E, AUserWithoutTheRightToACameraGetsNoneOfItsEvents) {
  GatewayPhone demo(port_, "demo", "demo"), guest(port_, "guest", "guest");
  auto demo_events = std::make_shared<testing::StreamRecorder>();
  auto guest_events = std::make_shared<testing::StreamRecorder>();
  std::vector<IVqClientSessionPtr> streams;
  for (auto [phone, recorder] : {std::pair{&demo, demo_events}, std::pair{&guest, guest_events}}) {
    const TGUID stream_id = CreateGUID();
    streams.push_back(phone->OpenStream(stream_id, recorder));
    IVqDataPtr start = CreateVqData();
    start->WriteGUID("StreamID", stream_id);
    ASSERT_TRUE(phone->Call("EventMonitoringManager", "StartEventMonitoringTCP", start));
  }
  ASSERT_TRUE(Eventually([&] { return testing::CountText(site_->Output(), "events started on stream") == 2; }))
      << site_->Output();

  // The camera's motion, then an event of no camera: both reach demo, only the second reaches
  // guest; a stream keeps the site's order, so once it is there the first was dealt with.
  auto send = [&](const char* text, const TGUID& source) {
    IVqDataPtr request = CreateVqData();
    request->WriteString("Action", "SendEvent");
    request->WriteInteger("Server", 0);
    IVqDataPtr event = request->WriteVqData("Event");
    event->WriteText("MessageText", text);
    event->WriteGUID("DetectorID", kCameraMotion);
    if (!source.IsNull()) event->WriteGUID("SourceID", source);
    return Control(request);
  };
  IVqDataPtr sent = send("Camera motion", kDeniedCamera);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ReadInteger("Sent"), 1);
  EXPECT_EQ(sent->ReadInteger("Withheld"), 1);
  ASSERT_TRUE(send("Site event", TGUID{}));
  ASSERT_TRUE(Eventually([&] { return demo_events->Count() == 2 && guest_events->Count() == 1; }))
      << demo_events->Count() << " " << guest_events->Count();
  auto text_of = [](const IVqDataPtr& packet) { return packet->ReadVqData("Data")->ReadString("MessageText"); };
  EXPECT_TRUE(HasText(text_of(guest_events->Last()), "Site event")) << text_of(guest_events->Last());
  {
    std::lock_guard<std::mutex> g(demo_events->lock);
    EXPECT_TRUE(HasText(text_of(demo_events->packets[0]), "Camera motion")) << text_of(demo_events->packets[0]);
  }
  for (const IVqClientSessionPtr& stream : streams) stream->Disconnect();

  // A search of both detectors: guest's leaves the camera's stored event out.
  IVqDataPtr query = CreateVqData();
  IVqDataPtr params = query->WriteVqData("Params");
  params->WriteUTCTime("StartTime", kT);
  params->WriteInteger("Count", 10);
  params->WriteBoolean("Forward", true);
  IVqDataPtr ids = query->WriteVqData("DetectorIDs");
  ids->AddGUID(kInput);
  ids->AddGUID(kCameraMotion);
  const std::vector<std::string> demo_found = Texts(demo.Call("EventQueryManager", "StartEventQuery", query, 60));
  const std::vector<std::string> guest_found = Texts(guest.Call("EventQueryManager", "StartEventQuery", query, 60));
  EXPECT_EQ(demo_found.size(), 3u);
  EXPECT_EQ(std::count(demo_found.begin(), demo_found.end(), "Stored camera motion"), 1);
  EXPECT_EQ(guest_found.size(), 2u);
  EXPECT_EQ(std::count(guest_found.begin(), guest_found.end(), "Stored camera motion"), 0);
}

// Requests the search itself answers are answered, not refused: without a Count, or with 0,
// the site is asked for 0 events (and here finds none), a Count above the bound is cut to it in
// what the site is asked for and in the answer, and no detectors find nothing without a search.
TEST_F(GatewayAlarmsE2E, EventQueryAnswersWhatTheSearchAnswersAndCutsCountsToTheBound) {
  GatewayPhone phone(port_, "demo", "demo");
  auto query = [&](std::optional<int> count, const std::vector<TGUID>& detectors) {
    IVqDataPtr data = CreateVqData();
    IVqDataPtr params = data->WriteVqData("Params");
    params->WriteUTCTime("StartTime", kT);
    if (count) params->WriteInteger("Count", *count);
    IVqDataPtr ids = data->WriteVqData("DetectorIDs");
    for (const TGUID& id : detectors) ids->AddGUID(id);
    return phone.Call("EventQueryManager", "StartEventQuery", data, 60);
  };
  for (std::optional<int> count : {std::optional<int>(), std::optional<int>(0)}) {
    SCOPED_TRACE(count ? "Count 0" : "no Count");
    IVqDataPtr answer = query(count, {kYard});
    ASSERT_TRUE(answer && answer->Exists("Events"));
    EXPECT_EQ(answer->ReadVqData("Events")->GetCount(), 0);
  }
  EXPECT_EQ(testing::CountText(site_->Output(), ": 0 events"), 4u) << site_->Output();  // two servers, twice

  const std::vector<std::string> cut = Texts(query(kBusyEvents, {kBusy}));
  ASSERT_EQ(cut.size(), 1000u);
  EXPECT_EQ(cut.front(), "Busy 1");
  EXPECT_EQ(cut.back(), "Busy 1000");
  EXPECT_TRUE(HasText(site_->Output(), "for detector " + GUIDToString(kBusy) + " on server 0: 1000 events"))
      << site_->Output();

  const size_t searched = testing::CountText(site_->Output(), "event query of");
  IVqDataPtr none = query(5, {});
  ASSERT_TRUE(none && none->Exists("Events"));
  EXPECT_EQ(none->ReadVqData("Events")->GetCount(), 0);
  EXPECT_EQ(testing::CountText(site_->Output(), "event query of"), searched);
}

// 100 detectors are more than one search takes: they are searched in two parts, every detector
// on both servers, and the answer holds the events of both parts in time order.
TEST_F(GatewayAlarmsE2E, EventQueryOfManyDetectorsSearchesInPartsAndMergesInTimeOrder) {
  GatewayPhone phone(port_, "demo", "demo");
  IVqDataPtr data = CreateVqData();
  IVqDataPtr params = data->WriteVqData("Params");
  params->WriteUTCTime("StartTime", kManyAt - 1);
  params->WriteInteger("Count", 60);
  IVqDataPtr ids = data->WriteVqData("DetectorIDs");
  for (int i = 0; i < kManyDetectors; ++i) ids->AddGUID(ManyDetector(i));
  IVqDataPtr answer = phone.Call("EventQueryManager", "StartEventQuery", data, 60);
  const std::vector<std::string> texts = Texts(answer);
  ASSERT_EQ(texts.size(), 60u);
  std::vector<TUTCTime> times;
  IVqDataPtr events = answer->ReadVqData("Events");
  for (int i = 0; i < events->GetCount(); ++i) times.push_back(events->ReadVqData(i)->ReadUTCTime("EventTime"));
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  // The 60 nearest: detector i at second (37 i) % 100, so seconds 0..59 in order.
  for (int second = 0; second < 60; ++second) {
    int detector = 0;
    while (detector * 37 % kManyDetectors != second) ++detector;
    EXPECT_EQ(texts[size_t(second)], "Many " + std::to_string(detector));
  }
  // Both parts took part: detectors of the first 64 and of the last 36 are in the answer.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Many 3"), texts.end());  // second 11
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Many 65"), texts.end());  // second 5
  for (int i = 0; i < kManyDetectors; ++i) {
    for (int server = 0; server < 2; ++server) {
      EXPECT_TRUE(HasText(site_->Output(), "for detector " + GUIDToString(ManyDetector(i)) + " on server " +
                                               std::to_string(server)))
          << i << " " << server;
    }
  }
}

// A search the site never completes ends at the call's time-out.
TEST_F(GatewayAlarmsE2E, EventQueryEndsASearchThatNeverCompletes) {
  GatewayPhone phone(port_, "demo", "demo");
  // The site never completes the search of the held detector: the call's 3-second time-out ends
  // it, the site's sessions are stopped, and the answer has no events at all.
  IVqDataPtr held = CreateVqData();
  IVqDataPtr params = held->WriteVqData("Params");
  params->WriteUTCTime("StartTime", kT);
  params->WriteInteger("Count", 5);
  held->WriteVqData("DetectorIDs")->AddGUID(kHeld);
  IVqDataPtr answer = phone.Call("EventQueryManager", "StartEventQuery", held, 3, 60);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->Exists("Events"));
  EXPECT_TRUE(Eventually([&] { return testing::CountText(site_->Output(), "event query stopped on server") == 2; }))
      << site_->Output();
  // The next search runs as usual.
  EXPECT_EQ(Texts(Query(phone, kT, 1, true)), (std::vector<std::string>{"Stored 1"}));
}

}  // namespace
}  // namespace vq
