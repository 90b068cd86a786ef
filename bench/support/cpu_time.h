// CPU seconds for benchmarks that time a side by the work done rather than by the wall clock,
// so a busy shared machine slows neither side by its waits for a core: a thread's own time, the
// process's (every thread a codec library may start counts), and that of finished child
// processes (a reference run as a command such as ffmpeg).
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace vq::bench {

inline double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// CPU seconds of the calling thread so far.
inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds (user and system) of every thread of this process so far.
inline double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// CPU seconds (user and system) of the finished child processes waited for so far.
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

// A command's start-up cost: the least CPU time its run over a minimal input took so far. A
// busy machine only adds to a run, and one start-up run alone could cost more than the run
// over the whole input: the difference left nothing to time, and a benchmark whose iterations
// took a microsecond ran the command until its minimum time added up, for hours.
class StartupCost {
 public:
  // Runs `startup` once more; false when it failed.
  bool Measure(const std::string& startup) {
    double seconds = 0;
    if (!TimeCommand(startup, seconds)) return false;
    if (seconds < least_) least_ = seconds;
    return true;
  }
  double Least() const { return least_; }

 private:
  double least_ = 1e30;
};

// The CPU seconds of a command-line reference without its start-up: the command over the
// whole input less the start-up cost so far, `cost` kept across a benchmark's iterations (at
// least a microsecond).
inline bool TimeCommandWithoutStartup(const std::string& whole, const std::string& startup, StartupCost& cost,
                                      double& cpu_seconds) {
  double all = 0;
  if (!TimeCommand(whole, all) || !cost.Measure(startup)) return false;
  cpu_seconds = all - cost.Least() > 1e-6 ? all - cost.Least() : 1e-6;
  return true;
}

}  // namespace vq::bench
