// The gateway's call dispatch: the table's routes for the procedures the gateway knows, and a
// component added by one registration, made per client and reached over real sockets through
// a gateway in this process, without any change to the client class.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/manager/communication.h"
#include "data/config/config_storage.h"
#include "data/vq_data.h"
#include "gateway/components/gateway_components.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "gateway/service/gateway_service.h"
#include "support/eventually.h"
#include "support/gateway_phone.h"
#include "support/log_capture.h"

#include "site/site_test_util.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::GatewayPhone;
using testing::SiteSim;
using Kind = TVqGatewayRouteKind;

const bool kGatewayDispatchCatalogue = testing::RegisterSiteCatalogue();

// A gateway on a free port, without TLS, in front of the site's first server, with the table.
TVqGatewayServerOptions OptionsFor(const SiteSim& site, TVqGatewayDispatchTable table) {
  TVqGatewayServerOptions options;
  options.Config.Port = 0;
  options.Config.TlsLevel = csDisabled;
  options.Config.Servers = {site.Address(0)};
  options.Dispatch = std::make_shared<const TVqGatewayDispatchTable>(std::move(table));
  return options;
}

TEST(GatewayDispatchTableTest, RoutesEveryKnownProcedureOnce) {
  struct Case {
    const char* component;
    const char* proc;
    TVqClientType client_type;
    int32_t phone_timeout_s;
    Kind kind;
    int32_t timeout_s;
  };
  const TVqGatewayDispatchTablePtr table = DefaultGatewayDispatchTable();
  for (const Case& c : {
           Case{"DeviceManager", "GetDeviceList", ctGateway, 0, Kind::Forward, 0},
           Case{"DeviceManager", "GetDeviceList", ctGateway, 12, Kind::Forward, 12},
           Case{"DeviceManager", "GetDeviceList", ctGateway, 1000000, Kind::Forward, kGatewayMaxCallTimeoutS},
           Case{"DeviceManager", "DeleteDevice", ctGateway, 0, Kind::Empty, 0},
           Case{"SecurityManager", "QueryRTSPUser", ctRTSPGateway, 0, Kind::Forward, 300},
           Case{"SecurityManager", "QueryRTSPUser", ctGateway, 0, Kind::Refuse, 0},
           Case{"SiteManager", "KickUsers", ctGateway, 0, Kind::Component, 300},
           Case{"SiteManager", "KickUsers", ctGateway, 7, Kind::Component, 7},
           Case{"SiteManager", "GetSiteInfo", ctGateway, 0, Kind::Empty, 0},
           Case{"CameraManager", "GetCameraList", ctGateway, 0, Kind::Component, 0},
           Case{"CameraManager", "AnyOther", ctGateway, 9, Kind::Component, 9},
           Case{"EventMonitoringManager", "StartEventMonitoringTCP", ctGateway, 0, Kind::Component, 0},
           Case{"EventMonitoringManager", "StopEventMonitoringTCP", ctGateway, 0, Kind::Component, 0},
           Case{"EventMonitoringManager", "GetEventList", ctGateway, 0, Kind::Empty, 0},
           Case{"EventMonitoringManager", "startEventMonitoringTCP", ctGateway, 0, Kind::Empty, 0},
           Case{"CameraManager", "SetPTZCommand", ctGateway, 0, Kind::Component, 0},
           Case{"CameraManager", "GetImage", ctGateway, 0, Kind::Component, 0},
           Case{"VideoMonitoringManager", "StartVideoMonitoringTCP", ctGateway, 0, Kind::Component, 0},
           Case{"VideoMonitoringManager", "SetVideoMonitoringCompression", ctGateway, 0, Kind::Component, 0},
           Case{"VideoMonitoringManager", "Other", ctGateway, 0, Kind::Empty, 0},
           Case{"PlaybackManager", "StepForward", ctGateway, 0, Kind::Component, 0},
           Case{"PlaybackManager", "Anything", ctGateway, 0, Kind::Empty, 0},
           Case{"AlarmManager", "GetDetectors", ctGateway, 0, Kind::Component, 0},
           Case{"AlarmManager", "Anything", ctGateway, 0, Kind::Component, 0},
           Case{"EventQueryManager", "StartEventQuery", ctGateway, 0, Kind::Component, 300},
           Case{"EventQueryManager", "Anything", ctGateway, 0, Kind::Component, 300},
           Case{"PushMessageManager", "UpdateSettings", ctGateway, 0, Kind::Component, 0},
           Case{"PushMessageManager", "Other", ctGateway, 0, Kind::Empty, 0},
           Case{"cameraManager", "GetCameraList", ctGateway, 0, Kind::Unknown, 0},
       }) {
    SCOPED_TRACE(std::string(c.component) + "." + c.proc);
    const TVqGatewayRoute route = table->Route(c.component, c.proc, c.client_type, c.phone_timeout_s);
    EXPECT_EQ(route.Kind, c.kind);
    if (c.kind == Kind::Forward || c.kind == Kind::Component) {
      EXPECT_EQ(route.TimeoutS, c.timeout_s);
    }
  }
  EXPECT_EQ(table->Route("SecurityManager", "QueryRTSPUser", ctGateway, 0).Refusal, TVqGatewayRefusal::NotAllowed);
}

