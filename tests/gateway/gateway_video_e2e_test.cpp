// Live video to phones through the running gateway: sitesim plays an H.264 camera with a
// privacy zone (from a clip this test makes) and an H.265 camera, the gateway relays them, and
// vqclient in phone mode writes what it receives, which ffprobe and ffmpeg read back. A user
// without the zone's right gets black there in every frame; a user with it does not. In-process
// phones show that one phone cannot start or feed another's stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "core/utc_time.h"
#include "data/vq_data_text.h"
#include "site/stream_test_util.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/gateway_end_to_end.h"
#include "support/gateway_phone.h"
#include "support/h264_clip.h"
#include "support/test_cache.h"
#include "support/test_certs.h"
#include "support/test_programs.h"
#include "support/tool_process.h"
#include "video/custom_frame.h"
#include "video/imaging/native_frame.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::CountText;
using testing::Eventually;
using testing::HasText;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchPath;
using testing::SiteSimProcess;
namespace fs = std::filesystem;

const std::string kGatewayVideoE2eFixtures = std::string(VQ_SOURCE_DIR) + "/tests/gateway/fixtures/";
const char* kGate = "{CA3E0000-0000-4000-8000-000000000901}";
const char* kHall = "{CA3E0000-0000-4000-8000-000000000902}";
// The yard numbers its frames camera-wide, as a recording server does: every user's stream of
// it carries the same frames under the same IDs. Its zone is the gate's.
const char* kGatewayVideoE2eYard = "{CA3E0000-0000-4000-8000-000000000903}";
// The gate's zone: the left half of the picture's top half (virtual units span the width).
constexpr int kZoneRight = 320, kZoneBottom = 180;

std::string GatewayVideoE2eReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string GatewayVideoE2eTool(const char* name) { return testing::FindOnPath(name).value_or(name); }

// ffprobe's answer for the file, one line per stream or frame, "k=v|k=v".
std::vector<std::string> GatewayVideoE2eProbe(const std::string& file, const std::vector<std::string>& what) {
  std::vector<std::string> args = {"-v", "error", "-select_streams", "v:0"};
  args.insert(args.end(), what.begin(), what.end());
  args.insert(args.end(), {"-of", "compact=p=0", file});
  const ProcessResult r = RunProcess(GatewayVideoE2eTool("ffprobe"), args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// ffmpeg's arguments that decode every frame of the file to 8-bit luma at its own size (one
// size throughout), or with shrink > 1 at that fraction of it (each pixel the mean of its
// block: enough to tell a masked zone, and a small part of the bytes to carry and read).
std::vector<std::string> LumaArgs(const std::string& file, int width, int height, int shrink = 1) {
  std::vector<std::string> args = {"-nostdin", "-v", "error", "-threads", "1", "-i", file};
  if (shrink > 1) {
    args.insert(args.end(),
                {"-vf", "scale=" + std::to_string(width / shrink) + ":" + std::to_string(height / shrink) + ":flags=area"});
  }
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "-"});
  return args;
}

// The frames of ffmpeg's raw luma output.
std::vector<std::string> SplitFrames(const std::string& raw, int width, int height) {
  std::vector<std::string> frames;
  const size_t size = size_t(width) * size_t(height);
  for (size_t at = 0; at + size <= raw.size(); at += size) frames.push_back(raw.substr(at, size));
  return frames;
}

std::vector<std::string> LumaFrames(const std::string& file, int width, int height) {
  const ProcessResult r = RunProcess(GatewayVideoE2eTool("ffmpeg"), LumaArgs(file, width, height));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return SplitFrames(r.out, width, height);
}

// Mean luma of a rectangle.
double MeanLuma(const std::string& frame, int width, int x0, int y0, int x1, int y1) {
  double sum = 0;
  size_t n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x, ++n) sum += static_cast<uint8_t>(frame[size_t(y) * size_t(width) + size_t(x)]);
  }
  return n > 0 ? sum / double(n) : 0;
}

// A half-size (320x176) picture of Gate: its zone black for the user who may not see it, seen
// by one who may; the rest of the picture seen by both.
void ExpectTheZoneAsTheUserMaySeeIt(const std::string& frame, bool hidden) {
  const double zone = MeanLuma(frame, 320, 4, 4, kZoneRight / 2 - 4, kZoneBottom / 2 - 4);
  if (hidden) {
    EXPECT_LT(zone, 20) << "the zone shows";
  } else {
    EXPECT_GT(zone, 40) << "the zone is masked for a user with its right";
  }
  EXPECT_GT(MeanLuma(frame, 320, kZoneRight / 2 + 4, 4, 316, 172), 40);
}

// The frames a watching vqclient has reported so far (its per-second lines).
uint64_t FramesSoFar(const std::string& out) { return testing::NumberAfterLast(out, " fps, "); }

// The yard plays at the site's default 25 frames a second; its image times are its frames'
// places on the camera's timeline.
constexpr int64_t kYardFrameMs = 40;

// A frame as a phone's --times file lists it.
struct TimedFrame {
  int64_t time = 0;  // "ImageTime", UTC milliseconds
  bool key = false;
};
std::vector<TimedFrame> TimedFrames(const std::string& file) {
  std::vector<TimedFrame> frames;
  std::ifstream in(file);
  long long t = 0;
  int key = 0;
  while (in >> t >> key) frames.push_back({t, key != 0});
  return frames;
}

