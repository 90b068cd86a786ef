// The client event monitoring against a real simulated site of three servers: the events of
// the site reach every subscriber through a "Stream" session to the primary server; after a
// failover the subscription comes back on the new primary with a new stream ID and the lost
// server is not asked to stop; the last unsubscribe sends "StopEventMonitoringTCP"; a virtual
// site opens nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "site/connection_manager.h"
#include "site/events/client_event_monitoring.h"
#include "site/stream/stream_reader.h"
#include "site/site_test_util.h"

namespace vq {
namespace {

using testing::AdminAt;
using testing::Contains;
using testing::Eventually;
using testing::ServerID;
using testing::SiteSim;

const bool kEventsClientMonitoringCatalogue = testing::RegisterSiteCatalogue();

constexpr char kStart[] = "call=EventMonitoringManager.StartEventMonitoringTCP";
constexpr char kStop[] = "call=EventMonitoringManager.StopEventMonitoringTCP";

struct Received {
  std::mutex lock;
  std::vector<IVqEventPtr> events;
  TVqEventStreamReadEvent Handler() {
    return [this](const IVqEventStreamPtr&, const IVqEventPtr& e) {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(e);
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return events.size();
  }
  IVqEventPtr Last() {
    std::lock_guard<std::mutex> g(lock);
    return events.empty() ? nullptr : events.back();
  }
};

// The GUID that follows `item` in a request record of the site's log; null when absent.
TGUID GUIDAfter(const std::string& record, const std::string& item) {
  const size_t at = record.find(item);
  if (at == std::string::npos) return TGUID{};
  const size_t open = record.find('{', at);
  if (open == std::string::npos) return TGUID{};
  return TryStringToGUID(record.substr(open, 38)).value_or(TGUID{});
}

// A control request of the site through server `via`: {Action: "SendEvent", ...}; the number
// of event datagrams the site sent.
int SendEvent(const SiteSim& site, int via, int32_t code, const std::string& text) {
  IVqDataPtr request = CreateVqData();
  request->WriteString("Action", "SendEvent");
  IVqDataPtr event = CreateVqData();
  event->WriteInteger("EventCode", code);
  event->WriteText("MessageText", text);
  request->WriteVqData("Event", event);
  IVqDataPtr answer = site.Request(via, "SiteSimControl", request, "events control");
  return answer ? answer->ReadInteger("Sent") : -1;
}

// Says its site is virtual, as the client site manager of such a site does.
struct VirtualSiteManager : IVqClientSiteComponent {
  std::string GetComponentID() const override { return "SiteManager"; }
  bool GetVirtualSite() override { return true; }
};

class ClientEventMonitoringTest : public testing::CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    InitStreamReader();
    manager = CreateConnectionManager();
  }
  void TearDown() override {
    if (engine) engine->Stop();
    engine.reset();
    manager.reset();
    connection.reset();
    site.reset();  // after the links to it, so its end is not a failover to run first
    StopStreamReader();
    DoneStreamReader();
    CommunicationFixture::TearDown();
  }
  // A site of `servers` servers, its connection in the manager with the primary server
  // connected, and a started engine.
  void Connect(int servers) {
    site = std::make_unique<SiteSim>(servers);
    TVqSiteConnectionParams params = AdminAt(site->Address(0));
    params.Events = std::dynamic_pointer_cast<IVqSiteConnectionEvents>(manager);
    connection = CreateSiteConnection(std::move(params));
    manager->AddNewSiteConnectionToList(connection, true);
    engine = CreateClientEventMonitoring(manager, false, host_id);
    engine->Start();
  }
  int PrimaryIndex() const {
    for (int i = 0; i < 3; ++i) {
      if (connection->GetPrimaryServerID() == ServerID(i)) return i;
    }
    return -1;
  }

