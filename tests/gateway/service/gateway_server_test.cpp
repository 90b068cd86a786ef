// The gateway server in this process against a simulated site as a real process: logins that
// become site logins, the repeated login ID, the pending rule, failover to a live server, the
// dispatch of calls, the own site description, the bounds on logins of one user and of one
// address, the phone's "Connection" link closed with its client, the descriptor check
// counting under no lock that calls take, the session links of a phone that opens its
// streams again, and a login whose request waited too long for a thread refused as busy.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/connection_intf.h"
#include "comm/session/login.h"
#include "comm/tasks/comm_thread_task.h"
#include "comm/tasks/link_poller.h"
#include "comm/transport/tcp_listener.h"
#include "data/vq_data.h"
#include "gateway/gateway_errors.h"
#include "gateway/service/gateway_descriptors.h"
#include "gateway/service/gateway_server.h"
#include "alarms/client_alarm_manager.h"
#include "client/client_components.h"
#include "gateway/service/gateway_service.h"
#include "core/clock.h"
#include "core/threads/delayed_process_thread.h"
#include "site/stream/stream_writer.h"
#include "support/eventually.h"
#include "support/expect_raise.h"
#include "support/gateway_phone.h"
#include "support/log_capture.h"

#include "site/site_test_util.h"

namespace vq {
namespace {

using testing::SiteSim;
using testing::Eventually;

const bool kGatewayServerCatalogue = testing::RegisterSiteCatalogue();

const TVqNetworkAddress kPeer("127.0.0.1", 1);
constexpr TVqAuthenticationResult kAccepted = TVqAuthenticationResult::arAccepted;
constexpr TVqAuthenticationResult kRefused = TVqAuthenticationResult::arRefused;

TPasswordWithText Password(const std::string& text) { return TPasswordWithText::Create("", text, ""); }

class GatewayServerTest : public ::testing::Test {
 protected:
  // The site's control requests go through the process-wide manager; the gateway has its own.
  void SetUp() override { CreateCommunicationManager(nullptr, nullptr, false); }
  void StartGateway(const SiteSim& site, uint32_t pending_ms = 5000,
                    const std::function<void(TVqGatewayServerOptions&)>& more = nullptr) {
    TVqGatewayServerOptions options;
    options.Config.Port = 0;
    options.Config.TlsLevel = csDisabled;
    for (int i = 0; i < site.Servers(); ++i) options.Config.Servers.push_back(site.Address(i));
    options.PendingCheckMs = pending_ms;
    options.ProbeTimeoutMs = 1000;
    if (more) more(options);
    service_ = std::make_unique<TVqGatewayService>(std::move(options));
    gateway_ = service_->GetServer();
    service_->Start();
  }
  void TearDown() override {
    if (service_) service_->Stop();
    ReleaseCommunicationManager();
  }
  TGUID Login(const std::string& password = "admin-secret", TGUID login_id = CreateGUID(),
              const TVqNetworkAddress& peer = kPeer) {
    TGUID user_id;
    EXPECT_EQ(gateway_->Authenticate(login_id, peer, "admin", Password(password), user_id), kAccepted);
    EXPECT_FALSE(user_id.IsNull());
    return login_id;
  }