TEST(GatewayDispatchTableTest, ARegistrationReplacesTheRefusalAndIsMadeOnce) {
  TVqGatewayDispatchTable table = MakeGatewayDispatchTable();
  table.Refuse("TestLaterManager", "Later");
  EXPECT_EQ(table.Route("TestLaterManager", "Later", ctGateway, 0).Kind, Kind::Refuse);
  const size_t before = table.GetComponentCount();
  auto factory = [](IVqGatewayServiceContext&, IVqGatewayComponentContext&) -> IVqGatewayComponentPtr {
    return nullptr;
  };
  table.Register("TestLaterManager", {}, factory, 60);
  EXPECT_EQ(table.GetComponentCount(), before + 1);
  const TVqGatewayRoute route = table.Route("TestLaterManager", "Later", ctGateway, 0);
  EXPECT_EQ(route.Kind, Kind::Component);
  EXPECT_EQ(route.ComponentIndex, before);
  EXPECT_EQ(route.TimeoutS, 60);
  EXPECT_EQ(table.GetComponentID(before), "TestLaterManager");
  EXPECT_THROW(table.Register("TestLaterManager", {}, factory), EVqGateway);
  EXPECT_THROW(table.Register("PushMessageManager", {}, factory), EVqGateway);  // the gateway's own
  EXPECT_THROW(table.Register("Other", {}, nullptr), EVqGateway);
}

// A component a later relay would be: it answers from its context and counts its lives.
struct EchoRecord {
  std::mutex lock;
  std::vector<std::string> made_for;  // login names, one per component made
  std::atomic<int> stopped{0};
};

class TestEchoComponent final : public IVqGatewayComponent {
 public:
  TestEchoComponent(IVqGatewayComponentContext& context, std::shared_ptr<EchoRecord> record)
      : context_(context), record_(std::move(record)) {
    std::lock_guard<std::mutex> g(record_->lock);
    record_->made_for.push_back(context.GetLoginName());
  }
  IVqDataPtr ProcessCall(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override {
    IVqDataPtr reply = CreateVqData();
    reply->WriteString("Proc", proc_name);
    reply->WriteInteger("Value", data->ReadInteger("Value", -1));
    reply->WriteInteger("Timeout", timeout_s);
    reply->WriteGUID("SiteID", context_.GetSiteConnection()->GetSiteID());
    reply->WriteGUID("OwnSiteID", context_.GetOwnSiteID());
    return reply;
  }
  void Stop() override { ++record_->stopped; }

 private:
  IVqGatewayComponentContext& context_;
  std::shared_ptr<EchoRecord> record_;
};

TEST(GatewayDispatchSeamTest, ANewComponentIsOneRegistrationAndItsCallsFollowTheTable) {
  SiteSim site(1);
  auto record = std::make_shared<EchoRecord>();
  TVqGatewayDispatchTable table = MakeGatewayDispatchTable();
  table.Register(
      "TestEchoManager", {"Echo"},
      [record](IVqGatewayServiceContext&, IVqGatewayComponentContext& context) {
        return std::make_shared<TestEchoComponent>(context, record);
      },
      45);

  TVqGatewayServerOptions options = OptionsFor(site, std::move(table));
  TVqGatewayService service(std::move(options));
  service.Start();
  const TVqGatewayServerPtr& gateway = service.GetServer();
  {
    GatewayPhone phone(service.GetPort(), "admin", "admin-secret");
    IVqDataPtr data = CreateVqData();
    data->WriteInteger("Value", 42);
    for (int i = 0; i < 2; ++i) {
      IVqDataPtr reply = phone.Call("TestEchoManager", "Echo", data, i == 0 ? 0 : 20);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->ReadString("Proc"), "Echo");
      EXPECT_EQ(reply->ReadInteger("Value"), 42);
      EXPECT_EQ(reply->ReadInteger("Timeout"), i == 0 ? 45 : 20);  // the route's own, or the phone's
      EXPECT_EQ(reply->ReadGUID("SiteID"), testing::kSiteID);
      EXPECT_EQ(reply->ReadGUID("OwnSiteID"), gateway->GetOwnSiteID());
    }
    // A procedure the registration does not list: no document, and nothing made for it.
    IVqDataPtr other = phone.Call("TestEchoManager", "Other", data);
    EXPECT_TRUE(!other || other->GetCount() == 0);
    // The gateway's own rows still hold beside it.
    try {
      phone.Call("SecurityManager", "QueryRTSPUser", data);
      FAIL() << "served";
    } catch (const std::exception& e) {
      EXPECT_TRUE(testing::Contains(e.what(), "not allowed")) << e.what();
    }
    {
      std::lock_guard<std::mutex> g(record->lock);
      EXPECT_EQ(record->made_for, std::vector<std::string>{"admin"});  // once per client
    }
    EXPECT_EQ(record->stopped.load(), 0);
  }
  // The phone's session ended: its client let go of the component, stopping it first.
  EXPECT_TRUE(Eventually([&] { return record->stopped.load() == 1; }));
  service.Stop();
  EXPECT_EQ(record->stopped.load(), 1);
}

