/*
 * Asks /proc, the environment and a few system calls about the running process. The functions
 * stand alone, except that UserAppDataFolder falls back on ExecutableFolder, which cuts its result
 * out of ExecutablePath. A failed system call comes back as a plain value: an empty path, "./", 0
 * or at least one CPU.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <filesystem>
#include <system_error>
#include <thread>

namespace vq::platform {

const std::string& ExecutablePath() {
  // A failed read is cached too: the path then stays empty for the life of the process.
  static const std::string path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }();
  return path;
}

std::string ExecutableFolder() {
  const std::string& exe = ExecutablePath();
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return "./";
  // The slash is kept: "/opt/vq/server" has its last one at 7, so 8 characters give "/opt/vq/".
  return exe.substr(0, slash + 1);
}

std::string UserAppDataFolder() {
  auto with_slash = [](std::string s) {
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
  };
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return with_slash(xdg);
  // A service's HOME is "/" (systemd's for a user without a home): no folder of its own there.
  if (const char* home = std::getenv("HOME"); home && *home && std::string_view(home) != "/") {
    // Trailing slashes go first, so "/home/u//" gives "/home/u/.config/" without a doubled slash.
    std::string folder = home;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return with_slash(folder + "/.config");
  }
  return ExecutableFolder();
}

uint64_t RaiseOpenFileLimit(uint64_t* before_raise) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (before_raise) *before_raise = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The copy replaces limit only on success, so the return value is the limit really in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

uint64_t OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

uint64_t OpenDescriptorCount() {
  struct stat st {};
  // No descriptor is opened on this path, so nothing is subtracted; a size of 0 leads to the count
  // below.
  if (stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<uint64_t>(st.st_size);
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  alignas(8) char entries[16384];
  uint64_t count = 0;
  for (;;) {
    const long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      // Skips "." and "..". With 0, 1 and 2 open, the folder's own 3 makes the count 4, and 3 is
      // returned.
      if (entry->d_name[0] != '.') ++count;
      at += entry->d_reclen;
    }
  }
  close(dir);
  // The folder's own descriptor was open while it was read.
  return count > 0 ? count - 1 : 0;
}

unsigned UsableCpuCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  }
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vq::platform
