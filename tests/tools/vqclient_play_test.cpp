// vqclient as a newcomer uses it against the demo's pair, sitesim behind the gateway: it plays
// a camera's recording as a phone does and says how many frames came (the file it writes is
// H.264 that ffprobe reads); the site answers a time bar's event density from its recordings,
// directly and through the gateway's "GetVideoEventDensity"; and --picture writes the picture
// alone, stdout only saying so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/guid.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "support/child_process.h"
#include "support/gateway_end_to_end.h"
#include "support/gateway_phone.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::HasText;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchPath;
namespace fs = std::filesystem;

const char* kLobby = "{CA3E0000-0000-4000-8000-000000000931}";
const char* kNoSuchCamera = "{CA3E0000-0000-4000-8000-000000000939}";
constexpr TUTCTime kPeriod = 30000;  // sitesim records 20 s of every 30 s

class VqClientPlayTest : public testing::GatewayEndToEnd {
 protected:
  void SetUp() override {
    const std::string site_ini = ScratchPath("play_site") + ".ini";
    files_.push_back(site_ini);
    std::ofstream(site_ini) << "[site]\nid = {5A17E000-0000-4000-8000-000000000931}\n"
                            << "server_id = {5A17E000-0000-4000-8000-000000000932}\nname = Play Site\n"
                            << "host = 127.0.0.1\nfixtures = " << VQ_SOURCE_DIR << "/tests/tools/fixtures/playsite\n"
                            << "[users]\ndemo = plain:demo\n"
                            << "[camera.Lobby]\nid = " << kLobby << "\nsize = 160x120\n";
    StartSite({.config = site_ini});
    ASSERT_EQ(site_->Servers(), 1u);
    StartGateway({});
    ASSERT_NE(port_, 0);
    // Ten periods back: well inside the hour the site recorded before it started.
    const TUTCTime now = GetSystemTimeAsUTCTime();
    period_ = now - now % kPeriod - 10 * kPeriod;
  }

  // vqclient straight to the site's server.
  ProcessResult AtTheSite(const std::vector<std::string>& args, const std::string& data = "") const {
    std::vector<std::string> all = {"--host", site_->Address(), "--user", "demo", "--tls", "off"};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = "demo";
    if (!data.empty()) {
      all.insert(all.end(), {"--data", "-"});
      options.stdin_text = data;
    }
    return RunProcess(kBin + "vqclient", all, options);
  }

  // The site's density request for `camera`: `pixels` of `ms_per_pixel` from `start`.
  static IVqDataPtr DensityRequest(const char* camera, TUTCTime start, int32_t pixels, int32_t ms_per_pixel) {
    IVqDataPtr request = CreateVqData();
    request->WriteInteger("MilliSecondsPerPixel", ms_per_pixel);
    IVqDataPtr device = request->WriteVqData("SubDevices")->WriteVqData(camera);
    device->WriteUTCTime("StartTime", start);
    device->WriteInteger("PixelCount", pixels);
    device->WriteStringRaw("SubDeviceCategory", "Camera");
    return request;
  }

  TUTCTime period_ = 0;
};

TEST_F(VqClientPlayTest, PlaysARecordingThroughTheGatewayAndSaysHowManyFramesCame) {
  const std::string file = ScratchPath("played") + ".h264";
  files_.push_back(file);
  // Forward from a gap: the play goes on at the next recorded second.
  const std::string ago = std::to_string((GetSystemTimeAsUTCTime() - (period_ + 25000)) / 1000);
  const ProcessResult r = RunPhone("demo", "demo",
                                   {"--play", kLobby, "--ago", ago, "--seconds", "60", "--frames", "10", "--out", file});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  testing::ExpectNoSanitizerReport(r.err);
  EXPECT_TRUE(HasText(r.out, std::string("play: camera ") + kLobby)) << r.out;
  EXPECT_GE(testing::NumberAfterLast(r.out, "play: done: "), 10u) << r.out;
  const ProcessResult probe =
      RunProcess(testing::FindOnPath("ffprobe").value_or("ffprobe"),
                 {"-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames", "-of",
                  "compact=p=0", file});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_TRUE(HasText(probe.out, "codec_name=h264")) << probe.out;
  EXPECT_TRUE(HasText(GatewayLog(), "StartVideoPlayback")) << "the play went elsewhere";
}

