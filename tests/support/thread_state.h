// The kernel's view of one thread of this process, for tests that wait until a thread sleeps.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vq::testing {

// The scheduler state letter of a thread of this process ('S': asleep, 'R': running).
inline char KernelState(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t end = stat.rfind(')');  // the name in brackets may hold spaces
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

}  // namespace vq::testing