class GatewayVideoE2E : public testing::GatewayEndToEnd {
 protected:
  static void SetUpTestSuite() {
    // The gate camera plays a clip of our own, so the phone's copy can be found in it: four
    // seconds at 25 frames a second.
    clip_ = testing::CachedFFmpegOutput({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "4", "-c:v",
                                         "libx264", "-preset", "ultrafast", "-g", "30", "-bf", "0", "-x264-params",
                                         "scenecut=0", "-pix_fmt", "yuv420p", "-f", "h264"},
                                        ".h264", [](const std::string& file) { return testing::IsH264Clip(file, 100); });
    ASSERT_FALSE(clip_.empty());
  }

  void SetUp() override {
    const std::string site_ini = ScratchPath("live_site") + ".ini";
    files_.push_back(site_ini);
    std::ofstream(site_ini) << "[site]\nid = {5A17E000-0000-4000-8000-000000000901}\n"
                            << "server_id = {5A17E000-0000-4000-8000-000000000902}\nname = Live Relay Site\n"
                            << "host = 127.0.0.1\nfixtures = " << kGatewayVideoE2eFixtures << "livesite\n"
                            << "[users]\ndemo = plain:demo\nguard = plain:guard\nvisitor = plain:visitor\n"
                            << "[camera.Gate]\nid = " << kGate << "\nsize = 640x360\nclip = " << clip_
                            << "\nprivacy_zone = {2D0E0000-0000-4000-8000-000000000901} 0,0 5000,0 5000,2800 0,2800\n"
                            << "[camera.Hall]\nid = " << kHall << "\ncodec = h265\nsize = 640x360\n"
                            << "[camera.Yard]\nid = " << kGatewayVideoE2eYard << "\nsize = 640x360\nclip = " << clip_
                            << "\nframe_ids = camera\n"
                            << "privacy_zone = {2D0E0000-0000-4000-8000-000000000903} 0,0 5000,0 5000,2800 0,2800\n"
                            << ExtraSiteIni();
    StartSite({.config = site_ini, .args = {"--control"}});
    ASSERT_EQ(site_->Servers(), 1u);
    StartGateway({});
    ASSERT_NE(port_, 0);
  }

  // More of the site, for a suite of its own.
  virtual std::string ExtraSiteIni() const { return ""; }