  std::unique_ptr<TVqGatewayService> service_;
  TVqGatewayServerPtr gateway_;
};

TEST_F(GatewayServerTest, LoginIsASiteLoginAndARepeatedIDNeedsTheSameCredentials) {
  SiteSim site(1);
  StartGateway(site);
  EXPECT_TRUE(gateway_->GetOwnSiteDescription()->ReadGUID("RealSiteID").IsNull());
  const TGUID login_id = Login();
  EXPECT_EQ(gateway_->GetOwnSiteDescription()->ReadGUID("RealSiteID"), testing::kSiteID);

  TGUID user_id;
  EXPECT_EQ(gateway_->Authenticate(login_id, kPeer, "admin", Password("guessed"), user_id), kRefused);
  EXPECT_TRUE(user_id.IsNull());
  EXPECT_EQ(gateway_->Authenticate(login_id, kPeer, "other", Password("admin-secret"), user_id), kRefused);
  EXPECT_EQ(gateway_->Authenticate(login_id, kPeer, "admin", Password("admin-secret"), user_id), kAccepted);
  EXPECT_EQ(user_id, gateway_->FindClient(login_id)->GetUserID());
  EXPECT_EQ(gateway_->GetClientCount(), 1u);
  EXPECT_EQ(testing::Count(site.Output(), "logged in: \"admin\""), 1u);  // no second site login
}

// Every server of the site gone: the call fails over, finds none, and the client's login ends
// once that answer has left, so the phone logs in again rather than staying in while every
// call fails.
TEST_F(GatewayServerTest, AClientWhoseSiteNoServerAnswersIsLoggedOutAfterTheFailedCall) {
  SiteSim site(1);
  StartGateway(site, /*pending_ms=*/600000);  // no phone session here: the pending rule stays out of it
  const TGUID login_id = Login();
  IVqGatewayClientPtr client = gateway_->FindClient(login_id);
  ASSERT_NE(client, nullptr);
  const TVqGatewayRoute route = client->Route("DeviceManager", "GetDeviceList", 0);
  ASSERT_EQ(route.Kind, TVqGatewayRouteKind::Forward);
  site.StopServer(0);
  ASSERT_TRUE(Eventually([&] { return !client->GetSiteConnection()->IsPrimaryServerConnected(); }));
  EXPECT_THROW(client->RunCall(route, "DeviceManager", "GetDeviceList", CreateVqData()), std::exception);
  EXPECT_NE(gateway_->FindClient(login_id), nullptr);  // not before the answer has left
  client->ReplySent();  // as the server does once the answer has left
  EXPECT_TRUE(Eventually([&] { return gateway_->FindClient(login_id) == nullptr; }))
      << "the client stayed logged in with no server of its site";
  EXPECT_EQ(gateway_->GetClientCount(), 0u);
}

TEST_F(GatewayServerTest, RefusedSiteLoginLeavesNothing) {
  SiteSim site(1);
  StartGateway(site);
  TGUID user_id;
  try {
    gateway_->Authenticate(CreateGUID(), kPeer, "admin", Password("wrong"), user_id);
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(testing::Contains(e.what(), "Invalid username or password")) << e.what();
  }
  EXPECT_EQ(gateway_->GetClientCount(), 0u);
}

// The 5 s rule on the process clock: nothing happens at 4999 ms, the login goes at 5000 ms.
TEST_F(GatewayServerTest, PendingLoginIsDroppedFiveSecondsOnTheClock) {
  SiteSim site(1);
  auto clock = std::make_shared<TManualClock>();
  const IClockPtr real = SetClock(clock);
  struct Restore {
    IClockPtr clock;
    ~Restore() { SetClock(clock); }
  } restore{real};
  StartGateway(site);
  const TGUID login_id = Login();
  // A probe due just before the check runs on the same delayed-procedure thread, in due order.
  auto probe_ran = std::make_shared<std::atomic<bool>>(false);
  DelayedProcessThread()->AddAnonymProc(4999, [probe_ran] { probe_ran->store(true); });
  clock->Advance(4999);
  ASSERT_TRUE(Eventually([&] { return probe_ran->load(); }));
  EXPECT_NE(gateway_->FindClient(login_id), nullptr);
  clock->Advance(1);
  ASSERT_TRUE(Eventually([&] { return gateway_->GetClientCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return testing::Contains(site.Output(), "logged out: \"admin\""); }));
}

// Each gateway's own writer takes the INI's limit.
TEST(GatewayFrameBufferTest, IniFrameBufferSizeIsBoundedPerGateway) {
  struct Case {
    std::optional<int32_t> configured;
    int32_t effective;
  };
  for (const Case& c : {Case{12, 12}, Case{std::nullopt, kDefaultSendFrameBufferSize},
                        Case{0, kDefaultSendFrameBufferSize}, Case{-4, kDefaultSendFrameBufferSize},
                        Case{1000000, kMaxSendFrameBufferSize}}) {
    SCOPED_TRACE(c.configured.value_or(-1));
    TVqGatewayConfig config;
    config.SendFrameBufferSize = c.configured;
    EXPECT_EQ(GatewayFrameBufferSize(config), c.effective);
  }
}

TEST_F(GatewayServerTest, ChoosesALiveServerWhenTheFirstIsDown) {
  SiteSim site(2);
  StartGateway(site);
  site.StopServer(0);
  for (int i = 0; i < 4; ++i) {
    const TGUID login_id = Login();
    EXPECT_TRUE(gateway_->FindClient(login_id)->Connected());
  }
}

TEST_F(GatewayServerTest, DispatchForwardsRefusesAndIgnores) {
  SiteSim site(1);
  StartGateway(site);
  IVqGatewayClientPtr client = gateway_->FindClient(Login());
  ASSERT_NE(client, nullptr);

  // Forwarded to the site: its refusal of an unknown procedure comes back as an exception.
  // (The login's own device manager asked for the list once already, at its connect.)
  const size_t device_lists = site.Requests("call=DeviceManager.GetDeviceList").size();
  EXPECT_ANY_THROW(client->ProcessCall("DeviceManager", "GetDeviceList", CreateVqData(), 0));
  EXPECT_EQ(site.Requests("call=DeviceManager.GetDeviceList").size(), device_lists + 1);

  // The RTSP users' passwords are for the RTSP server's own login only.
  EXPECT_THROW(client->ProcessCall("SecurityManager", "QueryRTSPUser", CreateVqData(), 0), EVqSite);
  EXPECT_TRUE(site.Requests("call=SecurityManager.QueryRTSPUser").empty());

  // A gateway without push answers the push procedures with no document, as for a procedure
  // it does not serve.
  for (const char* proc : {"SubscribePushMessages", "UnsubscribePushMessages", "UpdateSettings"}) {
    EXPECT_EQ(client->ProcessCall("PushMessageManager", proc, CreateVqData(), 0), nullptr) << proc;
  }
  // Events are relayed: a start needs the phone's stream; other procedures give no document.
  EXPECT_EQ(client->ProcessCall("EventMonitoringManager", "StartEventMonitoringTCP", CreateVqData(), 0), nullptr);
  EXPECT_EQ(client->ProcessCall("EventMonitoringManager", "GetEvents", CreateVqData(), 0), nullptr);
  // Events go only to a stream that the phone's own login bound: this client bound none.
  IVqDataPtr stream = CreateVqData();
  stream->WriteGUID("StreamID", CreateGUID());
  try {
    client->ProcessCall("EventMonitoringManager", "StartEventMonitoringTCP", stream, 0);
    FAIL() << "a start on a stream nobody bound was accepted";
  } catch (const EVqSite& e) {
    EXPECT_EQ(e.MessageCode(), kMsgGatewayStreamNotBound);
  }
  // Live video too: a start without a stream ID is refused as such, one on a stream nobody
  // bound as not this login's; a resize of a stream that is not relayed answers -1.
  EXPECT_TRUE(testing::RaisesCoded<EVqSite>(
      [&] { client->ProcessCall("VideoMonitoringManager", "StartVideoMonitoringTCP", CreateVqData(), 0); },
      kMsgGatewayBadRequest, "StartVideoMonitoringTCP: no StreamID."));
  IVqDataPtr video = CreateVqData();
  video->WriteGUID("StreamID", CreateGUID());
  video->WriteGUID("CameraID", CreateGUID());
  try {
    client->ProcessCall("VideoMonitoringManager", "StartVideoMonitoringTCP", video, 0);
    FAIL() << "a video start on a stream nobody bound was accepted";
  } catch (const EVqSite& e) {
    EXPECT_EQ(e.MessageCode(), kMsgGatewayStreamNotBound);
  }
  IVqDataPtr resized = client->ProcessCall("VideoMonitoringManager", "SetVideoMonitoringCompression", video, 0);
  ASSERT_NE(resized, nullptr);
  EXPECT_EQ(resized->ReadInteger("CurrentFPS"), -1);
  EXPECT_EQ(client->ProcessCall("VideoMonitoringManager", "StopVideoMonitoringTCP", video, 0), nullptr);
  // Unknown components (letter case counts) and other procedures of known ones: no document.
  // (The login's own site manager read the site's information at its connect.)
  const size_t site_infos = site.Requests("call=SiteManager.GetSiteInfo").size();
  EXPECT_EQ(client->ProcessCall("cameraManager", "GetCameraList", CreateVqData(), 0), nullptr);
  EXPECT_EQ(client->ProcessCall("SiteManager", "GetSiteInfo", CreateVqData(), 0), nullptr);
  EXPECT_EQ(client->ProcessCall("DeviceManager", "DeleteDevice", CreateVqData(), 0), nullptr);
  EXPECT_EQ(client->ProcessCall("VideoMonitoringManager", "Anything", CreateVqData(), 0), nullptr);
  EXPECT_EQ(site.Requests("call=SiteManager.GetSiteInfo").size(), site_infos);
}

// What one forwarded call handed to its completion.
struct CallOutcome {
  std::atomic<int> calls{0};
  std::atomic<bool> on_caller{false};
  IVqDataPtr reply;
  std::exception_ptr error;
  TVqRequestCompletion Done() {
    const auto caller = std::this_thread::get_id();
    return [this, caller](const IVqDataPtr& r, std::exception_ptr e) {
      reply = r;
      error = e;
      on_caller = std::this_thread::get_id() == caller;
      ++calls;
    };
  }
};

TEST_F(GatewayServerTest, ForwardedCallsLeaveWithoutWaitingOnlyWhileThePrimaryIsUp) {
  SiteSim site(2);
  StartGateway(site);
  // A login without the client managers: their own calls would fail over at once when the
  // primary goes, and this test shows what the forward road alone does then.
  UnregisterClientAlarmManager();
  UnregisterClientComponents();
  IVqGatewayClientPtr client = gateway_->FindClient(Login());
  ASSERT_NE(client, nullptr);

  // Forwarded as it is: sent, and the site's answer (a refusal of the unknown procedure) comes
  // later on the site session's reader.
  const TVqGatewayRoute route = client->Route("DeviceManager", "GetDeviceList", 0);
  ASSERT_EQ(route.Kind, TVqGatewayRouteKind::Forward);
  CallOutcome forwarded;
  const size_t device_lists = site.Requests("call=DeviceManager.GetDeviceList").size();
  ASSERT_TRUE(client->TrySendForward(route, "DeviceManager", "GetDeviceList", CreateVqData(), forwarded.Done()));
  ASSERT_TRUE(Eventually([&] { return forwarded.calls.load() > 0; }));
  EXPECT_FALSE(forwarded.on_caller.load());
  EXPECT_TRUE(forwarded.error);
  EXPECT_EQ(site.Requests("call=DeviceManager.GetDeviceList").size(), device_lists + 1);

  // Only forwarded routes leave that way.
  CallOutcome other;
  EXPECT_FALSE(client->TrySendForward(client->Route("SecurityManager", "QueryRTSPUser", 0), "SecurityManager",
                                      "QueryRTSPUser", CreateVqData(), other.Done()));
  EXPECT_FALSE(client->TrySendForward(client->Route("SiteManager", "KickUsers", 0), "SiteManager", "KickUsers",
                                      CreateVqData(), other.Done()));

  // The primary lost: the call is not sent from here (that would mean a failover on the
  // phone's reader), and its completion is not called; the waiting road fails over.
  const TGUID primary = client->GetSiteConnection()->GetPrimaryServerID();
  const int primary_index = client->GetSiteConnection()->GetPrimaryServerConnectionAddress().TCPPort ==
                                    site.Address(0).TCPPort
                                ? 0
                                : 1;
  site.StopServer(primary_index);
  ASSERT_TRUE(Eventually([&] { return !client->GetSiteConnection()->IsPrimaryServerConnected(); }));
  const size_t sent_before = site.Requests("call=DeviceManager.GetDeviceList").size();
  EXPECT_FALSE(client->TrySendForward(route, "DeviceManager", "GetDeviceList", CreateVqData(), other.Done()));
  EXPECT_EQ(client->GetSiteConnection()->GetPrimaryServerID(), primary);  // no failover ran
  EXPECT_THROW(client->RunCall(route, "DeviceManager", "GetDeviceList", CreateVqData()), std::exception);
  EXPECT_NE(client->GetSiteConnection()->GetPrimaryServerID(), primary);
  EXPECT_EQ(site.Requests("call=DeviceManager.GetDeviceList").size(), sent_before + 1);

  // Without its site login a forwarded call gives no document, and nothing goes out.
  client->Disconnect();
  EXPECT_FALSE(client->TrySendForward(route, "DeviceManager", "GetDeviceList", CreateVqData(), other.Done()));
  EXPECT_EQ(client->RunCall(route, "DeviceManager", "GetDeviceList", CreateVqData()), nullptr);
  EXPECT_EQ(other.calls.load(), 0);
  EXPECT_EQ(forwarded.calls.load(), 1);
}

TEST_F(GatewayServerTest, OwnSiteDescriptionIsOneMasterServer) {
  SiteSim site(1);
  StartGateway(site);
  IVqDataPtr d = gateway_->GetOwnSiteDescription();
  const std::vector<std::string> order = {"SiteID",  "ServerID",   "ParentID", "DisplayName",    "Description",
                                          "Version", "RealSiteID", "Servers",  "GatewayFeatures"};
  ASSERT_EQ(d->GetCount(), static_cast<int>(order.size()));
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(d->GetName(static_cast<int>(i)), order[i]);
  EXPECT_EQ(d->ReadGUID("SiteID"), gateway_->GetOwnSiteID());
  IVqDataPtr servers = d->ReadVqData("Servers");
  ASSERT_EQ(servers->GetCount(), 1);
  IVqDataPtr server = servers->ReadVqData(gateway_->GetOwnServerID());
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->ReadBoolean("Master"));
  EXPECT_EQ(server->ReadText("State"), "ssConnected");
  EXPECT_EQ(server->ReadInteger("TCPPort"), gateway_->GetPort());
  // Push is off here (no account): phones are not told of it.
  IVqDataPtr features = d->ReadVqData("GatewayFeatures");
  std::vector<std::string> told;
  for (int i = 0; i < features->GetCount(); ++i) told.push_back(features->ReadString(i));
  EXPECT_EQ(told, (std::vector<std::string>{"H264", "H265", "Gateway", "Playback", "Playback-H264", "EventBrowser",
                                            "Actions", "Partitions", "PrivacyZone", "Rotation"}));

