// The RTSP server library against real players: ffprobe and gst-launch-1.0 play a camera fed
// with an FFmpeg-made H.264 clip, over TCP, UDP and RTSP over HTTP; a wrong password gets 401
// on every request; an unknown stream 404, a camera without video 503; two users who name one
// stream but were given different cameras each see their own; and destroying the server with
// players connected ends them and every handler call; and the client threads that ran the
// handler keep nothing of OpenSSL's once the server is gone. Strangers' links are bounded before
// they authenticate (a long line, a slow header, too many from one address), a burst of links is
// taken at once, password guessers cost the handler a bounded number of calls, a user guessed
// from one address is held back there alone (503 with Retry-After, not 401) and gets its
// guesses checked no faster than its back-off, and a name spray turns away no user the site
// accepted before.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/sanitizers.h"
#if defined(VQ_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/rtsp_library.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/h264_clip.h"
#include "support/log_capture.h"
#include "support/rtsp_probe.h"
#include "support/rtsp_raw_player.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::Eventually;
using testing::FindOnPath;
using testing::H264Clip;
using testing::MakeH264Clip;
using testing::ProcessResult;
using testing::RunProcess;

const H264Clip& WideClip() {
  static const H264Clip clip = MakeH264Clip(320, 240);
  return clip;
}
const H264Clip& SmallClip() {
  static const H264Clip clip = MakeH264Clip(176, 144);
  return clip;
}

// One camera: a media session fed with a clip in a loop, at 25 frames per second unless told.
class FedCamera {
 public:
  FedCamera(const TRTSPServerHandle& server, const TGUID& camera, const H264Clip* clip,
            std::chrono::microseconds frame_interval = std::chrono::milliseconds(40))
      : server_(server), frame_interval_(frame_interval) {
    EXPECT_EQ(CreateMediaSession(server, GUIDToString(camera).c_str(), media_), TRTSPStatus::Ok);
    EXPECT_EQ(AddH264SubSession(server, media_, "h264", sub_), TRTSPStatus::Ok);
    EXPECT_EQ(AddMediaSession(server, media_), TRTSPStatus::Ok);
    if (clip) feeder_ = std::thread([this, clip] { Feed(*clip); });
  }
  ~FedCamera() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    DestroyMediaSession(server_, media_);
  }
  const TRTSPSubSessionHandle& Sub() const { return sub_; }

 private:
  void Feed(const H264Clip& clip) {
    // Capture times past 2038, so nothing on the way keeps them in 32 bits.
    timeval time{int64_t(1) << 33, 0};
    while (!stop_) {
      for (const auto& unit : clip.units) {
        if (stop_) return;
        for (const auto& nal : unit.nals)
          BroadcastData(server_, sub_, nal.data(), static_cast<int32_t>(nal.size()), time);
        time.tv_usec += static_cast<suseconds_t>(frame_interval_.count());
        while (time.tv_usec >= 1000000) time.tv_sec += 1, time.tv_usec -= 1000000;
        // A live source sends at its frame rate: the pace is what the players are served, not
        // a wait for anything.
        std::this_thread::sleep_for(frame_interval_);
      }
    }
  }

  TRTSPServerHandle server_;
  const std::chrono::microseconds frame_interval_;
  TRTSPMediaSessionHandle media_;
  TRTSPSubSessionHandle sub_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

struct SiteUser {
  std::string password;
  std::map<std::string, TGUID> cameras;  // stream name -> camera
};

// The handler a site would give: users with passwords and their own stream names; the media
// session of a player is named by its camera.
class SiteHandler {
 public:
  explicit SiteHandler(std::map<std::string, SiteUser> users) : users_(std::move(users)) {}

  bool operator()(TRTSPServerEvent& e) {
    std::lock_guard lock(mutex_);
    ++counts_[e.EventType];
    if (e.EventType == TRTSPEventType::PasswordRequest) ++asked_[e.UserName];
    if (stopped_) ++late_calls_;
    switch (e.EventType) {
      case TRTSPEventType::PasswordRequest: {
        auto user = users_.find(e.UserName);
        if (user == users_.end()) return false;
        auto camera = user->second.cameras.find(e.SessionName);
        if (camera == user->second.cameras.end()) {
          e.RefusalStatus = 404;
          return false;
        }
        snprintf(e.PasswordBuffer, e.PasswordBufferSize, "%s", user->second.password.c_str());
        e.CameraID = camera->second;
        return true;
      }
      case TRTSPEventType::Connect:
        e.MediaName = GUIDToString(e.CameraID);
        return true;
      case TRTSPEventType::Disconnect:
        return true;
    }
    return false;
  }

