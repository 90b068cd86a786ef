// The client engine against a real simulated site: a 1080p H.264 camera's frames arrive through
// a "Stream" session to the server that records it and decode with FFmpeg; a stopped server
// gives one loss-of-signal frame and the stream comes back with the server; a camera that
// moves to another server is found there after the camera list is reloaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "client/client_components.h"
#include "client/devices/camera_manager.h"
#include "data/vq_data.h"
#include "live/client_video_monitoring.h"
#include "site/site_test_util.h"
#include "support/child_process.h"
#include "support/tool_process.h"
#include "video/custom_frame.h"

namespace vq {
namespace {

using testing::AdminAt;
using testing::Contains;
using testing::Eventually;
using testing::SiteSim;

const bool kCatalogue = testing::RegisterSiteCatalogue();
const TGUID kCameraSite = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000801}");
const TGUID kEntrance = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000801}");
const TGUID kHall = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000802}");

// Frames as they arrive: the elementary data of image frames, and the losses.
struct Collected {
  std::mutex lock;
  std::vector<uint8_t> annexb;
  int images = 0, losses = 0, keys = 0;
  int max_width = 0;
  TVqVideoStreamReadEvent Handler() {
    return [this](const IVqVideoStreamPtr&, const IVqVideoFramePtr& frame) {
      std::lock_guard<std::mutex> g(lock);
      if (frame->GetFrameType() != vftImage) {
        ++losses;
        return;
      }
      ++images;
      if (frame->GetIsKeyFrame()) ++keys;
      max_width = std::max(max_width, frame->GetOriginalWidth());
      TVqCustomFrameHeader header;
      IVqMemPtr payload;
      if (UnpackCustomFrame(frame->GetFrame(), header, payload)) {
        const auto* p = static_cast<const uint8_t*>(payload->GetMemory());
        annexb.insert(annexb.end(), p, p + payload->GetSize());
      }
    };
  }
  int Images() {
    std::lock_guard<std::mutex> g(lock);
    return images;
  }
  int Losses() {
    std::lock_guard<std::mutex> g(lock);
    return losses;
  }
};

IVqDataPtr Control(const char* action, const TGUID& camera, int server) {
  IVqDataPtr d = CreateVqData();
  d->WriteString("Action", action);
  if (!camera.IsNull()) d->WriteGUID("Camera", camera);
  if (server >= 0) d->WriteInteger("Server", server);
  return d;
}

class LiveClientVideoMonitoringE2E : public testing::CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    RegisterClientComponents();
    InitStreamReader();
    manager = CreateConnectionManager();
    site = std::make_unique<SiteSim>(2, "../../tools/fixtures/cameras.ini");
    TVqSiteConnectionParams params = AdminAt(site->Address(0));
    params.Events = std::dynamic_pointer_cast<IVqSiteConnectionEvents>(manager);
    connection = CreateSiteConnection(std::move(params));
    manager->AddNewSiteConnectionToList(connection, true);
    engine = CreateClientVideoMonitoring(manager, CreateGUID());
    engine->SetBandwidthInKbps(-1);
    // A start before the camera list has come fails and waits out the reconnect back-off;
    // the tests are about what follows a start.
    ASSERT_TRUE(Eventually([&] {
      auto cameras = connection->ManagerAs<TVqClientCameraManager>(TVqClientComponentOrder::CameraManager);
      return cameras && cameras->GetCamera(kEntrance) && cameras->GetCamera(kHall);
    })) << site->RequestLog();
  }
  void TearDown() override {
    if (engine) engine->Stop();
    engine.reset();
    manager.reset();
    connection.reset();
    site.reset();
    StopStreamReader();
    DoneStreamReader();
    CommunicationFixture::TearDown();
  }

  std::unique_ptr<SiteSim> site;
  IVqConnectionManagerPtr manager;
  IVqSiteConnectionPtr connection;
  std::shared_ptr<TVqClientVideoMonitoring> engine;
};