  // vqclient's arguments as a phone watching the camera through the gateway into out.
  std::vector<std::string> WatchArgs(const std::string& user, const char* camera, const std::vector<std::string>& extra,
                                     int seconds, const std::string& out) {
    std::vector<std::string> args = PhoneArgs(user);
    args.insert(args.end(), {"--mobile", "--watch", camera, "--seconds", std::to_string(seconds), "--out", out});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // vqclient as a phone watching the camera through the gateway until `frames` have come (the
  // seconds bound only a failing run); the file it wrote.
  std::string Watch(const std::string& user, const char* camera, std::vector<std::string> extra, int frames) {
    const std::string out = ScratchPath("watch") + ".bin";
    files_.push_back(out);
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = user;
    extra.insert(extra.end(), {"--frames", std::to_string(frames)});
    const ProcessResult r = RunProcess(kBin + "vqclient", WatchArgs(user, camera, extra, 120, out), options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    testing::ExpectNoSanitizerReport(r.err);
    return out;
  }

  static inline std::string clip_;
};

// H.264 Main at the size the display asks for (heights down to a multiple of 16), a key frame
// every 30 frames; a resize starts the new size with a key frame. The phone asks for the new
// size after 40 frames and stops at 150, counted as they come, so a slow machine only makes
// the watch longer: the frames in flight while the request is on its way (more at the old
// size) still leave 30 at the new one unless they reach 80, over three seconds of video.
// A phone that misses an output (its frame came too late on a loaded machine) gets nothing
// until a key frame, which may come before the 30th: the yard's frames carry their places on
// the camera's timeline, so such a key frame is told by the frames missing before it, and
// only then is one allowed early.
TEST_F(GatewayVideoE2E, PhoneGetsMainProfileAtItsSizeWithAKeyFrameEvery30AndResizes) {
  const std::string times = ScratchPath("resize") + ".times";
  files_.push_back(times);
  const std::string file = Watch("demo", kGatewayVideoE2eYard,
                                 {"--display", "640x360", "--resize", "320x180", "--resize-after", "40", "--times", times},
                                 150);
  EXPECT_EQ(GatewayVideoE2eProbe(file, {"-show_entries", "stream=codec_name,profile"}),
            (std::vector<std::string>{"codec_name=h264|profile=Main"}));
  const std::vector<std::string> frames = GatewayVideoE2eProbe(file, {"-show_entries", "frame=key_frame,width,height"});
  ASSERT_GE(frames.size(), 150u) << "the watch ended before its frames came";
  const std::vector<TimedFrame> timed = TimedFrames(times);
  ASSERT_EQ(timed.size(), frames.size()) << "the phone's file and its frame times differ";
  std::string size;
  size_t run = 0, big = 0, small = 0;
  bool missed = false;  // frames the phone did not get since the last key frame
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& f = frames[i];
    // "width=W|height=H", whatever else a frame's line carries (side data of key frames).
    const size_t at = f.find("width="), height = f.find("|height=");
    ASSERT_TRUE(at != std::string::npos && height != std::string::npos) << f;
    const std::string this_size = f.substr(at, f.find('|', height + 1) - at);
    if (this_size != size) {
      size = this_size;
      run = 0;
    }
    if (i > 0 && timed[i].time != timed[i - 1].time + kYardFrameMs) missed = true;
    const bool key = HasText(f, "key_frame=1");
    EXPECT_EQ(key, timed[i].key) << f;
    // After frames the phone missed, a key frame may come early: the run starts anew there.
    if (!(key && missed)) {
      EXPECT_EQ(key, run % 30 == 0) << f << (missed ? " (frames missed before it)" : "");
    }
    if (key) {
      run = 0;
      missed = false;
    }
    ++run;
    if (HasText(f, "width=640|height=352")) ++big;
    if (HasText(f, "width=320|height=176")) ++small;
  }
  EXPECT_GE(big, 40u);
  EXPECT_GE(small, 30u);
  EXPECT_EQ(big + small, frames.size());
  EXPECT_TRUE(HasText(frames.front(), "width=640|height=352"));
  EXPECT_TRUE(HasText(frames.back(), "width=320|height=176"));
}

// The zone the guard may not see is black in every frame he gets; the demo user, who holds
// the right, sees the picture there.
// The camera's server is asked for video for the host the gateway's links show.
TEST_F(GatewayVideoE2E, TheSiteIsAskedForVideoForTheGatewaysOwnHost) {
  Watch("demo", kGate, {}, 5);
  std::string gateway_host;
  ASSERT_TRUE(Eventually([&] {
    return (gateway_host = testing::ReportedHost(testing::ReadTextFile(gateway_->LogFile()), "Host ID: ")).size() == 38;
  }));
  EXPECT_NE(gateway_host, GUIDToString(TGUID{}));
  EXPECT_EQ(testing::ReportedHost(site_->Output(), "video of Gate started"), gateway_host) << site_->Output();
}

TEST_F(GatewayVideoE2E, AZoneHiddenFromTheUserIsBlackInEveryFrame) {
  for (const char* user : {"guard", "demo"}) {
    SCOPED_TRACE(user);
    const bool hidden = std::string(user) == "guard";
    // Half size: 320 by 176, the zone 160 by 88.
    const std::string file = Watch(user, kGate, {"--display", "320x180"}, 25);
    const std::vector<std::string> frames = LumaFrames(file, 320, 176);
    ASSERT_GE(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectTheZoneAsTheUserMaySeeIt(frames[i], hidden);
    }
  }
}

// The image times (UTC milliseconds) a phone's --times file lists, in the order received.
std::vector<int64_t> ImageTimes(const std::string& file) {
  std::vector<int64_t> times;
  std::ifstream in(file);
  for (long long t = 0; in >> t;) {
    times.push_back(t);
    int key = 0;
    in >> key;
  }
  return times;
}

// A gateway log line saying a phone's video stream ended.
bool IsStreamEnd(const std::string& line) { return HasText(line, "Video stream ") && HasText(line, " ended: "); }

// The stream a vqclient watch was served on, from its "watch: camera ... on stream {...}" line.
std::string WatchedStream(const std::string& out) {
  const std::string marker = " on stream ";
  const size_t at = out.find(marker);
  return at == std::string::npos ? std::string() : out.substr(at + marker.size(), 38);
}

// The frames a stream's encode group left out for it (shed), from its end line; -1: no line.
int64_t PassedOverByGroup(const std::string& log, const std::string& stream) {
  if (stream.empty()) return -1;
  const std::string start = "Video stream " + stream + " ended: ", marker = " passed over by its group";
  const size_t line = log.find(start);
  if (line == std::string::npos) return -1;
  const size_t at = log.find(marker, line);
  if (at == std::string::npos || at > log.find('\n', line)) return -1;
  const size_t number = log.rfind(' ', at - 1) + 1;
  return std::stoll(log.substr(number, at - number));
}

size_t StreamEnds(const std::string& log) {
  std::istringstream lines(log);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) n += IsStreamEnd(line) ? 1 : 0;
  return n;
}

