// Recorded video to phones through the running gateway: sitesim records a camera with a
// privacy zone, the gateway process relays its playback and single pictures, and in-process
// phones play it. The
// "Video" packets carry the phone's "PlaybackID" and a payload ffprobe reads as H.264 at the
// phone's size; a user who may not see through the zone gets it black, one who may does not;
// a step answers the engine's new time, a density query answers its "Values"; a stream another
// login bound and a speed below the lowest are refused. Phones playing the camera from one
// position share one decode and encode (the gateway's log), each still getting its own pictures.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/utc_time.h"
#include "data/vq_data.h"
#include "site/stream_test_util.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_end_to_end.h"
#include "support/gateway_phone.h"
#include "support/test_programs.h"
#include "support/tool_process.h"
#include "video/custom_frame.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::Eventually;
using testing::HasText;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchPath;
namespace fs = std::filesystem;

const std::string kGatewayPlaybackE2eFixtures = std::string(VQ_SOURCE_DIR) + "/tests/gateway/fixtures/";
const char* kLobby = "{CA3E0000-0000-4000-8000-000000000921}";
const char* kPorch = "{CA3E0000-0000-4000-8000-000000000922}";
constexpr TUTCTime kPeriod = 30000;  // sitesim records 20 s of every 30 s
// sitesim's recordings are 160 by 120; the phone's 160 by 120 display gets 160 by 112.
constexpr int kWidth = 160, kHeight = 112;

std::string Tool(const char* name) { return testing::FindOnPath(name).value_or(name); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

double MeanLuma(const std::string& frame, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) sum += static_cast<uint8_t>(frame[size_t(y) * size_t(kWidth) + size_t(x)]);
  }
  return sum / double((x1 - x0) * (y1 - y0));
}

class GatewayPlaybackE2E : public testing::GatewayEndToEnd {
 protected:
  void SetUp() override {
    const std::string site_ini = ScratchPath("playback_site") + ".ini";
    files_.push_back(site_ini);
    // The zone: the left half of the top half (virtual units span the width; 4:3 is 7500 high).
    std::ofstream(site_ini) << "[site]\nid = {5A17E000-0000-4000-8000-000000000921}\n"
                            << "server_id = {5A17E000-0000-4000-8000-000000000922}\nname = Playback Relay Site\n"
                            << "host = 127.0.0.1\nfixtures = " << kGatewayPlaybackE2eFixtures << "playbacksite\n"
                            << "[users]\ndemo = plain:demo\nguard = plain:guard\n"
                            << "[camera.Lobby]\nid = " << kLobby << "\nsize = 160x120\n"
                            << "privacy_zone = {2D0E0000-0000-4000-8000-000000000921} 0,0 5000,0 5000,3750 0,3750\n"
                            << "[camera.Porch]\nid = " << kPorch << "\nsize = 160x120\n";
    StartSite({.config = site_ini});
    ASSERT_EQ(site_->Servers(), 1u);
    StartGateway({});
    ASSERT_NE(port_, 0);
    const TUTCTime now = GetSystemTimeAsUTCTime();
    period_ = now - now % kPeriod - 10 * kPeriod;
  }

  // `limit`: an H.264 limit feature ("H264-<streams>-<width>-<height>") the phone announces.
  // `h264`: the phone says it decodes H.264 itself ("H264").
  static IVqDataPtr AddCameraRequest(const char* camera = kLobby, const char* limit = nullptr, bool h264 = true) {
    IVqDataPtr add = CreateVqData();
    add->WriteGUID("CameraID", *TryStringToGUID(camera));
    add->WriteInteger("DisplayWidth", 160);
    add->WriteInteger("DisplayHeight", 120);
    IVqDataPtr features = add->WriteVqData("ClientFeatures");
    if (h264) features->AddString("H264");
    if (limit != nullptr) features->AddString(limit);
    return add;
  }

  IVqDataPtr StartRequest(const TGUID& stream_id, int32_t playback_id) const {
    IVqDataPtr start = CreateVqData();
    start->WriteUTCTime("StartDateTime", period_ + 1000);
    start->WriteBoolean("Direction", true);
    start->WriteGUID("StreamID", stream_id);
    start->WriteInteger("PlaybackID", playback_id);
    return start;
  }

