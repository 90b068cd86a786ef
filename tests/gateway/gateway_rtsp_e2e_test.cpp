// The gateway service with its RTSP server, between a simulated site that knows the built-in
// gateway user (through the keys folder the two share) and real players: the server logs in as
// that user, H.264 arrives as it is and MJPEG and H.265 re-encoded at the configured bit rate,
// over RTSP and RTSP tunnelled through HTTP; two users whose site maps one stream name to two
// cameras each see their own; the site's refusals reach the players as RTSP statuses; a
// password guesser and a name sprayer beside them get few checks and turn nobody away; nothing
// of the passwords is logged; the site sees the service's own host ID; a site back under new
// server IDs and a restart of the camera's server leave the players served; and a gateway whose
// INI gives no RTSP port serves phones alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/crypto/vq_keys.h"
#include "data/rights/builtin_users.h"
#include "gateway/service/gateway_service.h"
#include "site/site_test_util.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_phone.h"
#include "support/log_capture.h"
#include "support/rtsp_probe.h"
#include "support/rtsp_raw_player.h"
#include "support/rtsp_refusals.h"
#include "support/test_certs.h"
#include "support/test_programs.h"
#include "support/tool_process.h"
#include "video/sharing/shared_video.h"

namespace vq {
namespace {

// The shared encodes a camera has had, over its sub-streams.
uint64_t SharedEncodesOf(const TGUID& camera) {
  uint64_t n = 0;
  for (const TVqSharedCameraStats& s : GetSharedCameraVideoStats()) n += s.CameraID == camera ? s.Encodes : 0;
  return n;
}

using testing::CountText;
using testing::Eventually;
using testing::FindOnPath;
using testing::GatewayPhone;
using testing::HasText;
using testing::LogCapture;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchPath;
using testing::SiteSimProcess;
namespace fs = std::filesystem;

const bool kGatewayRtspE2eCatalogue = testing::RegisterSiteCatalogue();

const std::string kGatewayRtspE2eFixtures = std::string(VQ_SOURCE_DIR) + "/tests/gateway/fixtures/";
constexpr int kTranscodeKbps = 256;

// The fixture's site, told where the keys folder this process reads the built-in user from is.
std::string SiteIniSharingKeys() {
  const std::string path = ScratchPath("rtsp_site") + ".ini";
  std::ifstream fixture(kGatewayRtspE2eFixtures + "rtspsite.ini");
  std::ofstream out(path);
  out << fixture.rdbuf() << "\n[site]\nkeys = " << GetKeysFolder() << "\n";
  return path;
}

// A name as sitesim's report writes it: a backslash doubled.
std::string SiteSimText(const std::string& name) {
  std::string text;
  for (char c : name) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return text;
}

TVqGatewayServerOptions GatewayOptions(int site_port) {
  TVqGatewayServerOptions options;
  options.Config.Port = 0;
  options.Config.TlsLevel = csDisabled;
  options.Config.Servers = {TVqNetworkAddress("127.0.0.1", site_port)};
  options.ProbeTimeoutMs = 1000;
  return options;
}

// The players' view of a stream: codec and size, or the RTSP status that refused it.
ProcessResult Probe(const std::string& url, const std::string& transport = "tcp") {
  return testing::ProbeRtspStream(url, transport);
}

// Kilobits per second of the stream's video over its own time stamps, from what ffprobe reads
// of about six seconds of it (key frames included).
double MeasuredKbps(const std::string& url) {
  const ProcessResult r =
      RunProcess(*FindOnPath("ffprobe"), {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                                          "-read_intervals", "%+6", "-show_entries", "packet=pts_time,size", "-of",
                                          "csv=p=0", url},
                 {}, std::chrono::seconds(90));
  std::istringstream in(r.out);
  std::string line;
  double first = -1, last = -1, bytes = 0, last_size = 0;
  while (std::getline(in, line)) {
    double pts = 0, size = 0;
    char comma = 0;
    std::istringstream fields(line);
    if (!(fields >> pts >> comma >> size) || comma != ',') continue;
    if (first < 0) first = pts;
    last = pts;
    bytes += size;
    last_size = size;
  }
  // The last packet's time is where it starts: its bytes belong after the span.
  const double span = last - first;
  return span > 1 ? (bytes - last_size) * 8 / 1000 / span : 0;
}

class GatewayRtspE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FindOnPath("ffprobe") && FindOnPath("gst-launch-1.0")) << "players are needed (scripts/setup)";
    site_ini_ = SiteIniSharingKeys();
    request_log_ = ScratchPath("rtsp_site") + ".requests";
    site_ = std::make_unique<SiteSimProcess>(kBin + "sitesim", site_ini_,
                                             std::vector<std::string>{"--control", "--request-log", request_log_});
    ASSERT_GT(site_->Port(), 0);
    gateway_ini_ = ScratchPath("gateway") + ".ini";
    std::ofstream(gateway_ini_) << "[Options]\nPort=0\n[RtspServer]\nPort=8554\nHttpPort=8080\nTranscodeKbps="
                                << kTranscodeKbps << "\n";
    TVqGatewayRTSPOptions rtsp;
    rtsp.IniFile = gateway_ini_;
    rtsp.Library.Address = "127.0.0.1";
    rtsp.AnyPorts = true;
    Adjust(rtsp);
    service_ = std::make_unique<TVqGatewayService>(GatewayOptions(site_->Port()), rtsp);
    service_->Start();
    ASSERT_NE(service_->GetRTSPServer(), nullptr);
    ASSERT_TRUE(Eventually([&] { return Ports().Rtsp > 0 && Ports().Http > 0; }));
  }

  void TearDown() override {
    if (service_) service_->Stop();
    service_.reset();
    site_.reset();
    fs::remove(site_ini_);
    fs::remove(gateway_ini_);
    fs::remove(request_log_);
  }

  virtual void Adjust(TVqGatewayRTSPOptions&) {}

  std::vector<std::string> SiteRequests(const std::string& header_part) const {
    return testing::RequestLogRecords(testing::ReadFile(request_log_), header_part);
  }

  TRTSPServerPorts Ports() const {
    IVqRTSPServerPtr rtsp = service_->GetRTSPServer();
    return rtsp ? rtsp->Ports() : TRTSPServerPorts{};
  }
  std::string Url(const std::string& user, const std::string& password, const std::string& name,
                  int port = 0) const {
    return "rtsp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port ? port : Ports().Rtsp) + "/" + name;
  }

  std::string site_ini_, gateway_ini_, request_log_;
  std::unique_ptr<SiteSimProcess> site_;
  std::unique_ptr<TVqGatewayService> service_;
};

