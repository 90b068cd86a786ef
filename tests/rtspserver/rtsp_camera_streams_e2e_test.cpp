// The RTSP server with its camera streams over the live video engine, against a simulated site
// whose cameras stream, and real players: an H.264 camera arrives as H.264 at its size, an
// MJPEG and an H.265 camera arrive re-encoded as H.264, 8 players of one camera make one
// subscription at the site, the site is asked for the host the streams were made for, and the
// camera's item goes once the last player has left.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_components.h"
#include "comm/manager/communication.h"
#include "rtspserver/rtsp_camera_streams.h"
#include "rtspserver/rtsp_server.h"
#include "rtspserver/rtsp_server_stand.h"
#include "site/site_test_util.h"
#include "site/stream/stream_reader.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/tool_process.h"
#include "support/rtsp_probe.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::Eventually;
using testing::FindOnPath;
using testing::LogCapture;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SiteSim;

// The host the camera streams are made for: not the communication manager's, so a request
// that took that one instead would show.
const TGUID kStreamsHost = *TryStringToGUID("{5A17E000-0000-4000-8000-0000000005A5}");

// The message catalogue once per test program, whichever of its files asks first.
const bool kCatalogue = testing::RegisterSiteCatalogue();

// Keeps the streams the factory made, so the test can count their items.
struct MadeStreams {
  std::mutex lock;
  std::vector<std::weak_ptr<IVqRTSPCameraStreamsControl>> made;
  size_t LiveItems() {
    std::lock_guard g(lock);
    size_t n = 0;
    for (auto& w : made) {
      if (auto s = w.lock()) n += s->LiveItemCount();
    }
    return n;
  }
};

class RtspCameraStreamsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterClientComponents(); }

  void SetUp() override {
    ASSERT_TRUE(FindOnPath("ffprobe") && FindOnPath("gst-launch-1.0")) << "players are needed (scripts/setup)";
    CreateCommunicationManager(nullptr, nullptr, false);
    InitStreamReader();
    site_ = std::make_unique<SiteSim>(1, "../../rtspserver/fixtures/rtspcameras.ini");
    TVqRTSPServerParams params;
    params.Login = CreateRTSPSiteConnectionLogin({site_->Address(0)}, "rtspgateway",
                                                 TPasswordWithText::Create("", "gateway-secret", ""));
    auto made = made_;
    params.CameraStreams = [made, live = LiveRTSPCameraStreamsFactory(kStreamsHost)](
                               const IVqRTSPSiteClientPtr& client, int32_t bit_rate) {
      IVqRTSPCameraStreamsPtr streams = live(client, bit_rate);
      std::lock_guard g(made->lock);
      made->made.push_back(std::dynamic_pointer_cast<IVqRTSPCameraStreamsControl>(streams));
      return streams;
    };
    ASSERT_NO_FATAL_FAILURE(testing::StartRtspServer(std::move(params), testing::kRtspServerIni, server_));
  }

  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    site_.reset();
    StopStreamReader();
    DoneStreamReader();
    ReleaseCommunicationManager();
  }

  std::string Url(const std::string& name) const {
    return "rtsp://alice:alice-rtsp@127.0.0.1:" + std::to_string(server_->Ports().Rtsp) + "/" + name;
  }
  static ProcessResult Probe(const std::string& url) { return testing::ProbeRtspStream(url); }

  std::unique_ptr<SiteSim> site_;
  std::shared_ptr<MadeStreams> made_ = std::make_shared<MadeStreams>();
  IVqRTSPServerPtr server_;
};