  int Count(TRTSPEventType type) {
    std::lock_guard lock(mutex_);
    return counts_[type];
  }
  int Count(TRTSPEventType type, const std::string& user) {
    std::lock_guard lock(mutex_);
    return type == TRTSPEventType::PasswordRequest ? asked_[user] : 0;
  }
  void MarkStopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  int LateCalls() {
    std::lock_guard lock(mutex_);
    return late_calls_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SiteUser> users_;
  std::map<TRTSPEventType, int> counts_;
  std::map<std::string, int> asked_;  // password requests by user name
  bool stopped_ = false;
  int late_calls_ = 0;
};

const TGUID kCameraA = StringToGUID("{0A000000-0000-0000-0000-00000000000A}");
const TGUID kCameraB = StringToGUID("{0B000000-0000-0000-0000-00000000000B}");

class RtspLibraryPlayers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FindOnPath("ffprobe")) << "ffprobe is needed (scripts/setup)";
    ASSERT_TRUE(FindOnPath("gst-launch-1.0")) << "gst-launch-1.0 is needed (scripts/setup)";
    handler_ = std::make_shared<SiteHandler>(std::map<std::string, SiteUser>{
        {"alice", {"alice-secret", {{"front", kCameraA}, {"yard", kCameraB}, {"dark", kDark}, {"busy", kBusy}}}},
        {"bob", {"bob-secret", {{"front", kCameraB}}}},
    });
    TRTSPServerOptions options;
    options.Address = "127.0.0.1";
    // Four key-frame intervals of the fed clips (a second each): a loaded machine that delays
    // the feed by more than the half second 1,500 ms left answered a lit camera 503. The dark
    // camera's refusal waits this long.
    options.NoVideoTimeoutMs = 4000;
    Adjust(options);
    auto handler = handler_;
    ASSERT_EQ(CreateRTSPServer(kRTSPAnyPort, kRTSPAnyPort, [handler](TRTSPServerEvent& e) { return (*handler)(e); },
                               server_, options),
              TRTSPStatus::Ok);
    ports_ = GetRTSPServerPorts(server_);
    ASSERT_GT(ports_.Rtsp, 0);
    ASSERT_GT(ports_.Http, 0);
    serving_ = std::thread([this] { serve_result_ = StartRTSPServer(server_); });
    camera_a_ = std::make_unique<FedCamera>(server_, kCameraA, &WideClip());
    camera_b_ = std::make_unique<FedCamera>(server_, kCameraB, &SmallClip());
    dark_ = std::make_unique<FedCamera>(server_, kDark, nullptr);
  }

  void TearDown() override {
    DestroyRTSPServer(server_);
    handler_->MarkStopped();
    if (serving_.joinable()) serving_.join();
    camera_a_.reset();
    camera_b_.reset();
    dark_.reset();
    EXPECT_EQ(serve_result_, TRTSPStatus::Ok);
  }

  virtual void Adjust(TRTSPServerOptions&) {}

  std::string Url(const std::string& user, const std::string& password, const std::string& name, int port = 0) {
    return "rtsp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port ? port : ports_.Rtsp) + "/" + name;
  }

  // As testing::ProbeRtspStream, without its silence bound.
  static ProcessResult Probe(const std::string& url, const std::string& transport = "tcp") {
    return RunProcess(*FindOnPath("ffprobe"),
                      {"-v", "error", "-fpsprobesize", "0", "-rtsp_transport", transport, "-show_entries",
                       "stream=codec_name,width,height", "-of", "csv=p=0", url},
                      {}, std::chrono::seconds(60));
  }

  const TGUID kDark = StringToGUID("{0D000000-0000-0000-0000-00000000000D}");
  const TGUID kBusy = StringToGUID("{0E000000-0000-0000-0000-00000000000E}");
  std::shared_ptr<SiteHandler> handler_;
  TRTSPServerHandle server_;
  TRTSPServerPorts ports_;
  std::thread serving_;
  TRTSPStatus serve_result_ = TRTSPStatus::InvalidArgument;
  std::unique_ptr<FedCamera> camera_a_, camera_b_, dark_;
};

TEST_F(RtspLibraryPlayers, FfprobeSeesTheCameraAsH264AtItsSizeOverTcpUdpAndHttp) {
  struct Case {
    std::string transport;
    int port;
  };
  for (const Case& c : {Case{"tcp", ports_.Rtsp}, Case{"udp", ports_.Rtsp}, Case{"http", ports_.Http}}) {
    const ProcessResult r = Probe(Url("alice", "alice-secret", "front", c.port), c.transport);
    EXPECT_EQ(r.exit_code, 0) << c.transport << ": " << r.err;
    EXPECT_EQ(r.out, "h264,320,240\n") << c.transport;
  }
}

TEST_F(RtspLibraryPlayers, GstLaunchDecodesAHundredFrames) {
  const ProcessResult r =
      testing::DecodeRtspFrames("rtsp://127.0.0.1:" + std::to_string(ports_.Rtsp) + "/yard", "alice", "alice-secret");
  EXPECT_TRUE(testing::PlayedToTheEnd(r)) << r.out << r.err;
}

// A camera whose units come every millisecond is being fed while each new player's pipeline
// starts: a unit that arrives as the pipeline hands out its clock, before its source plays,
// must still play at once (stamped then, it carried the clock's absolute time and held the
// stream for hours). Each probe builds a new pipeline; one that stalls never reports.
TEST_F(RtspLibraryPlayers, UnitsArrivingWhileAPipelineStartsStillPlay) {
  FedCamera busy(server_, kBusy, &SmallClip(), std::chrono::milliseconds(1));
  for (int round = 0; round < 6; ++round) {
    const ProcessResult r =
        testing::ProbeRtspStream(Url("alice", "alice-secret", "busy"), "tcp", std::chrono::seconds(30));
    ASSERT_EQ(r.out, "h264,176,144\n") << "round " << round << ": " << r.err;
  }
}

