// The RTSP server between a simulated site and real players: it logs in at the site as its own
// user, asks "QueryRTSPUser" for every player's password request, serves each player the camera
// the site named for it (two users, one stream name, two cameras), subscribes a camera once
// for all its players, refuses what the site refuses, logs nothing of the site's answers, logs
// in anew after its login was dropped, and stops cleanly with players connected. The camera
// streams are a stand-in that plays FFmpeg-made clips, until the live engine feeds them.
#include <cstdlib>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client_components.h"
#include "comm/manager/communication.h"
#include "core/clock.h"
#include "data/messages/comm_errors.h"
#include "data/messages/vq_exception.h"
#include "rtspserver/rtsp_camera_streams.h"
#include "rtspserver/rtsp_server.h"
#include "rtspserver/rtsp_server_stand.h"
#include "site/site_test_util.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/ffmpeg_packets.h"
#include "support/h264_clip.h"
#include "support/log_capture.h"
#include "support/test_programs.h"
#include "support/tool_process.h"
#include "support/rtsp_probe.h"
#include "support/rtsp_refusals.h"
#include "support/video_monitoring_stand_in.h"
#include "video/frame/video_frame_object.h"
#include "video/frame/video_frame_pool.h"
#include "video/sharing/encode_group.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::Eventually;
using testing::FindOnPath;
using testing::H264Clip;
using testing::LogCapture;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SiteSimProcess;

// The message catalogue once per test program, whichever of its files asks first.
const bool kRtspServerCatalogue = testing::RegisterSiteCatalogue();

const std::string kFixtures = std::string(VQ_SOURCE_DIR) + "/tests/rtspserver/fixtures/";
const TGUID kEntrance = StringToGUID("{CA3E0000-0000-4000-8000-000000000001}");
const TGUID kYard = StringToGUID("{CA3E0000-0000-4000-8000-000000000002}");

// Camera streams that play a clip per camera, 25 frames per second, to every subscriber.
class ClipStreams final : public IVqRTSPCameraStreams {
 public:
  explicit ClipStreams(std::map<TGUID, const H264Clip*> clips) : clips_(std::move(clips)) {
    feeder_ = std::thread([this] { Feed(); });
  }
  ~ClipStreams() override {
    stop_ = true;
    feeder_.join();
  }

  void Subscribe(const TGUID& camera, const std::string&, const void* owner, FrameHandler handler,
                 FailureHandler) override {
    std::lock_guard lock(mutex_);
    subscribers_[camera].emplace_back(owner, std::move(handler));
    ++subscriptions_[camera];
  }
  void Unsubscribe(const TGUID& camera, const void* owner) override {
    std::lock_guard lock(mutex_);
    auto& list = subscribers_[camera];
    std::erase_if(list, [&](const auto& s) { return s.first == owner; });
  }
  int Subscriptions(const TGUID& camera) {
    std::lock_guard lock(mutex_);
    return subscriptions_[camera];
  }
  size_t Subscribers(const TGUID& camera) {
    std::lock_guard lock(mutex_);
    return subscribers_[camera].size();
  }