// A component of the service's own parts: it reports what it reaches of the service and keeps
// a value in the gateway's local storage.
class TestServicePartsComponent final : public IVqGatewayComponent {
 public:
  explicit TestServicePartsComponent(IVqGatewayServiceContext& service) : service_(service) {}
  IVqDataPtr ProcessCall(const std::string&, const IVqDataPtr& data, int32_t) override {
    IVqDataPtr reply = CreateVqData();
    IVqCommunicationPtr communication = service_.GetCommunication();
    reply->WriteGUID("HostID", communication ? communication->GetLocalHostID() : TGUID{});
    reply->WriteBoolean("StreamWriter", service_.GetStreamWriter() != nullptr);
    reply->WriteBoolean("Push", service_.GetPushManager() != nullptr);
    if (TVqConfig* storage = service_.GetLocalStorage()) {
      storage->LockWrite("TestServiceParts")->WriteString("Kept", data->ReadString("Keep"));
      storage->UnlockWrite("TestServiceParts");
      reply->WriteBoolean("Stored", true);
    }
    return reply;
  }

 private:
  IVqGatewayServiceContext& service_;
};

TEST(GatewayDispatchSeamTest, AComponentReachesTheServicesPartsThroughItsContext) {
  SiteSim site(1);
  const std::filesystem::path state =
      std::filesystem::temp_directory_path() / ("vq_gateway_parts_" + GUIDToString(CreateGUID()));
  std::filesystem::create_directories(state);
  TVqGatewayDispatchTable table = MakeGatewayDispatchTable();
  table.Register("TestServicePartsManager", {"Describe"},
                 [](IVqGatewayServiceContext& service, IVqGatewayComponentContext&) {
                   return std::make_shared<TestServicePartsComponent>(service);
                 });
  TVqGatewayServerOptions options = OptionsFor(site, std::move(table));
  options.StateDir = state.string();
  TVqGatewayService service(std::move(options));
  service.Start();
  {
    GatewayPhone phone(service.GetPort(), "admin", "admin-secret");
    IVqDataPtr data = CreateVqData();
    data->WriteString("Keep", "by the component");
    IVqDataPtr reply = phone.Call("TestServicePartsManager", "Describe", data);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->ReadGUID("HostID"), service.GetCommunication()->GetLocalHostID());
    EXPECT_TRUE(reply->ReadBoolean("StreamWriter"));
    EXPECT_FALSE(reply->ReadBoolean("Push"));  // no push service account configured
    EXPECT_TRUE(reply->ReadBoolean("Stored"));
    TVqConfig* storage = service.GetLocalStorage();
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->LockRead("TestServiceParts")->ReadString("Kept"), "by the component");
    storage->UnlockRead("TestServiceParts");
    // Push is one more registration of the gateway's table: without an account its calls get
    // no document.
    IVqDataPtr push = phone.Call("PushMessageManager", "SubscribePushMessages", CreateVqData());
    EXPECT_TRUE(!push || push->GetCount() == 0);
  }
  service.Stop();
  std::filesystem::remove_all(state);
}

