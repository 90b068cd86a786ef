// The programs built beside the benchmarks (gateway, sitesim, vqclient) run as child processes:
// where they are, the port a started one serves on, and the CPU time it used.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace vq::bench {

// The build tree's program folder (beside the benchmarks' own).
inline std::filesystem::path ProgramFolder() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

// Waits for a program's --port-file; its first port. Raises when the program ends first or
// does not serve within 3 minutes.
inline int WaitForPort(pid_t pid, const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  for (int waited = 0; !fs::exists(file) || fs::file_size(file) == 0; waited += 50) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("a program ended before it served");
    if (waited > 180000) throw std::runtime_error("a program did not serve within 3 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream in(file);
  int port = 0;
  in >> port;
  return port;
}

// CPU seconds of another process so far (user and system, its ended threads included).
inline double ProcessCpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3 .. 13
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace vq::bench