TEST_F(RtspCameraStreamsE2E, EveryDecodableCameraArrivesAsH264) {
  LogCapture log;
  struct Case {
    const char* name;
    const char* expected;
  };
  for (const Case& c : {Case{"entrance", "h264,640,360\n"}, Case{"door", "h264,320,240\n"},
                        Case{"hall", "h264,320,240\n"}}) {
    const ProcessResult r = Probe(Url(c.name));
    EXPECT_EQ(r.out, c.expected) << c.name << ": " << r.err;
  }
  // Passed through without an encoder; the MJPEG and the H.265 camera each got one.
  EXPECT_GE(LogCapture::Count("[Door] Encoder created."), 1);
  EXPECT_GE(LogCapture::Count("[Hall] Encoder created."), 1);
  EXPECT_EQ(LogCapture::Count("[Entrance] Encoder created."), 0);
  EXPECT_EQ(LogCapture::Count("Inbound video format is not supported"), 0);
  // The site was asked to keep each camera in full video mode for this host.
  EXPECT_GE(site_->Requests("call=CameraManager.SetFullVideoMode").size(), 3u) << site_->RequestLog();

  // Forty frames reach past the camera's second key frame (one every 30).
  const ProcessResult gst = testing::DecodeRtspFrames(
      "rtsp://127.0.0.1:" + std::to_string(server_->Ports().Rtsp) + "/entrance", "alice", "alice-rtsp", 40);
  EXPECT_TRUE(testing::PlayedToTheEnd(gst)) << gst.out << gst.err;
  EXPECT_EQ(LogCapture::Count("alice-rtsp"), 0);
  EXPECT_EQ(LogCapture::Count("gateway-secret"), 0);
}

// The site keys live video and full video mode to the host that asks: both kinds of request
// carry the host the streams were made for.
TEST_F(RtspCameraStreamsE2E, TheSiteIsAskedForTheStreamsOwnHost) {
  ASSERT_NE(kStreamsHost, CommunicationManager()->GetLocalHostID());
  const ProcessResult r = Probe(Url("entrance"));
  EXPECT_EQ(r.out, "h264,640,360\n") << r.err;
  const std::string host = "GUID \"HostID\" = " + GUIDToString(kStreamsHost);
  for (const char* call :
       {"call=CameraManager.SetFullVideoMode", "call=VideoMonitoringManager.StartVideoMonitoringTCP"}) {
    ASSERT_TRUE(Eventually([&] { return !site_->Requests(call).empty(); })) << call;
    for (const std::string& record : site_->Requests(call)) {
      EXPECT_NE(record.find(host), std::string::npos) << host << "\n" << record;
    }
  }
}

// A camera the site marks as turned a quarter is re-encoded upright: its 320x240 pictures
// arrive as 240x320.
TEST_F(RtspCameraStreamsE2E, AReEncodedCameraArrivesTurnedAsTheSiteMarksIt) {
  LogCapture log;
  const ProcessResult r = Probe(Url("porch"));
  EXPECT_EQ(r.out, "h264,240,320\n") << r.err;
  EXPECT_GE(LogCapture::Count("[Porch] Encoder created."), 1);
}

TEST_F(RtspCameraStreamsE2E, EightPlayersMakeOneSubscriptionAndTheItemGoesAfterTheLast) {
  LogCapture log;
  const std::string location = "location=rtsp://127.0.0.1:" + std::to_string(server_->Ports().Rtsp) + "/entrance";
  std::vector<std::unique_ptr<ChildProcess>> players;
  for (int i = 0; i < 8; ++i) {
    players.push_back(std::make_unique<ChildProcess>(
        *FindOnPath("gst-launch-1.0"),
        std::vector<std::string>{"-q", "rtspsrc", location, "user-id=alice", "user-pw=alice-rtsp", "protocols=tcp",
                                 "!", "fakesink"}));
  }
  ASSERT_TRUE(Eventually([&] { return LogCapture::Count("Session exsist, attach client.") >= 7; }))
      << LogCapture::Text();
  const std::string start = "call=VideoMonitoringManager.StartVideoMonitoringTCP";
  ASSERT_TRUE(Eventually([&] { return !site_->Requests(start).empty(); })) << site_->RequestLog();
  EXPECT_EQ(site_->Requests(start).size(), 1u);
  EXPECT_EQ(made_->LiveItems(), 1u);

  for (auto& p : players) p->Signal(SIGTERM);
  for (auto& p : players) p->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return made_->LiveItems() == 0; })) << LogCapture::Text();
  EXPECT_EQ(LogCapture::Count("[Entrance] Monitoring item destroyed."), 1);
  EXPECT_EQ(site_->Requests(start).size(), 1u);
  EXPECT_TRUE(Eventually(
      [&] { return !site_->Requests("call=VideoMonitoringManager.StopVideoMonitoringTCP").empty(); }));
}

}  // namespace
}  // namespace vq