TEST_F(GatewayRtspE2E, PlayersSeeEachUsersOwnCameraThroughTheGatewaysBuiltInLogin) {
  LogCapture log;
  const ProcessResult alice = Probe(Url("alice", "alice-rtsp", "front"));
  const ProcessResult bob = Probe(Url("bob", "bob-rtsp", "front"));
  EXPECT_EQ(alice.out, "h264,640,360\n") << alice.err << LogCapture::Text();
  EXPECT_EQ(bob.out, "h264,352,288\n") << bob.err;  // bob's "front" is the H.265 hall, re-encoded
  // Forty frames reach past the camera's second key frame (one every 30).
  const ProcessResult gst = testing::DecodeRtspFrames("rtsp://127.0.0.1:" + std::to_string(Ports().Rtsp) + "/front",
                                                      "alice", "alice-rtsp", 40);
  EXPECT_TRUE(testing::PlayedToTheEnd(gst)) << gst.out << gst.err;

  // One site login, as the built-in gateway user; its password is nowhere in the log.
  EXPECT_EQ(testing::Count(site_->Output(), "logged in: \"" + SiteSimText(BuiltInGatewayUser().FLoginName)), 1u)
      << site_->Output();
  EXPECT_EQ(service_->GetServer()->GetClientCount(), 0u) << "the RTSP login is no phone's client";
  for (const std::string& secret : {BuiltInGatewayUser().FPassword, std::string("alice-rtsp"), std::string("bob-rtsp")})
    EXPECT_EQ(LogCapture::Count(secret), 0);

  // The stop ends the players' sessions and the server's own site login.
  service_->Stop();
  EXPECT_TRUE(Eventually([&] {
    return HasText(site_->Output(), "logged out: \"" + SiteSimText(BuiltInGatewayUser().FLoginName));
  })) << site_->Output();
}

