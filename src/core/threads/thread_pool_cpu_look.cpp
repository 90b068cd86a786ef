#include "core/threads/thread_pool_cpu_look.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace vq {

namespace {

// The state letter of a thread of this process ('R' runnable, 'S' sleeping, 'D' in the disk's
// wait...), 0 when it cannot be read. The name field may hold spaces and parentheses, so the
// state is read after the last ')'.
char ThreadState(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return 0;
  char text[512];
  const size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = 0;
  const char* close = std::strrchr(text, ')');
  return close && close[1] == ' ' ? close[2] : 0;
}

// Nanoseconds the thread spent runnable but not running, since it started; false when unread.
bool ThreadRunQueueWait(pid_t tid, uint64_t& waited_ns) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return false;
  unsigned long long ran = 0, waited = 0;
  const bool read = std::fscanf(file, "%llu %llu", &ran, &waited) == 2;
  std::fclose(file);
  waited_ns = waited;
  return read;
}

}  // namespace

bool TVqPoolCpuLook::CpusShort(const std::vector<pid_t>& tids, size_t enough, int64_t now_us) {
  size_t runnable = 0;
  uint64_t waited_ns = 0;
  int64_t span_us = 0;
  bool short_now = false;
  for (const pid_t tid : tids) {
    if (enough == 0 || short_now) break;
    // A blocked worker is read no further: only runnable ones wait for a CPU.
    if (ThreadState(tid) != 'R') continue;
    Look look{0, now_us};
    if (!ThreadRunQueueWait(tid, look.waited_ns)) continue;
    const auto last = last_.find(tid);
    if (last != last_.end() && now_us - last->second.at_us <= kWindowUs && now_us > last->second.at_us &&
        look.waited_ns >= last->second.waited_ns) {
      ++runnable;
      waited_ns += look.waited_ns - last->second.waited_ns;
      span_us += now_us - last->second.at_us;
    }
    last_[tid] = look;
    short_now = runnable >= enough && double(waited_ns) >= kShortShare * double(span_us) * 1000.0;
  }
  // Threads not read lately blocked, went idle or ended; a look that stopped early keeps the
  // figures of those it did not reach for the next.
  for (auto it = last_.begin(); it != last_.end();) {
    it = now_us - it->second.at_us > kWindowUs ? last_.erase(it) : std::next(it);
  }
  return short_now;
}

}  // namespace vq
