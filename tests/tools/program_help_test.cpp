// Every program the project builds (the executables of the build's bin folder, the gateway and
// the tools) and the tools' scripts answer --help at once: exit 0, their options on stdout,
// nothing on stderr, and no work begun. A program that takes --help for something else (a
// count, a file, a wrong command line) fails here, as does one missing from the build.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::HasText;
using testing::ProcessResult;
using testing::RunProcess;
namespace fs = std::filesystem;

struct Program {
  std::string name;
  std::string path;
  std::vector<std::string> args;  // before --help (the interpreter's script)
};

std::vector<Program> ProjectPrograms() {
  std::vector<Program> programs;
  for (const auto& entry : fs::directory_iterator(kBin)) {
    if (!entry.is_regular_file()) continue;
    const auto perms = entry.status().permissions();
    if ((perms & fs::perms::owner_exec) == fs::perms::none) continue;
    programs.push_back({entry.path().filename().string(), entry.path().string(), {}});
  }
  for (const auto& dir : fs::directory_iterator(fs::path(VQ_SOURCE_DIR) / "tools")) {
    if (!dir.is_directory()) continue;
    for (const auto& file : fs::directory_iterator(dir.path())) {
      if (file.path().extension() != ".py") continue;
      programs.push_back({file.path().filename().string(), testing::FindOnPath("python3").value_or("python3"),
                          {file.path().string()}});
    }
  }
  return programs;
}

TEST(ProgramHelpTest, EveryProgramPrintsItsOptionsOnStdoutAndExitsAtOnce) {
  const std::vector<Program> programs = ProjectPrograms();
  std::set<std::string> names;
  for (const Program& p : programs) names.insert(p.name);
  for (const char* expected : {"gateway", "sitesim", "vqclient", "vqdump", "phoneload", "phone_socket_floor",
                               "gen_catalogue.py", "gen_external_alarm.py"}) {
    EXPECT_EQ(names.count(expected), 1u) << expected << " is not built";
  }
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> args = p.args;
    args.push_back("--help");
    const auto begin = std::chrono::steady_clock::now();
    // A bound far above what printing takes on a loaded machine, far below a measurement's run.
    const ProcessResult r = RunProcess(p.path, args, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    EXPECT_EQ(r.out.rfind("usage:", 0), 0u) << "stdout does not begin with its usage: " << r.out;
    EXPECT_GT(r.out.size(), 80u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// What the gateway reads besides its command line is named where its options are.
TEST(ProgramHelpTest, TheGatewaysHelpNamesItsEnvironment) {
  const ProcessResult r = RunProcess(kBin + "gateway", {"--help"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* variable : {"VQ_KEYS_DIR", "CREDENTIALS_DIRECTORY", "STATE_DIRECTORY"}) {
    EXPECT_TRUE(HasText(r.out, variable)) << variable << " is not named:\n" << r.out;
  }
}

// A wrong command line is still a mistake: the usage on stderr and exit code 2, no run begun.
TEST(ProgramHelpTest, AWrongCommandLineIsRefusedOnStderr) {
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"vqdump", {}}, {"vqdump", {"--no-such-option"}}, {"phone_socket_floor", {"--phones"}},
           {"phone_socket_floor", {"10", "2", "3"}}}) {
    SCOPED_TRACE(program + " " + (args.empty() ? "" : args[0]));
    const ProcessResult r = RunProcess(kBin + program, args, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(HasText(r.err, "usage:")) << r.err;
  }
}

}  // namespace
}  // namespace vq