 private:
  void Feed() {
    std::map<TGUID, std::vector<std::vector<uint8_t>>> frames;
    for (const auto& [camera, clip] : clips_) {
      for (const auto& unit : clip->units) {
        std::vector<uint8_t> frame;
        for (const auto& nal : unit.nals) {
          frame.insert(frame.end(), {0, 0, 0, 1});
          frame.insert(frame.end(), nal.begin(), nal.end());
        }
        frames[camera].push_back(std::move(frame));
      }
    }
    timeval time{int64_t(1) << 33, 0};
    for (size_t i = 0; !stop_; ++i) {
      {
        std::lock_guard lock(mutex_);
        for (auto& [camera, list] : subscribers_) {
          const auto& clip = frames[camera];
          if (clip.empty()) continue;
          const auto& frame = clip[i % clip.size()];
          for (auto& [owner, handler] : list) handler(frame.data(), frame.size(), false, time);
        }
      }
      time.tv_usec += 40000;
      if (time.tv_usec >= 1000000) time.tv_sec += 1, time.tv_usec -= 1000000;
      // A live camera's 25 frames a second: the pace is what the players are served, not a wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }

  const std::map<TGUID, const H264Clip*> clips_;
  std::mutex mutex_;
  std::map<TGUID, std::vector<std::pair<const void*, FrameHandler>>> subscribers_;
  std::map<TGUID, int> subscriptions_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// Counts the logins and keeps the last, so a test can drop it as the site would. It notes a
// login made on a player's thread (inside the RTSP library's event handler).
class CountingLogin final : public IVqRTSPSiteLogin {
 public:
  explicit CountingLogin(IVqRTSPSiteLoginPtr inner) : inner_(std::move(inner)) {}
  IVqRTSPSiteClientPtr Login() override {
    const bool on_player_thread = RTSPInEventHandler();
    IVqRTSPSiteClientPtr client = inner_->Login();
    std::lock_guard lock(mutex_);
    ++logins_;
    if (on_player_thread) ++on_player_threads_;
    last_ = client;
    return client;
  }
  int Logins() {
    std::lock_guard lock(mutex_);
    return logins_;
  }
  int LoginsOnPlayerThreads() {
    std::lock_guard lock(mutex_);
    return on_player_threads_;
  }
  IVqRTSPSiteClientPtr Last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  IVqRTSPSiteLoginPtr inner_;
  std::mutex mutex_;
  int logins_ = 0;
  int on_player_threads_ = 0;
  IVqRTSPSiteClientPtr last_;
};

class RtspServerSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterClientComponents(); }

  void SetUp() override {
    ASSERT_TRUE(FindOnPath("ffprobe") && FindOnPath("gst-launch-1.0")) << "players are needed (scripts/setup)";
    CreateCommunicationManager(nullptr, nullptr, false);
    site_ = std::make_unique<SiteSimProcess>(kBin + "sitesim", kFixtures + "rtspsite.ini",
                                             std::vector<std::string>{});
    ASSERT_GT(site_->Port(), 0);
    static const H264Clip entrance = testing::MakeH264Clip(320, 240);
    static const H264Clip yard = testing::MakeH264Clip(176, 144);
    streams_ = std::make_shared<ClipStreams>(std::map<TGUID, const H264Clip*>{{kEntrance, &entrance}, {kYard, &yard}});
    login_ = std::make_shared<CountingLogin>(CreateRTSPSiteConnectionLogin(
        {TVqNetworkAddress("127.0.0.1", site_->Port())}, "rtspgateway",
        TPasswordWithText::Create("", "gateway-secret", "")));

    TVqRTSPServerParams params;
    params.Login = login_;
    auto streams = streams_;
    params.CameraStreams = [streams](const IVqRTSPSiteClientPtr&, int32_t) { return streams; };
    params.Library.NoVideoTimeoutMs = 3000;
    ASSERT_NO_FATAL_FAILURE(testing::StartRtspServer(std::move(params), testing::kRtspServerIni, server_));
    EXPECT_EQ(server_->Configuration().TranscodeBitRate(), 524288);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    site_.reset();
    ReleaseCommunicationManager();
  }

  std::string Url(const std::string& user, const std::string& password, const std::string& name) {
    return "rtsp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(server_->Ports().Rtsp) + "/" + name;
  }

  static ProcessResult Probe(const std::string& url) { return testing::ProbeRtspStream(url); }

  std::unique_ptr<SiteSimProcess> site_;
  std::shared_ptr<ClipStreams> streams_;
  std::shared_ptr<CountingLogin> login_;
  IVqRTSPServerPtr server_;
};

TEST_F(RtspServerSite, EachPlayerSeesTheCameraTheSiteNamesForIt) {
  LogCapture log;
  const ProcessResult alice = Probe(Url("alice", "alice-rtsp", "front"));
  const ProcessResult bob = Probe(Url("bob", "bob-rtsp", "front"));
  EXPECT_EQ(alice.out, "h264,320,240\n") << alice.err;
  EXPECT_EQ(bob.out, "h264,176,144\n") << bob.err;
  // Sixty frames reach past the clip's end (50 frames, a key frame every 25), where it loops.
  const ProcessResult gst = testing::DecodeRtspFrames(
      "rtsp://127.0.0.1:" + std::to_string(server_->Ports().Rtsp) + "/yard", "alice", "alice-rtsp", 60, "");
  EXPECT_TRUE(testing::PlayedToTheEnd(gst)) << gst.out << gst.err;
  EXPECT_EQ(login_->Logins(), 1);
  EXPECT_GE(LogCapture::Count("Query RTSP user success. CameraID: {CA3E0000-0000-4000-8000-000000000002}"), 1);
  for (const char* secret : {"alice-rtsp", "bob-rtsp", "gateway-secret"})
    EXPECT_EQ(LogCapture::Count(secret), 0) << secret;
}

TEST_F(RtspServerSite, RefusesWhatTheSiteRefuses) {
  LogCapture log;
  testing::ExpectTheSitesRefusalsReachThePlayers(
      [&](const std::string& user, const std::string& password, const std::string& name) {
        return Url(user, password, name);
      });
}

TEST_F(RtspServerSite, PlayersOfOneCameraShareOneSubscription) {
  LogCapture log;
  const std::string location = "location=rtsp://127.0.0.1:" + std::to_string(server_->Ports().Rtsp);
  ChildProcess first(*FindOnPath("gst-launch-1.0"), {"-q", "rtspsrc", location + "/front", "user-id=alice",
                                                     "user-pw=alice-rtsp", "protocols=tcp", "!", "fakesink"});
  ChildProcess second(*FindOnPath("gst-launch-1.0"), {"-q", "rtspsrc", location + "/yard", "user-id=alice",
                                                      "user-pw=alice-rtsp", "protocols=tcp", "!", "fakesink"});
  // bob's "front" is the yard camera too: a third player of the same session.
  ChildProcess third(*FindOnPath("gst-launch-1.0"), {"-q", "rtspsrc", location + "/front", "user-id=bob",
                                                     "user-pw=bob-rtsp", "protocols=tcp", "!", "fakesink"});
  ASSERT_TRUE(Eventually([&] { return LogCapture::Count("Session exsist, attach client.") >= 1; }))
      << LogCapture::Text() << first.Stderr() << second.Stderr() << third.Stderr();
  ASSERT_TRUE(Eventually([&] { return LogCapture::Count("Session created.") >= 2; })) << LogCapture::Text();
  EXPECT_EQ(streams_->Subscriptions(kYard), 1);
  EXPECT_EQ(streams_->Subscriptions(kEntrance), 1);
  second.Signal(SIGTERM);
  second.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return LogCapture::Count("Session has addition client(s), do not stop.") >= 1; }));
  EXPECT_EQ(streams_->Subscribers(kYard), 1u);
  third.Signal(SIGTERM);
  third.Wait(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return streams_->Subscribers(kYard) == 0; }));
  EXPECT_TRUE(Eventually([&] { return LogCapture::Count("Session destroyed.") >= 1; })) << LogCapture::Text();

  // Stop with a player still connected: its session ends and the port closes. (That players
  // see their link end is the library's test.)
  const int port = server_->Ports().Rtsp;
  server_->Stop();
  EXPECT_EQ(streams_->Subscribers(kEntrance), 0u);
  EXPECT_EQ(server_->Ports().Rtsp, 0);
  const ProcessResult after = Probe("rtsp://alice:alice-rtsp@127.0.0.1:" + std::to_string(port) + "/front");
  EXPECT_NE(after.exit_code, 0);
  server_->Stop();
}