// Players of a session share its pipeline, so one that joins a running stream decodes from the
// next key frame: the feeder hears each player's start (once its PLAY is answered), the first
// player's and one that joins while it plays, whatever stream name led it there.
TEST_F(RtspLibraryPlayers, TheFeederHearsEachPlayersStart) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  SetPlayerStartHandler(camera_b_->Sub(), [starts] { ++*starts; });
  const std::string at = "rtsp://127.0.0.1:" + std::to_string(ports_.Rtsp) + "/";
  testing::ChildProcess first(*FindOnPath("gst-launch-1.0"),
                              {"-q", "rtspsrc", "location=" + at + "yard", "user-id=alice", "user-pw=alice-secret",
                               "protocols=tcp", "!", "fakesink"});
  ASSERT_TRUE(testing::Eventually([&] { return starts->load() == 1; })) << first.Stderr();
  // bob's "front" is the same camera.
  const ProcessResult joined = testing::DecodeRtspFrames(at + "front", "bob", "bob-secret", 1);
  EXPECT_TRUE(testing::PlayedToTheEnd(joined)) << joined.out << joined.err;
  EXPECT_TRUE(testing::Eventually([&] { return starts->load() == 2; })) << starts->load();
  // Other sessions' players are not this feeder's.
  EXPECT_EQ(Probe(Url("alice", "alice-secret", "front")).out, "h264,320,240\n");
  first.Signal(SIGTERM);
  first.Wait(std::chrono::seconds(60));
  EXPECT_EQ(starts->load(), 2);
}

TEST_F(RtspLibraryPlayers, TwoUsersWhoNameOneStreamEachSeeTheirOwnCamera) {
  const ProcessResult alice = Probe(Url("alice", "alice-secret", "front"));
  const ProcessResult bob = Probe(Url("bob", "bob-secret", "front"));
  EXPECT_EQ(alice.out, "h264,320,240\n") << alice.err;
  EXPECT_EQ(bob.out, "h264,176,144\n") << bob.err;
}

TEST_F(RtspLibraryPlayers, RefusalsNameTheirCause) {
  struct Case {
    std::string url;
    std::string status;
  };
  for (const Case& c : {Case{Url("alice", "wrong", "front"), "401 Unauthorized"},
                        Case{Url("mallory", "alice-secret", "front"), "401 Unauthorized"},
                        Case{Url("alice", "alice-secret", "back"), "404 Not Found"},
                        Case{Url("alice", "alice-secret", "dark"), "503 Service Unavailable"}}) {
    const ProcessResult r = Probe(c.url);
    EXPECT_NE(r.exit_code, 0) << c.url;
    EXPECT_NE(r.err.find(c.status), std::string::npos) << c.url << ": " << r.err;
  }
}

// A player on a raw socket, to send requests one by one with the digest we choose.
using RawPlayer = testing::RtspRawPlayer;

TEST_F(RtspLibraryPlayers, EveryRequestProvesThePasswordAndTheSiteIsAskedOncePerConnection) {
  RawPlayer player(ports_.Rtsp);
  EXPECT_EQ(player.Describe("front"), 401);
  EXPECT_EQ(player.Describe("front", "alice", "alice-secret"), 200);
  EXPECT_EQ(player.Describe("front", "alice", "wrong"), 401);
  EXPECT_EQ(player.Describe("front", "alice", "alice-secret"), 200);
  EXPECT_EQ(player.Describe("front", "alice", "wrong"), 401);
  EXPECT_EQ(handler_->Count(TRTSPEventType::PasswordRequest), 1);
  EXPECT_EQ(handler_->Count(TRTSPEventType::Connect), 1);
}

TEST_F(RtspLibraryPlayers, DestroyEndsConnectedPlayersAndEveryHandlerCall) {
  ChildProcess player(*FindOnPath("gst-launch-1.0"),
                      {"-q", "rtspsrc", "location=rtsp://127.0.0.1:" + std::to_string(ports_.Rtsp) + "/front",
                       "user-id=alice", "user-pw=alice-secret", "protocols=tcp", "!", "rtph264depay", "!",
                       "fakesink"});
  ChildProcess tunnelled(*FindOnPath("ffprobe"),
                         {"-v", "error", "-rtsp_transport", "http", "-show_frames", "-read_intervals", "%+3600",
                          Url("bob", "bob-secret", "front", ports_.Http)});
  ASSERT_TRUE(Eventually([&] { return handler_->Count(TRTSPEventType::Connect) >= 2; }));
  ASSERT_TRUE(Eventually([&] { return tunnelled.Stdout().find("[FRAME]") != std::string::npos; }));
  DestroyRTSPServer(server_);
  handler_->MarkStopped();
  serving_.join();
  EXPECT_EQ(serve_result_, TRTSPStatus::Ok);
  EXPECT_TRUE(player.Wait(std::chrono::seconds(60)).has_value());
  EXPECT_TRUE(tunnelled.Wait(std::chrono::seconds(60)).has_value());
  EXPECT_EQ(handler_->LateCalls(), 0);
}

#if defined(VQ_ADDRESS_SANITIZER)
// GLib's pool threads of this process (GLib names them "pool-<program>").
int GLibPoolThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.rfind("pool", 0) == 0) ++count;
  }
  return count;
}

