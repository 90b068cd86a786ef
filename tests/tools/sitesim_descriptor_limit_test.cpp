// A server out of descriptors, as a real process: sitesim's descriptor limit is cut to a few
// more than it uses, silent links take the rest, and logins are then refused at once with the
// server's refusal for want of descriptors (the listener's refusing thread answers what it
// cannot serve) while the listener backs off and logs at most one line a second instead of
// spinning on the full table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_programs.h"
#include "core/sanitizers.h"
#include "support/tool_process.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

const std::string kFixtures = std::string(VQ_SOURCE_DIR) + "/tests/tools/fixtures/";

// The log file's text: sitesim numbers its log files (name0.log, ...).
std::string ReadLogs(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return all;
}

int SilentConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SiteSimDescriptorLimitTest, LoginsAreRefusedAtOnceAndTheListenerDoesNotSpin) {
#if defined(VQ_ADDRESS_SANITIZER)
  // The sanitizers probe memory through a pipe before they judge a dynamic type, which fails
  // in a process out of descriptors and aborts it with false reports: the listener's own test
  // covers this build (comm/transport), this one runs in builds without them.
  GTEST_SKIP() << "a sanitized process cannot run out of descriptors";
#endif
  const fs::path dir = fs::temp_directory_path() / ("vq_fdlimit_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    testing::SiteSimProcess site(kBin + "sitesim", kFixtures + "site.ini", {"--log", (dir / "sim").string()});
    ASSERT_GT(site.Port(), 0);
    const pid_t pid = site.Pid();
    ASSERT_GT(pid, 0);
    const rlimit low{testing::OpenDescriptorsOf(pid) + 6, testing::OpenDescriptorsOf(pid) + 6};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    std::vector<int> silent;
    // Links that keep the few descriptors left, or would: fewer than the refusing thread keeps
    // room for (half the limit), so that each login after them is answered.
    for (int i = 0; i < 3; ++i) {
      const int fd = SilentConnect(site.Port());
      if (fd >= 0) silent.push_back(fd);
    }
    // Out of descriptors, or so near it that a link taken could not start: either is refused.
    const std::string failed = "accept failed (24), listener continues; ";
    const std::string near = "links taken with fewer than";
    ASSERT_TRUE(testing::Eventually([&] {
      const std::string log = ReadLogs(dir);
      return log.find(failed) != std::string::npos || log.find(near) != std::string::npos;
    }));

    ProcessOptions options;
    options.env["VQCLIENT_PASSWORD"] = "admin-secret";
    for (int i = 0; i < 2; ++i) {
      const ProcessResult r = RunProcess(
          kBin + "vqclient", {"--host", site.Address(), "--user", "admin", "--request", "PingTime"}, options,
          std::chrono::seconds(60));
      testing::ExpectNoSanitizerReport(r.err);
      EXPECT_EQ(r.exit_code, 3) << r.out << r.err;  // a failed connect or login, no hang, no crash
      // Refused at once, rather than the client's own 5 s time-out, and told why in the
      // protocol's own refusal of its login, rather than a link closed unanswered.
      EXPECT_EQ((r.out + r.err).find("timed out"), std::string::npos) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(kOutOfDescriptorsRefusal), std::string::npos) << r.out << r.err;
    }
    for (int fd : silent) ::close(fd);

    const std::string log = ReadLogs(dir);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t lines = 0, near_lines = 0;
    unsigned long long failures = 0;
    for (size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1)) {
      ++lines;
      failures += std::strtoull(log.c_str() + at + failed.size(), nullptr, 10);
    }
    for (size_t at = log.find(near); at != std::string::npos; at = log.find(near, at + 1)) ++near_lines;
    EXPECT_GE(lines + near_lines, 1u);
    // At most one line of each a second.
    EXPECT_LE(static_cast<double>(lines), seconds + 1) << log;
    EXPECT_LE(static_cast<double>(near_lines), seconds + 1) << log;
    // Backing off from 10 ms to 1 s: about eight failed accepts in the first second, one a
    // second after that, and one more per refused login. A spin makes thousands.
    EXPECT_LE(static_cast<double>(failures), 12 + 3 * seconds) << log;
    site.Stop(SIGTERM);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vq
