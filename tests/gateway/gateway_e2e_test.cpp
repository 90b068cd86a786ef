// The gateway as a real process between the simulated site and the command-line client, on
// loopback with TLS: login, join, ping and a forwarded call; the site's refusal; refused and
// not-yet-served procedures; the pending rule; failover to the second server; a phone's live
// events; a clean stop on SIGTERM; and a gateway that cannot start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "build_version.h"
#include "comm/session/connection_intf.h"
#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/features/site_common.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "gateway/service/gateway_tls.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_end_to_end.h"
#include "support/gateway_phone.h"
#include "support/test_certs.h"
#include "support/test_programs.h"
#include "support/test_tls_setup.h"
#include "support/tool_process.h"
#include "site/stream_test_util.h"

namespace vq {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::CountText;
using testing::Eventually;
using testing::GatewayProcess;
using testing::GatewayRun;
using testing::HasText;
using testing::ScratchPath;
using testing::SiteSimProcess;
namespace fs = std::filesystem;

const std::string kGatewayE2eFixtures = std::string(VQ_SOURCE_DIR) + "/tests/gateway/fixtures/";
const std::string kOwnCertificate = kGatewayOwnCertificateFile;
const std::string kOwnPrivateKey = kGatewayOwnPrivateKeyFile;

// The gateway's --log FILE.log is the first of its numbered log files: FILE0.log.
std::string FirstLogFile(const std::string& log) { return log.substr(0, log.size() - 4) + "0.log"; }

class GatewayE2E : public testing::GatewayEndToEnd {
 protected:
  void SetUp() override {
    StartSite({.config = kGatewayE2eFixtures + "site.ini", .args = {"--servers", "2", "--control"}, .tls = true});
    ASSERT_EQ(site_->Servers(), 2u);
    StartGateway({.tls = true, .servers = 2});
    ASSERT_NE(port_, 0);
  }

  // vqclient as the phone of "demo" with `password`, through the gateway or to `port`.
  ProcessResult Client(const std::string& password, std::vector<std::string> args, int port = 0,
                       const std::string& data = "") {
    return RunPhone("demo", password, args, data, port);
  }