  // The recorded "Video" packets' frames from the first key frame on, as an H.264 file.
  // others_before: packets of other playback numbers came first (a seek), and are left out.
  std::string WritePayload(testing::StreamRecorder& recorder, int32_t playback_id, size_t& frames,
                           bool others_before = false) {
    const std::string file = ScratchPath("playback") + ".h264";
    files_.push_back(file);
    std::ofstream out(file, std::ios::binary);
    frames = 0;
    bool started = false;
    std::lock_guard<std::mutex> g(recorder.lock);
    for (const IVqDataPtr& packet : recorder.packets) {
      if (packet->ReadString("StreamClass") != "Video") continue;
      const IVqDataPtr data = packet->ReadVqData("Data");
      if (others_before && !started && data->ReadInteger("PlaybackID", -1) != playback_id) continue;
      EXPECT_EQ(data->ReadInteger("PlaybackID", -1), playback_id);
      if (!started && !data->ReadBoolean("KeyFrame")) continue;
      started = true;
      TVqCustomFrameHeader header;
      IVqMemPtr payload;
      if (!UnpackCustomFrame(data->ReadVqMem("Frame"), header, payload)) continue;
      out.write(reinterpret_cast<const char*>(payload->GetMemory()), static_cast<std::streamsize>(payload->GetSize()));
      ++frames;
    }
    return file;
  }

  // The file's stream as ffprobe names it, and its pictures as gray bytes, each checked for the
  // zone: black for the user who may not see through it, open for the one who may.
  void ExpectH264AtThePhonesSizeMasked(const std::string& file, const std::string& user, size_t min_frames) {
    const ProcessResult probe = RunProcess(Tool("ffprobe"), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                             "stream=codec_name,width,height", "-of",
                                                             "compact=p=0", file});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(Lines(probe.out), (std::vector<std::string>{"codec_name=h264|width=160|height=112"}));
    const ProcessResult luma = RunProcess(Tool("ffmpeg"), {"-nostdin", "-v", "error", "-i", file, "-f", "rawvideo",
                                                           "-pix_fmt", "gray", "-"});
    ASSERT_EQ(luma.exit_code, 0) << luma.err;
    const size_t size = size_t(kWidth) * kHeight;
    ASSERT_GE(luma.out.size(), min_frames * size);
    for (size_t at = 0; at + size <= luma.out.size(); at += size) {
      const std::string frame = luma.out.substr(at, size);
      // Inside the zone, below the time the picture carries at its top left.
      const double zone = MeanLuma(frame, 8, 26, 72, 50);
      if (user == "guard") {
        EXPECT_LT(zone, 20) << "the zone shows";
      } else {
        EXPECT_GT(zone, 40) << "the zone is masked for a user with its right";
      }
      EXPECT_GT(MeanLuma(frame, 88, 8, 152, 104), 40);
    }
  }

  // A single picture's frame record: a key frame, and one H.264 picture that decodes alone at
  // the phone's size, masked as ExpectH264AtThePhonesSizeMasked checks.
  void ExpectAPictureAtThePhonesSizeMasked(const IVqDataPtr& frame, const std::string& user) {
    EXPECT_TRUE(frame->ReadBoolean("KeyFrame"));
    TVqCustomFrameHeader header;
    IVqMemPtr payload;
    ASSERT_TRUE(UnpackCustomFrame(frame->ReadVqMem("Frame"), header, payload));
    const std::string file = ScratchPath("picture") + ".h264";
    files_.push_back(file);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload->GetMemory()), static_cast<std::streamsize>(payload->GetSize()));
    ExpectH264AtThePhonesSizeMasked(file, user, 1);
  }

  // A "demo" phone with its "Stream" session bound and a camera added.
  struct Viewer {
    std::unique_ptr<testing::GatewayPhone> phone;
    TGUID stream_id = CreateGUID();
    std::shared_ptr<testing::StreamRecorder> recorder = std::make_shared<testing::StreamRecorder>();
    IVqClientSessionPtr stream;
  };
  void OpenViewer(Viewer& v, const IVqDataPtr& add_camera) {
    v.phone = std::make_unique<testing::GatewayPhone>(port_, "demo", "demo");
    ASSERT_NE(v.phone->Site(), nullptr);
    v.stream = v.phone->OpenStream(v.stream_id, v.recorder);
    ASSERT_NE(v.phone->Call("PlaybackManager", "AddCamera", add_camera), nullptr);
  }

  TUTCTime period_ = 0;
};

