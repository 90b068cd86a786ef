// The gateway program's exit: every thread it started is joined before main returns, those of
// the shared video's encode pool among them. A phone's watch through the running gateway makes
// the camera's shared video (and so starts the pool); at SIGTERM the program names any thread
// still running once it has torn everything down.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/gateway_end_to_end.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::HasText;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ScratchPath;

const char* kExitCamera = "{CA3E0000-0000-4000-8000-000000000911}";

class GatewayExitE2E : public testing::GatewayEndToEnd {};

TEST_F(GatewayExitE2E, ItsStopJoinsEveryThreadAWatchStarted) {
  const std::string site_ini = ScratchPath("exit_site") + ".ini";
  files_.push_back(site_ini);
  std::ofstream(site_ini) << "[site]\nname = Exit Site\nhost = 127.0.0.1\nfixtures = " << VQ_SOURCE_DIR
                          << "/tests/gateway/fixtures/livesite\n[users]\ndemo = plain:demo\n[camera.Gate]\nid = "
                          << kExitCamera << "\nsize = 320x180\n";
  StartSite({.config = site_ini});
  ASSERT_EQ(site_->Servers(), 1u);
  StartGateway({});
  ASSERT_NE(port_, 0);

  const std::string out = ScratchPath("exit_watch") + ".bin";
  files_.push_back(out);
  std::vector<std::string> args = PhoneArgs("demo");
  args.insert(args.end(), {"--mobile", "--watch", kExitCamera, "--display", "320x180", "--seconds", "120", "--frames",
                           "10", "--out", out});
  ProcessOptions options;
  options.env["VQCLIENT_PASSWORD"] = "demo";
  const ProcessResult watch = RunProcess(kBin + "vqclient", args, options);
  ASSERT_EQ(watch.exit_code, 0) << watch.out << watch.err;
  // The relay went through the shared video, whose first camera starts the encode pool.
  ASSERT_TRUE(HasText(GatewayLog(), "Shared decode started for camera")) << GatewayLog();

  gateway_->Stop();
  EXPECT_TRUE(HasText(gateway_->Stdout(), "gateway: stopped")) << gateway_->Stdout();
  EXPECT_FALSE(HasText(gateway_->Stderr(), "still running at exit")) << gateway_->Stderr();
  EXPECT_TRUE(HasText(gateway_->Stdout(), "gateway: every thread joined")) << gateway_->Stdout();
  gateway_.reset();
}

}  // namespace
}  // namespace vq
