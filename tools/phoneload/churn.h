// Phones that come and go: `users` logins at once, each watching a camera for a while (a
// random time in a range), leaving, and coming back with a new connection, login and watch,
// until the run's time is up. What the gateway keeps of watches that have ended shows as
// resident memory that grows with the watches rather than with the phones watching: the run
// samples it every few seconds and reports its slope over the last half.
//
// Threading: RunChurn blocks, its phones on threads of its own. Failures: a watch that cannot
// connect, log in or subscribe is counted with the first reason and the phone tries again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "core/guid.h"

namespace vq::tools {

struct ChurnSetup {
  int port = 0;
  std::string user, password;
  std::vector<TGUID> cameras;
  int users = 50;
  int min_watch_s = 2, max_watch_s = 12;
  int seconds = 600;
  int sample_every_s = 10;
  int display_width = 640, display_height = 360;
  int quality = 30;
};

struct ChurnResult {
  uint64_t watches = 0, failed = 0;
  uint64_t frames = 0;          // pictures the watches received
  uint64_t dark_watches = 0;    // watches that saw a second without a picture after their first
  std::string first_failure;
  std::vector<std::pair<double, uint64_t>> rss;  // (seconds from the start, bytes)
  double seconds = 0;
};

// stop: true ends the run early (Ctrl-C).
ChurnResult RunChurn(const IVqCommunicationPtr& communication, const ChurnSetup& setup, pid_t gateway,
                     const std::atomic<bool>& stop);

// Megabytes a minute RSS grew over the samples from `from_s` to `to_s` (least squares); 0 for
// too few.
double RssSlopeMiBPerMinute(const ChurnResult& r, double from_s, double to_s = 1e18);

}  // namespace vq::tools
