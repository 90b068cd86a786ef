// CPU seconds for the video benchmarks that compare us with FFmpeg: ours as the process's own
// CPU time (every thread a codec library may start counts), the reference as the CPU time of
// finished child processes. A busy shared machine then slows neither figure by its waits for
// a core.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <string>

namespace vq::bench {

inline double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

inline double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

inline double ChildrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// Runs a shell command; its CPU seconds (and its children's) go to cpu_seconds.
inline bool TimeCommand(const std::string& command, double& cpu_seconds) {
  const double start = ChildrenCpuSeconds();
  const bool ok = std::system(command.c_str()) == 0;
  cpu_seconds = ChildrenCpuSeconds() - start;
  return ok;
}

}  // namespace vq::bench
