// TVqProcessCpuMeter: the share of the CPUs it may run on that the process used lately, its CPU
// time against the time passed, read again by the first caller once a window has passed (one
// system call a window). A window that spans a quiet while longer than `stale_us` says nothing
// about now and reads as 0.
// Threading: any thread; a caller that finds another reading takes the last share.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/clock.h"

namespace vq {

class TVqProcessCpuMeter {
 public:
  explicit TVqProcessCpuMeter(int64_t window_us, int64_t stale_us = std::numeric_limits<int64_t>::max())
      : window_us_(window_us), stale_us_(stale_us) {}

  // 0 to 1 (a little over when the CPUs counted are fewer than those the process ran on);
  // 0 before the first full window.
  double Share(int32_t cpus) {
    const int64_t now = SteadyNowUs();
    const int64_t at = at_us_.load(std::memory_order_acquire);
    if (now - at >= window_us_ && !reading_.exchange(true, std::memory_order_acquire)) {
      timespec ts{};
      if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) {
        const int64_t cpu_ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        const int64_t span_us = now - at;
        const bool counts = at != 0 && span_us <= stale_us_ && cpus > 0;
        share_.store(counts ? double(cpu_ns - cpu_ns_) / (double(cpus) * double(span_us) * 1000.0) : 0.0,
                     std::memory_order_relaxed);
        cpu_ns_ = cpu_ns;
        at_us_.store(now, std::memory_order_release);
      }
      reading_.store(false, std::memory_order_release);
    }
    return share_.load(std::memory_order_relaxed);
  }

 private:
  const int64_t window_us_;
  const int64_t stale_us_;
  std::atomic<bool> reading_{false};
  std::atomic<int64_t> at_us_{0};
  int64_t cpu_ns_ = 0;  // by the reader alone
  std::atomic<double> share_{0.0};
};

}  // namespace vq
