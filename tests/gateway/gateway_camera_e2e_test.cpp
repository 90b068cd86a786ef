// Camera procedures through the running gateway: sitesim with one camera on each of two
// servers, privacy zones and two users whose rights differ; the command-line client as the
// phone. The site's request log shows where each call landed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/compressed_reply.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "support/child_process.h"
#include "support/gateway_end_to_end.h"

namespace vq {
namespace {

using testing::ProcessResult;

const std::string kFixtures = std::string(VQ_SOURCE_DIR) + "/tests/gateway/fixtures/";
const char* kEntrance = "{CA3E0000-0000-4000-8000-000000000001}";
const char* kGatewayCameraE2eYard = "{CA3E0000-0000-4000-8000-000000000002}";
const char* kOpenZone = "{2D0E0000-0000-4000-8000-000000000011}";
const char* kHiddenZone = "{2D0E0000-0000-4000-8000-000000000012}";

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

class GatewayCameraE2E : public testing::GatewayEndToEnd {
 protected:
  void SetUp() override {
    StartSite({.config = kFixtures + "camsite.ini", .args = {"--servers", "2"}, .tls = true, .request_log = true});
    ASSERT_EQ(site_->Servers(), 2u);
    StartGateway({.tls = true});
    ASSERT_NE(port_, 0);
  }

  // vqclient as the phone of `user` (the password is the user's name), joined, calling "C.P".
  ProcessResult Call(const std::string& user, const std::string& call, const std::string& data = "") {
    return RunPhone(user, user, {"--join", "--call", call}, data);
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