// The phone's single-picture request: one camera at the phone's size, as H.264.
IVqDataPtr PictureRequest(TUTCTime at, bool key_only) {
  IVqDataPtr request = CreateVqData();
  request->WriteUTCTime("ImageTime", at);
  request->WriteBoolean("OnlyTimeAndServerInfo", false);
  IVqDataPtr camera = request->WriteVqData("Cameras")->AddVqData();
  camera->WriteGUID("CameraID", *TryStringToGUID(kLobby));
  camera->WriteBoolean("KeyOnly", key_only);
  camera->WriteBoolean("SendMetaData", false);
  camera->WriteInteger("WidthRequest", 160);
  camera->WriteInteger("HeightRequest", 120);
  request->WriteStringRaw("Codec", "h26x");
  request->WriteVqData("ClientFeatures")->AddString("H264");
  return request;
}

size_t VideoPackets(testing::StreamRecorder& recorder) {
  std::lock_guard<std::mutex> g(recorder.lock);
  size_t n = 0;
  for (const IVqDataPtr& p : recorder.packets) n += p->ReadString("StreamClass") == "Video" ? 1 : 0;
  return n;
}

// H.264 at the phone's size with its playback number; the zone black for the user who may not
// see through it, open for the one who may.
TEST_F(GatewayPlaybackE2E, PlaysH264AtThePhonesSizeWithTheZoneMasked) {
  for (const char* user : {"guard", "demo"}) {
    SCOPED_TRACE(user);
    testing::GatewayPhone phone(port_, user, user);
    ASSERT_NE(phone.Site(), nullptr);
    const TGUID stream_id = CreateGUID();
    auto recorder = std::make_shared<testing::StreamRecorder>();
    IVqClientSessionPtr stream = phone.OpenStream(stream_id, recorder);
    ASSERT_NE(phone.Call("PlaybackManager", "AddCamera", AddCameraRequest()), nullptr);
    ASSERT_NE(phone.Call("PlaybackManager", "StartVideoPlayback", StartRequest(stream_id, 7)), nullptr);
    ASSERT_TRUE(Eventually([&] { return VideoPackets(*recorder) >= 12; })) << VideoPackets(*recorder);
    phone.Call("PlaybackManager", "StopVideoPlayback");
    stream->Disconnect();

    size_t frames = 0;
    const std::string file = WritePayload(*recorder, 7, frames);
    ASSERT_GE(frames, 8u);
    ExpectH264AtThePhonesSizeMasked(file, user, 8);
  }
}

// The "Video" packets' image times under one playback number.
std::vector<TUTCTime> ImageTimes(testing::StreamRecorder& recorder, int32_t playback_id) {
  std::vector<TUTCTime> times;
  std::lock_guard<std::mutex> g(recorder.lock);
  for (const IVqDataPtr& packet : recorder.packets) {
    if (packet->ReadString("StreamClass") != "Video") continue;
    const IVqDataPtr data = packet->ReadVqData("Data");
    if (data->ReadInteger("PlaybackID", -1) == playback_id) times.push_back(data->ReadUTCTime("ImageTime"));
  }
  return times;
}

// A seek while playing (a new start with a new playback number): every picture under the new
// number is of the new position; the old play's last picture never goes out under it.
TEST_F(GatewayPlaybackE2E, ASeekSendsNoPictureOfTheOldPositionUnderTheNewNumber) {
  Viewer v;
  ASSERT_NO_FATAL_FAILURE(OpenViewer(v, AddCameraRequest()));
  ASSERT_NE(v.phone->Call("PlaybackManager", "StartVideoPlayback", StartRequest(v.stream_id, 7)), nullptr);
  ASSERT_TRUE(Eventually([&] { return ImageTimes(*v.recorder, 7).size() >= 4; }));
  const TUTCTime later = period_ + 4 * kPeriod;
  IVqDataPtr seek = StartRequest(v.stream_id, 8);
  seek->WriteUTCTime("StartDateTime", later + 1000);
  ASSERT_NE(v.phone->Call("PlaybackManager", "StartVideoPlayback", seek), nullptr);
  ASSERT_TRUE(Eventually([&] { return ImageTimes(*v.recorder, 8).size() >= 4; }));
  v.phone->Call("PlaybackManager", "StopVideoPlayback");
  v.stream->Disconnect();
  for (const TUTCTime t : ImageTimes(*v.recorder, 8)) EXPECT_GE(t, later) << "a picture of the old position";
}