// Twelve phones of three users (one with the zone's right, two with other rights that both lack
// it) at two sizes watch one camera: the gateway decodes it once and encodes four outputs,
// and every phone's pictures carry its own user's masks. The first user leaves early; the
// others' phones go on, their decode and encodes not restarted. Then the site stops
// the second user's stream: that user's phones get no frame after it while the third user's go on.
TEST_F(GatewayVideoE2E, TwelvePhonesShareOneDecodeAndOneEncodePerDistinctOutput) {
  struct Phone {
    std::string user;
    int width, height;  // encoded size
    std::string out, times;
    std::unique_ptr<ChildProcess> process;
  };
  std::vector<Phone> phones;
  for (const char* user : {"demo", "guard", "visitor"}) {
    for (int i = 0; i < 4; ++i) {
      const bool small = i % 2 == 0;
      phones.push_back({user, small ? 320 : 480, small ? 176 : 256, ScratchPath("yard") + ".bin",
                        ScratchPath("yard") + ".times", nullptr});
    }
  }
  // Every phone watches until it is stopped (the seconds bound only a failing run).
  for (Phone& p : phones) {
    files_.push_back(p.out);
    files_.push_back(p.times);
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = p.user;
    const std::vector<std::string> extra = {"--display", p.width == 320 ? "320x180" : "480x270", "--times", p.times};
    p.process = std::make_unique<ChildProcess>(kBin + "vqclient", WatchArgs(p.user, kGatewayVideoE2eYard, extra, 120, p.out), options);
  }
  // The first user's phones leave once every phone has a second of pictures (a new
  // subscription's first frames are not the leave's doing).
  for (Phone& p : phones) {
    ASSERT_TRUE(Eventually([&] { return FramesSoFar(p.process->Stdout()) >= 25; }, std::chrono::seconds(120)))
        << p.user << " at " << p.width << ": no pictures\n" << p.process->Stdout() << p.process->Stderr();
  }
  for (Phone& p : phones) {
    if (p.user == "demo") p.process->Signal(SIGINT);
  }
  for (Phone& p : phones) {
    if (p.user != "demo") continue;
    EXPECT_EQ(p.process->Wait(std::chrono::seconds(60)), 0) << p.process->Stdout() << p.process->Stderr();
  }
  const std::string yard = std::string(kGatewayVideoE2eYard);
  const std::string group_ended = "Encode group ended for camera " + yard + ": ";
  // The gateway has let the first user's four streams and his two outputs go.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string log = GatewayVideoE2eReadAll(gateway_->LogFile());
        return StreamEnds(log) >= 4 && CountText(log, group_ended) >= 2;
      },
      std::chrono::seconds(60)))
      << GatewayVideoE2eReadAll(gateway_->LogFile());
  // The others go on after the first user left: two seconds' more pictures each.
  auto go_on = [&](const std::set<std::string>& users, const char* after) {
    std::vector<uint64_t> frames_before;
    for (Phone& p : phones) {
      if (!users.count(p.user)) continue;
      ASSERT_EQ(p.process->Wait(std::chrono::milliseconds(0)), std::nullopt) << p.process->Stdout() << p.process->Stderr();
      frames_before.push_back(FramesSoFar(p.process->Stdout()));
    }
    size_t i = 0;
    for (Phone& p : phones) {
      if (!users.count(p.user)) continue;
      const uint64_t before = frames_before[i++];
      EXPECT_TRUE(Eventually([&] { return FramesSoFar(p.process->Stdout()) >= before + 50; }, std::chrono::seconds(60)))
          << p.user << " at " << p.width << ": no pictures after " << after << "\n" << p.process->Stdout();
    }
  };
  go_on({"guard", "visitor"}, "the first user left");
  // The site stops the guard's stream of the camera (and refuses it to him from now on). Every
  // frame his subscription delivered was stamped before the answer; any later one would have
  // come from another user's stream.
  ProcessOptions control;
  control.env["VQCLIENT_PASSWORD"] = "visitor";
  control.stdin_text = std::string("String \"Action\" = \"StopCamera\"\nText \"User\" = \"guard\"\nGUID \"Camera\" = ") +
                       kGatewayVideoE2eYard + "\n";
  const ProcessResult stopped = RunProcess(
      kBin + "vqclient", {"--host", site_->Address(0), "--user", "visitor", "--request", "SiteSimControl", "--data", "-"},
      control);
  ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  ASSERT_FALSE(HasText(stopped.out, "Integer \"Sent\" = 0")) << stopped.out;
  const int64_t stop_at = GetUTCTime();
  go_on({"visitor"}, "the second user's stream was stopped");
  for (Phone& p : phones) {
    if (p.user != "demo") p.process->Signal(SIGINT);
  }
  for (Phone& p : phones) {
    testing::ExpectNoSanitizerReport(p.process->Stderr());
    if (p.user == "demo") continue;
    EXPECT_EQ(p.process->Wait(std::chrono::seconds(60)), 0) << p.process->Stdout() << p.process->Stderr();
  }
  for (const Phone& p : phones) {
    if (p.user == "demo") continue;
    SCOPED_TRACE(p.user + " at " + std::to_string(p.width));
    const std::vector<int64_t> times = ImageTimes(p.times);
    ASSERT_FALSE(times.empty());
    for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << "frames out of order at " << i;
    if (p.user == "guard") {
      // One frame's time of slack for the two processes' clocks.
      EXPECT_LE(times.back(), stop_at + kYardFrameMs) << "a frame after the site stopped the stream";
    } else {
      EXPECT_GT(times.back(), stop_at + 1000) << "no frames after the second user's stream was stopped";
    }
  }
  // Every stream's end is in the log, and with it every line logged before.
  std::string log;
  EXPECT_TRUE(Eventually([&] { return StreamEnds(log = GatewayVideoE2eReadAll(gateway_->LogFile())) >= phones.size(); },
                         std::chrono::seconds(60)))
      << log;
  auto count = [&](const std::string& text) { return CountText(log, text); };
  EXPECT_EQ(count("Shared decode started for camera " + yard), 1u) << log;
  // From the first user's first stream end to the next user's: the first user's two outputs
  // end, and nothing else of the camera's shared video starts or ends. A leave that restarted
  // the others' decode or encodes would show here, however late their frames came.
  {
    std::istringstream lines(log);
    std::vector<std::string> across;
    size_t ends = 0;
    for (std::string line; std::getline(lines, line) && ends < 5;) {
      if (IsStreamEnd(line)) ++ends;
      if (ends > 0 && HasText(line, yard)) across.push_back(line);
    }
    size_t outputs_ended = 0;
    for (const std::string& line : across) {
      SCOPED_TRACE(line);
      EXPECT_FALSE(HasText(line, "Encode group started") || HasText(line, "Shared decode started"))
          << "the leave restarted the others' video";
      if (HasText(line, group_ended)) {
        ++outputs_ended;
        EXPECT_TRUE(HasText(line, " 0 masked zones")) << "the leave ended another user's output";
      }
    }
    EXPECT_EQ(outputs_ended, 2u) << log;
  }
  // Four distinct outputs. (On a loaded machine the two phones of one output may not overlap:
  // its group then ends and starts again.)
  std::set<std::string> outputs;
  const std::string started = "Encode group started for camera " + yard + ": ";
  for (size_t at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) {
    outputs.insert(log.substr(at + started.size(), log.find('\n', at) - at - started.size()));
  }
  EXPECT_EQ(outputs.size(), 4u) << log;
  EXPECT_EQ(count("own transcoder takes over"), 0u) << log;
  // Every phone's pictures at a quarter of the size (the zone's edges, multiples of 4 at both
  // sizes, stay block edges, so a block inside them is the mask's or the picture's alone),
  // decoded side by side.
  constexpr int kShrink = 4;
  std::vector<std::unique_ptr<ChildProcess>> decodes;
  for (const Phone& p : phones) {
    decodes.push_back(std::make_unique<ChildProcess>(GatewayVideoE2eTool("ffmpeg"), LumaArgs(p.out, p.width, p.height, kShrink)));
  }
  for (size_t k = 0; k < phones.size(); ++k) {
    const Phone& p = phones[k];
    SCOPED_TRACE(p.user + " at " + std::to_string(p.width));
    ASSERT_EQ(decodes[k]->Wait(std::chrono::seconds(120)), 0) << decodes[k]->Stderr();
    const bool hidden = p.user != "demo";
    const int width = p.width / kShrink, height = p.height / kShrink;
    const std::vector<std::string> frames = SplitFrames(decodes[k]->Stdout(), width, height);
    EXPECT_GE(frames.size(), 25u) << "frames received";
    const int zone_x = kZoneRight * p.width / 640 / kShrink, zone_y = kZoneBottom * p.height / 360 / kShrink;
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const double zone = MeanLuma(frames[i], width, 1, 1, zone_x - 1, zone_y - 1);
      if (hidden) {
        ASSERT_LT(zone, 20) << "the zone shows";
      } else {
        ASSERT_GT(zone, 40) << "another user's mask";
      }
      ASSERT_GT(MeanLuma(frames[i], width, zone_x + 1, 1, width - 1, height - 1), 40);
    }
  }
}