TEST_F(LiveClientVideoMonitoringE2E, A1080pCameraDecodesAndComesBackAfterItsServerStopped) {
  Collected c;
  IVqVideoStreamPtr stream =
      engine->SubscribeVideoStream(kCameraSite, kEntrance, 0, 1920, 1080, c.Handler(), suMonitoring, 0, false, false);
  ASSERT_TRUE(Eventually([&] { return c.Images() >= 50; })) << site->RequestLog();
  {
    std::lock_guard<std::mutex> g(c.lock);
    EXPECT_EQ(c.max_width, 1920);
    EXPECT_GE(c.keys, 1);
    const std::string file = testing::ScratchPath("entrance") + ".h264";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.annexb.data(), 1, c.annexb.size(), f);
    std::fclose(f);
    testing::ProcessResult probe = testing::RunProcess(
        testing::FindOnPath("ffprobe").value_or("ffprobe"),
        {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "compact=p=0", file});
    EXPECT_EQ(probe.out, "codec_name=h264|width=1920|height=1080\n") << probe.err;
    testing::ProcessResult decode = testing::RunProcess(testing::FindOnPath("ffmpeg").value_or("ffmpeg"),
                                                        {"-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.err, "");
    std::remove(file.c_str());
  }

  // The camera's server stops: one loss-of-signal frame; back again, the frames resume.
  site->Request(1, "SiteSimControl", Control("StopServer", TGUID{}, 0), "stop server 0");
  ASSERT_TRUE(Eventually([&] { return c.Losses() >= 1; }));
  site->Request(1, "SiteSimControl", Control("StartServer", TGUID{}, 0), "start server 0");
  const int before = c.Images();
  ASSERT_TRUE(Eventually([&] { return c.Images() >= before + 25; })) << site->RequestLog();
  EXPECT_EQ(c.Losses(), 1);
  engine->UnsubscribeVideoStream(stream);
  ASSERT_TRUE(Eventually([&] { return !site->Requests("call=VideoMonitoringManager.StopVideoMonitoringTCP").empty(); }));
}

// Each step waits for what it needs (a new loss, the start on the new server, frames after it),
// never for a time: frames still coming from the old server must not pass for the new one's.
TEST_F(LiveClientVideoMonitoringE2E, ACameraThatMovesIsFoundOnItsNewServer) {
  Collected c;
  IVqVideoStreamPtr stream =
      engine->SubscribeVideoStream(kCameraSite, kHall, 0, 640, 360, c.Handler(), suMonitoring, 0, false, false);
  ASSERT_TRUE(Eventually([&] { return c.Images() >= 10; })) << site->RequestLog();
  const std::string start = "call=VideoMonitoringManager.StartVideoMonitoringTCP";
  const int losses = c.Losses();
  // Every start so far went to the camera's server (under load a start that timed out is sent
  // again, so they are not counted).
  const std::vector<std::string> first = site->Requests(start);
  ASSERT_GE(first.size(), 1u);
  for (const std::string& request : first) EXPECT_TRUE(Contains(request, "server=1 ")) << request;

  // Server 1 sends its stop and refuses the camera from now on; the list names server 0.
  site->Request(0, "SiteSimControl", Control("MoveCamera", kHall, 0), "move the camera");
  ASSERT_TRUE(Eventually([&] { return c.Losses() > losses; })) << site->RequestLog();
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> starts = site->Requests(start);
    return starts.size() > first.size() && Contains(starts.back(), "server=0 ");
  })) << site->RequestLog();
  const int before = c.Images();
  ASSERT_TRUE(Eventually([&] { return c.Images() >= before + 10; })) << site->RequestLog();
  EXPECT_TRUE(Contains(site->Requests(start).back(), "server=0 ")) << site->Requests(start).back();
  EXPECT_GE(site->Requests("call=CameraManager.GetCameraList").size(), 2u);
  engine->UnsubscribeVideoStream(stream);
}

}  // namespace
}  // namespace vq