// Ways a phone plays, each through the gateway on the recordings (5 pictures a second, 20 s of
// every 30): what pictures reach it, under its playback number, in which order.
TEST_F(GatewayPlaybackE2E, PlayingVariantsShowTheRecordedPicturesInOrder) {
  struct Case {
    const char* name;
    bool h264;
    bool forward;
    TUTCTime start;                // from the period's start
    double speed_after_first = 0;  // a speed change once pictures come
  };
  for (const Case& c : {Case{"speed change while playing", true, true, 1000, 2.0},
                        Case{"backward", true, false, 5000}, Case{"a phone without H264", false, true, 1000}}) {
    SCOPED_TRACE(c.name);
    Viewer v;
    ASSERT_NO_FATAL_FAILURE(OpenViewer(v, AddCameraRequest(kLobby, nullptr, c.h264)));
    IVqDataPtr start = StartRequest(v.stream_id, 5);
    start->WriteUTCTime("StartDateTime", period_ + c.start);
    start->WriteBoolean("Direction", c.forward);
    ASSERT_NE(v.phone->Call("PlaybackManager", "StartVideoPlayback", start), nullptr);
    ASSERT_TRUE(Eventually([&] { return ImageTimes(*v.recorder, 5).size() >= 3; }));
    if (c.speed_after_first > 0) {
      IVqDataPtr speed = CreateVqData();
      speed->WriteDouble("PlaybackSpeed", c.speed_after_first);
      ASSERT_NE(v.phone->Call("PlaybackManager", "SetSpeedMultipler", speed), nullptr);
    }
    ASSERT_TRUE(Eventually([&] { return ImageTimes(*v.recorder, 5).size() >= 8; }));
    // The pictures of the play (a stop shows its last picture again).
    const std::vector<TUTCTime> times = ImageTimes(*v.recorder, 5);
    v.phone->Call("PlaybackManager", "StopVideoPlayback");
    v.stream->Disconnect();
    for (size_t i = 0; i < times.size(); ++i) {
      SCOPED_TRACE(i);
      // Each a recorded picture of the period's first 20 s, on the side of the start played.
      EXPECT_EQ((times[i] - period_) % 200, 0);
      EXPECT_LT(times[i] - period_, 20000);
      EXPECT_TRUE(c.forward ? times[i] >= period_ + c.start : times[i] <= period_ + c.start) << times[i] - period_;
      if (i > 0) {
        EXPECT_TRUE(c.forward ? times[i] > times[i - 1] : times[i] < times[i - 1]) << times[i] - period_;
      }
    }
    size_t frames = 0;
    const std::string file = WritePayload(*v.recorder, 5, frames);
    ASSERT_GE(frames, 8u);
    ExpectH264AtThePhonesSizeMasked(file, "demo", 8);
  }
}

// A step back from the first picture after a gap in the recordings lands on the last picture
// before it, and that picture is the one sent.
TEST_F(GatewayPlaybackE2E, AStepBackCrossesAGap) {
  Viewer v;
  ASSERT_NO_FATAL_FAILURE(OpenViewer(v, AddCameraRequest()));
  IVqDataPtr step = CreateVqData();
  step->WriteUTCTime("ReferenceTime", period_ + kPeriod);
  step->WriteGUID("StreamID", v.stream_id);
  step->WriteInteger("PlaybackID", 4);
  const IVqDataPtr stepped = v.phone->Call("PlaybackManager", "StepBackward", step);
  ASSERT_NE(stepped, nullptr);
  EXPECT_EQ(stepped->ReadUTCTime("Time", 0) - period_, 19800);
  ASSERT_TRUE(Eventually([&] { return !ImageTimes(*v.recorder, 4).empty(); }));
  EXPECT_EQ(ImageTimes(*v.recorder, 4).front() - period_, 19800);
}

