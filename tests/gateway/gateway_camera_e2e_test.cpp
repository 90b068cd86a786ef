// Camera procedures through the running gateway: sitesim with one camera on each of two
// servers, privacy zones and two users whose rights differ; the command-line client as the
// phone. The site's request log shows where each call landed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/compressed_reply.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_certs.h"
#include "support/test_programs.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::Eventually;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
namespace fs = std::filesystem;

const std::string kFixtures = std::string(VQ_SOURCE_DIR) + "/tests/gateway/fixtures/";
const char* kEntrance = "{CA3E0000-0000-4000-8000-000000000001}";
const char* kGatewayCameraE2eYard = "{CA3E0000-0000-4000-8000-000000000002}";
const char* kOpenZone = "{2D0E0000-0000-4000-8000-000000000011}";
const char* kHiddenZone = "{2D0E0000-0000-4000-8000-000000000012}";

std::string TempPath(const std::string& what) {
  static std::atomic<int> counter{0};
  return (fs::temp_directory_path() /
          ("vq_gwcam_" + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter)))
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

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of the site's request log that head a request of `call` (" call=C.P").
std::vector<std::string> LogHeads(const std::string& log, const std::string& call) {
  std::vector<std::string> heads;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '#' && line.find(" call=" + call) != std::string::npos) heads.push_back(line);
  }
  return heads;
}

class GatewayCameraE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = testing::GetTestCerts();
    ASSERT_FALSE(certs.dir.empty());
    const std::string site_ports = TempPath("site_ports");
    request_log_ = TempPath("requests");
    site_ = std::make_unique<ChildProcess>(
        kBin + "sitesim", std::vector<std::string>{"--config", kFixtures + "camsite.ini", "--servers", "2", "--port",
                                                   "0", "--port-file", site_ports, "--request-log", request_log_,
                                                   "--tls", "prefer", "--ca", certs.ca, "--cert", certs.server_cert,
                                                   "--key", certs.server_key});
    const std::vector<int> ports = WaitForPorts(*site_, site_ports);
    ASSERT_EQ(ports.size(), 2u);
    ini_ = TempPath("ini");
    std::ofstream(ini_) << "[Options]\nPort = 0\n[Servers]\nfirst = 127.0.0.1:" << ports[0]
                        << "\n[TLS]\nLevel = prefer\nRootCA = " << certs.ca << "\nCertificate = " << certs.server_cert
                        << "\nPrivateKey = " << certs.server_key << "\n";
    const std::string gateway_port = TempPath("gateway_port");
    gateway_ = std::make_unique<ChildProcess>(
        kBin + "gateway", std::vector<std::string>{"--config", ini_, "--log", TempPath("log"), "--port-file",
                                                   gateway_port});
    const std::vector<int> gateway_ports = WaitForPorts(*gateway_, gateway_port);
    ASSERT_EQ(gateway_ports.size(), 1u);
    gateway_port_ = gateway_ports[0];
  }

  void TearDown() override {
    if (gateway_) {
      gateway_->Signal(SIGTERM);
      EXPECT_EQ(gateway_->Wait(std::chrono::seconds(60)), 0) << gateway_->Stdout() << gateway_->Stderr();
      EXPECT_EQ(gateway_->Stderr().find("Sanitizer"), std::string::npos) << gateway_->Stderr();
    }
    if (site_) {
      site_->Signal(SIGTERM);
      EXPECT_EQ(site_->Wait(std::chrono::seconds(60)), 0) << site_->Stderr();
    }
    fs::remove(ini_);
    fs::remove(request_log_);
  }

  ProcessResult Call(const std::string& user, const std::string& call, const std::string& data = "") {
    const auto& certs = testing::GetTestCerts();
    std::vector<std::string> args = {"--host", "127.0.0.1:" + std::to_string(gateway_port_), "--user", user, "--tls",
                                     "prefer", "--ca", certs.ca, "--cert", certs.client_cert, "--key",
                                     certs.client_key, "--join", "--call", call};
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = user;
    if (!data.empty()) {
      args.insert(args.end(), {"--data", "-"});
      options.stdin_text = data;
    }
    return RunProcess(kBin + "vqclient", args, options);
  }

  // The reply document of a call, parsed from vqclient's text (unpacked when compressed).
  IVqDataPtr Reply(const ProcessResult& result) {
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    IVqDataPtr reply = VqDataFromText(result.out.substr(result.out.find("# VqData")));
    ClientDecompressResponse(reply);
    return reply;
  }

  static IVqDataPtr CameraOf(const IVqDataPtr& list, const char* camera_id) {
    const IVqDataPtr cameras = list->ReadVqData("Cameras");
    for (int i = 0; i < cameras->GetCount(); ++i) {
      if (GUIDToName(cameras->ReadVqData(i)->ReadGUID("CameraID")) == camera_id) return cameras->ReadVqData(i);
    }
    ADD_FAILURE() << "no camera " << camera_id;
    return CreateVqData();
  }
  static bool HasRight(const IVqDataPtr& list, const char* camera_id, const char* zone_id) {
    return CameraOf(list, camera_id)
        ->ReadVqData("Config")
        ->ReadVqData("PrivacyZones")
        ->ReadVqData("Zones")
        ->ReadVqData(zone_id)
        ->ReadBoolean("HasRight", true);
  }

  std::unique_ptr<ChildProcess> site_, gateway_;
  std::string ini_, request_log_;
  int gateway_port_ = 0;
};

