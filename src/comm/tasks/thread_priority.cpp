#include "comm/tasks/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/debug_log.h"

namespace vq {

namespace {

// getpriority's -1 is also a nice value: errno tells them apart.
bool ThreadNice(pid_t tid, int& nice) {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (value == -1 && errno != 0) return false;
  nice = value;
  return true;
}

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int ReadProcessNice() {
  int nice = 0;
  return ThreadNice(CurrentTid(), nice) ? nice : 0;
}

// Read on the thread that runs the static initialisers, before any other thread exists.
const int g_process_nice = ReadProcessNice();
std::atomic<bool> g_refusal_logged{false};

}  // namespace

int ProcessNice() { return g_process_nice; }

bool AtProcessPriority() {
  int nice = 0;
  return ThreadNice(CurrentTid(), nice) && nice <= g_process_nice;
}

void LowerCurrentThreadPriority(int steps) {
  const pid_t tid = CurrentTid();
  int nice = 0;
  if (!ThreadNice(tid, nice)) return;
  const int wanted = g_process_nice + steps;
  if (nice >= wanted) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), wanted) != 0 && !g_refusal_logged.exchange(true)) {
    const int error = errno;
    DebugPrintFmt("A thread could not lower its priority to nice %d: %s", wanted, std::strerror(error));
  }
}

}  // namespace vq