// The Lobby's "Video" packets so far: whether each is a key frame and its encoded size.
struct SentFrame {
  bool key;
  int width, height;
};
std::vector<SentFrame> LobbyFrames(testing::StreamRecorder& recorder) {
  std::vector<SentFrame> frames;
  std::lock_guard<std::mutex> g(recorder.lock);
  for (const IVqDataPtr& packet : recorder.packets) {
    if (packet->ReadString("StreamClass") != "Video") continue;
    const IVqDataPtr data = packet->ReadVqData("Data");
    if (data->ReadGUID("CameraID") != *TryStringToGUID(kLobby)) continue;
    TVqCustomFrameHeader header;
    IVqMemPtr payload;
    if (!UnpackCustomFrame(data->ReadVqMem("Frame"), header, payload)) continue;
    frames.push_back({data->ReadBoolean("KeyFrame"), header.Width, header.Height});
  }
  return frames;
}

// A phone that announces a lower H.264 limit while a camera plays (with the next camera it adds)
// gets that camera's pictures within the new limit from its next key frame on; the group of
// pictures it was in finishes at the old size.
TEST_F(GatewayPlaybackE2E, ALowerH264LimitAnnouncedWhilePlayingHoldsFromTheNextKeyFrame) {
  testing::GatewayPhone phone(port_, "demo", "demo");
  ASSERT_NE(phone.Site(), nullptr);
  const TGUID stream_id = CreateGUID();
  auto recorder = std::make_shared<testing::StreamRecorder>();
  IVqClientSessionPtr stream = phone.OpenStream(stream_id, recorder);
  ASSERT_NE(phone.Call("PlaybackManager", "AddCamera", AddCameraRequest(kLobby, "H264-4-1920-1080")), nullptr);
  ASSERT_NE(phone.Call("PlaybackManager", "StartVideoPlayback", StartRequest(stream_id, 5)), nullptr);
  ASSERT_TRUE(Eventually([&] { return LobbyFrames(*recorder).size() >= 3; }));
  const size_t before = LobbyFrames(*recorder).size();
  ASSERT_NE(phone.Call("PlaybackManager", "AddCamera", AddCameraRequest(kPorch, "H264-4-96-96")), nullptr);
  const size_t after = LobbyFrames(*recorder).size();
  // A key frame of the Lobby that began after the call returned, and two more frames.
  auto first_key_after = [](const std::vector<SentFrame>& frames, size_t from) {
    while (from < frames.size() && !frames[from].key) ++from;
    return from;
  };
  ASSERT_TRUE(Eventually([&] {
    const std::vector<SentFrame> frames = LobbyFrames(*recorder);
    return first_key_after(frames, after) + 2 < frames.size();
  })) << LobbyFrames(*recorder).size();
  phone.Call("PlaybackManager", "StopVideoPlayback");
  stream->Disconnect();

  const std::vector<SentFrame> frames = LobbyFrames(*recorder);
  // The old size up to a key frame within the new limit, and the new limit from there on: no
  // group of pictures is cut.
  bool limited = false;
  size_t limited_from = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    if (!limited && i >= before && frames[i].key && frames[i].width <= 96) {
      limited = true;
      limited_from = i;
    }
    if (!limited) {
      EXPECT_EQ(frames[i].width, kWidth);
      EXPECT_EQ(frames[i].height, kHeight);
    } else {
      EXPECT_LE(frames[i].width, 96);
      EXPECT_LE(frames[i].height, 96);
    }
  }
  EXPECT_LE(limited_from, first_key_after(frames, after)) << "the next group of pictures kept the old size";

  // A single picture is a stream of its own: the limit holds for it at once, even for a camera
  // whose transcoder has not reached a key frame since.
  testing::GatewayPhone other(port_, "demo", "demo");
  ASSERT_NE(other.Call("PlaybackManager", "AddCamera", AddCameraRequest(kPorch, "H264-4-1920-1080")), nullptr);
  ASSERT_NE(other.Call("PlaybackManager", "AddCamera", AddCameraRequest(kLobby, "H264-4-96-96")), nullptr);
  IVqDataPtr request = PictureRequest(period_ + 5400, false);
  request->ReadVqData("Cameras")->ReadVqData(0)->WriteGUID("CameraID", *TryStringToGUID(kPorch));
  const IVqDataPtr reply = other.Call("PlaybackManager", "GetSimapleImage", request);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(reply->ReadVqData("Cameras")->GetCount(), 1);
  TVqCustomFrameHeader header;
  IVqMemPtr payload;
  ASSERT_TRUE(UnpackCustomFrame(
      reply->ReadVqData("Cameras")->ReadVqData(0)->ReadVqData("VideoFrame")->ReadVqMem("Frame"), header, payload));
  EXPECT_LE(header.Width, 96);
  EXPECT_LE(header.Height, 96);
}