  const TGUID host_id = CreateGUID();
  std::unique_ptr<SiteSim> site;
  IVqConnectionManagerPtr manager;
  IVqSiteConnectionPtr connection;
  std::shared_ptr<TVqClientEventMonitoring> engine;
};

TEST_F(ClientEventMonitoringTest, EventsReachEverySubscriberAndTheLastUnsubscribeStopsThem) {
  Connect(3);
  const int primary = PrimaryIndex();
  ASSERT_GE(primary, 0);
  Received a, b;
  IVqEventStreamPtr sa = engine->SubscribeEventStream(testing::kSiteID, a.Handler());
  IVqEventStreamPtr sb = engine->SubscribeEventStream(testing::kSiteID, b.Handler());
  ASSERT_TRUE(Eventually([&] { return site->Requests(kStart).size() == 1; })) << site->RequestLog();
  const std::string start = site->Requests(kStart)[0];
  EXPECT_TRUE(Contains(start, "server=" + std::to_string(primary) + " ")) << start;
  const TGUID stream = GUIDAfter(start, "StreamID");
  EXPECT_FALSE(stream.IsNull()) << start;
  EXPECT_EQ(GUIDAfter(start, "SiteID"), testing::kSiteID);
  EXPECT_EQ(GUIDAfter(start, "HostID"), host_id);
  EXPECT_FALSE(Contains(start, "RequestHiddenDetectorEvents")) << start;

  // The log shows the start request before the server has taken it: send until it has (a
  // send before that reaches nobody).
  ASSERT_TRUE(Eventually([&] { return SendEvent(*site, primary, 42, "Door open") == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.Count() == 1 && b.Count() == 1; }));
  IVqEventPtr e = a.Last();
  EXPECT_EQ(e->GetEventCode(), 42);
  EXPECT_EQ(e->GetEventMessageText(), "Door open");
  EXPECT_EQ(e->GetSiteID(), testing::kSiteID);
  EXPECT_EQ(b.Last(), e) << "one event object for every subscriber";

  engine->UnsubscribeEventStream(sa);
  EXPECT_TRUE(site->Requests(kStop).empty()) << "a subscriber is left";
  engine->UnsubscribeEventStream(sb);
  ASSERT_EQ(site->Requests(kStop).size(), 1u);
  const std::string stop = site->Requests(kStop)[0];
  EXPECT_TRUE(Contains(stop, "server=" + std::to_string(primary) + " ")) << stop;
  EXPECT_EQ(GUIDAfter(stop, "StreamID"), stream);
  EXPECT_EQ(GUIDAfter(stop, "SiteID"), testing::kSiteID);
  EXPECT_EQ(SendEvent(*site, primary, 43, "Nobody listens"), 0);
}

TEST_F(ClientEventMonitoringTest, AfterAFailoverTheNewPrimaryStreamsUnderANewIDAndTheLostOneIsNotAsked) {
  Connect(3);
  const int first = PrimaryIndex();
  ASSERT_GE(first, 0);
  Received a;
  IVqEventStreamPtr sa = engine->SubscribeEventStream(testing::kSiteID, a.Handler());
  ASSERT_TRUE(Eventually([&] { return site->Requests(kStart).size() == 1; }));
  const TGUID old_stream = GUIDAfter(site->Requests(kStart)[0], "StreamID");
  ASSERT_TRUE(Eventually([&] { return SendEvent(*site, first, 1, "Before") == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.Count() == 1; }));

  site->StopServer(first);
  // The stream is lost with its server; 5 s later the engine starts again on the new primary.
  ASSERT_TRUE(Eventually([&] { return site->Requests(kStart).size() == 2; })) << site->RequestLog();
  const std::string again = site->Requests(kStart)[1];
  const int second = PrimaryIndex();
  ASSERT_GE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Contains(again, "server=" + std::to_string(second) + " ")) << again;
  const TGUID new_stream = GUIDAfter(again, "StreamID");
  EXPECT_FALSE(new_stream.IsNull());
  EXPECT_NE(new_stream, old_stream);
  EXPECT_TRUE(site->Requests(kStop).empty()) << "the lost server was asked to stop";
  ASSERT_TRUE(Eventually([&] { return SendEvent(*site, second, 2, "After") == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.Count() == 2; }));
  EXPECT_EQ(a.Last()->GetEventCode(), 2);

  engine->UnsubscribeEventStream(sa);
  ASSERT_EQ(site->Requests(kStop).size(), 1u);
  EXPECT_TRUE(Contains(site->Requests(kStop)[0], "server=" + std::to_string(second) + " "));
  EXPECT_EQ(GUIDAfter(site->Requests(kStop)[0], "StreamID"), new_stream);
}

TEST_F(ClientEventMonitoringTest, AVirtualSiteOpensNoStreamAndSendsNoRequest) {
  Connect(1);
  connection->GetSiteComponentRegistry().RegisterComponent(std::make_shared<VirtualSiteManager>());
  Received a;
  IVqEventStreamPtr sa = engine->SubscribeEventStream(testing::kSiteID, a.Handler());
  // A probe reader queued after the subscription: once it is bound, a stream the
  // subscription had queued first would have been bound too.
  struct Probe : IVqStreamReaderEvents {
    std::atomic<int> connects{0};
    void OnRead(const TVqStreamData&) override {}
    void OnTCPConnect(const TGUID&) override { ++connects; }
    void OnTCPDisconnect(const TGUID&) override {}
  };
  auto probe = std::make_shared<Probe>();
  IVqStreamReaderTCPSessionPtr reader =
      CreateStreamReaderServerTCPSession(CreateGUID(), manager, testing::kSiteID, ServerID(0), nullptr, "probe");
  reader->Start(probe);
  ASSERT_TRUE(Eventually([&] { return probe->connects.load() == 1; }));
  reader->Disconnect();
  engine->UnsubscribeEventStream(sa);
  EXPECT_EQ(testing::Count(site->Output(), "opened Stream session"), 1u) << site->Output();
  const std::string log = site->RequestLog();
  EXPECT_FALSE(Contains(log, "EventMonitoringManager")) << log;
}

}  // namespace
}  // namespace vq
