/*
 * Takes one process's figures from two places under /proc: its stat line for CPU time, threads and
 * resident pages, then its fd directory, one entry a descriptor.
 */
#include "phoneload/process_probe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace vq::tools {

ProcessSample SampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(proc + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The last parenthesis, since a command name may hold spaces and parentheses itself: in "7 (a)
  // b) S 1" the state is still found as S.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return sample;
  // After the command's closing parenthesis: field 3 (state) on; 14 and 15 are the CPU times,
  // 20 the threads, 24 the resident pages.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0, rss_pages = 0;
  for (int n = 3; n <= 24 && fields >> field; ++n) {
    if (n == 14) user = std::stoull(field);
    if (n == 15) system = std::stoull(field);
    if (n == 20) sample.threads = std::stoi(field);
    if (n == 24) rss_pages = std::stoull(field);
  }
  // Clock ticks to seconds: at 100 ticks a second, 250 user and 50 system give 3.0.
  sample.cpu_seconds = double(user + system) / double(sysconf(_SC_CLK_TCK));
  sample.rss_bytes = rss_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::error_code error;
  // With the error code, a directory that cannot be opened or read further ends the count instead
  // of throwing.
  for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
    ++sample.descriptors;
  }
  return sample;
}

}  // namespace vq::tools