// Two cameras of a site that numbers each subscription's frames from 1, from the camera's latest
// key frame on its timeline, and twelve users each logged in on a phone of their own.
constexpr int kNumberedLogins = 12;
const char* kNumberedCameras[] = {"{CA3E0000-0000-4000-8000-000000000911}", "{CA3E0000-0000-4000-8000-000000000912}"};

class GatewayNumberedSiteE2E : public GatewayVideoE2E {
 protected:
  std::string ExtraSiteIni() const override {
    std::string ini = "[users]\n";
    for (int i = 1; i <= kNumberedLogins; ++i) ini += "login" + std::to_string(i) + " = plain:phone\n";
    for (int c = 0; c < 2; ++c) {
      ini += std::string("[camera.Numbered") + char('A' + c) + "]\nid = " + kNumberedCameras[c] +
             "\nsize = 640x360\nclip = " + clip_ + "\nframe_ids = subscription\n";
    }
    return ini;
  }
};

// The logins join the two cameras one after another, a second apart: each camera is decoded
// once and encoded once for all of them, no stream is served apart from the camera's shared
// video, and once settled every phone gets at least 24 of every 25 of the camera's pictures
// (counted by their picture times, so a slow machine only makes the watch longer; a machine
// too slow for its readers has the group shed encodes, which the gateway counts). Before the
// gateway placed each subscription on the camera's own timeline, every login after the first
// needed a transcoder of its own.
TEST_F(GatewayNumberedSiteE2E, LoginsJoiningOneAfterAnotherShareOneDecodeAndEncodeAndGetEveryFrame) {
  struct Phone {
    std::string user;
    const char* camera;
    std::string out, times;
    std::unique_ptr<ChildProcess> process;
  };
  std::vector<Phone> phones;
  for (int i = 0; i < kNumberedLogins; ++i) {
    Phone p{"login" + std::to_string(i + 1), kNumberedCameras[i % 2], ScratchPath("numbered") + ".bin",
            ScratchPath("numbered") + ".times", nullptr};
    files_.push_back(p.out);
    files_.push_back(p.times);
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = "phone";
    const std::vector<std::string> extra = {"--display", "320x180", "--quality", "30", "--times", p.times};
    p.process = std::make_unique<ChildProcess>(kBin + "vqclient", WatchArgs(p.user, p.camera, extra, 180, p.out), options);
    phones.push_back(std::move(p));
    // The next login joins once this one has a second of pictures.
    ASSERT_TRUE(Eventually([&] { return FramesSoFar(phones.back().process->Stdout()) >= 25; }, std::chrono::seconds(60)))
        << phones.back().user << ": no pictures\n" << phones.back().process->Stdout() << phones.back().process->Stderr();
  }
  // Five seconds' more pictures for the last one, then every phone stops.
  const uint64_t last = FramesSoFar(phones.back().process->Stdout());
  ASSERT_TRUE(Eventually([&] { return FramesSoFar(phones.back().process->Stdout()) >= last + 125; },
                         std::chrono::seconds(120)));
  for (Phone& p : phones) p.process->Signal(SIGINT);
  for (Phone& p : phones) {
    EXPECT_EQ(p.process->Wait(std::chrono::seconds(60)), 0) << p.process->Stdout() << p.process->Stderr();
    testing::ExpectNoSanitizerReport(p.process->Stderr());
  }
  std::string log;
  EXPECT_TRUE(Eventually([&] { return StreamEnds(log = GatewayVideoE2eReadAll(gateway_->LogFile())) >= phones.size(); },
                         std::chrono::seconds(60)))
      << log;
  for (const Phone& p : phones) {
    SCOPED_TRACE(p.user);
    const std::vector<int64_t> times = ImageTimes(p.times);
    ASSERT_GE(times.size(), 125u);
    for (size_t i = 1; i < times.size(); ++i) ASSERT_GT(times[i], times[i - 1]) << "frames out of order at " << i;
    // Settled: from three seconds of pictures after its first.
    const auto settled = std::lower_bound(times.begin(), times.end(), times.front() + 3000);
    ASSERT_NE(settled, times.end());
    const int64_t camera_frames = (times.back() - *settled) / kYardFrameMs + 1;
    const int64_t got = times.end() - settled;
    // Frames the camera's group left out on purpose (its readers fell behind on a loaded
    // machine, and it shed encodes) are no loss: the gateway counts them for the stream.
    const int64_t left_out = PassedOverByGroup(log, WatchedStream(p.process->Stdout()));
    ASSERT_GE(left_out, 0) << "no end line for the phone's stream\n" << p.process->Stdout() << log;
    EXPECT_GE((got + left_out) * 25, camera_frames * 24)
        << got << " of the camera's " << camera_frames << " frames, " << left_out << " left out by the group";
  }
  EXPECT_EQ(CountText(log, "own transcoder takes over"), 0u) << log;
  EXPECT_EQ(CountText(log, "served apart from it"), 0u) << log;
  EXPECT_EQ(CountText(log, "follows its newest outputs"), 0u) << log;
  for (const char* camera : kNumberedCameras) {
    EXPECT_EQ(CountText(log, std::string("Shared decode started for camera ") + camera), 1u) << log;
    EXPECT_EQ(CountText(log, std::string("Encode group started for camera ") + camera), 1u) << log;
  }
}