  // Every start is a new site to the clients.
  const TGUID first = gateway_->GetOwnSiteID();
  service_->Stop();
  StartGateway(site);
  EXPECT_NE(gateway_->GetOwnSiteID(), first);
}

TEST_F(GatewayServerTest, StopEndsEverySiteLogin) {
  SiteSim site(1);
  StartGateway(site);
  Login();
  Login();
  service_->Stop();
  EXPECT_EQ(gateway_->GetClientCount(), 0u);
  EXPECT_TRUE(Eventually([&] { return testing::Count(site.Output(), "logged out: \"admin\"") == 2; }))
      << site.Output();
  service_->Stop();  // a second stop finds nothing to do
}

// A user and an address each hold at most their bound of logins; a refusal says which, and
// one address or user at its most holds no other back. A login ID seen before is no new login.
TEST_F(GatewayServerTest, LoginsOfOneUserAndFromOneAddressAreBounded) {
  SiteSim site(1);
  auto clock = std::make_shared<TManualClock>();
  const IClockPtr real = SetClock(clock);
  struct Restore {
    IClockPtr clock;
    ~Restore() { SetClock(clock); }
  } restore{real};
  StartGateway(site, /*pending_ms=*/600000, [](TVqGatewayServerOptions& o) {
    o.Config.MaxLoginsPerUser = 3;
    o.Config.MaxLoginsPerAddress = 2;
  });
  const TVqNetworkAddress a("10.1.0.1", 40000), b("10.1.0.2", 40000), c("10.1.0.3", 40000);
  testing::LogCapture log;
  const auto refusal = [&](const std::string& name, const TVqNetworkAddress& peer) -> std::string {
    TGUID user_id;
    try {
      gateway_->Authenticate(CreateGUID(), peer, name, Password("admin-secret"), user_id);
    } catch (const EVqSite& e) {
      return e.what();
    }
    ADD_FAILURE() << name << " from " << peer.ToString() << " was let in";
    return {};
  };
  const TGUID first = Login("admin-secret", CreateGUID(), a);
  Login("admin-secret", CreateGUID(), a);
  EXPECT_TRUE(testing::Contains(refusal("admin", a), "no more logins from this address")) << log.Text();
  EXPECT_TRUE(testing::Contains(refusal("admin", a), "2 are logged in"));
  const TGUID third = Login("admin-secret", CreateGUID(), b);  // another address has room
  // The user is at its most from any address, under its name in any letter case.
  EXPECT_TRUE(testing::Contains(refusal("admin", c), "no more logins of this user"));
  EXPECT_TRUE(testing::Contains(refusal("ADMIN", c), "no more logins of this user"));
  EXPECT_EQ(gateway_->GetClientCount(), 3u);
  // The same login ID again is the same login.
  TGUID user_id;
  EXPECT_EQ(gateway_->Authenticate(first, a, "admin", Password("admin-secret"), user_id), kAccepted);
  // One line a second of each kind, however many are refused.
  size_t address_lines = 0, user_lines = 0;
  for (const std::string& line : log.Lines()) {
    address_lines += testing::Contains(line, "MaxLoginsPerAddress") ? 1 : 0;
    user_lines += testing::Contains(line, "MaxLoginsPerUser") ? 1 : 0;
  }
  EXPECT_EQ(address_lines, 1u) << log.Text();
  EXPECT_EQ(user_lines, 1u) << log.Text();
  clock->Advance(1000);
  refusal("admin", c);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(testing::Contains(lines.back(), "MaxLoginsPerUser")) << log.Text();
  EXPECT_TRUE(testing::Contains(lines.back(), "2 refused since the last such line")) << log.Text();

  // A login that ends gives its places back.
  gateway_->ReleaseClient(gateway_->FindClient(third));
  Login("admin-secret", CreateGUID(), c);
  gateway_->ReleaseClient(gateway_->FindClient(first));
  Login("admin-secret", CreateGUID(), a);
  EXPECT_TRUE(testing::Contains(refusal("admin", b), "no more logins of this user"));
  EXPECT_EQ(gateway_->GetClientCount(), 3u);
}

// A phone that logs in on a "Connection" link of its own.
struct RawPhone {
  IVqCommunicationPtr communication = CreateCommunication(nullptr, nullptr, false);
  IVqClientConnectionPtr connection;
  IVqClientLoginPtr login;
  explicit RawPhone(int port) {
    connection = communication->CreateConnection();
    connection->Connect(TVqNetworkAddress("127.0.0.1", port));
    login = connection->CreateLogin("admin", Password("admin-secret"));
  }
  ~RawPhone() { communication->Shutdown(); }
};

// Once a login's client has gone (its "SiteManager" session closed, or none came in time), the
// gateway closes the phone's "Connection" link: a phone that keeps it open holds nothing.
TEST_F(GatewayServerTest, APhoneLinkIsClosedWhenItsClientHasGone) {
  SiteSim site(1);
  auto clock = std::make_shared<TManualClock>();
  const IClockPtr real = SetClock(clock);
  struct Restore {
    IClockPtr clock;
    ~Restore() { SetClock(clock); }
  } restore{real};
  StartGateway(site);
  {
    SCOPED_TRACE("its SiteManager session closed");
    RawPhone phone(gateway_->GetPort());
    IVqDataPtr response;
    IVqClientSessionPtr session = phone.login->CreateSession("SiteManager", nullptr, response, "phone");
    session->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    ASSERT_NE(session->SendRequest("ClientJoinRequest", CreateVqData(), 30), nullptr);
    EXPECT_EQ(gateway_->GetClientCount(), 1u);
    session->Disconnect();
    EXPECT_TRUE(Eventually([&] { return !phone.connection->GetConnected(); }))
        << "the phone's link stayed open after its client went";
    EXPECT_EQ(gateway_->GetClientCount(), 0u);
  }
  {
    SCOPED_TRACE("no SiteManager session came");
    RawPhone phone(gateway_->GetPort());
    ASSERT_EQ(gateway_->GetClientCount(), 1u);
    clock->Advance(5000);
    EXPECT_TRUE(Eventually([&] { return gateway_->GetClientCount() == 0; }));
    EXPECT_TRUE(Eventually([&] { return !phone.connection->GetConnected(); }))
        << "the phone's link stayed open after its pending login was dropped";
  }
}

// A count of the descriptors may take long (a listing of thousands); the phones' calls find
// their clients meanwhile.
TEST_F(GatewayServerTest, ALoginsDescriptorCheckCountsWithoutHoldingTheClients) {
  SiteSim site(1);
  std::mutex lock;
  std::condition_variable cv;
  bool hold = false, counting = false;
  StartGateway(site, 5000, [&](TVqGatewayServerOptions& o) {
    o.DescriptorCountMaxAgeMs = 0;  // every check counts
    o.Descriptors.Limit = [] { return uint64_t{1000000}; };
    o.Descriptors.OpenCount = [&]() -> uint64_t {
      std::unique_lock<std::mutex> l(lock);
      counting = true;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      counting = false;
      return 100;
    };
  });
  const TGUID known = Login();
  {
    std::lock_guard<std::mutex> g(lock);
    hold = true;
  }
  auto second = std::async(std::launch::async, [&] { return Login(); });
  {
    std::unique_lock<std::mutex> l(lock);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return counting; }));
  }
  std::atomic<bool> found{false};
  std::thread call([&] { found = gateway_->FindClient(known) != nullptr && gateway_->GetClientCount() >= 1; });
  EXPECT_TRUE(Eventually([&] { return found.load(); }, std::chrono::seconds(20)))
      << "a call waited for a login's count of descriptors";
  {
    std::lock_guard<std::mutex> g(lock);
    hold = false;
  }
  cv.notify_all();
  call.join();
  EXPECT_NE(gateway_->FindClient(second.get()), nullptr);
}