// A single picture: the last recorded frame at or before the time asked (its key frame when
// only a key frame is wanted; the last frame before a gap), from the server that recorded it,
// re-encoded as one H.264 picture at the phone's size and masked as playback is.
TEST_F(GatewayPlaybackE2E, SinglePictureOfTheTimeAtThePhonesSizeMasked) {
  struct Case {
    TUTCTime asked;  // after the period's start
    bool key_only;
    TUTCTime shown;
  };
  for (const char* user : {"guard", "demo"}) {
    testing::GatewayPhone phone(port_, user, user);
    ASSERT_NE(phone.Site(), nullptr);
    ASSERT_NE(phone.Call("PlaybackManager", "AddCamera", AddCameraRequest()), nullptr);
    for (const Case& c : {Case{5300, false, 5200}, Case{5400, false, 5400}, Case{5700, true, 5000},
                          Case{25000, false, 19800}}) {
      SCOPED_TRACE(std::string(user) + " at " + std::to_string(c.asked));
      const IVqDataPtr reply = phone.Call("PlaybackManager", "GetSimapleImage", PictureRequest(period_ + c.asked, c.key_only));
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->ReadGUID("SiteID"), *TryStringToGUID("{5A17E000-0000-4000-8000-000000000921}"));
      const IVqDataPtr cameras = reply->ReadVqData("Cameras");
      ASSERT_EQ(cameras->GetCount(), 1);
      const IVqDataPtr picture = cameras->ReadVqData(0);
      EXPECT_EQ(picture->ReadGUID("CameraID"), *TryStringToGUID(kLobby));
      EXPECT_EQ(picture->ReadGUID("ServerID"), *TryStringToGUID("{5A17E000-0000-4000-8000-000000000922}"));
      EXPECT_EQ(picture->ReadUTCTime("ImageTime", 0) - period_, c.shown);
      ASSERT_NO_FATAL_FAILURE(ExpectAPictureAtThePhonesSizeMasked(picture->ReadVqData("VideoFrame"), user));
    }
  }
}

// Single pictures asked without a size come at the camera's display size, each a key frame
// that decodes alone, however many are asked one after another.
TEST_F(GatewayPlaybackE2E, SinglePicturesWithoutASizeEachDecodeAlone) {
  testing::GatewayPhone phone(port_, "demo", "demo");
  ASSERT_NE(phone.Site(), nullptr);
  ASSERT_NE(phone.Call("PlaybackManager", "AddCamera", AddCameraRequest()), nullptr);
  for (const TUTCTime asked : {5400, 5600, 5800}) {
    SCOPED_TRACE(asked);
    IVqDataPtr request = PictureRequest(period_ + asked, false);
    const IVqDataPtr camera = request->ReadVqData("Cameras")->ReadVqData(0);
    camera->WriteInteger("WidthRequest", 0);
    camera->WriteInteger("HeightRequest", 0);
    const IVqDataPtr reply = phone.Call("PlaybackManager", "GetSimapleImage", request);
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->ReadVqData("Cameras")->GetCount(), 1);
    const IVqDataPtr picture = reply->ReadVqData("Cameras")->ReadVqData(0);
    ASSERT_NO_FATAL_FAILURE(ExpectAPictureAtThePhonesSizeMasked(picture->ReadVqData("VideoFrame"), "demo"));
  }
}