// Quality 0 and a limit the camera fits: the camera's own bytes, unchanged. A malformed limit
// re-encodes.
TEST_F(GatewayVideoE2E, QualityZeroWithinTheLimitPassesTheCamerasOwnBytes) {
  const std::string file = Watch("demo", kGate, {"--display", "640x360", "--quality", "0", "--features",
                                                 "H264-1-1920-1080"}, 10);
  const std::string got = GatewayVideoE2eReadAll(file), clip = GatewayVideoE2eReadAll(clip_);
  ASSERT_GE(got.size(), 4096u);
  // The first group as the camera coded it (the clip loops, so it may start anywhere in it).
  EXPECT_NE((clip + clip).find(got.substr(0, 4096)), std::string::npos) << "the phone's bytes are not the camera's";
  EXPECT_EQ(GatewayVideoE2eProbe(file, {"-show_entries", "stream=width,height"}), (std::vector<std::string>{"width=640|height=360"}));

  const std::string malformed = Watch("demo", kGate, {"--display", "640x360", "--quality", "0", "--features",
                                                      "H264-1-1920"}, 10);
  EXPECT_EQ(GatewayVideoE2eProbe(malformed, {"-show_entries", "stream=width,height"}),
            (std::vector<std::string>{"width=640|height=352"}));
}

// An H.265 camera passes as H.265 to a client that takes one H.265 stream, and is re-encoded
// to H.264 for one that takes none.
TEST_F(GatewayVideoE2E, AnH265CameraGetsItsSlotOrIsReencoded) {
  const std::string slot = Watch("demo", kHall, {"--display", "640x360", "--quality", "0", "--features",
                                                 "H264-1-1920-1080,H265-1-1920-1080"}, 10);
  EXPECT_EQ(GatewayVideoE2eProbe(slot, {"-show_entries", "stream=codec_name,width,height"}),
            (std::vector<std::string>{"codec_name=hevc|width=640|height=360"}));
  const std::string none = Watch("demo", kHall, {"--display", "640x360", "--quality", "0", "--features",
                                                 "H264-1-1920-1080,H265-0-1920-1080"}, 10);
  EXPECT_EQ(GatewayVideoE2eProbe(none, {"-show_entries", "stream=codec_name,width,height"}),
            (std::vector<std::string>{"codec_name=h264|width=640|height=352"}));
}