  // The site sends `count` copies of the event on every event stream; returns how many it sent
  // (-1: no answer).
  int SiteEvent(const char* text, const char* type, const char* category, const char* alarm, int count) {
    IVqDataPtr event = CreateVqData();
    event->WriteInteger("EventCode", 4);
    event->WriteText("MessageText", text);
    event->WriteString("DetectorEventType", type);
    event->WriteString("EventCategory", category);
    event->WriteString("EventType", alarm);
    event->WriteText("DetectorName", "Gate");
    event->WriteString("DetectorClassName", "AlarmDetectorIO");
    event->WriteVqData("EventInfo")->WriteInteger("PortIndex", 0);
    IVqDataPtr answer = SendSiteEvent(event, count);
    return answer ? answer->ReadInteger("Sent") : -1;
  }
};

TEST_F(GatewayE2E, LoginJoinPingAndDeviceListThroughTheGateway) {
  const ProcessResult join = Client("demo", {"--request", "ClientJoinRequest"});
  ASSERT_EQ(join.exit_code, 0) << join.out << join.err;
  size_t at = 0;
  for (const char* item : {"\"SiteID\"", "\"ServerID\"", "\"ParentID\"", "\"DisplayName\"", "\"Description\"",
                           "\"Version\"", "\"RealSiteID\" = {5A17E000-0000-4000-8000-000000000601}", "\"Servers\"",
                           "\"GatewayFeatures\""}) {
    const size_t found = join.out.find(item, at);
    ASSERT_NE(found, std::string::npos) << item << " in order in\n" << join.out;
    at = found;
  }
  EXPECT_TRUE(HasText(join.out, "Corvane Mobile Gateway @ "));
  // The version of the build, not a number written into the program.
  EXPECT_TRUE(HasText(join.out, "Text \"Version\" = \"" VQ_BUILD_VERSION "\"")) << join.out;
  EXPECT_TRUE(HasText(join.out, "Boolean \"Master\" = True"));
  EXPECT_TRUE(HasText(join.out, "Integer \"TCPPort\" = " + std::to_string(port_)));

  const ProcessResult ping =
      Client("demo", {"--join", "--request", "PingTime"}, 0, "# VqData\nText \"Echo\" = \"kept\"\n");
  ASSERT_EQ(ping.exit_code, 0) << ping.out << ping.err;
  EXPECT_TRUE(HasText(ping.out, "Text \"Echo\" = \"kept\"")) << ping.out;
  EXPECT_TRUE(HasText(ping.out, "\"ServerTime\"")) << ping.out;

  const ProcessResult devices = Client("demo", {"--join", "--call", "DeviceManager.GetDeviceList"});
  ASSERT_EQ(devices.exit_code, 0) << devices.out << devices.err;
  EXPECT_TRUE(HasText(devices.out, "Test recorder")) << devices.out;

  const ProcessResult refused = Client("not-demo", {"--request", "PingTime"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_TRUE(HasText(refused.err + refused.out, "Invalid username or password")) << refused.err;
}

TEST_F(GatewayE2E, RefusesRtspPasswordsUnknownCommandsAndComponentsNotYetServed) {
  const ProcessResult rtsp = Client("demo", {"--join", "--call", "SecurityManager.QueryRTSPUser"});
  EXPECT_EQ(rtsp.exit_code, 1);
  EXPECT_TRUE(HasText(rtsp.out + rtsp.err, "not allowed for this client")) << rtsp.out << rtsp.err;
  EXPECT_FALSE(HasText(rtsp.out + rtsp.err, "rtsp-secret"));

  // A gateway without push answers its procedures with no document.
  const ProcessResult push = Client("demo", {"--join", "--call", "PushMessageManager.UpdateSettings"});
  EXPECT_EQ(push.exit_code, 0) << push.out << push.err;
  EXPECT_FALSE(HasText(push.out + push.err, "success")) << push.out << push.err;

  const ProcessResult unknown = Client("demo", {"--join", "--request", "NoSuchCommand"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(HasText(unknown.out + unknown.err, "Unknown command (NoSuchCommand).")) << unknown.out << unknown.err;

  // A second join on the same session: vqclient's --join then a ClientJoinRequest.
  const ProcessResult twice = Client("demo", {"--join", "--request", "ClientJoinRequest"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_TRUE(HasText(twice.out + twice.err, "Invalid request.")) << twice.out << twice.err;
}

// A phone that logs in again keeps its login ID. Only the same name and password may take over
// the site login that ID holds; anyone else who learnt the ID is refused, and the log shows
// neither the ID nor the password tried.
TEST_F(GatewayE2E, RepeatedLoginIDNeedsTheSameNameAndPassword) {
  IVqCommunicationPtr communication = CreateCommunication(nullptr, nullptr, false);
  struct ShutdownAtEnd {
    IVqCommunicationPtr c;
    ~ShutdownAtEnd() { c->Shutdown(); }
  } shutdown_at_end{communication};
  const TVqNetworkAddress gateway("127.0.0.1", port_);
  const size_t site_logins = CountText(site_->Output(), "logged in: \"demo\"");

  // The first login joins its "SiteManager" session, so the 5 s pending rule leaves it alone.
  IVqClientConnectionPtr first = communication->CreateConnection();
  first->Connect(gateway);
  IVqClientLoginPtr login = first->CreateLogin("demo", TPasswordWithText::Create("", "demo", ""));
  IVqDataPtr response;
  IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, response, "e2e");
  session->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
  session->SendRequest("ClientJoinRequest", CreateVqData(), 30);
  const TGUID login_id = login->GetLoginID();

  // The same ID again, each time on a link of its own, as a reconnecting phone sends it.
  auto login_again = [&](const std::string& name, const std::string& password) {
    IVqClientConnectionPtr link = communication->CreateConnection();
    link->Connect(gateway);
    struct DisconnectAtEnd {
      IVqClientConnectionPtr c;
      ~DisconnectAtEnd() { c->Disconnect(); }
    } disconnect_at_end{link};
    auto registry = std::dynamic_pointer_cast<IVqLoginRegistry>(link);
    if (!registry) throw std::logic_error("a client connection without its login registry");
    return registry->SendLogin(login_id, name, TPasswordWithText::Create("", password, ""));
  };
  EXPECT_EQ(login_again("demo", "demo"), login->GetUserID());
  for (const auto& [name, password] : {std::pair<std::string, std::string>{"demo", "stolen-guess"}, {"operator", "demo"}}) {
    try {
      login_again(name, password);
      ADD_FAILURE() << name << " with another password took over the login";
    } catch (const std::exception& e) {
      EXPECT_TRUE(HasText(e.what(), "Invalid username or password")) << e.what();
    }
  }
  // The taken-over site login is the first one: the site saw no other.
  EXPECT_EQ(CountText(site_->Output(), "logged in: \"demo\""), site_logins + 1) << site_->Output();
  // The first client is still served.
  EXPECT_NE(session->SendRequest("PingTime", CreateVqData(), 30), nullptr);

  session->Disconnect();
  login->Logout();
  first->Disconnect();
  StopGateway();
  std::ifstream in(FirstLogFile(log_));
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(CountText(log, "a known login ID came with other credentials"), 2u) << log;
  EXPECT_FALSE(HasText(log, "stolen-guess")) << log;
  EXPECT_FALSE(HasText(log, GUIDToString(login_id).substr(1, 36))) << log;
}

TEST_F(GatewayE2E, LoginWithoutSiteManagerSessionIsDroppedAtTheSite) {
  // A "Stream" session is no "SiteManager" session: the phones' stream writer takes it (and
  // answers no ping), the login stays pending and its site login ends about 5 s later.
  const size_t before = CountText(site_->Output(), "logged out: \"demo\"");
  const ProcessResult stream = Client("demo", {"--session", "Stream", "--request", "PingTime"});
  EXPECT_EQ(stream.exit_code, 1) << stream.out << stream.err;
  EXPECT_TRUE(HasText(site_->Output(), "logged in: \"demo\"")) << site_->Output();
  EXPECT_TRUE(Eventually([&] { return CountText(site_->Output(), "logged out: \"demo\"") > before; }))
      << site_->Output();
}

TEST_F(GatewayE2E, SecondServerServesWhenTheFirstIsStoppedAndSigtermStopsCleanly) {
  const ProcessResult stop =
      Client("demo", {"--request", "SiteSimControl"}, site_->Port(1),
             "# VqData\nString \"Action\" = \"StopServer\"\nInteger \"Server\" = 0\n");
  ASSERT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  ASSERT_TRUE(Eventually([&] { return HasText(site_->Output(), "server 0 stopped"); })) << site_->Output();
  for (int i = 0; i < 3; ++i) {
    const ProcessResult devices = Client("demo", {"--join", "--call", "DeviceManager.GetDeviceList"});
    EXPECT_EQ(devices.exit_code, 0) << devices.out << devices.err;
  }
  const size_t logins = CountText(site_->Output(), "logged in: \"demo\"");
  StopGateway();
  // Every site login of the gateway has ended with it.
  EXPECT_TRUE(Eventually([&] { return CountText(site_->Output(), "logged out: \"demo\"") >= logins; })) << site_->Output();
}

// A phone on the gateway asks for the site's events without restores and technical events:
// the site's alarms reach its "Stream" session with their text and the gateway's site ID, the
// others are left out with a log line each, and a burst of alarms arrives whole.
TEST_F(GatewayE2E, PhoneGetsTheSiteAlarmsFilteredUnderTheGatewaysSite) {
  IVqCommunicationPtr communication = CreateCommunication(nullptr, nullptr, false);
  struct ShutdownAtEnd {
    IVqCommunicationPtr c;
    ~ShutdownAtEnd() { c->Shutdown(); }
  } shutdown_at_end{communication};
  IVqClientConnectionPtr link = communication->CreateConnection();
  link->Connect(TVqNetworkAddress("127.0.0.1", port_));
  IVqClientLoginPtr login = link->CreateLogin("demo", TPasswordWithText::Create("", "demo", ""));
  IVqDataPtr response;
  IVqClientSessionPtr site_manager = login->CreateSession("SiteManager", nullptr, response, "e2e events");
  site_manager->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
  IVqDataPtr joined = site_manager->SendRequest("ClientJoinRequest", CreateVqData(), 30);
  ASSERT_NE(joined, nullptr);
  const TGUID gateway_site = joined->ReadGUID("SiteID");
  ASSERT_FALSE(gateway_site.IsNull());
  ASSERT_NE(gateway_site, joined->ReadGUID("RealSiteID"));

  const TGUID stream_id = CreateGUID();
  auto recorder = std::make_shared<testing::StreamRecorder>();
  IVqClientSessionPtr stream = login->CreateSession(kStreamSessionKey, nullptr, response, "e2e event stream");
  stream->Start(recorder);
  stream->SendRequest("CreateTCPStream", testing::StreamIDDoc(stream_id), 30);
  IVqDataPtr start = CreateVqData();
  start->WriteGUID("StreamID", stream_id);
  start->WriteBoolean("FilterEvents", true);
  site_manager->SendRequest(
      "CallRegisteredProc", CreateCallRegProcRequestData("EventMonitoringManager", "StartEventMonitoringTCP", start, 30),
      60);
  ASSERT_TRUE(Eventually([&] { return HasText(site_->Output(), "events started on stream"); })) << site_->Output();
  // The events are asked for the host the gateway's links show.
  std::string gateway_host;
  ASSERT_TRUE(Eventually([&] {
    return (gateway_host = testing::ReportedHost(testing::ReadTextFile(gateway_->LogFile()), "Host ID: ")).size() == 38;
  }));
  EXPECT_NE(gateway_host, GUIDToString(TGUID{}));
  EXPECT_EQ(testing::ReportedHost(site_->Output(), "events started on stream"), gateway_host) << site_->Output();

  auto send = [&](const char* text, const char* type, const char* category, const char* alarm, int count) {
    return SiteEvent(text, type, category, alarm, count);
  };
  EXPECT_EQ(send("Gate closed", "detRestore", "ecNormal", "etSignal", 1), 1);
  EXPECT_EQ(send("Camera lost", "detSignal", "ecTechnical", "etSignal", 1), 1);
  EXPECT_EQ(send("Gate forced", "detSignal", "ecNormal", "etAlarm", 1), 1);
  // The site sends in order on one stream: once the alarm is here the others were dealt with.
  ASSERT_TRUE(Eventually([&] { return recorder->Count() >= 1; }));
  IVqDataPtr packet = recorder->Last();
  EXPECT_EQ(packet->ReadString("StreamClass"), "Event");
  IVqDataPtr event = packet->ReadVqData("Data");
  EXPECT_EQ(event->ReadString("MessageText"), "Gate forced (1)");
  EXPECT_EQ(event->ReadGUID("SiteID"), gateway_site);
  EXPECT_EQ(event->ReadString("EventType"), "etAlarm");

  EXPECT_EQ(send("Gate forced again", "detSignal", "ecNormal", "etAlarm", 50), 50);
  ASSERT_TRUE(Eventually([&] { return recorder->Count() >= 51; })) << recorder->Count() << " of 51";
  EXPECT_EQ(recorder->Count(), 51u);
  {
    std::lock_guard<std::mutex> g(recorder->lock);
    for (const IVqDataPtr& p : recorder->packets) {
      EXPECT_EQ(p->ReadVqData("Data")->ReadGUID("SiteID"), gateway_site);
      EXPECT_NE(p->ReadVqData("Data")->ReadString("MessageText").find("Gate forced"), std::string::npos);
    }
  }

  stream->Disconnect();
  site_manager->Disconnect();
  login->Logout();
  link->Disconnect();
  StopGateway();
  std::ifstream in(FirstLogFile(log_));
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(CountText(log, "[EventMonitoring] Restore or Technical event is filtered. (Gate / Gate closed)"), 1u) << log;
  EXPECT_EQ(CountText(log, "[EventMonitoring] Restore or Technical event is filtered. (Gate / Camera lost)"), 1u) << log;
  EXPECT_EQ(CountText(log, "Drop stream data"), 0u) << log;
}

// "KickUsers" through the gateway: every phone gets the site's reply before the gateway ends
// its login (the "Logout" leaves only once the reply has), and the gateway lets its client go.
TEST_F(GatewayE2E, KickUsersAnswersThePhoneAndThenLogsItOut) {
  // Each phone kicks while the earlier ones wait out their end, so their waits overlap; a kick
  // that ended another phone's login would leave that phone without its reply.
  std::vector<std::unique_ptr<testing::GatewayPhone>> phones;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    phones.push_back(std::make_unique<testing::GatewayPhone>(port_, "demo", "demo"));
    testing::GatewayPhone& phone = *phones.back();
    ASSERT_NE(phone.Site(), nullptr);
    IVqDataPtr reply = phone.Call("SiteManager", "KickUsers", CreateVqData());
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->ReadBoolean("Kicked", false));
  }
  for (size_t i = 0; i < phones.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Eventually([&] { return !phones[i]->Login()->GetConnected(); })) << "the gateway kept the login";
  }
  // Every client was released: each site login of the gateway ended.
  EXPECT_TRUE(Eventually([&] {
    return CountText(site_->Output(), "logged out") >= 10;
  })) << site_->Output();
}

// Two phones over real sockets: the stream one phone bound can be neither bound again, nor
// started (events or video), nor fed by the other's login; the owner's start works and only its
// stream gets the site's events.
TEST_F(GatewayE2E, APhonesStreamCannotBeBoundOrStartedByAnotherPhonesLogin) {
  testing::GatewayPhone ann(port_, "demo", "demo"), bob(port_, "demo", "demo");
  ASSERT_NE(ann.Site(), nullptr);
  ASSERT_NE(bob.Site(), nullptr);
  const TGUID stream_id = CreateGUID();
  auto ann_rec = std::make_shared<testing::StreamRecorder>();
  auto bob_rec = std::make_shared<testing::StreamRecorder>();
  IVqClientSessionPtr ann_stream = ann.OpenStream(stream_id, ann_rec);
  EXPECT_THROW(bob.OpenStream(stream_id, bob_rec), std::exception);
  IVqClientSessionPtr bob_stream = bob.OpenStream(CreateGUID(), bob_rec);

  ExpectStartsRefusedOnStreamsNotBound(bob, {stream_id, CreateGUID()}, CreateGUID());
  IVqDataPtr start = CreateVqData();
  start->WriteGUID("StreamID", stream_id);
  ASSERT_NE(ann.Call("EventMonitoringManager", "StartEventMonitoringTCP", start), nullptr);
  ASSERT_TRUE(Eventually([&] { return HasText(site_->Output(), "events started on stream"); })) << site_->Output();

  EXPECT_EQ(SiteEvent("Gate forced", "detSignal", "ecNormal", "etAlarm", 1), 1);
  ASSERT_TRUE(Eventually([&] { return ann_rec->Count() >= 1; }));
  EXPECT_EQ(ann_rec->Last()->ReadVqData("Data")->ReadString("MessageText"), "Gate forced (1)");
  EXPECT_EQ(bob_rec->Count(), 0u);
  bob_stream->Disconnect();
  ann_stream->Disconnect();
}

// A gateway whose INI holds nothing but its port and servers: on its first start it makes its
// own key and self-signed certificate in its state folder, readable by its user only, says
// where they are, and a phone that trusts that certificate logs in over TLS and reaches the
// site. The next start keeps the same pair.
TEST(GatewayOwnTls, AnIniWithOnlyTheServersStartsWithItsOwnCertificateOverTls) {
  SiteSimProcess site(kBin + "sitesim", kGatewayE2eFixtures + "site.ini", {"--servers", "1"});
  ASSERT_EQ(site.Servers(), 1u);
  const fs::path state = ScratchPath("gateway_state");
  fs::remove_all(state);
  const std::string ini = ScratchPath("own_tls_ini");
  std::ofstream(ini) << "[Options]\nPort = 0\n[Servers]\nfirst = 127.0.0.1:" << site.Port(0) << "\n";
  const fs::path cert = state / kOwnCertificate, key = state / kOwnPrivateKey;

  std::string first_cert;
  for (int run = 0; run < 2; ++run) {
    GatewayProcess gateway(kBin + "gateway", GatewayRun{ini, "", {"--state", state.string()}});
    ASSERT_NE(gateway.Port(), 0) << gateway.Stderr();
    for (const fs::path& file : {cert, key}) {
      ASSERT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << file;
    }
    const std::string pem = testing::ReadTextFile(cert.string());
    if (run == 0) first_cert = pem;
    EXPECT_EQ(pem, first_cert) << "one pair per installation";
    {
      // The phone checks that the gateway presents exactly its own certificate.
      const auto& certs = testing::GetTestCerts();
      testing::GatewayPhone phone(gateway.Port(), "demo", "demo",
                                  testing::TlsSetup(testing::ReadTextFile(certs.client_cert),
                                                    testing::ReadTextFile(certs.client_key), first_cert));
      ASSERT_NE(phone.Site(), nullptr);
      EXPECT_TRUE(phone.Secure());
      EXPECT_NE(phone.Call("DeviceManager", "GetDeviceList"), nullptr);
    }
    gateway.Stop();
    std::ifstream in(gateway.LogFile());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(CountText(text, std::string("the gateway's own ") + (run == 0 ? "new " : "") +
                                  "self-signed certificate is " + cert.string()),
              1u)
        << text;
  }
  fs::remove_all(state);
  fs::remove(ini);
}

TEST(GatewayNotStarted, ConfigurationWithoutServersExitsNonZero) {
  const std::string ini = ScratchPath("empty_ini");
  std::ofstream(ini) << "[Options]\nPort = 0\n";
  const std::string log = ScratchPath("gateway") + ".log";
  const ProcessResult r = RunProcess(kBin + "gateway", {"--config", ini, "--log", log});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(HasText(r.err, "ERROR: Cannot initialize MobileGateway")) << r.err;
  EXPECT_TRUE(HasText(r.err, "No server(s) specified!")) << r.err;
  fs::remove(ini);

  // A [TLS] section naming some of its files but not all: the start fails and says so, with
  // the exception's class as the source names it.
  const std::string busy = ScratchPath("tls_ini");
  std::ofstream(busy) << "[Servers]\n1 = 127.0.0.1:1\n[Options]\nPort = 0\n[TLS]\nLevel = require\nCertificate = "
                      << ScratchPath("missing_cert") << "\n";
  const std::string log_tls = ScratchPath("gateway") + ".log";
  const ProcessResult no_tls = RunProcess(kBin + "gateway", {"--config", busy, "--log", log_tls});
  EXPECT_NE(no_tls.exit_code, 0);
  EXPECT_TRUE(HasText(no_tls.err, "ERROR: Cannot start MobileGateway (EVqGateway: TLS needs [TLS] RootCA"))
      << no_tls.err;
  fs::remove(busy);
  fs::remove(FirstLogFile(log));
  fs::remove(FirstLogFile(log_tls));
}

}  // namespace
}  // namespace vq