TEST_F(RtspServerSite, LogsInAnewAfterItsLoginWasDropped) {
  LogCapture log;
  EXPECT_EQ(Probe(Url("alice", "alice-rtsp", "front")).out, "h264,320,240\n");
  ASSERT_EQ(login_->Logins(), 1);
  server_->ReleaseClient(login_->Last());
  const ProcessResult r = Probe(Url("alice", "alice-rtsp", "yard"));
  EXPECT_EQ(r.out, "h264,176,144\n") << r.err << LogCapture::Text();
  EXPECT_EQ(login_->Logins(), 2);
  // Neither login held up the players served on the thread that needed it.
  EXPECT_EQ(login_->LoginsOnPlayerThreads(), 0);
}

// Holds every login until the test opens it.
class GatedLogin final : public IVqRTSPSiteLogin {
 public:
  explicit GatedLogin(IVqRTSPSiteLoginPtr inner) : inner_(std::move(inner)) {}
  IVqRTSPSiteClientPtr Login() override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    IVqRTSPSiteClientPtr client = inner_->Login();
    std::lock_guard lock(mutex_);
    ++made_;
    return client;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int Made() {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  IVqRTSPSiteLoginPtr inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int made_ = 0;
};

// A login that takes long holds up no player: the one that asked for it is refused once its
// wait for a site call is over, while the login goes on; the next player finds it made.
TEST_F(RtspServerSite, APlayerIsNotHeldByASlowLogin) {
  LogCapture log;
  auto gated = std::make_shared<GatedLogin>(login_);
  TVqRTSPServerParams params;
  params.Login = gated;
  auto streams = streams_;
  params.CameraStreams = [streams](const IVqRTSPSiteClientPtr&, int32_t) { return streams; };
  params.SiteCallTimeoutSeconds = 1;
  IVqRTSPServerPtr server;
  ASSERT_NO_FATAL_FAILURE(testing::StartRtspServer(std::move(params), "[RtspServer]\nPort=8554\n", server));
  const std::string url = "rtsp://alice:alice-rtsp@127.0.0.1:" + std::to_string(server->Ports().Rtsp) + "/front";

  const ProcessResult refused = testing::ProbeRtspStream(url, "tcp", std::chrono::seconds(30));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("503 Service Unavailable"), std::string::npos) << refused.err;
  EXPECT_EQ(gated->Entered(), 1);
  EXPECT_EQ(gated->Made(), 0);
  EXPECT_GE(LogCapture::Count("The site login is still under way."), 1);

