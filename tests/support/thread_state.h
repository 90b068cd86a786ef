// The kernel's view of the threads of this process: one thread's state, for tests that wait
// until it sleeps, and how many there are.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.h"

namespace vq::testing {

// The scheduler state letter of a thread of this process ('S': asleep, 'R': running).
inline char KernelState(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t end = stat.rfind(')');  // the name in brackets may hold spaces
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// Threads of this process now (tests that bound what many idle objects cost in threads).
inline size_t ProcessThreadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The kernel's ID of the calling thread.
inline uint32_t CurrentThreadID() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Waits (really) until the thread whose ID lands in `tid` (0 until it is known) sleeps in the
// kernel: blocked in the read, accept or wait the test wants it in before it acts.
inline bool WaitUntilBlocked(const std::atomic<uint32_t>& tid) {
  return Eventually([&] { return tid.load() != 0 && KernelState(tid.load()) == 'S'; });
}

}  // namespace vq::testing
