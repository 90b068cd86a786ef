// The shipped systemd unit passes systemd's own checker (when the machine has it), with the
// unit's program pointed at the built gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/child_process.h"

namespace vq {
namespace {

namespace fs = std::filesystem;

TEST(GatewaySystemdUnit, VerifiesWithSystemdAnalyze) {
  const char* checker = "/usr/bin/systemd-analyze";
  if (!fs::exists(checker)) GTEST_SKIP() << "systemd-analyze is not installed";
  std::ifstream in(std::string(VQ_SOURCE_DIR) + "/apps/gateway/corvane-gateway.service");
  ASSERT_TRUE(in);
  std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string installed = "ExecStart=/usr/local/bin/corvane-gateway";
  const size_t at = unit.find(installed);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, installed.size(), "ExecStart=" + std::string(VQ_BINARY_DIR) + "/bin/gateway");
  const fs::path dir = fs::temp_directory_path() / ("vq_unit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "corvane-gateway.service").string();
  std::ofstream(path) << unit;
  const testing::ProcessResult r = testing::RunProcess(checker, {"verify", path});
  fs::remove_all(dir);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("corvane-gateway.service:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vq