// A snapshot of the gate for the guard comes re-encoded with the zone black; the demo user's
// shows the picture there.
TEST_F(GatewayVideoE2E, AMaskedSnapshotDecodesWithTheZoneBlack) {
  for (const char* user : {"guard", "demo"}) {
    SCOPED_TRACE(user);
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = user;
    options.stdin_text = std::string("# VqData\nGUID \"CameraID\" = ") + kGate +
                         "\nInteger \"Width\" = 320\nInteger \"Height\" = 180\nString \"Codec\" = \"mjpeg\"\n";
    const ProcessResult r = RunProcess(kBin + "vqclient", {"--host", "127.0.0.1:" + std::to_string(port_), "--user",
                                                           user, "--tls", "off", "--mobile", "--join", "--call",
                                                           "CameraManager.GetImage", "--data", "-"},
                                       options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const IVqDataPtr reply = VqDataFromText(r.out.substr(r.out.find("# VqData")));
    // A picture framed as the site frames its own: the JPEG after the frame's header.
    const std::vector<uint8_t> image = reply->ReadRawData("Image");
    const TVqNativeFrame native = ParseNativeFrame(image.data(), image.size());
    EXPECT_EQ(native.Header.Format, vfSTDMJPEG);
    ASSERT_GT(native.ElementaryLength, 100u);
    const std::string file = ScratchPath("snapshot") + ".jpg";
    files_.push_back(file);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data() + native.ElementaryOffset),
               static_cast<std::streamsize>(native.ElementaryLength));
    EXPECT_EQ(GatewayVideoE2eProbe(file, {"-show_entries", "stream=width,height"}),
              (std::vector<std::string>{"width=320|height=176"}));
    const std::vector<std::string> frames = LumaFrames(file, 320, 176);
    ASSERT_EQ(frames.size(), 1u);
    // The zone: the left half of the top half (virtual units span the width).
    ExpectTheZoneAsTheUserMaySeeIt(frames[0], std::string(user) == "guard");
  }
}