// The heaviest phone holds 20 session links: "SiteManager" and a "Stream" link for each of 16
// live streams, its events and its playback. Its stream links drop without a word while its
// login stays, so they stand here until the system ends them, and it opens its 16 streams again
// meanwhile: all 36 are let in. The cap still holds a login that opens more.
TEST_F(GatewayServerTest, APhoneThatOpensItsStreamsAgainWhileTheOldLinksStandIsLetIn) {
  SiteSim site(1);
  StartGateway(site);
  testing::GatewayPhone phone(gateway_->GetPort(), "admin", "admin-secret");
  const uint32_t cap = service_->GetCommunication()->GetSessionLinkLimits().MaxPerLogin;
  std::vector<IVqClientSessionPtr> streams;
  for (int i = 0; i < 18; ++i) streams.push_back(phone.OpenStream(CreateGUID(), nullptr));
  // The 16 live streams' links are silent from now on; the phone opens its streams again.
  for (int i = 0; i < 16; ++i) {
    try {
      streams.push_back(phone.OpenStream(CreateGUID(), nullptr));
    } catch (const std::exception& e) {
      FAIL() << "stream " << i << " opened again was refused (" << e.what() << ")";
    }
  }
  // Up to the cap, then no more.
  size_t links = 1 + streams.size();
  while (links < cap) {
    ASSERT_NO_THROW(streams.push_back(phone.OpenStream(CreateGUID(), nullptr))) << "link " << links;
    ++links;
  }
  try {
    phone.OpenStream(CreateGUID(), nullptr);
    FAIL() << "a link over the cap of " << cap << " was let in";
  } catch (const std::exception& e) {
    EXPECT_TRUE(testing::Contains(e.what(), "Too many session links of this login")) << e.what();
  }
  // The phone's calls go on meanwhile.
  EXPECT_NE(phone.Call("CameraManager", "GetCameraList", CreateVqData()), nullptr);
  for (auto& stream : streams) stream->Disconnect();
}