// The site keys live video and full video mode to the host that asks: the RTSP server's
// requests carry the service's own host ID, the one its links show.
TEST_F(GatewayRtspE2E, TheSiteSeesTheServicesOwnHostID) {
  const ProcessResult alice = Probe(Url("alice", "alice-rtsp", "front"));
  EXPECT_EQ(alice.out, "h264,640,360\n") << alice.err;
  const std::string host = "GUID \"HostID\" = " + GUIDToString(service_->GetCommunication()->GetLocalHostID());
  for (const char* call :
       {"call=CameraManager.SetFullVideoMode", "call=VideoMonitoringManager.StartVideoMonitoringTCP"}) {
    ASSERT_TRUE(Eventually([&] { return !SiteRequests(call).empty(); })) << call;
    for (const std::string& record : SiteRequests(call)) EXPECT_TRUE(HasText(record, host)) << host << "\n" << record;
  }
}

// A site that comes back under other server IDs takes no call of the old login: the next
// player is served through a new one.
TEST_F(GatewayRtspE2E, ASiteBackUnderNewServerIDsServesTheNextPlayer) {
  LogCapture log;
  EXPECT_EQ(Probe(Url("alice", "alice-rtsp", "front")).out, "h264,640,360\n");
  const int port = site_->Port();
  site_.reset();
  std::ofstream(site_ini_, std::ios::app) << "[site]\nserver_id = {5A17E000-0000-4000-8000-000000000B99}\n";
  site_ = std::make_unique<SiteSimProcess>(kBin + "sitesim", site_ini_,
                                           std::vector<std::string>{"--port", std::to_string(port)});
  ASSERT_EQ(site_->Port(), port);
  const ProcessResult again = Probe(Url("alice", "alice-rtsp", "front"));
  EXPECT_EQ(again.out, "h264,640,360\n") << again.err << LogCapture::Text();
  EXPECT_TRUE(HasText(site_->Output(), "logged in: \"" + SiteSimText(BuiltInGatewayUser().FLoginName)))
      << site_->Output();
}

// The camera's server goes down and up again while a player plays: the camera is subscribed
// anew, and the player loses what came meanwhile and goes on decoding.
TEST_F(GatewayRtspE2E, APlayerGoesOnDecodingAcrossACutOfTheCamerasServer) {
  testing::ChildProcess player(
      *FindOnPath("gst-launch-1.0"),
      {"rtspsrc", "location=rtsp://127.0.0.1:" + std::to_string(Ports().Rtsp) + "/front", "user-id=alice",
       "user-pw=alice-rtsp", "protocols=tcp", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
       "fakesink", "num-buffers=200"});
  const std::string started = "video of Entrance started";
  ASSERT_TRUE(Eventually([&] { return CountText(site_->Output(), started) == 1; })) << site_->Output();
  testing::ProcessOptions control;
  control.env["VQCLIENT_PASSWORD"] = "alice-secret";
  control.stdin_text = "String \"Action\" = \"RestartServer\"\nInteger \"Server\" = 0\n";
  const ProcessResult restarted = RunProcess(
      kBin + "vqclient", {"--host", site_->Address(0), "--user", "alice", "--request", "SiteSimControl", "--data", "-"},
      control);
  // The server answering the request goes down at once, so the answer may not make it out:
  // the camera's second start shows the restart.
  ASSERT_TRUE(Eventually([&] { return CountText(site_->Output(), started) == 2; }, std::chrono::seconds(60)))
      << restarted.out << restarted.err << site_->Output() << LogCapture::Text();
  const std::optional<int> code = player.Wait(std::chrono::seconds(90));
  ASSERT_TRUE(code.has_value()) << "the player stalled";
  const ProcessResult r{*code, player.Stdout(), player.Stderr()};
  EXPECT_TRUE(testing::PlayedToTheEnd(r)) << r.out << r.err;
}