// Without a fixture for it, the site answers "GetImage" from its own camera (the clip's key
// frame, H.264 here): through the gateway the user who may not see the zone gets it black.
TEST_F(GatewayVideoE2E, TheSitesOwnPictureOfItsCameraIsMaskedThroughTheGateway) {
  const std::string fixtures = ScratchPath("own_picture_fixtures");
  fs::create_directories(fixtures);
  for (const char* user : {"demo", "guard", "visitor"}) {
    const std::string name = std::string("SecurityManager.GetOwnUserRole@") + user + ".txt";
    fs::copy_file(kGatewayVideoE2eFixtures + "livesite/" + name, fixtures + "/" + name);
  }
  const std::string ini = ScratchPath("own_picture_site") + ".ini";
  files_.push_back(ini);
  std::ofstream(ini) << "[site]\nname = Own Picture Site\nhost = 127.0.0.1\nfixtures = " << fixtures
                     << "\n[users]\ndemo = plain:demo\nguard = plain:guard\n[camera.Gate]\nid = " << kGate
                     << "\nsize = 640x360\nclip = " << clip_
                     << "\nprivacy_zone = {2D0E0000-0000-4000-8000-000000000901} 0,0 5000,0 5000,2800 0,2800\n";
  SiteSimProcess site(kBin + "sitesim", ini, {"--bind", "127.0.0.1"});
  testing::GatewayProcess gateway(kBin + "gateway", site.Address(0));
  for (const char* user : {"guard", "demo"}) {
    SCOPED_TRACE(user);
    const std::string picture = ScratchPath("own_picture") + ".jpg";
    files_.push_back(picture);
    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = user;
    options.stdin_text = std::string("# VqData\nGUID \"CameraID\" = ") + kGate +
                         "\nInteger \"Width\" = 320\nInteger \"Height\" = 180\n";
    const ProcessResult r =
        RunProcess(kBin + "vqclient", {"--host", "127.0.0.1:" + std::to_string(gateway.Port()), "--user", user, "--tls",
                                       "off", "--mobile", "--join", "--call", "CameraManager.GetImage", "--data", "-",
                                       "--picture", picture},
                   options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(HasText(r.out, "# picture of ")) << r.out;
    EXPECT_EQ(GatewayVideoE2eProbe(picture, {"-show_entries", "stream=codec_name,width,height"}),
              (std::vector<std::string>{"codec_name=mjpeg|width=320|height=176"}));
    const std::vector<std::string> frames = LumaFrames(picture, 320, 176);
    ASSERT_EQ(frames.size(), 1u);
    ExpectTheZoneAsTheUserMaySeeIt(frames[0], std::string(user) == "guard");
  }
  EXPECT_EQ(testing::CountText(site.Output(), "picture of Gate"), 2u) << site.Output();
  fs::remove_all(fixtures);
}

IVqDataPtr StartRequest(const TGUID& stream_id) {
  IVqDataPtr start = CreateVqData();
  start->WriteGUID("CameraID", *TryStringToGUID(kGate));
  start->WriteGUID("StreamID", stream_id);
  start->WriteInteger("DisplayWidth", 320);
  start->WriteInteger("DisplayHeight", 180);
  return start;
}

size_t GatewayVideoE2eVideoPackets(testing::StreamRecorder& recorder) {
  std::lock_guard<std::mutex> g(recorder.lock);
  return static_cast<size_t>(std::count_if(recorder.packets.begin(), recorder.packets.end(), [](const IVqDataPtr& p) {
    return p->ReadString("StreamClass") == "Video";
  }));
}

// Bob can start neither video nor events on Ann's stream ID, nor on one nobody bound. When
// Ann's binding ends and Bob binds her ID, the relay Ann started writes nothing to him.
TEST_F(GatewayVideoE2E, AnotherLoginsStreamIsRefusedOnStartAndOnWrite) {
  testing::GatewayPhone ann(port_, "demo", "demo"), bob(port_, "guard", "guard");
  ASSERT_NE(ann.Site(), nullptr);
  ASSERT_NE(bob.Site(), nullptr);
  const TGUID stream_id = CreateGUID();
  auto ann_rec = std::make_shared<testing::StreamRecorder>();
  auto bob_rec = std::make_shared<testing::StreamRecorder>();
  IVqClientSessionPtr ann_stream = ann.OpenStream(stream_id, ann_rec);
  ExpectStartsRefusedOnStreamsNotBound(bob, {stream_id, CreateGUID()}, *TryStringToGUID(kGate));
  const IVqDataPtr started = ann.Call("VideoMonitoringManager", "StartVideoMonitoringTCP", StartRequest(stream_id));
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->ReadInteger("CurrentFPS"), 4);
  ASSERT_TRUE(Eventually([&] { return GatewayVideoE2eVideoPackets(*ann_rec) >= 5; }));

  ann_stream->Disconnect();
  // The gateway lets go of Ann's binding when it has seen her stream close, which may come
  // after her side returns: until then the stream is still hers and Bob's bind is refused.
  IVqClientSessionPtr bob_stream;
  ASSERT_TRUE(Eventually([&] {
    try {
      bob_stream = bob.OpenStream(stream_id, bob_rec);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  })) << "Bob could not bind the stream Ann had let go of";
  const std::string refusal = "a write to stream " + GUIDToString(stream_id) + " refused";
  ASSERT_TRUE(Eventually([&] { return HasText(GatewayVideoE2eReadAll(gateway_->LogFile()), refusal); }))
      << "the relay's writes to the stream now bound by another login were not refused";
  EXPECT_EQ(GatewayVideoE2eVideoPackets(*bob_rec), 0u);
  bob_stream->Disconnect();
}

// The camera's server goes down and comes back while a phone of a user without the zone's right
// watches through the gateway: the phone gets one loss-of-signal record, then pictures again
// from a key frame, every one decodable and the zone still black.
TEST_F(GatewayVideoE2E, AServerRestartDuringAWatchGivesOneLossThenPicturesFromAKeyFrame) {
  testing::GatewayPhone phone(port_, "guard", "guard");
  ASSERT_NE(phone.Site(), nullptr);
  const TGUID stream_id = CreateGUID();
  auto recorder = std::make_shared<testing::StreamRecorder>();
  IVqClientSessionPtr stream = phone.OpenStream(stream_id, recorder);
  ASSERT_NE(phone.Call("VideoMonitoringManager", "StartVideoMonitoringTCP", StartRequest(stream_id)), nullptr);
  ASSERT_TRUE(Eventually([&] { return GatewayVideoE2eVideoPackets(*recorder) >= 5; }));

  const size_t starts = CountText(site_->Output(), "server 0 started");
  ProcessOptions control;
  control.env["VQCLIENT_PASSWORD"] = "visitor";
  control.stdin_text = "String \"Action\" = \"RestartServer\"\nInteger \"Server\" = 0\n";
  const ProcessResult restarted = RunProcess(
      kBin + "vqclient", {"--host", site_->Address(0), "--user", "visitor", "--request", "SiteSimControl", "--data", "-"},
      control);
  // The server answering the request goes down at once, so its answer may not make it out: the
  // server's next start line shows the restart.
  ASSERT_TRUE(Eventually([&] { return CountText(site_->Output(), "server 0 started") > starts; }))
      << restarted.out << restarted.err << site_->Output();

  // The "Video" records from the first loss on: the loss, then the pictures.
  const auto after_loss = [&] {
    std::vector<IVqDataPtr> records;
    std::lock_guard<std::mutex> g(recorder->lock);
    for (const IVqDataPtr& packet : recorder->packets) {
      if (packet->ReadString("StreamClass") != "Video") continue;
      const IVqDataPtr data = packet->ReadVqData("Data");
      if (records.empty() && data->ReadStringRaw("FrameType", "Image") == "Image") continue;
      records.push_back(data);
    }
    return records;
  };
  ASSERT_TRUE(Eventually([&] { return after_loss().size() >= 31; }, std::chrono::seconds(120)))
      << after_loss().size() << " records since the loss\n" << GatewayVideoE2eReadAll(gateway_->LogFile());
  stream->Disconnect();
  const std::vector<IVqDataPtr> records = after_loss();
  const std::string file = ScratchPath("restart") + ".h264";
  files_.push_back(file);
  std::ofstream out(file, std::ios::binary);
  size_t losses = 0, pictures = 0;
  for (const IVqDataPtr& data : records) {
    if (data->ReadStringRaw("FrameType", "Image") != "Image") {
      ++losses;
      continue;
    }
    if (pictures++ == 0) {
      EXPECT_TRUE(data->ReadBoolean("KeyFrame")) << "the first picture after the loss";
    }
    TVqCustomFrameHeader header;
    IVqMemPtr payload;
    ASSERT_TRUE(UnpackCustomFrame(data->ReadVqMem("Frame"), header, payload));
    out.write(reinterpret_cast<const char*>(payload->GetMemory()), static_cast<std::streamsize>(payload->GetSize()));
  }
  out.close();
  EXPECT_EQ(losses, 1u);
  const ProcessResult decoded = RunProcess(GatewayVideoE2eTool("ffmpeg"), LumaArgs(file, 320, 176));
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "") << "a picture that does not decode";
  const std::vector<std::string> frames = SplitFrames(decoded.out, 320, 176);
  EXPECT_EQ(frames.size(), pictures);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(MeanLuma(frames[i], 320, 4, 4, kZoneRight / 2 - 4, kZoneBottom / 2 - 4), 20) << "the zone shows";
    EXPECT_GT(MeanLuma(frames[i], 320, kZoneRight / 2 + 4, 4, 316, 172), 40);
  }
}

}  // namespace
}  // namespace vq
