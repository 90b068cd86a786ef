// What a process costs right now, read from /proc: CPU seconds so far, resident memory,
// threads and open descriptors. Any thread; a process that is gone reads as zeros. And the
// CPUs a process may run on, to measure it on a budget of cores on a shared machine.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace vq::tools {

struct ProcessSample {
  double cpu_seconds = 0;  // user and system, its ended threads included
  uint64_t rss_bytes = 0;
  int threads = 0;
  int descriptors = 0;
};

ProcessSample SampleProcess(pid_t pid);

}  // namespace vq::tools