// What the service needs of a component beyond its calls comes through the table: the parts
// a component runs once per run of the service start after the gateway server and stop, in
// the reverse order, before it; one that starts nothing is not stopped; the clients' camera
// list is the one a component registered, and only one may.
TEST(GatewayDispatchSeamTest, ServicePartsAndTheCameraListComeThroughTheTable) {
  SiteSim site(1);
  std::vector<std::string> events;
  TVqGatewayDispatchTable table = MakeGatewayDispatchTable();
  EXPECT_THROW(table.SetCameras([](const TGUID&, std::function<IVqSiteConnectionPtr()>) {
                 return std::unique_ptr<IVqGatewayCameras>();
               }),
               EVqGateway);
  for (const char* name : {"first", "second"}) {
    table.AddServicePart(name, [&events, name](const TVqGatewayServicePartArgs& args) -> TVqGatewayServicePartStop {
      events.push_back(std::string("start ") + name);
      EXPECT_NE(args.Config, nullptr);
      EXPECT_FALSE(args.OwnServerID.IsNull());
      EXPECT_NE(args.Communication, nullptr);
      EXPECT_NE(args.Context, nullptr);
      return [&events, name] { events.push_back(std::string("stop ") + name); };
    });
  }
  table.AddServicePart("idle", [&events](const TVqGatewayServicePartArgs&) -> TVqGatewayServicePartStop {
    events.push_back("start idle");
    return {};
  });
  TVqGatewayService service(OptionsFor(site, std::move(table)));
  service.Start();
  {
    // The camera list is the gateway's own: the site's cameras under the gateway's server.
    GatewayPhone phone(service.GetPort(), "admin", "admin-secret");
    const IVqDataPtr list = phone.Call("CameraManager", "GetCameraList", CreateVqData());
    ASSERT_NE(list, nullptr);
    const IVqDataPtr cameras = list->ReadVqData("Cameras");
    ASSERT_GT(cameras->GetCount(), 0);
    EXPECT_EQ(cameras->ReadVqData(0)->ReadGUID("ServerID"), service.GetServer()->GetOwnServerID());
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start first", "start second", "start idle"}));
  service.Stop();
  EXPECT_EQ(events, (std::vector<std::string>{"start first", "start second", "start idle", "stop second",
                                              "stop first"}));
  EXPECT_THROW(TVqGatewayDispatchTable{}.MakeCameras(TGUID{}, [] { return IVqSiteConnectionPtr(); }), EVqGateway);
}

// A phone's call costs one line of the log at the default level, whichever road it takes:
// forwarded to the site, served by a component, or refused.
TEST(GatewayDispatchSeamTest, EachCallIsOneLineOfTheLog) {
  SiteSim site(1);
  TVqGatewayService service(OptionsFor(site, MakeGatewayDispatchTable()));
  service.Start();
  {
    GatewayPhone phone(service.GetPort(), "admin", "admin-secret");
    testing::LogCapture log;
    struct Case {
      const char* component;
      const char* proc;
    };
    for (const Case& c : {Case{"DeviceManager", "GetDeviceList"}, Case{"CameraManager", "GetCameraList"},
                          Case{"PushMessageManager", "UpdateSettings"}}) {
      try {
        phone.Call(c.component, c.proc, CreateVqData());
      } catch (const std::exception&) {
        // Refusals are answers too; only the log is looked at here.
      }
      const std::string call = std::string(c.component) + "." + c.proc;
      EXPECT_TRUE(Eventually([&] { return testing::LogCapture::Count(call) >= 1; })) << call;
      EXPECT_EQ(testing::LogCapture::Count(call), 1) << call;
      EXPECT_EQ(testing::LogCapture::Count(c.proc), 1) << c.proc;
    }
  }
  service.Stop();
}

// A component whose calls wait until the test opens the gate.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
};

