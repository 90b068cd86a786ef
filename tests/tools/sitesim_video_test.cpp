// The simulated site's cameras as real processes: vqclient watches a camera of each codec on
// the server that records it and writes what it received to a file, which FFmpeg must read and
// decode without an error; another server refuses the camera with the class the client takes
// for a moved camera; the site's stop command reaches the watcher, for every user or for one.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::ChildProcess;
using testing::ExpectNoSanitizerReport;
using testing::HasText;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchPath;

const std::string kConfig = std::string(VQ_SOURCE_DIR) + "/tests/tools/fixtures/cameras.ini";
constexpr char kEntrance[] = "{CA3E0000-0000-4000-8000-000000000801}";
constexpr char kHall[] = "{CA3E0000-0000-4000-8000-000000000802}";
constexpr char kDoor[] = "{CA3E0000-0000-4000-8000-000000000803}";

ProcessOptions WithPassword(const std::string& user = "admin") {
  ProcessOptions options;
  options.env["VQCLIENT_PASSWORD"] = user + "-secret";
  return options;
}

std::vector<std::string> Login(const testing::SiteSimProcess& site, size_t server, const std::string& user = "admin") {
  return {"--host", site.Address(server), "--user", user};
}

// "codec_name=...|width=...|height=..." of the file's first stream.
std::string Probe(const std::string& file) {
  ProcessResult r = RunProcess(testing::FindOnPath("ffprobe").value_or("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                           "compact=p=0", file});
  return r.exit_code == 0 ? r.out : "ffprobe failed: " + r.err;
}

// The frames a finished watch says it received, or 0 without its closing line.
uint64_t FramesDone(const std::string& out) { return testing::NumberAfterLast(out, "watch: done: "); }

// Whether a watch's once-a-second lines from `from` on show frames arriving. Any number does:
// the camera's 10 a second are what a loaded machine may not deliver within one second.
bool Streaming(const std::string& out, size_t from = 0) {
  for (size_t at = out.find("watch: ", from); at != std::string::npos; at = out.find("watch: ", at + 1)) {
    const size_t digits = at + 7;
    const size_t end = out.find(" fps,", digits);
    if (end == std::string::npos || end == digits || out.find('\n', digits) < end) continue;
    if (out.find_first_not_of("0123456789", digits) == end && out.substr(digits, end - digits) != "0") return true;
  }
  return false;
}

TEST(SiteSimVideoTest, WatchedCamerasGiveFilesThatFFmpegDecodes) {
  testing::SiteSimProcess site(kBin + "sitesim", kConfig, {"--control"});
  ASSERT_EQ(site.Servers(), 2u);
  struct Case {
    const char* camera;
    size_t server;
    bool low;
    const char* probe;
  } cases[] = {
      {kEntrance, 0, false, "codec_name=h264|width=1920|height=1080"},
      {kEntrance, 0, true, "codec_name=h264|width=640|height=360"},
      {kHall, 1, false, "codec_name=hevc|width=640|height=360"},
      {kDoor, 0, false, "codec_name=mjpeg|width=640|height=480"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.camera) + (c.low ? " low" : ""));
    const std::string file = ScratchPath("watch");
    std::vector<std::string> args = Login(site, c.server);
    // Ten frames hold a key frame and those that follow it; the seconds bound only a failing run.
    args.insert(args.end(), {"--watch", c.camera, "--out", file, "--frames", "10", "--seconds", "120"});
    if (c.low) args.push_back("--low");
    ProcessResult r = RunProcess(kBin + "vqclient", args, WithPassword());
    ExpectNoSanitizerReport(r.err);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_GE(FramesDone(r.out), 10u) << r.out;
    EXPECT_EQ(Probe(file), std::string(c.probe) + "\n");
    ProcessResult decode = RunProcess(testing::FindOnPath("ffmpeg").value_or("ffmpeg"), {"-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decode.exit_code, 0) << decode.err;
    EXPECT_EQ(decode.err, "");
    std::remove(file.c_str());
  }

  // The Hall camera is recorded by server 1: server 0 refuses it as a server does for a camera
  // that moved away.
  std::vector<std::string> args = Login(site, 0);
  args.insert(args.end(), {"--watch", kHall, "--seconds", "1"});
  ProcessResult r = RunProcess(kBin + "vqclient", args, WithPassword());
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_TRUE(HasText(r.err, "EVqVideoMonitoringInvalidServerID")) << r.err;
  site.Stop(SIGTERM);
}

TEST(SiteSimVideoTest, TheSiteStopsAStreamAndCutsACamera) {
  testing::SiteSimProcess site(kBin + "sitesim", kConfig, {"--control"});
  auto control = [&](const std::string& document) {
    std::vector<std::string> args = Login(site, 0);
    args.insert(args.end(), {"--request", "SiteSimControl", "--data", "-"});
    ProcessOptions options = WithPassword();
    options.stdin_text = document;
    ProcessResult r = RunProcess(kBin + "vqclient", args, options);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  };
  std::vector<std::string> args = Login(site, 0);
  args.insert(args.end(), {"--watch", kDoor, "--seconds", "600"});  // bounds only a failing run
  ChildProcess watcher(kBin + "vqclient", args, WithPassword());
  ASSERT_TRUE(testing::Eventually([&] { return Streaming(watcher.Stdout()); })) << watcher.Stdout();

  // A cut camera sends nothing while the link stays; resumed, it sends again.
  const size_t cut = watcher.Stdout().size();
  control(std::string("String \"Action\" = \"CutCamera\"\nGUID \"Camera\" = ") + kDoor + "\n");
  ASSERT_TRUE(testing::Eventually([&] { return watcher.Stdout().find(" 0 fps,", cut) != std::string::npos; }))
      << watcher.Stdout();
  control(std::string("String \"Action\" = \"CutCamera\"\nBoolean \"Cut\" = False\nGUID \"Camera\" = ") + kDoor + "\n");
  const size_t before = watcher.Stdout().size();
  ASSERT_TRUE(testing::Eventually([&] { return Streaming(watcher.Stdout(), before); })) << watcher.Stdout();

  // A stop for one user ends that user's stream alone and refuses the user's next start.
  std::vector<std::string> guard_args = Login(site, 0, "guard");
  guard_args.insert(guard_args.end(), {"--watch", kDoor, "--seconds", "600"});
  ChildProcess guard(kBin + "vqclient", guard_args, WithPassword("guard"));
  ASSERT_TRUE(testing::Eventually([&] { return Streaming(guard.Stdout()); })) << guard.Stdout();
  std::string answer = control(std::string("String \"Action\" = \"StopCamera\"\nText \"User\" = \"guard\"\nGUID \"Camera\" = ") +
                               kDoor + "\n");
  EXPECT_TRUE(HasText(answer, "Integer \"Sent\" = 1")) << answer;
  ASSERT_TRUE(testing::Eventually([&] { return HasText(guard.Stdout(), "watch: stopped by the server"); }))
      << guard.Stdout();
  guard.Signal(SIGINT);
  EXPECT_EQ(guard.Wait(std::chrono::seconds(30)), 0) << guard.Stdout() << guard.Stderr();
  ExpectNoSanitizerReport(guard.Stderr());
  guard_args = Login(site, 0, "guard");
  guard_args.insert(guard_args.end(), {"--watch", kDoor, "--seconds", "1"});
  const ProcessResult refused = RunProcess(kBin + "vqclient", guard_args, WithPassword("guard"));
  EXPECT_EQ(refused.exit_code, 3) << refused.out << refused.err;
  EXPECT_TRUE(HasText(refused.err, "is stopped for user guard")) << refused.err;
  EXPECT_FALSE(HasText(watcher.Stdout(), "watch: stopped by the server")) << watcher.Stdout();

  answer = control(std::string("String \"Action\" = \"StopCamera\"\nGUID \"Camera\" = ") + kDoor + "\n");
  EXPECT_TRUE(HasText(answer, "Integer \"Sent\" = 1")) << answer;
  ASSERT_TRUE(testing::Eventually([&] { return HasText(watcher.Stdout(), "watch: stopped by the server"); }))
      << watcher.Stdout();
  watcher.Signal(SIGINT);
  EXPECT_EQ(watcher.Wait(std::chrono::seconds(30)), 0) << watcher.Stdout() << watcher.Stderr();
  ExpectNoSanitizerReport(watcher.Stderr());
  site.Stop(SIGTERM);
}

}  // namespace
}  // namespace vq