// In a process of its own: a handler that makes OpenSSL state on the client thread (as the
// site login does), one player, the server destroyed, then what a process's exit does in the
// worst order: OpenSSL's exit clean-up first, and GLib's idle pool threads ending after it.
// Whatever a client thread still held of OpenSSL's is then out of reach: a leak.
[[noreturn]] void ServeOnePlayerThenEndOpenSslBeforeThePoolThreads() {
  g_thread_pool_set_max_unused_threads(-1);  // idle threads stay until told to end
  g_thread_pool_set_max_idle_time(0);
  TRTSPServerOptions options;
  options.Address = "127.0.0.1";
  std::atomic<int> asked{0};
  TRTSPServerHandle server;
  if (CreateRTSPServer(kRTSPAnyPort, 0,
                       [&](TRTSPServerEvent&) {
                         ERR_set_mark();
                         ERR_pop_to_mark();
                         ++asked;
                         return false;
                       },
                       server, options) != TRTSPStatus::Ok)
    _exit(2);
  std::thread serving([server] { StartRTSPServer(server); });
  {
    RawPlayer player(GetRTSPServerPorts(server).Rtsp);
    player.Describe("front");  // the challenge
    if (player.Describe("front", "alice", "secret") != 401 || asked != 1) _exit(3);
  }
  DestroyRTSPServer(server);
  serving.join();
  server.reset();
  OPENSSL_cleanup();
  if (!Eventually([] {
        g_thread_pool_stop_unused_threads();  // also those that became idle since
        return GLibPoolThreads() == 0;
      }, std::chrono::seconds(20))) {
    fprintf(stderr, "pool threads %d unused %u\n", GLibPoolThreads(), g_thread_pool_get_num_unused_threads());
    _exit(4);
  }
  _exit(__lsan_do_recoverable_leak_check() ? 1 : 0);
}
#endif

TEST(RtspLibraryServer, ClientThreadsKeepNoOpenSslStateOnceTheServerIsGone) {
#if defined(VQ_ADDRESS_SANITIZER)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeOnePlayerThenEndOpenSslBeforeThePoolThreads(), ::testing::ExitedWithCode(0), "");
#else
  GTEST_SKIP() << "needs LeakSanitizer";
#endif
}

TEST(RtspLibraryServer, RefusesBadArgumentsAndATakenPort) {
  auto accept = [](TRTSPServerEvent&) { return true; };
  TRTSPServerHandle first, second;
  TRTSPServerOptions options;
  options.Address = "127.0.0.1";
  EXPECT_EQ(CreateRTSPServer(0, 0, accept, first, options), TRTSPStatus::InvalidArgument);
  EXPECT_EQ(CreateRTSPServer(kRTSPAnyPort, 70000, accept, first, options), TRTSPStatus::InvalidArgument);
  ASSERT_EQ(CreateRTSPServer(kRTSPAnyPort, 0, accept, first, options), TRTSPStatus::Ok);
  EXPECT_EQ(GetRTSPServerPorts(first).Http, 0);
  EXPECT_EQ(CreateRTSPServer(GetRTSPServerPorts(first).Rtsp, 0, accept, second, options), TRTSPStatus::CannotListen);
  EXPECT_EQ(second, nullptr);

  TRTSPMediaSessionHandle media, other;
  TRTSPSubSessionHandle sub;
  ASSERT_EQ(CreateMediaSession(first, "cam", media), TRTSPStatus::Ok);
  EXPECT_EQ(AddMediaSession(first, media), TRTSPStatus::InvalidArgument);  // no sub-session yet
  EXPECT_EQ(AddH264SubSession(first, media, "h265", sub), TRTSPStatus::InvalidArgument);
  ASSERT_EQ(AddH264SubSession(first, media, "h264", sub), TRTSPStatus::Ok);
  EXPECT_EQ(AddH264SubSession(first, media, "h264", sub), TRTSPStatus::AlreadyAdded);
  EXPECT_EQ(AddMediaSession(first, media), TRTSPStatus::Ok);
  EXPECT_EQ(AddMediaSession(first, media), TRTSPStatus::AlreadyAdded);
  ASSERT_EQ(CreateMediaSession(first, "cam", other), TRTSPStatus::Ok);
  TRTSPSubSessionHandle other_sub;
  ASSERT_EQ(AddH264SubSession(first, other, "h264", other_sub), TRTSPStatus::Ok);
  EXPECT_EQ(AddMediaSession(first, other), TRTSPStatus::NameTaken);

  // Never started: destroying it frees the port, and sessions go after it with no server.
  const int32_t port = GetRTSPServerPorts(first).Rtsp;
  DestroyRTSPServer(first);
  EXPECT_EQ(StartRTSPServer(first), TRTSPStatus::Destroyed);
  const uint8_t idr[] = {0x65, 0x88};
  BroadcastData(first, sub, idr, sizeof(idr), timeval{});
  DestroyMediaSession(nullptr, media);
  DestroyMediaSession(first, other);
  EXPECT_EQ(media, nullptr);
  BroadcastData(nullptr, sub, idr, sizeof(idr), timeval{});
  EXPECT_EQ(CreateRTSPServer(port, 0, accept, second, options), TRTSPStatus::Ok);
}

