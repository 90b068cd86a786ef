// The gateway as a real process between the simulated site and the command-line client, on
// loopback with TLS: login, join, ping and a forwarded call; the site's refusal; refused and
// not-yet-served procedures; the pending rule; failover to the second server; a clean stop on
// SIGTERM; and a gateway that cannot start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_certs.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::Eventually;
namespace fs = std::filesystem;

const std::string kBin = std::string(VQ_BINARY_DIR) + "/bin/";
const std::string kFixtures = std::string(VQ_SOURCE_DIR) + "/tests/gateway/fixtures/";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string TempPath(const std::string& what) {
  static std::atomic<int> counter{0};
  return (fs::temp_directory_path() /
          ("vq_gw_" + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter)))
      .string();
}

std::vector<int> WaitForPorts(ChildProcess& process, const std::string& port_file) {
  const bool up = Eventually([&] { return fs::exists(port_file) || process.Wait(std::chrono::milliseconds(0)); });
  EXPECT_TRUE(up && fs::exists(port_file)) << process.Stdout() << process.Stderr();
  std::vector<int> ports;
  std::ifstream in(port_file);
  for (int port = 0; in >> port;) ports.push_back(port);
  return ports;
}

void ExpectNoSanitizerReport(const std::string& err) {
  EXPECT_FALSE(Contains(err, "Sanitizer") || Contains(err, "runtime error:")) << err;
}

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = testing::GetTestCerts();
    ASSERT_FALSE(certs.dir.empty());
    tls_ = {"--tls", "prefer", "--ca", certs.ca, "--cert", certs.server_cert, "--key", certs.server_key};
    const std::string site_ports = TempPath("site_ports");
    std::vector<std::string> args = {"--config", kFixtures + "site.ini", "--servers", "2", "--port", "0",
                                     "--port-file", site_ports, "--control"};
    args.insert(args.end(), tls_.begin(), tls_.end());
    site_ = std::make_unique<ChildProcess>(kBin + "sitesim", args);
    site_ports_ = WaitForPorts(*site_, site_ports);
    ASSERT_EQ(site_ports_.size(), 2u);

    ini_ = TempPath("ini");
    std::ofstream(ini_) << "[Options]\nPort = 0\n[Servers]\nfirst = 127.0.0.1:" << site_ports_[0]
                        << "\nsecond = 127.0.0.1:" << site_ports_[1] << "\n[TLS]\nLevel = prefer\nRootCA = "
                        << certs.ca << "\nCertificate = " << certs.server_cert << "\nPrivateKey = " << certs.server_key
                        << "\n";
    const std::string gateway_port = TempPath("gateway_port");
    gateway_ = std::make_unique<ChildProcess>(
        kBin + "gateway", std::vector<std::string>{"--config", ini_, "--log", TempPath("log"), "--port-file",
                                                   gateway_port});
    const std::vector<int> ports = WaitForPorts(*gateway_, gateway_port);
    ASSERT_EQ(ports.size(), 1u);
    gateway_port_ = ports[0];
  }

  void TearDown() override {
    if (gateway_) StopGateway();
    if (site_) {
      site_->Signal(SIGTERM);
      EXPECT_EQ(site_->Wait(std::chrono::seconds(60)), 0) << site_->Stderr();
    }
    fs::remove(ini_);
  }

  void StopGateway() {
    gateway_->Signal(SIGTERM);
    EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << gateway_->Stdout() << gateway_->Stderr();
    EXPECT_TRUE(Contains(gateway_->Stdout(), "gateway: stopped")) << gateway_->Stdout();
    ExpectNoSanitizerReport(gateway_->Stderr());
    gateway_.reset();
  }

  ProcessResult Client(const std::string& password, std::vector<std::string> args, int port = 0,
                       const std::string& data = "") {
    std::vector<std::string> all = {"--host", "127.0.0.1:" + std::to_string(port ? port : gateway_port_), "--user",
                                    "demo", "--tls", "prefer", "--ca", testing::GetTestCerts().ca, "--cert",
                                    testing::GetTestCerts().client_cert, "--key", testing::GetTestCerts().client_key};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = password;
    if (!data.empty()) {
      all.insert(all.end(), {"--data", "-"});
      options.stdin_text = data;
    }
    return RunProcess(kBin + "vqclient", all, options);
  }

  std::vector<std::string> tls_;
  std::unique_ptr<ChildProcess> site_, gateway_;
  std::vector<int> site_ports_;
  int gateway_port_ = 0;
  std::string ini_;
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
  EXPECT_TRUE(Contains(join.out, "Corvane Mobile Gateway @ "));
  EXPECT_TRUE(Contains(join.out, "Boolean \"Master\" = True"));
  EXPECT_TRUE(Contains(join.out, "Integer \"TCPPort\" = " + std::to_string(gateway_port_)));

  const ProcessResult ping =
      Client("demo", {"--join", "--request", "PingTime"}, 0, "# VqData\nText \"Echo\" = \"kept\"\n");
  ASSERT_EQ(ping.exit_code, 0) << ping.out << ping.err;
  EXPECT_TRUE(Contains(ping.out, "Text \"Echo\" = \"kept\"")) << ping.out;
  EXPECT_TRUE(Contains(ping.out, "\"ServerTime\"")) << ping.out;

  const ProcessResult devices = Client("demo", {"--join", "--call", "DeviceManager.GetDeviceList"});
  ASSERT_EQ(devices.exit_code, 0) << devices.out << devices.err;
  EXPECT_TRUE(Contains(devices.out, "Test recorder")) << devices.out;

  const ProcessResult refused = Client("not-demo", {"--request", "PingTime"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_TRUE(Contains(refused.err + refused.out, "Invalid username or password")) << refused.err;
}

TEST_F(GatewayE2E, RefusesRtspPasswordsUnknownCommandsAndComponentsNotYetServed) {
  const ProcessResult rtsp = Client("demo", {"--join", "--call", "SecurityManager.QueryRTSPUser"});
  EXPECT_EQ(rtsp.exit_code, 1);
  EXPECT_TRUE(Contains(rtsp.out + rtsp.err, "not allowed for this client")) << rtsp.out << rtsp.err;
  EXPECT_FALSE(Contains(rtsp.out + rtsp.err, "rtsp-secret"));

  const ProcessResult playback = Client("demo", {"--join", "--call", "PlaybackManager.AddCamera"});
  EXPECT_EQ(playback.exit_code, 1);
  EXPECT_TRUE(Contains(playback.out + playback.err, "PlaybackManager.AddCamera is not available on this gateway"))
      << playback.out << playback.err;

  const ProcessResult unknown = Client("demo", {"--join", "--request", "NoSuchCommand"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(Contains(unknown.out + unknown.err, "Unknown command (NoSuchCommand).")) << unknown.out << unknown.err;

  // A second join on the same session: vqclient's --join then a ClientJoinRequest.
  const ProcessResult twice = Client("demo", {"--join", "--request", "ClientJoinRequest"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_TRUE(Contains(twice.out + twice.err, "Invalid request.")) << twice.out << twice.err;
}

TEST_F(GatewayE2E, LoginWithoutSiteManagerSessionIsDroppedAtTheSite) {
  // A "Stream" session is no "SiteManager" session: the gateway refuses it, the login stays
  // pending and its site login ends about 5 s later.
  const size_t before = Count(site_->Stdout(), "logged out: \"demo\"");
  const ProcessResult stream = Client("demo", {"--session", "Stream", "--request", "PingTime"});
  EXPECT_EQ(stream.exit_code, 3) << stream.out << stream.err;
  EXPECT_TRUE(Contains(site_->Stdout(), "logged in: \"demo\"")) << site_->Stdout();
  EXPECT_TRUE(Eventually([&] { return Count(site_->Stdout(), "logged out: \"demo\"") > before; }))
      << site_->Stdout();
}

TEST_F(GatewayE2E, SecondServerServesWhenTheFirstIsStoppedAndSigtermStopsCleanly) {
  const ProcessResult stop =
      Client("demo", {"--request", "SiteSimControl"}, site_ports_[1],
             "# VqData\nString \"Action\" = \"StopServer\"\nInteger \"Server\" = 0\n");
  ASSERT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  ASSERT_TRUE(Eventually([&] { return Contains(site_->Stdout(), "server 0 stopped"); })) << site_->Stdout();
  for (int i = 0; i < 3; ++i) {
    const ProcessResult devices = Client("demo", {"--join", "--call", "DeviceManager.GetDeviceList"});
    EXPECT_EQ(devices.exit_code, 0) << devices.out << devices.err;
  }
  const size_t logins = Count(site_->Stdout(), "logged in: \"demo\"");
  StopGateway();
  // Every site login of the gateway has ended with it.
  EXPECT_TRUE(Eventually([&] { return Count(site_->Stdout(), "logged out: \"demo\"") >= logins; })) << site_->Stdout();
}

TEST(GatewayNotStarted, ConfigurationWithoutServersExitsNonZero) {
  const std::string ini = TempPath("empty_ini");
  std::ofstream(ini) << "[Options]\nPort = 0\n";
  const ProcessResult r = RunProcess(kBin + "gateway", {"--config", ini, "--log", TempPath("log")});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.err, "ERROR: Cannot initialize MobileGateway")) << r.err;
  EXPECT_TRUE(Contains(r.err, "No server(s) specified!")) << r.err;
  fs::remove(ini);

  const std::string busy = TempPath("tls_ini");
  std::ofstream(busy) << "[Servers]\n1 = 127.0.0.1:1\n[Options]\nPort = 0\n[TLS]\nLevel = require\n";
  const ProcessResult no_tls = RunProcess(kBin + "gateway", {"--config", busy, "--log", TempPath("log")});
  EXPECT_NE(no_tls.exit_code, 0);
  EXPECT_TRUE(Contains(no_tls.err, "ERROR: Cannot start MobileGateway")) << no_tls.err;
  fs::remove(busy);
}

}  // namespace
}  // namespace vq