TEST_F(GatewayRtspE2E, TheSitesRefusalsReachThePlayers) {
  LogCapture log;
  testing::ExpectTheSitesRefusalsReachThePlayers(
      [&](const std::string& user, const std::string& password, const std::string& name) {
        return Url(user, password, name);
      });
}

// ffmpeg decoding `frames` frames of `url` over TCP: the frames it decoded (one line each).
ProcessResult DecodeWithFfmpeg(const std::string& url, int frames) {
  return RunProcess(*FindOnPath("ffmpeg"), {"-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                                            "-frames:v", std::to_string(frames), "-f", "framemd5", "-"},
                    {}, std::chrono::seconds(90));
}
size_t FramesIn(const ProcessResult& r) {
  size_t frames = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) frames += !line.empty() && line[0] != '#' ? 1 : 0;
  return frames;
}

// A password guesser at a thousand tries and more from this address (20 a link, the most a
// stranger's link may send before it proves a password) holds up no other user here: bob's
// ffprobe and ffmpeg play while alice's password is guessed, every guess is refused, and past
// the free failures the guesses are checked only once per back-off however fast they come:
// the rest are answered 503. The site is asked for alice a few times (once, and once per turn
// after her answer aged), and the back-off is told once.
TEST_F(GatewayRtspE2E, AGuesserAtAThousandTriesHoldsUpNoOtherUserAtItsAddress) {
  LogCapture log;
  std::atomic<int> tries{0};
  std::atomic<int> checked{0};
  std::atomic<int> not_refused{0};
  std::atomic<bool> bob_done{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread guesser([&] {
    while (tries < 1000 || !bob_done) {
      testing::RtspRawPlayer player(Ports().Rtsp);
      if (player.Describe("front") != 401) ++not_refused;
      for (int i = 0; i < 20; ++i) {
        const int status = player.Describe("front", "alice", "guess" + std::to_string(tries++));
        if (status == 401) ++checked;
        if (status != 401 && status != 503) ++not_refused;
      }
    }
  });
  ASSERT_TRUE(Eventually([&] { return tries >= 100; }));
  const int tries_before = tries;
  const ProcessResult bob = Probe(Url("bob", "bob-rtsp", "front"));
  const ProcessResult decoded = DecodeWithFfmpeg(Url("bob", "bob-rtsp", "front"), 50);
  const int tries_after = tries;
  bob_done = true;
  guesser.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(bob.out, "h264,352,288\n") << bob.err << LogCapture::Text();
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(FramesIn(decoded), 50u) << decoded.err;
  EXPECT_GT(tries_after, tries_before) << "the guesses went on while bob played";
  EXPECT_EQ(not_refused, 0);
  // Six failures free, then a turn 1, 2, 4, 8... s after the one before: fewer than one check
  // every two seconds after the first few.
  EXPECT_LE(checked, 8 + static_cast<int>(seconds / 2)) << tries << " tries in " << seconds << " s";
  size_t alice_asked = 0, bob_asked = 0;
  for (const std::string& record : SiteRequests("call=SecurityManager.QueryRTSPUser")) {
    alice_asked += HasText(record, "\"alice\"") ? 1 : 0;
    bob_asked += HasText(record, "\"bob\"") ? 1 : 0;
  }
  EXPECT_GE(bob_asked, 1u);
  EXPECT_LE(bob_asked, 2u) << "once per player at most";
  EXPECT_GE(alice_asked, 1u);
  EXPECT_LE(alice_asked, 2 + static_cast<size_t>(seconds / 30)) << tries << " tries in " << seconds << " s";
  EXPECT_EQ(LogCapture::Count("RTSP user alice failed 6 times from 127.0.0.1"), 1) << LogCapture::Text();
  EXPECT_EQ(LogCapture::Count("RTSP players from"), 0);
  std::printf("guesser: %d tries in %.1f s, %d checked (%d tries while bob's players ran); site asked for alice %zu "
              "times\n",
              tries.load(), seconds, checked.load(), tries_after - tries_before, alice_asked);
}

// The site's answers kept no time, so every player's check asks the site.
class GatewayRtspSprayedE2E : public GatewayRtspE2E {
 protected:
  void Adjust(TVqGatewayRTSPOptions& rtsp) override { rtsp.Library.Auth.AnswerMs = 0; }
};

// A sprayer of unknown names from this address costs the site a bounded number of calls and
// shuts out none of its neighbours: alice and bob, who have played from here before, play
// with ffprobe and ffmpeg while it sprays, each asking the site at once.
TEST_F(GatewayRtspSprayedE2E, ANameSprayTurnsAwayNoKnownUserAtItsAddress) {
  LogCapture log;
  ASSERT_EQ(Probe(Url("alice", "alice-rtsp", "front")).out, "h264,640,360\n");
  ASSERT_EQ(Probe(Url("bob", "bob-rtsp", "front")).out, "h264,352,288\n");
  std::atomic<int> names{0};
  std::atomic<int> not_refused{0};
  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread sprayer([&] {
    while (names < 1000 || !done) {
      testing::RtspRawPlayer player(Ports().Rtsp);
      if (player.Describe("front") != 401) ++not_refused;
      for (int i = 0; i < 20; ++i) {
        const int status = player.Describe("front", "sprayed" + std::to_string(names++), "x");
        if (status != 401 && status != 503) ++not_refused;
      }
    }
  });
  ASSERT_TRUE(Eventually([&] { return LogCapture::Count("RTSP players from 127.0.0.1 failed as 11 user names") == 1; }))
      << LogCapture::Text();
  const ProcessResult bob = Probe(Url("bob", "bob-rtsp", "front"));
  const ProcessResult alice = DecodeWithFfmpeg(Url("alice", "alice-rtsp", "front"), 50);
  done = true;
  sprayer.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(bob.out, "h264,352,288\n") << bob.err << LogCapture::Text();
  EXPECT_EQ(alice.exit_code, 0) << alice.err;
  EXPECT_EQ(FramesIn(alice), 50u) << alice.err;
  EXPECT_EQ(not_refused, 0);
  size_t sprayed_asked = 0;
  for (const std::string& record : SiteRequests("call=SecurityManager.QueryRTSPUser"))
    sprayed_asked += HasText(record, "\"sprayed") ? 1 : 0;
  // Eleven names free, then one a turn (1, 2, 4... s apart).
  EXPECT_LE(sprayed_asked, 13 + static_cast<size_t>(seconds / 2)) << names << " names in " << seconds << " s";
  std::printf("sprayer: %d names in %.1f s; site asked for %zu of them\n", names.load(), seconds, sprayed_asked);
}

TEST_F(GatewayRtspE2E, MjpegAndH265ArriveAsH264AtTheConfiguredRateAlsoOverHttp) {
  LogCapture log;
  const ProcessResult door = Probe(Url("alice", "alice-rtsp", "door"));
  EXPECT_EQ(door.out, "h264,320,240\n") << door.err;
  // Tunnelled through HTTP on the HTTP port.
  const ProcessResult hall = Probe(Url("alice", "alice-rtsp", "hall", Ports().Http), "http");
  EXPECT_EQ(hall.out, "h264,352,288\n") << hall.err;
  EXPECT_GE(LogCapture::Count("[Door] Encoder created."), 1) << LogCapture::Text();
  EXPECT_GE(LogCapture::Count("[Hall] Encoder created."), 1);

  // The encoder's rate control aims at transcodekbps; far from the default of 1024.
  const double kbps = MeasuredKbps(Url("alice", "alice-rtsp", "door"));
  EXPECT_GT(kbps, kTranscodeKbps * 0.4) << LogCapture::Text();
  EXPECT_LT(kbps, kTranscodeKbps * 1.6);
}

// Two logins of the gateway's RTSP service (two services of this process, whose players share
// the camera's one encode) serve a camera of one picture a second that is re-encoded for
// players. The second login's player joins a running group: it gets its first picture about a
// second after its PLAY (the key frame it asks for comes with the camera's next picture), well
// within the player's 10 s limit for a stream without video, and from the shared encode.
TEST_F(GatewayRtspE2E, ASecondLoginsPlayerOfACameraOfAPictureASecondStartsAtOnce) {
  LogCapture log;
  const TGUID slow = StringToGUID("{CA3E0000-0000-4000-8000-000000000B04}");
  const auto encodes = [&] { return SharedEncodesOf(slow); };
  testing::ChildProcess first(
      *FindOnPath("gst-launch-1.0"),
      {"rtspsrc", "location=rtsp://127.0.0.1:" + std::to_string(Ports().Rtsp) + "/slow", "user-id=alice",
       "user-pw=alice-rtsp", "protocols=tcp", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
       "fakesink", "num-buffers=1000"});
  // Past the camera's next key frame (one every 8 pictures), which the group encodes as a
  // picture of its running group of pictures: the second login's subscription starts there, and
  // its player waits for the key frame it asks the group for.
  ASSERT_TRUE(Eventually([&] { return encodes() >= 10; }, std::chrono::seconds(60))) << LogCapture::Text();

  TVqGatewayRTSPOptions rtsp;
  rtsp.IniFile = gateway_ini_;
  rtsp.Library.Address = "127.0.0.1";
  rtsp.AnyPorts = true;
  TVqGatewayService second(GatewayOptions(site_->Port()), rtsp);
  second.Start();
  ASSERT_NE(second.GetRTSPServer(), nullptr);
  ASSERT_TRUE(Eventually([&] { return second.GetRTSPServer()->Ports().Rtsp > 0; }));
  // A player that decodes one picture and ends: its time is the RTSP exchange and the wait for
  // the stream's first picture.
  const auto began = std::chrono::steady_clock::now();
  const ProcessResult joined = testing::DecodeRtspFrames(
      "rtsp://127.0.0.1:" + std::to_string(second.GetRTSPServer()->Ports().Rtsp) + "/slow", "alice", "alice-rtsp", 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_TRUE(testing::PlayedToTheEnd(joined)) << joined.out << joined.err << LogCapture::Text();
  RecordProperty("second_player_first_picture_s", std::to_string(seconds));
  std::printf("the second login's player decoded its first picture %.2f s after it started\n", seconds);
  ASSERT_EQ(first.Wait(std::chrono::milliseconds(0)), std::nullopt) << first.Stdout() << first.Stderr();
  size_t groups = 0;
  for (const TVqSharedCameraStats& s : GetSharedCameraVideoStats()) groups += s.CameraID == slow ? s.Groups : 0;
  EXPECT_EQ(groups, 1u) << "both logins' players share one encode" << LogCapture::Text();
  EXPECT_EQ(LogCapture::Count("own transcoder takes over"), 0) << LogCapture::Text();
  second.Stop();
}

// Every RTSP player of one gateway goes through its one site login, so the players of a camera
// share its media session and every player after the first joins a running stream. On a camera
// of one picture a second that the gateway re-encodes (MJPEG), such a player of the same user,
// of another user, or one that asks for the camera by its ID, asks for a key frame as it
// starts and gets it with the camera's next picture: its first picture comes within a few
// seconds of its start, however loaded the machine, well within a player's 10 s limit for a
// stream without video. (It was the next key frame of a group of 30 pictures, up to 30 s.)
TEST_F(GatewayRtspE2E, EveryLaterPlayerOfAReEncodedCameraOfAPictureASecondStartsWithinSeconds) {
  LogCapture log;
  const TGUID still = StringToGUID("{CA3E0000-0000-4000-8000-000000000B05}");
  const auto encodes = [&] { return SharedEncodesOf(still); };
  testing::ChildProcess first(
      *FindOnPath("gst-launch-1.0"),
      {"rtspsrc", "location=rtsp://127.0.0.1:" + std::to_string(Ports().Rtsp) + "/still", "user-id=alice",
       "user-pw=alice-rtsp", "protocols=tcp", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
       "fakesink"});
  // Past the first pictures: the encoder is made anew, with a key frame, once the camera's rate
  // is known.
  ASSERT_TRUE(Eventually([&] { return encodes() >= 4; }, std::chrono::seconds(60)))
      << first.Stderr() << LogCapture::Text();

  // Well under the players' 10 s; the camera's next picture is at most a second away, and the
  // rest is the player's own start and its RTSP exchange.
  constexpr double kLimitS = 6;
  struct Case {
    const char* user;
    const char* name;
  };
  for (const Case& c : {Case{"alice", "still"}, Case{"bob", "still"},
                        Case{"alice", "CA3E0000-0000-4000-8000-000000000B05"}}) {
    SCOPED_TRACE(std::string(c.user) + " " + c.name);
    // A player that decodes one whole picture and ends: its time is its start, the RTSP
    // exchange and the wait for the stream's first key frame. (Its decoder shows nothing made
    // from the pictures before: by default it would show their errors as a picture.)
    const auto began = std::chrono::steady_clock::now();
    const ProcessResult joined = RunProcess(
        *FindOnPath("gst-launch-1.0"),
        {"rtspsrc", "location=rtsp://127.0.0.1:" + std::to_string(Ports().Rtsp) + "/" + c.name,
         std::string("user-id=") + c.user, std::string("user-pw=") + c.user + "-rtsp", "protocols=tcp", "!",
         "rtph264depay", "!", "h264parse", "!", "avdec_h264", "output-corrupt=false", "!", "fakesink", "num-buffers=1"},
        {}, std::chrono::seconds(90));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(testing::PlayedToTheEnd(joined)) << joined.out << joined.err << LogCapture::Text();
    EXPECT_LT(seconds, kLimitS);
    RecordProperty(std::string("first_picture_s_") + c.user + "_" + (c.name[0] == 's' ? "name" : "id"),
                   std::to_string(seconds));
    std::printf("%s's player of %s decoded its first picture %.2f s after it started\n", c.user, c.name, seconds);
  }
  ASSERT_EQ(first.Wait(std::chrono::milliseconds(0)), std::nullopt) << first.Stdout() << first.Stderr();
  EXPECT_EQ(LogCapture::Count("Session exsist, attach client."), 3) << LogCapture::Text();
  EXPECT_EQ(SiteRequests("call=VideoMonitoringManager.StartVideoMonitoringTCP").size(), 1u);
}

// Without a port in [RtspServer] the RTSP server stays off, says why, and the phones are served.
TEST(GatewayRtspOff, AnIniWithoutAnRtspPortLeavesTheServerOffAndServesPhones) {
  LogCapture log;
  const std::string site_ini = SiteIniSharingKeys();
  SiteSimProcess site(kBin + "sitesim", site_ini, {});
  const std::string ini = ScratchPath("gateway") + ".ini";
  std::ofstream(ini) << "[Options]\nPort=0\n[RtspServer]\nHttpPort=8080\nPort=\n";
  TVqGatewayRTSPOptions rtsp;
  rtsp.IniFile = ini;
  rtsp.AnyPorts = true;
  TVqGatewayService service(GatewayOptions(site.Port()), rtsp);
  service.Start();
  // Off is the default, no error: said once, plainly.
  EXPECT_EQ(LogCapture::Count("[RTSPServer] RTSP server off: [RtspServer] gives no port"), 1) << LogCapture::Text();
  EXPECT_EQ(LogCapture::Count("Cannot start RTSP server"), 0) << LogCapture::Text();
  ASSERT_NE(service.GetRTSPServer(), nullptr);
  EXPECT_EQ(service.GetRTSPServer()->Ports().Rtsp, 0);
  {
    GatewayPhone phone(service.GetPort(), "alice", "alice-secret");
    EXPECT_EQ(phone.Site()->ReadGUID("SiteID"), service.GetServer()->GetOwnSiteID());
  }
  service.Stop();
  EXPECT_FALSE(HasText(site.Output(), SiteSimText(BuiltInGatewayUser().FLoginName))) << "no site login without players";
  fs::remove(ini);
  fs::remove(site_ini);
}

// A site that refuses the RTSP server's own login: the operator reads why in the log by the
// time the first player has its 503, and which user and password file the login used at start.
TEST(GatewayRtspRefused, TheLogSaysWhyTheSiteRefusedTheLoginByTheFirstPlayersRefusal) {
  const std::string own_keys = ScratchPath("rtsp_site_keys");
  const struct {
    const char* name;
    std::string site_keys;               // the site's keys folder: its own, so its password differs
    std::vector<std::string> site_args;  // more of sitesim's arguments
    const char* reason;
  } cases[] = {
      {"another password", own_keys, {},
       "[RTSPServer] The RTSP server's site login failed: the site refused the built-in gateway user"},
      {"TLS required", GetKeysFolder(), {"--tls", "require", "--ca", testing::GetTestCerts().ca, "--cert",
                                         testing::GetTestCerts().server_cert, "--key", testing::GetTestCerts().server_key},
       "[RTSPServer] The RTSP server's site login failed: the site requires TLS, which the gateway's [TLS] Level "
       "does not offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const std::string site_ini = ScratchPath("rtsp_refusing_site") + ".ini";
    {
      std::ifstream fixture(kGatewayRtspE2eFixtures + "rtspsite.ini");
      std::ofstream(site_ini) << fixture.rdbuf() << "\n[site]\nkeys = " << c.site_keys << "\n";
    }
    SiteSimProcess site(kBin + "sitesim", site_ini, c.site_args);
    ASSERT_GT(site.Port(), 0);
    const std::string ini = ScratchPath("gateway") + ".ini";
    std::ofstream(ini) << "[Options]\nPort=0\n[RtspServer]\nPort=8554\n";
    TVqGatewayRTSPOptions rtsp;
    rtsp.IniFile = ini;
    rtsp.Library.Address = "127.0.0.1";
    rtsp.AnyPorts = true;
    TVqGatewayService service(GatewayOptions(site.Port()), rtsp);
    service.Start();
    EXPECT_EQ(LogCapture::Count("[RTSPServer] The RTSP server logs in to the site as the built-in gateway user " +
                                BuiltInGatewayUser().FLoginName + ", its password from " + GetKeysFolder() +
                                "builtin-gateway-user"),
              1)
        << LogCapture::Text();
    ASSERT_TRUE(Eventually([&] { return service.GetRTSPServer()->Ports().Rtsp > 0; }));
    const std::string url =
        "rtsp://alice:alice-rtsp@127.0.0.1:" + std::to_string(service.GetRTSPServer()->Ports().Rtsp) + "/front";
    const ProcessResult first = Probe(url);
    EXPECT_TRUE(HasText(first.err, "503 Service Unavailable")) << first.err;
    EXPECT_EQ(LogCapture::Count(c.reason), 1) << LogCapture::Text();
    service.Stop();
    fs::remove(ini);
    fs::remove(site_ini);
  }
  fs::remove_all(own_keys);
}

}  // namespace
}  // namespace vq