// A step answers the time it reached; a density query its values; a speed below the lowest and
// a stream of another login are refused, and the first phone's stream is left as it was.
TEST_F(GatewayPlaybackE2E, StepsDensityAndRefusals) {
  testing::GatewayPhone ann(port_, "demo", "demo"), bob(port_, "guard", "guard");
  ASSERT_NE(ann.Site(), nullptr);
  ASSERT_NE(bob.Site(), nullptr);
  const TGUID stream_id = CreateGUID();
  auto recorder = std::make_shared<testing::StreamRecorder>();
  IVqClientSessionPtr stream = ann.OpenStream(stream_id, recorder);
  ASSERT_NE(ann.Call("PlaybackManager", "AddCamera", AddCameraRequest()), nullptr);
  ASSERT_NE(bob.Call("PlaybackManager", "AddCamera", AddCameraRequest()), nullptr);

  // Bob names Ann's stream: refused, nothing reaches her stream.
  try {
    bob.Call("PlaybackManager", "StartVideoPlayback", StartRequest(stream_id, 1));
    ADD_FAILURE() << "a stream of another login was accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(HasText(e.what(), "is not bound by this login")) << e.what();
  }
  IVqDataPtr step = CreateVqData();
  step->WriteUTCTime("ReferenceTime", period_ + 5000);
  step->WriteGUID("StreamID", stream_id);
  try {
    bob.Call("PlaybackManager", "StepForward", step);
    ADD_FAILURE() << "a step on a stream of another login was accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(HasText(e.what(), "is not bound by this login")) << e.what();
  }
  EXPECT_EQ(VideoPackets(*recorder), 0u);

  // A step from another time locates there first: the next recorded frame.
  step->WriteInteger("PlaybackID", 3);
  const IVqDataPtr stepped = ann.Call("PlaybackManager", "StepForward", step);
  ASSERT_NE(stepped, nullptr);
  EXPECT_EQ(stepped->ReadUTCTime("Time", 0), period_ + 5200);
  ASSERT_TRUE(Eventually([&] { return VideoPackets(*recorder) >= 1; }));
  {
    std::lock_guard<std::mutex> g(recorder->lock);
    const IVqDataPtr data = recorder->packets.back()->ReadVqData("Data");
    EXPECT_EQ(data->ReadInteger("PlaybackID", -1), 3);
    EXPECT_TRUE(data->ReadBoolean("KeyFrame"));
  }
  // From that time on it steps on.
  IVqDataPtr again = CreateVqData();
  again->WriteUTCTime("ReferenceTime", period_ + 5200);
  const IVqDataPtr next = ann.Call("PlaybackManager", "StepForward", again);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ReadUTCTime("Time", 0), period_ + 5400);

  IVqDataPtr density = CreateVqData();
  density->WriteGUID("CameraID", *TryStringToGUID(kLobby));
  density->WriteUTCTime("StartDateTime", period_);
  density->WriteUTCTime("EndDateTime", period_ + 100000);
  density->WriteInteger("DisplayHeight", 10);
  const IVqDataPtr values = ann.Call("PlaybackManager", "GetVideoEventDensity", density);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->ReadRawData("Values"), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  density->WriteInteger("DisplayHeight", 0);
  EXPECT_ANY_THROW(ann.Call("PlaybackManager", "GetVideoEventDensity", density));

  for (double speed : {0.0, 0.04}) {
    IVqDataPtr request = CreateVqData();
    request->WriteDouble("PlaybackSpeed", speed);
    try {
      ann.Call("PlaybackManager", "SetSpeedMultipler", request);
      ADD_FAILURE() << "speed " << speed << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_TRUE(HasText(e.what(), "below the lowest")) << e.what();
    }
  }
  IVqDataPtr fast = CreateVqData();
  fast->WriteDouble("PlaybackSpeed", 4.0);
  EXPECT_NE(ann.Call("PlaybackManager", "SetSpeedMultipler", fast), nullptr);
  stream->Disconnect();
}

std::string GatewayPlaybackE2eReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The gateway's log once every phone has gone and, with them, the Lobby's shared recorded
// video: each encode group's end is written.
std::string LogOnceTheLobbysGroupsEnded(testing::GatewayProcess& gateway) {
  const std::string started = std::string("Encode group started for camera ") + kLobby;
  const std::string ended = std::string("Encode group ended for camera ") + kLobby;
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = GatewayPlaybackE2eReadAll(gateway.LogFile());
    return testing::CountText(log, started) > 0 && testing::CountText(log, ended) == testing::CountText(log, started);
  })) << log;
  return log;
}

size_t RecordedRunsOfTheLobby(const std::string& log) {
  return testing::CountText(log, std::string("Shared decode of recorded video started for camera ") + kLobby);
}