// The phone's "Login" waits for a thread: its link parked before the login (no thread may be
// held for one), and the only thread of the poller's one set is held in another stint while the
// CPUs read as short, so the poller's watch takes the bytes from the kernel and stamps them.
// 1,001 ms later on the clock, past the bound, a thread comes: the login is refused at once as
// busy, and no site login begins.
TEST_F(GatewayServerTest, ALoginWhoseRequestWaitedPastTheBoundForAThreadIsRefusedAtOnceAsBusy) {
  SiteSim site(1);
  auto clock = std::make_shared<TManualClock>();
  const IClockPtr real = SetClock(clock);
  struct Restore {
    IClockPtr clock;
    int most;
    ~Restore() {
      SetMostThreadsHeldForLogins(most);
      TVqLinkPoller::Share(nullptr);
      SetClock(clock);
    }
  } restore{real, SetMostThreadsHeldForLogins(0)};
  // Once the gate opens the CPUs read as free again, so that a site login, were one to begin,
  // would get threads for its parked links.
  auto cpu_short = std::make_shared<std::atomic<bool>>(true);
  auto poller = std::make_shared<TVqLinkPoller>(
      1, TVqLinkPoller::kMaxThreads, [cpu_short](const std::vector<pid_t>&, int64_t) { return cpu_short->load(); });
  TVqLinkPoller::Share(poller);
  struct Gate {
    std::atomic<bool> entered{false}, open{false};
    int fds[2] = {-1, -1};
    void Open() {
      open = true;
      open.notify_all();
    }
    ~Gate() {
      Open();
      for (int fd : fds)
        if (fd >= 0) close(fd);
    }
  };
  auto gate = std::make_shared<Gate>();
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->Open(); }
  } open_at_end{gate};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate->fds), 0);
  poller->Watch(gate->fds[0], [gate] {
    gate->entered = true;
    gate->open.wait(false);
  });
  ASSERT_EQ(write(gate->fds[1], "x", 1), 1);
  ASSERT_TRUE(Eventually([&] { return gate->entered.load(); }));

  StartGateway(site);
  IVqCommunicationPtr phones = CreateCommunication(nullptr, nullptr, false);
  struct Shutdown {
    IVqCommunicationPtr phones;
    ~Shutdown() { phones->Shutdown(); }
  } shutdown{phones};
  IVqClientConnectionPtr connection = phones->CreateConnection();
  connection->Connect(TVqNetworkAddress("127.0.0.1", gateway_->GetPort()));
  // The gateway's end of the link and the phone's own reader park, nothing to read on either.
  ASSERT_TRUE(Eventually([&] { return poller->GetWatchCount() == 2; })) << poller->GetWatchCount();
  auto login = std::async(std::launch::async, [&]() -> std::string {
    try {
      connection->CreateLogin("admin", Password("admin-secret"));
      return "logged in";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  // The watch takes the gateway's link, now readable, from the kernel.
  ASSERT_TRUE(Eventually([&] { return poller->GetWatchCount() == 1; })) << poller->GetWatchCount();
  clock->Advance(1001);
  cpu_short->store(false);
  gate->Open();
  ASSERT_EQ(login.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const std::string answer = login.get();
  EXPECT_TRUE(testing::Contains(answer, "The gateway is busy with other logins: try again later.")) << answer;
  EXPECT_EQ(gateway_->GetClientCount(), 0u);
  EXPECT_EQ(testing::Count(site.Output(), "logged in: \"admin\""), 0u) << "its site login ran";
  connection->Disconnect();
}

// A site login that fails while the process has hardly a descriptor free failed for want of
// them: the phone is told what a login past the limit is told, not what the link that could
// not open said. With descriptors to spare, the failure's own words stay.
TEST_F(GatewayServerTest, ASiteLoginThatFailsAtTheDescriptorLimitIsRefusedAsOutOfDescriptors) {
  SiteSim site(1);
  int closed_port = 0;
  {
    TcpListener gone;
    gone.Open(0);
    closed_port = gone.Port();
  }
  for (const bool near_limit : {true, false}) {
    SCOPED_TRACE(near_limit ? "near the limit" : "descriptors to spare");
    constexpr uint64_t kLimit = 100000;
    std::atomic<int> counts{0};
    StartGateway(site, 5000, [&](TVqGatewayServerOptions& o) {
      o.Config.Servers = {TVqNetworkAddress("127.0.0.1", closed_port)};
      o.DescriptorCountMaxAgeMs = 0;
      o.Descriptors.Limit = [] { return kLimit; };
      // The login's own check finds room; the look after its site login failed finds none.
      o.Descriptors.OpenCount = [&]() -> uint64_t { return counts++ > 0 && near_limit ? kLimit - 2 : 100; };
    });
    std::string answer = "let in";
    try {
      TGUID user_id;
      if (gateway_->Authenticate(CreateGUID(), kPeer, "admin", Password("admin-secret"), user_id) != kAccepted) {
        answer = "refused without a word";
      }
    } catch (const std::exception& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer == kGatewayOutOfDescriptorsRefusal, near_limit) << answer;
    EXPECT_GE(counts.load(), 1);
    service_->Stop();
    service_.reset();
  }
}

}  // namespace
}  // namespace vq