  gated->Open();
  ASSERT_TRUE(Eventually([&] { return gated->Made() == 1; }));
  const ProcessResult served = testing::ProbeRtspStream(url);
  EXPECT_EQ(served.out, "h264,320,240\n") << served.err << LogCapture::Text();
  EXPECT_EQ(gated->Entered(), 1);
  server->Stop();
}
// What the camera streams hand one subscriber: whether each frame is a key frame.
struct KeyFlags {
  std::mutex lock;
  std::vector<bool> keys;
  IVqRTSPCameraStreams::FrameHandler OnFrame() {
    return [this](const uint8_t*, size_t, bool key, const timeval&) {
      std::lock_guard g(lock);
      keys.push_back(key);
      if (key) last_key = Clock().TickMs();
    };
  }
  // When the last key frame came, on the process clock that the encoder spaces the key frames
  // it is asked for by (the real one here). Before the first one seen: when the observer was
  // made, as the camera's last key frame may have come before it subscribed.
  uint64_t LastKey() {
    std::lock_guard g(lock);
    return last_key;
  }
  uint64_t last_key = Clock().TickMs();
  size_t Count() {
    std::lock_guard g(lock);
    return keys.size();
  }
  bool At(size_t i) {
    std::lock_guard g(lock);
    return keys.at(i);
  }
};