// Four phones of equal settings play the Lobby from one position: one decode and one encode
// serve them all (one run of the recordings, one encode group in the gateway's log), and each
// gets every picture as it would alone: H.264 at its size with the zone as its user sees it,
// the recorded times in order from its start.
TEST_F(GatewayPlaybackE2E, FourPhonesAtOnePositionShareOneDecodeAndOneEncode) {
  std::vector<Viewer> viewers(4);
  for (Viewer& v : viewers) ASSERT_NO_FATAL_FAILURE(OpenViewer(v, AddCameraRequest()));
  for (Viewer& v : viewers) {
    ASSERT_NE(v.phone->Call("PlaybackManager", "StartVideoPlayback", StartRequest(v.stream_id, 5)), nullptr);
  }
  for (Viewer& v : viewers) ASSERT_TRUE(Eventually([&] { return ImageTimes(*v.recorder, 5).size() >= 10; }));
  // The pictures of the play (a stop shows its last picture again).
  std::vector<std::vector<TUTCTime>> played;
  for (Viewer& v : viewers) played.push_back(ImageTimes(*v.recorder, 5));
  for (Viewer& v : viewers) {
    v.phone->Call("PlaybackManager", "StopVideoPlayback");
    v.stream->Disconnect();
  }
  for (size_t k = 0; k < viewers.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<TUTCTime>& times = played[k];
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), period_ + 1000);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << times[i] - period_;
    size_t frames = 0;
    const std::string file = WritePayload(*viewers[k].recorder, 5, frames);
    ASSERT_GE(frames, 8u);
    ExpectH264AtThePhonesSizeMasked(file, "demo", 8);
  }
  viewers.clear();
  const std::string log = LogOnceTheLobbysGroupsEnded(*gateway_);
  EXPECT_EQ(RecordedRunsOfTheLobby(log), 1u) << log;
  EXPECT_EQ(testing::CountText(log, std::string("Encode group started for camera ") + kLobby), 1u) << log;
}

// Two phones play the Lobby from one position, then one seeks to another period: from then on
// each gets the pictures of its own position only, the one that moved none of the old one's,
// and the move starts a second run of the recordings.
TEST_F(GatewayPlaybackE2E, APhoneThatSeeksAwayFromAnotherGetsOnlyItsNewPositionsPictures) {
  Viewer stays, seeks;
  ASSERT_NO_FATAL_FAILURE(OpenViewer(stays, AddCameraRequest()));
  ASSERT_NO_FATAL_FAILURE(OpenViewer(seeks, AddCameraRequest()));
  ASSERT_NE(stays.phone->Call("PlaybackManager", "StartVideoPlayback", StartRequest(stays.stream_id, 5)), nullptr);
  ASSERT_NE(seeks.phone->Call("PlaybackManager", "StartVideoPlayback", StartRequest(seeks.stream_id, 5)), nullptr);
  ASSERT_TRUE(Eventually([&] { return ImageTimes(*seeks.recorder, 5).size() >= 4; }));
  const TUTCTime later = period_ + 2 * kPeriod;
  IVqDataPtr seek = StartRequest(seeks.stream_id, 8);
  seek->WriteUTCTime("StartDateTime", later + 1000);
  ASSERT_NE(seeks.phone->Call("PlaybackManager", "StartVideoPlayback", seek), nullptr);
  ASSERT_TRUE(Eventually([&] { return ImageTimes(*seeks.recorder, 8).size() >= 8; }));
  const size_t stayed = ImageTimes(*stays.recorder, 5).size();
  ASSERT_TRUE(Eventually([&] { return ImageTimes(*stays.recorder, 5).size() >= stayed + 4; }));
  for (Viewer* v : {&stays, &seeks}) {
    v->phone->Call("PlaybackManager", "StopVideoPlayback");
    v->stream->Disconnect();
  }
  for (const TUTCTime t : ImageTimes(*stays.recorder, 5)) EXPECT_LT(t - period_, 20000) << "another position's";
  const std::vector<TUTCTime> moved = ImageTimes(*seeks.recorder, 8);
  EXPECT_EQ(moved.front(), later + 1000);
  for (const TUTCTime t : moved) {
    EXPECT_GE(t, later) << "a picture of the old position";
    EXPECT_LT(t - later, 20000);
  }
  size_t frames = 0;
  const std::string file = WritePayload(*seeks.recorder, 8, frames, true);
  ASSERT_GE(frames, 8u);
  ExpectH264AtThePhonesSizeMasked(file, "demo", 8);
  stays.phone.reset();
  seeks.phone.reset();
  EXPECT_EQ(RecordedRunsOfTheLobby(LogOnceTheLobbysGroupsEnded(*gateway_)), 2u);
}

}  // namespace
}  // namespace vq