TEST(RtspLibraryServer, DestroyBeforeTheLoopRunsStillEndsStart) {
  TRTSPServerHandle server;
  TRTSPServerOptions options;
  options.Address = "127.0.0.1";
  ASSERT_EQ(CreateRTSPServer(kRTSPAnyPort, 0, [](TRTSPServerEvent&) { return true; }, server, options),
            TRTSPStatus::Ok);
  for (int i = 0; i < 20; ++i) {
    TRTSPServerHandle s;
    ASSERT_EQ(CreateRTSPServer(kRTSPAnyPort, 0, [](TRTSPServerEvent&) { return true; }, s, options), TRTSPStatus::Ok);
    std::thread serving([s] { StartRTSPServer(s); });
    DestroyRTSPServer(s);
    serving.join();
    EXPECT_EQ(StartRTSPServer(s), TRTSPStatus::Destroyed);
  }
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// A link of a stranger to the RTSP port from a loopback address of our choosing, its reads and
// writes bounded at 30 s.
int Link(int port, const char* from = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  return fd;
}

// The server ended the link: the end or a reset, not the 30 s read bound.
bool EndedByServer(int fd) {
  char c;
  for (;;) {
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// An OPTIONS request answered 200 on the link.
bool AnswersOptions(int fd, int port) {
  const std::string request =
      "OPTIONS rtsp://127.0.0.1:" + std::to_string(port) + "/front RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  return head.rfind("RTSP/1.0 200", 0) == 0;
}

// Strangers' links are bounded before they authenticate: a few seconds to do it, a few bytes to
// send until then, a few links waiting from one address.
class RtspLibraryStrangers : public RtspLibraryPlayers {
 protected:
  static constexpr uint32_t kAuthMs = 3000;
  static constexpr uint32_t kPerAddress = 20;
  void Adjust(TRTSPServerOptions& options) override {
    options.Links.AuthMs = kAuthMs;
    options.Links.MaxWaitingPerAddress = kPerAddress;
  }
};

TEST_F(RtspLibraryStrangers, AnEightMegabyteLineAndASlowHeaderAreCutWhileAPlayerPlays) {
  bool long_ended = false;
  std::thread long_line([&] {
    const int fd = Link(ports_.Rtsp);
    std::string chunk = "DESCRIBE rtsp://127.0.0.1/front RTSP/1.0\r\nCSeq: 1\r\nX-Pad: ";
    chunk.resize(65536, 'a');
    size_t sent = 0;
    while (sent < (8u << 20)) {
      const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Sent or refused, the link must have been ended: the server does not read on.
    long_ended = EndedByServer(fd);
    close(fd);
  });
  bool slow_ended = false;
  std::thread slow([&] {
    const int fd = Link(ports_.Rtsp);
    const std::string request = "OPTIONS rtsp://127.0.0.1/front RTSP/1.0\r\nCSeq: 1\r\nX-Slow: ";
    // A byte every 250 ms; the link must end long before the 120 bytes (30 s) are sent.
    for (int i = 0; i < 120 && !slow_ended; ++i) {
      const char* byte = i < static_cast<int>(request.size()) ? &request[static_cast<size_t>(i)] : "s";
      if (send(fd, byte, 1, MSG_NOSIGNAL) != 1) {
        slow_ended = true;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 250) > 0) slow_ended = EndedByServer(fd);
    }
    close(fd);
  });
  const ProcessResult r = Probe(Url("alice", "alice-secret", "front"));
  EXPECT_EQ(r.out, "h264,320,240\n") << r.err;
  long_line.join();
  slow.join();
  EXPECT_TRUE(long_ended) << "the long line was still read 30 s on";
  EXPECT_TRUE(slow_ended) << "the slow header was still read 30 s on";
}

// A player tunnelled through HTTP authenticates on its POST link and plays on its GET link:
// neither is cut once the time to authenticate is over.
TEST_F(RtspLibraryStrangers, ATunnelledPlayerPlaysPastTheTimeToAuthenticate) {
  const ProcessResult r = testing::DecodeRtspFrames("rtsph://127.0.0.1:" + std::to_string(ports_.Http) + "/front",
                                                    "alice", "alice-secret", 150, "");
  EXPECT_TRUE(testing::PlayedToTheEnd(r)) << r.out << r.err;
}

// Strangers with all the time in the world to authenticate: what stops them is the bytes.
class RtspLibraryPatientStrangers : public RtspLibraryPlayers {
 protected:
  void Adjust(TRTSPServerOptions& options) override { options.Links.AuthMs = 120000; }
};

// A request of 15 KiB, under the 16 KiB a stranger may send before authenticating, is
// answered; a header block of 20 KiB is cut as soon as the gate looks, long before the time to
// authenticate is over. The 15 KiB are all there before the 20 KiB are sent, so the look that
// cuts the one has seen the other.
TEST_F(RtspLibraryPatientStrangers, FifteenKilobytesAreAnsweredAndTwentyCut) {
  // The header lines of an OPTIONS request, `size` bytes in lines of at most 200, without the
  // blank line that ends them.
  const auto header = [&](size_t size) {
    std::string r = "OPTIONS rtsp://127.0.0.1:" + std::to_string(ports_.Rtsp) + "/front RTSP/1.0\r\nCSeq: 1\r\n";
    for (int i = 0; r.size() < size; ++i) {
      const std::string name = "X-Pad-" + std::to_string(i) + ": ";
      const size_t room = size - r.size();
      if (room < name.size() + 3) {
        r += std::string(room - 2, 'b') + "\r\n";  // a line of its own, too short for a name
        break;
      }
      r += name + std::string(std::min<size_t>(200, room - name.size() - 2), 'a') + "\r\n";
    }
    EXPECT_EQ(r.size(), size);
    return r;
  };
  const auto send_all = [](int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  const int answered = Link(ports_.Rtsp);
  ASSERT_TRUE(send_all(answered, header(15 * 1024 - 2)));
  const int cut = Link(ports_.Rtsp);
  timeval limit{10, 0};  // the gate looks every 100 ms; the time to authenticate is two minutes
  setsockopt(cut, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_TRUE(send_all(cut, header(20 * 1024)));
  EXPECT_TRUE(EndedByServer(cut)) << "20 KiB from a stranger were still read 10 s on";
  close(cut);

  ASSERT_TRUE(send_all(answered, "\r\n"));
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(answered, &c, 1, 0) == 1) head += c;
  EXPECT_EQ(head.rfind("RTSP/1.0 200", 0), 0u) << "15 KiB: " << head;
  close(answered);
}

TEST_F(RtspLibraryStrangers, LinksWaitingFromOneAddressAreCappedOthersStillServed) {
  std::vector<int> waiting;
  for (uint32_t i = 0; i < kPerAddress; ++i) waiting.push_back(Link(ports_.Rtsp, "127.0.0.2"));
  // Past the cap from that address: closed at once.
  const int over = Link(ports_.Rtsp, "127.0.0.2");
  EXPECT_TRUE(EndedByServer(over));
  close(over);
  // Another address is served, and a player plays.
  const int other = Link(ports_.Rtsp, "127.0.0.3");
  EXPECT_TRUE(AnswersOptions(other, ports_.Rtsp));
  close(other);
  EXPECT_EQ(Probe(Url("alice", "alice-secret", "front")).out, "h264,320,240\n");
  // The waiting links end once their time to authenticate is over.
  for (int fd : waiting) {
    EXPECT_TRUE(EndedByServer(fd));
    close(fd);
  }
}

// A password guesser does not set the pace of the site's calls: 200 wrong passwords for one
// user cost one password request, 300 unknown names from the same address a handful, and a
// player of another user who has played before plays meanwhile. Guesses are refused with 401,
// or with 503 once their address or user waits for its turn.
TEST_F(RtspLibraryPlayers, GuessersCostTheSiteABoundedNumberOfCalls) {
  const auto refused = [](int status) { return status == 401 || status == 503; };
  ASSERT_EQ(Probe(Url("bob", "bob-secret", "front")).out, "h264,176,144\n");
  for (int i = 0; i < 100; ++i) {
    RawPlayer guesser(ports_.Rtsp);
    ASSERT_EQ(guesser.Describe("front"), 401);
    ASSERT_PRED1(refused, guesser.Describe("front", "alice", "guess" + std::to_string(i)));
  }
  EXPECT_EQ(handler_->Count(TRTSPEventType::PasswordRequest, "alice"), 1);
  std::thread more([&] {
    for (int i = 100; i < 200; ++i) {
      RawPlayer guesser(ports_.Rtsp);
      EXPECT_EQ(guesser.Describe("front"), 401);
      EXPECT_PRED1(refused, guesser.Describe("front", "alice", "guess" + std::to_string(i)));
    }
    for (int i = 0; i < 300; ++i) {
      RawPlayer guesser(ports_.Rtsp);
      EXPECT_EQ(guesser.Describe("front"), 401);
      EXPECT_PRED1(refused, guesser.Describe("front", "user" + std::to_string(i), "x"));
    }
  });
  const ProcessResult r = Probe(Url("bob", "bob-secret", "front"));
  more.join();
  EXPECT_EQ(r.out, "h264,176,144\n") << r.err;
  // One for alice, one for each of the 10 names that may fail at an address before it waits
  // for its turns, and one per turn (1 s, 2 s, 4 s...) while it lasted; bob's password was
  // asked once, and once more at most when his answer aged.
  EXPECT_LE(handler_->Count(TRTSPEventType::PasswordRequest), 16);
  std::printf("password requests for 200 wrong passwords and 300 unknown names: %d\n",
              handler_->Count(TRTSPEventType::PasswordRequest));
}

// The players' fixture on the manual clock, which the throttle's answers and back-offs follow.
class RtspLibraryGuessed : public RtspLibraryPlayers {
 protected:
  ScopedManualClock clock_;
};

// A user guessed from one address is held back there alone: past its free failures its
// checks there wait their turns, the site's answer kept or not, while the other users at that
// address, and the guessed user at other addresses, are checked at once. The back-off is told
// once; a request that must wait is told so with 503 and the seconds to its turn, not taken
// for a wrong password, and is no failure of its own.
TEST_F(RtspLibraryGuessed, AUserGuessedFromAnAddressIsHeldBackThereAlone) {
  testing::LogCapture log;
  const char* kGuesser = "127.0.0.2";
  const char* kOther = "127.0.0.3";
  {
    RawPlayer guesser(ports_.Rtsp, kGuesser);
    ASSERT_EQ(guesser.Describe("front"), 401);
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(guesser.Describe("front", "alice", "guess" + std::to_string(i)), i < 6 ? 401 : 503) << i;
  }
  EXPECT_EQ(handler_->Count(TRTSPEventType::PasswordRequest), 1);
  EXPECT_EQ(log.Count("RTSP user alice failed 6 times from 127.0.0.2"), 1) << log.Text();

  // Each player stays on its link to the end, as a player watching would: the media of a
  // stream whose only player has just left is not what this is about.
  std::vector<std::unique_ptr<RawPlayer>> players;
  const auto describe = [&](const char* from, const char* user, const char* password) {
    players.push_back(std::make_unique<RawPlayer>(ports_.Rtsp, from));
    EXPECT_EQ(players.back()->Describe("front"), 401);
    return players.back()->Describe("front", user, password);
  };
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    const char* from;
    int status;
  };
  for (const Case& c : {Case{"another user's right password, the guesser's address", "bob", "bob-secret", kGuesser, 200},
                        Case{"another user's wrong password, the guesser's address", "bob", "wrong", kGuesser, 401},
                        Case{"the guessed user's right password, another address", "alice", "alice-secret", kOther, 200},
                        Case{"the guessed user's right password, the guesser's address, its answer kept", "alice",
                             "alice-secret", kGuesser, 503},
                        Case{"the guessed user's wrong password, the guesser's address", "alice", "wrong", kGuesser,
                             503}}) {
    EXPECT_EQ(describe(c.from, c.user, c.password), c.status) << c.what;
  }
  EXPECT_EQ(players.back()->Header("Retry-After"), "1");
  EXPECT_EQ(players.back()->Header("WWW-Authenticate"), "") << "no challenge: it is no wrong password";
  EXPECT_EQ(handler_->Count(TRTSPEventType::PasswordRequest), 2) << "bob's, and nothing more for alice";

  // The first turn comes a second after the back-off began, and takes the kept answer; the one
  // after it, once the answer has aged, asks the site.
  clock_->Advance(1000);
  EXPECT_EQ(describe(kGuesser, "alice", "alice-secret"), 200) << "the turn";
  EXPECT_EQ(describe(kGuesser, "alice", "alice-secret"), 503) << "between turns";
  EXPECT_EQ(players.back()->Header("Retry-After"), "1");
  EXPECT_EQ(describe(kOther, "alice", "alice-secret"), 200) << "another address meanwhile";
  clock_->Advance(10000);
  EXPECT_EQ(describe(kGuesser, "alice", "alice-secret"), 200) << "the next turn";
  EXPECT_EQ(handler_->Count(TRTSPEventType::PasswordRequest, "alice"), 2);
  EXPECT_EQ(log.Count("RTSP user alice failed"), 1);
  EXPECT_EQ(log.Count("RTSP players from"), 0);
  for (const char* secret : {"alice-secret", "bob-secret"}) EXPECT_EQ(log.Count(secret), 0);
}

// The checks of a guessed and a sprayed address, with the site's answers kept for the whole
// run or not kept at all, on the manual clock.
class RtspLibraryGuessTable : public RtspLibraryPlayers, public ::testing::WithParamInterface<bool> {
 protected:
  void Adjust(TRTSPServerOptions& options) override {
    options.Auth.AnswerMs = Kept() ? 7 * 24 * 3600 * 1000u : 0;
  }
  static bool Kept() { return GetParam(); }

  // A new player from `from` that has had its challenge, and the status of its digest.
  int Check(const char* from, const std::string& user, const std::string& password) {
    players_.push_back(std::make_unique<RawPlayer>(ports_.Rtsp, from));
    EXPECT_EQ(players_.back()->Describe("front"), 401);
    return players_.back()->Describe("front", user, password);
  }
  int PasswordRequests(const std::string& user) { return handler_->Count(TRTSPEventType::PasswordRequest, user); }

  static constexpr const char* kGuesser = "127.0.0.2";
  static constexpr const char* kOther = "127.0.0.3";
  ScopedManualClock clock_;
  // Each stays on its link to the end, as a player watching would.
  std::vector<std::unique_ptr<RawPlayer>> players_;
};

// A thousand wrong digests for one user from one address are checked no faster than its
// back-off lets them, kept answer or not: past the free failures each check waits its turn
// (503 with the seconds to it, no challenge), and each failure at a turn lengthens the next
// wait up to its cap. Meanwhile the other user at that address, the guessed user at another
// address, and a link of the guessed user's that proved the password there are answered at
// once; the guessed user's right password on a new link there waits its turn too, as nothing
// tells it from the guesser.
TEST_P(RtspLibraryGuessTable, AThousandWrongDigestsForOneUserWaitOutTheBackoff) {
  const TRTSPAuthLimits limits;
  ASSERT_EQ(Check(kGuesser, "bob", "bob-secret"), 200) << "bob has played from the guesser's address";
  RawPlayer proven(ports_.Rtsp, kGuesser);
  ASSERT_EQ(proven.Describe("front"), 401);
  ASSERT_EQ(proven.Describe("front", "alice", "alice-secret"), 200);

  int checked = 0, held = 0, checked_at_once = -1;
  uint64_t waited_ms = 0;
  std::unique_ptr<RawPlayer> guesser;
  int on_link = 0;
  while (checked < 1000) {
    if (!guesser || on_link == 20) {
      guesser = std::make_unique<RawPlayer>(ports_.Rtsp, kGuesser);
      ASSERT_EQ(guesser->Describe("front"), 401);
      on_link = 0;
    }
    ++on_link;
    const int status = guesser->Describe("front", "alice", "guess" + std::to_string(checked));
    if (status == 401) {
      ++checked;
      continue;
    }
    ASSERT_EQ(status, 503) << "after " << checked << " checks";
    ASSERT_EQ(guesser->Header("WWW-Authenticate"), "");
    const int retry_s = std::atoi(guesser->Header("Retry-After").c_str());
    ASSERT_GE(retry_s, 1);
    ASSERT_LE(retry_s * 1000u, limits.MaxBackoffMs);
    if (held++ == 0) {
      checked_at_once = checked;
      struct Case {
        const char* what;
        const char* user;
        const char* password;
        const char* from;
        int status;
      };
      for (const Case& c :
           {Case{"another user's right password, the guesser's address", "bob", "bob-secret", kGuesser, 200},
            Case{"another user's wrong password, the guesser's address", "bob", "wrong", kGuesser, 401},
            Case{"the guessed user's right password, another address", "alice", "alice-secret", kOther, 200},
            Case{"another user's right password, another address", "bob", "bob-secret", kOther, 200},
            Case{"the guessed user's right password on a new link, the guesser's address", "alice",
                 "alice-secret", kGuesser, 503}}) {
        EXPECT_EQ(Check(c.from, c.user, c.password), c.status) << c.what;
      }
      EXPECT_EQ(proven.Describe("front", "alice", "alice-secret"), 200) << "the link that proved it is not held";
    }
    clock_->Advance(retry_s * 1000u);
    waited_ms += retry_s * 1000u;
    // Its time to authenticate has passed on the clock: the next try comes on a new link.
    guesser.reset();
  }
  EXPECT_EQ(checked_at_once, static_cast<int>(limits.FreeFailures) + 1) << "checked before the first wait";
  // The waits double from the first to the cap, one check a turn.
  // The first turn comes one back-off after the hold began; each failure at a turn doubles the
  // wait after the next one.
  uint64_t least_ms = limits.FirstBackoffMs;
  for (uint32_t wait = limits.FirstBackoffMs, turn = 1; turn < 1000 - limits.FreeFailures - 1; ++turn) {
    least_ms += wait;
    wait = std::min(wait * 2, limits.MaxBackoffMs);
  }
  EXPECT_GE(waited_ms, least_ms) << held << " waits";
  if (Kept()) {
    EXPECT_EQ(PasswordRequests("alice"), 1);
  }
  EXPECT_LE(PasswordRequests("alice"), 2 + checked) << "at most one site call a check";
}

// A name spray from an address costs the site a bounded number of calls, and turns away
// nobody the site has accepted before: bob and alice, who played from that address, are
// answered at once there while it sprays, with their answers kept or asked of the site anew.
TEST_P(RtspLibraryGuessTable, ANameSprayTurnsAwayNoOtherUsersPlayerAtItsAddress) {
  const TRTSPAuthLimits limits;
  ASSERT_EQ(Check(kGuesser, "bob", "bob-secret"), 200);
  ASSERT_EQ(Check(kOther, "alice", "alice-secret"), 200);
  int refused = 0, held = 0;
  for (int i = 0; i < 300; ++i) {
    RawPlayer sprayer(ports_.Rtsp, kGuesser);
    ASSERT_EQ(sprayer.Describe("front"), 401);
    for (int j = 0; j < 10; ++j) {
      const int status = sprayer.Describe("front", "user" + std::to_string(i * 10 + j), "x");
      ASSERT_TRUE(status == 401 || status == 503) << status;
      (status == 401 ? refused : held)++;
    }
  }
  EXPECT_EQ(refused, static_cast<int>(limits.FreeUsers) + 1) << "names asked of the site before the address waits";
  EXPECT_EQ(handler_->Count(TRTSPEventType::PasswordRequest) - PasswordRequests("alice") - PasswordRequests("bob"),
            refused);
  // Twelve seconds on, while it sprays.
  clock_->Advance(12000);
  for (int i = 0; i < 3; ++i) {
    RawPlayer sprayer(ports_.Rtsp, kGuesser);
    ASSERT_EQ(sprayer.Describe("front"), 401);
    for (int j = 0; j < 10; ++j) sprayer.Describe("front", "late" + std::to_string(i * 10 + j), "x");
  }
  EXPECT_EQ(Check(kGuesser, "bob", "bob-secret"), 200) << "a user the site accepted, the sprayer's address";
  EXPECT_EQ(Check(kGuesser, "alice", "alice-secret"), 200) << "accepted at another address";
  EXPECT_EQ(Check(kGuesser, "bob", "wrong"), 401) << "checked at once, and refused";
  EXPECT_EQ(Check(kOther, "user-new", "x"), 401) << "another address is not held";
  EXPECT_EQ(Check(kGuesser, "user-newer", "x"), 503) << "a name the site never accepted waits for its turn";
}

INSTANTIATE_TEST_SUITE_P(Answers, RtspLibraryGuessTable, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Kept" : "NotKept");
                         });

// Players that arrive together (a video wall, a network blip) are all taken at once: none
// waits out a SYN retry (a second, then three...) behind a short listen queue.
TEST_F(RtspLibraryPlayers, ThreeHundredLinksArrivingTogetherAreAllTakenAtOnce) {
  std::vector<int> links;
  int retried = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 3);
    links.push_back(Link(ports_.Rtsp, from.c_str()));
    tcp_info info{};
    socklen_t size = sizeof info;
    ASSERT_EQ(getsockopt(links.back(), IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    if (info.tcpi_total_retrans > 0) ++retried;
  }
  int answered = 0;
  for (int fd : links) answered += AnswersOptions(fd, ports_.Rtsp) ? 1 : 0;
  for (int fd : links) close(fd);
  EXPECT_EQ(answered, 300);
  EXPECT_EQ(retried, 0) << "links that had to send their SYN again";
}

}  // namespace
}  // namespace vq