// Players of a camera share its media session, so every player after the first joins a running
// stream and decodes from the next key frame. On a camera of one picture a second that the
// server re-encodes, that is the camera's next picture after the player's start, whoever the
// player is: the same user, another user whose stream name the site maps to the camera, or one
// that asks for the camera by its ID. (A group of 30 pictures kept such a player 30 s without a
// picture, past its 10 s limit.) The camera's frames come from the test, one at a time.
TEST_F(RtspServerSite, APlayerJoiningAReEncodedCameraOfAPictureASecondGetsAKeyFrameNext) {
  LogCapture log;
  const std::string file = testing::ScratchPath("rtsp_join") + ".mjpeg";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=1 -frames:v 30 -c:v mjpeg "
                          "-f mjpeg " + file + " </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg is needed (scripts/setup)";
  const std::vector<std::vector<uint8_t>> jpegs = testing::ReadPackets(file);
  std::filesystem::remove(file);
  ASSERT_EQ(jpegs.size(), 30u);

  // The server's camera streams over an engine the test feeds.
  struct Made {
    std::mutex lock;
    IVqRTSPCameraStreamsControlPtr streams;
  };
  auto made = std::make_shared<Made>();
  auto engine = std::make_shared<testing::VideoMonitoringStandIn>();
  TVqRTSPServerParams params;
  params.Login = login_;
  params.CameraStreams = [made, engine](const IVqRTSPSiteClientPtr&, int32_t bit_rate) {
    TVqRTSPCameraStreamsParams p;
    p.Monitoring = engine;
    p.SiteID = StringToGUID("{5A17E000-0000-4000-8000-000000000901}");
    p.HostID = CreateGUID();
    p.SetFullVideoMode = [](const IVqDataPtr&) {};
    p.TranscodeBitRate = bit_rate;
    IVqRTSPCameraStreamsControlPtr streams = CreateRTSPCameraStreams(std::move(p));
    std::lock_guard g(made->lock);
    made->streams = streams;
    return streams;
  };
  params.Library.Address = "127.0.0.1";
  params.AnyPorts = true;
  IVqRTSPServerPtr server = CreateGatewayRTSPServer(std::move(params));
  const std::string ini = testing::ScratchPath("join") + ".ini";
  std::ofstream(ini) << "[RtspServer]\nPort=8554\nTranscodeKbps=256\n";
  server->LoadConfiguration(ini);
  std::filesystem::remove(ini);
  server->Start();
  ASSERT_TRUE(Eventually([&] { return server->Ports().Rtsp > 0; }));
  const std::string at = "rtsp://127.0.0.1:" + std::to_string(server->Ports().Rtsp) + "/";
  const auto player = [&](const std::string& user, const std::string& name, int frames) {
    std::vector<std::string> args = {"rtspsrc", "location=" + at + name, "user-id=" + user,
                                     "user-pw=" + user + "-rtsp", "protocols=tcp"};
    for (const char* element : {"rtph264depay", "h264parse", "avdec_h264"}) args.insert(args.end(), {"!", element});
    args.insert(args.end(), {"!", "fakesink"});
    if (frames > 0) args.push_back("num-buffers=" + std::to_string(frames));
    return std::make_unique<ChildProcess>(*FindOnPath("gst-launch-1.0"), args);
  };
  const TUTCTime start = Clock().UTCNow();
  size_t next = 0;
  const auto deliver = [&] {
    const std::vector<uint8_t>& jpeg = jpegs[next % jpegs.size()];
    IVqVideoFramePtr frame = CreateKeyVideoFrame(CreateVqMemFrom(jpeg.data(), jpeg.size()),
                                                 start + 1000 * static_cast<TUTCTime>(next));
    TVqVideoFrame::From(frame)->FFrameID = static_cast<int32_t>(++next);
    engine->Deliver(frame);
  };
  constexpr const char* kStarted = "[Yard] A player started: the encoder is asked for a key frame.";

  // The first player: its media is described once the stream's first pictures came, so the
  // camera streams while it starts (at 10 times its pace, which is no wait for anything).
  std::unique_ptr<ChildProcess> first = player("alice", "yard", 0);
  for (int i = 0; i < 600 && LogCapture::Count(kStarted) == 0; ++i) {
    if (engine->Subscribes() > 0) deliver();
    ASSERT_EQ(first->Wait(std::chrono::milliseconds(100)), std::nullopt) << first->Stderr() << LogCapture::Text();
  }
  ASSERT_EQ(LogCapture::Count(kStarted), 1)
      << "the first player's start asked for no key frame\n" << first->Stderr() << LogCapture::Text();
  // The stream past its first pictures (the encoder is made anew once the camera's rate is
  // known, with a key frame of its own).
  KeyFlags seen;
  int observer = 0;
  {
    std::lock_guard g(made->lock);
    ASSERT_NE(made->streams, nullptr);
    made->streams->Subscribe(kYard, "Yard", &observer, seen.OnFrame(), [](int32_t) {});
  }
  for (int i = 0; i < 4; ++i) {
    deliver();
    ASSERT_EQ(first->Wait(std::chrono::milliseconds(100)), std::nullopt) << first->Stderr();
  }
  ASSERT_EQ(seen.Count(), 4u) << LogCapture::Text();

  struct Case {
    const char* user;
    const char* name;
  };
  for (const Case& c : {Case{"alice", "yard"}, Case{"bob", "front"}, Case{"alice", "CA3E0000-0000-4000-8000-000000000002"}}) {
    SCOPED_TRACE(std::string(c.user) + " " + c.name);
    const int started = LogCapture::Count(kStarted);
    std::unique_ptr<ChildProcess> joined = player(c.user, c.name, 1);
    ASSERT_TRUE(Eventually([&] { return LogCapture::Count(kStarted) == started + 1; }))
        << "the player's start asked for no key frame\n" << joined->Stderr() << LogCapture::Text();
    const size_t before = seen.Count();
    // The camera is fed faster than its pace: its next picture waits until a key frame may come.
    const uint64_t key_allowed = seen.LastKey() + uint64_t(kEncodeGroupMinKeyIntervalMs) + 50;
    while (Clock().TickMs() < key_allowed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    deliver();
    ASSERT_EQ(seen.Count(), before + 1);
    EXPECT_TRUE(seen.At(before)) << "the camera's next picture after the player's start is no key frame";
    // The player is served: it decodes a picture while the camera goes on at its pace. (That
    // the first one it shows is whole is the end-to-end test's, at the camera's own pace.)
    std::optional<int> code;
    for (int i = 0; i < 60 && !(code = joined->Wait(std::chrono::milliseconds(200))); ++i) deliver();
    const ProcessResult result{code.value_or(-1), joined->Stdout(), joined->Stderr()};
    EXPECT_TRUE(testing::PlayedToTheEnd(result)) << result.out << result.err;
  }
  EXPECT_EQ(LogCapture::Count("Session exsist, attach client."), 3);
  EXPECT_EQ(engine->Subscribes(), 1);
  {
    std::lock_guard g(made->lock);
    made->streams->Unsubscribe(kYard, &observer);
  }
  first->Signal(SIGTERM);
  first->Wait(std::chrono::seconds(60));
  server->Stop();
}


// A site login that always fails with the same error.
class FailingLogin final : public IVqRTSPSiteLogin {
 public:
  explicit FailingLogin(std::function<void()> raise) : raise_(std::move(raise)) {}
  IVqRTSPSiteClientPtr Login() override {
    ++attempts_;
    raise_();
    return nullptr;
  }
  std::atomic<int> attempts_{0};

 private:
  std::function<void()> raise_;
};

// The operator reads why the server's own login failed: the site refused it, TLS with the site
// failed, or the site did not answer, from what the login raised.
TEST(RtspServerLoginFailure, TheReasonIsTheOperatorsOwn) {
  const TVqNetworkAddress site("127.0.0.1", 53540);
  const struct {
    std::function<void()> raise;
    const char* reason;
  } cases[] = {
      {[] { throw EVqCommLoginFailed("Invalid username or password"); }, "the site refused the built-in gateway user"},
      {[] { RaiseVqRemoteException("EVqCommLoginFailed", "Invalid username or password"); },
       "the site refused the built-in gateway user"},
      {[] { RaiseVqRemoteVqException("EVqCommLoginFailed", "Invalid username or password", 0, {}); },
       "the site refused the built-in gateway user"},
      {[&] { throw EVqCommConnectFailedCause(site, "SSL error 1: error:0A000418:SSL routines::tlsv1 alert unknown ca"); },
       "TLS with the site failed"},
      {[] { throw EVqCommSSLConnectionRequired("Secure (SSL) connection required"); },
       "the site requires TLS, which the gateway's [TLS] Level does not offer"},
      {[&] { throw EVqCommConnectFailedCause(site, "Socket Error # 111 / Connection refused"); },
       "no answer from the site's servers"},
      {[] { throw EVqCommTimeout("Timeout"); }, "no answer from the site's servers"},
      {[] { throw std::runtime_error("something else"); }, "an error"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
      EXPECT_EQ(RTSPSiteLoginFailureReason(e).rfind(c.reason, 0), 0u) << RTSPSiteLoginFailureReason(e);
    }
  }
}

// Every refused player asks for a login again; the log says why once a minute at most, on the
// process clock, and counts what it left out.
TEST(RtspServerLoginFailure, TheReasonIsWrittenOnceAMinuteWithTheFailuresBetween) {
  auto clock = std::make_shared<TManualClock>();
  IClockPtr real = SetClock(clock);
  LogCapture log;
  auto login = std::make_shared<FailingLogin>([] { throw EVqCommLoginFailed("Invalid username or password"); });
  TVqRTSPServerParams params;
  params.Login = login;
  IVqRTSPServerPtr server;
  ASSERT_NO_FATAL_FAILURE(testing::StartRtspServer(std::move(params), "[RtspServer]\nPort=8554\n", server));
  const std::string url = "rtsp://alice:alice-rtsp@127.0.0.1:" + std::to_string(server->Ports().Rtsp) + "/front";
  const std::string reason =
      "[RTSPServer] The RTSP server's site login failed: the site refused the built-in gateway user";
  auto refused = [&] {
    const ProcessResult r = testing::ProbeRtspStream(url, "tcp", std::chrono::seconds(30));
    EXPECT_NE(r.err.find("503 Service Unavailable"), std::string::npos) << r.err;
  };

  // The first refused player finds the reason written: the login failed before it was refused.
  refused();
  EXPECT_EQ(LogCapture::Count(reason), 1) << LogCapture::Text();
  EXPECT_EQ(LogCapture::Count("(EVqCommLoginFailed: Invalid username or password); players get 503"), 1)
      << LogCapture::Text();
  refused();
  EXPECT_EQ(login->attempts_.load(), 2);
  EXPECT_EQ(LogCapture::Count(reason), 1) << LogCapture::Text();
  clock->Advance(60000);
  refused();
  EXPECT_EQ(LogCapture::Count(reason), 2) << LogCapture::Text();
  EXPECT_EQ(LogCapture::Count("; 1 more failed since the last line"), 1) << LogCapture::Text();
  server->Stop();
  SetClock(real);
}

TEST(RtspServerConfiguration, AnInvalidConfigurationIsReportedAndStopWithoutStartIsHarmless) {
  TVqRTSPServerParams params;
  params.Login = CreateRTSPSiteConnectionLogin({}, "nobody", {});
  IVqRTSPServerPtr server = CreateGatewayRTSPServer(std::move(params));
  server->LoadConfiguration(testing::ScratchPath("missing") + ".ini");
  EXPECT_FALSE(server->IsConfigurationValid());
  server->Stop();
  server->Stop();
  EXPECT_EQ(server->Ports().Rtsp, 0);
}

}  // namespace
}  // namespace vq