TEST_F(GatewayCameraE2E, ListRewrittenPerUserAndCallsReachEachCamerasServer) {
  const IVqDataPtr demo = Reply(Call("demo", "CameraManager.GetCameraList"));
  const IVqDataPtr guard = Reply(Call("guard", "CameraManager.GetCameraList"));
  // Both cameras, of both servers, appear served by the gateway: one server ID for both, and
  // neither of the site's.
  const TGUID gateway_id = CameraOf(demo, kEntrance)->ReadGUID("ServerID");
  EXPECT_EQ(CameraOf(demo, kGatewayCameraE2eYard)->ReadGUID("ServerID"), gateway_id);
  for (const char* site_server : {"{5A17E000-0000-4000-8000-000000000702}", "{5A17E000-0000-4000-8000-000000000703}"}) {
    EXPECT_NE(GUIDToName(gateway_id), site_server);
  }
  // Rights per zone follow each user's role.
  EXPECT_TRUE(HasRight(demo, kEntrance, kOpenZone));
  EXPECT_TRUE(HasRight(demo, kEntrance, kHiddenZone));
  EXPECT_TRUE(HasRight(guard, kEntrance, kOpenZone));
  EXPECT_FALSE(HasRight(guard, kEntrance, kHiddenZone));
  EXPECT_FALSE(HasRight(guard, kGatewayCameraE2eYard, "{2D0E0000-0000-4000-8000-000000000021}"));

  // The compressed request gives the same rewritten list.
  const IVqDataPtr packed = Reply(Call("guard", "CameraManager.GetCameraList",
                                       "# VqData\nVqData \"__Compressions\" {\n  String \"\" = \"ZLib\"\n}\n"));
  EXPECT_EQ(CameraOf(packed, kGatewayCameraE2eYard)->ReadGUID("ServerID"), CameraOf(guard, kGatewayCameraE2eYard)->ReadGUID("ServerID"));
  EXPECT_FALSE(HasRight(packed, kEntrance, kHiddenZone));
  EXPECT_TRUE(HasRight(packed, kEntrance, kOpenZone));

  // PTZ lands on each camera's own server as "CallRegisteredProcLocal", also for a login that
  // never listed the cameras itself.
  const std::string entrance = std::string("# VqData\nGUID \"CameraID\" = ") + kEntrance + "\n";
  const std::string yard = std::string("# VqData\nGUID \"CameraID\" = ") + kGatewayCameraE2eYard + "\n";
  EXPECT_EQ(Call("demo", "CameraManager.SetPTZCommand", entrance).exit_code, 0);
  EXPECT_EQ(Call("demo", "CameraManager.SetPTZCommand", yard).exit_code, 0);
  const std::vector<std::string> ptz = LogHeads(ReadAll(request_log_), "CameraManager.SetPTZCommand");
  ASSERT_EQ(ptz.size(), 2u) << ReadAll(request_log_);
  EXPECT_NE(ptz[0].find(" server=0 user=demo command=CallRegisteredProcLocal"), std::string::npos) << ptz[0];
  EXPECT_NE(ptz[1].find(" server=1 user=demo command=CallRegisteredProcLocal"), std::string::npos) << ptz[1];

  // Snapshots: the site's picture (here not one that decodes) passes for a user who sees
  // everything, and is refused where a zone is hidden and cannot be masked.
  const IVqDataPtr picture = Reply(Call("demo", "CameraManager.GetImage", yard));
  EXPECT_EQ(picture->ReadRawData("Image").size(), 4u);
  const ProcessResult refused = Call("guard", "CameraManager.GetImage", yard);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE((refused.out + refused.err).find("privacy zones hidden from this user"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(LogHeads(ReadAll(request_log_), "CameraManager.GetImage").size(), 2u);
}

}  // namespace
}  // namespace vq
