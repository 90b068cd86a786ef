// Resident memory of a process, for benchmarks that show their memory stays bounded.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vq::bench {

// Bytes of the process's memory that are resident now (this process when pid is 0).
inline long ResidentBytes(pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/statm") : "/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace vq::bench