class TestGatedComponent final : public IVqGatewayComponent {
 public:
  explicit TestGatedComponent(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  IVqDataPtr ProcessCall(const std::string&, const IVqDataPtr&, int32_t) override {
    std::unique_lock<std::mutex> l(gate_->lock);
    ++gate_->inside;
    gate_->changed.notify_all();
    gate_->changed.wait(l, [&] { return gate_->open; });
    return CreateVqData();
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// One client may have 8 calls running at once: the ninth is refused with the coded error while
// they run, and once they are answered the client is served again.
TEST(GatewayDispatchSeamTest, ACallPastTheClientsLimitInFlightIsRefusedUntilOneEnds) {
  SiteSim site(1);
  auto gate = std::make_shared<Gate>();
  TVqGatewayDispatchTable table = MakeGatewayDispatchTable();
  table.Register("TestGatedManager", {"Wait"},
                 [gate](IVqGatewayServiceContext&, IVqGatewayComponentContext&) {
                   return std::make_shared<TestGatedComponent>(gate);
                 });
  TVqGatewayServerOptions options = OptionsFor(site, std::move(table));
  const int limit = options.MaxCallsInFlightPerClient;
  TVqGatewayService service(std::move(options));
  service.Start();
  {
    GatewayPhone phone(service.GetPort(), "admin", "admin-secret");
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < limit; ++i) {
      callers.emplace_back([&] {
        if (phone.Call("TestGatedManager", "Wait", nullptr, 60)) ++answered;
      });
    }
    {
      std::unique_lock<std::mutex> l(gate->lock);
      ASSERT_TRUE(gate->changed.wait_for(l, std::chrono::seconds(60), [&] { return gate->inside == limit; }))
          << gate->inside << " of " << limit << " calls arrived";
    }
    try {
      phone.Call("TestGatedManager", "Wait", nullptr, 60);
      ADD_FAILURE() << "a call past the limit was served";
    } catch (const std::exception& e) {
      EXPECT_TRUE(testing::Contains(e.what(), "Too many calls in flight (" + std::to_string(limit) + ")")) << e.what();
    }
    {
      std::lock_guard<std::mutex> g(gate->lock);
      EXPECT_EQ(gate->inside, limit);
      gate->open = true;
    }
    gate->changed.notify_all();
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered.load(), limit);
    EXPECT_NE(phone.Call("TestGatedManager", "Wait", nullptr, 60), nullptr);
  }
  service.Stop();
}

// Answers "Answer" and raises on "Raise".
class TestAnswerOrRaiseComponent final : public IVqGatewayComponent {
 public:
  IVqDataPtr ProcessCall(const std::string& proc_name, const IVqDataPtr&, int32_t) override {
    if (proc_name == "Raise") throw EVqGateway("Raised on purpose.");
    return CreateVqData();
  }
};

// Whichever road a call takes, and however it ends, its place among the client's calls in
// flight comes back: with room for one call, a place kept by any road would refuse every later
// call, and the stop would wait for it for ever.
TEST(GatewayDispatchSeamTest, EveryRoadOfACallGivesItsPlaceBack) {
  SiteSim site(1);
  TVqGatewayDispatchTable table = MakeGatewayDispatchTable();
  table.Register("TestRoadsManager", {"Answer", "Raise"},
                 [](IVqGatewayServiceContext&, IVqGatewayComponentContext&) {
                   return std::make_shared<TestAnswerOrRaiseComponent>();
                 });
  table.Forward("SiteManager", "GetSiteInfo", 5);
  table.Forward("TestUnknownToTheSite", "", 5);
  TVqGatewayServerOptions options = OptionsFor(site, std::move(table));
  options.MaxCallsInFlightPerClient = 1;
  TVqGatewayService service(std::move(options));
  service.Start();
  {
    GatewayPhone phone(service.GetPort(), "admin", "admin-secret");
    const IVqGatewayClientPtr client = service.GetServer()->FindClient(phone.Login()->GetLoginID());
    ASSERT_NE(client, nullptr);
    struct Case {
      const char* component;
      const char* proc;
      bool raises;
    };
    for (const Case& c : {
             Case{"SiteManager", "GetSiteInfo", false},          // forwarded and answered
             Case{"TestUnknownToTheSite", "Anything", true},     // forwarded, refused by the site
             Case{"TestRoadsManager", "Answer", false},          // a component's answer
             Case{"TestRoadsManager", "Raise", true},            // a component's raise
             Case{"SecurityManager", "QueryRTSPUser", true},     // refused by the gateway
             Case{"DeviceManager", "DeleteDevice", false},       // not served
             Case{"TestNoSuchManager", "Anything", false},       // an unknown component
         }) {
      SCOPED_TRACE(std::string(c.component) + "." + c.proc);
      for (int i = 0; i < 2; ++i) {  // the second finds the place the first gave back
        try {
          phone.Call(c.component, c.proc, CreateVqData());
          EXPECT_FALSE(c.raises) << "answered";
        } catch (const std::exception& e) {
          EXPECT_TRUE(c.raises) << e.what();
          EXPECT_FALSE(testing::Contains(e.what(), "Too many calls in flight")) << e.what();
        }
        EXPECT_TRUE(Eventually([&] { return client->GetCallsInFlight() == 0; })) << client->GetCallsInFlight();
      }
    }
  }
  service.Stop();
}

}  // namespace
}  // namespace vq