// A time bar over 100 s at 10 s a pixel: the periods' 20 recorded seconds, then their gaps.
TEST_F(VqClientPlayTest, TheTimeBarShowsWhatTheSiteRecorded) {
  const std::vector<uint8_t> expected = {100, 100, 0, 100, 100, 0, 100, 100, 0, 100};

  // At the site: one byte a pixel, the share of it recorded; a camera the site lacks has none;
  // a pixel count out of bounds is refused.
  ProcessResult r = AtTheSite({"--call", "PlaybackManager.GetEventList"},
                              VqDataToText(DensityRequest(kLobby, period_, 10, 10000)));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  IVqDataPtr answer = VqDataFromText(r.out);
  ASSERT_TRUE(answer->Exists("SubDevices")) << r.out;
  IVqDataPtr first = answer->ReadVqData("SubDevices")->ReadVqData(0);
  EXPECT_EQ(first->ReadGUID("SubDeviceID"), *TryStringToGUID(kLobby));
  EXPECT_EQ(first->ReadRawData("Data"), expected);
  // Pixels across a period's end: half of each recorded, the gap between.
  r = AtTheSite({"--call", "PlaybackManager.GetEventList"}, VqDataToText(DensityRequest(kLobby, period_ + 15000, 2, 10000)));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(VqDataFromText(r.out)->ReadVqData("SubDevices")->ReadVqData(0)->ReadRawData("Data"),
            (std::vector<uint8_t>{50, 50}));
  r = AtTheSite({"--call", "PlaybackManager.GetEventList"}, VqDataToText(DensityRequest(kNoSuchCamera, period_, 3, 10000)));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(VqDataFromText(r.out)->ReadVqData("SubDevices")->ReadVqData(0)->ReadRawData("Data"),
            (std::vector<uint8_t>{0, 0, 0}));
  for (int32_t pixels : {0, 65536}) {
    r = AtTheSite({"--call", "PlaybackManager.GetEventList"}, VqDataToText(DensityRequest(kLobby, period_, pixels, 10000)));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(HasText(r.out, "An event density covers 1 to 65535 pixels")) << r.out;
  }

  // Through the gateway, as the phone's timeline asks for it.
  testing::GatewayPhone phone(port_, "demo", "demo");
  ASSERT_NE(phone.Site(), nullptr);
  IVqDataPtr add = CreateVqData();
  add->WriteGUID("CameraID", *TryStringToGUID(kLobby));
  add->WriteVqData("ClientFeatures")->AddString("H264");
  ASSERT_NE(phone.Call("PlaybackManager", "AddCamera", add), nullptr);
  IVqDataPtr density = CreateVqData();
  density->WriteGUID("CameraID", *TryStringToGUID(kLobby));
  density->WriteUTCTime("StartDateTime", period_);
  density->WriteUTCTime("EndDateTime", period_ + 100000);
  density->WriteInteger("DisplayHeight", 10);
  const IVqDataPtr values = phone.Call("PlaybackManager", "GetVideoEventDensity", density);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->ReadRawData("Values"), expected);
}

// The camera's picture at the site, written to the file alone: stdout says so in one line.
TEST_F(VqClientPlayTest, PictureGoesToItsFileOnly) {
  const std::string picture = ScratchPath("picture") + ".h264";
  files_.push_back(picture);
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("CameraID", *TryStringToGUID(kLobby));
  const ProcessResult r =
      AtTheSite({"--call", "CameraManager.GetImage", "--picture", picture}, VqDataToText(request));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const uintmax_t size = fs::file_size(picture);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(r.out, "# picture of " + std::to_string(size) + " bytes written to " + picture + "\n");
}

}  // namespace
}  // namespace vq
