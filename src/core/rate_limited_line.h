// At most one log line a second (or another interval) for one kind of event, for events that
// outsiders can make happen as often as they like: the line that is due reports how many came
// since the last one.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "core/clock.h"

namespace vq {

// No lock of its own: its owner's lock guards it.
class TRateLimitedLine {
 public:
  static constexpr uint64_t kIntervalMs = 1000;

  explicit TRateLimitedLine(uint64_t interval_ms = kIntervalMs) : interval_(interval_ms) {}

  // Adds events; true when a line is due now, `count` then holding the events it reports.
  bool Due(uint64_t events, uint64_t& count) {
    unlogged_ += events;
    const uint64_t now = Clock().TickMs();
    if (logged_ && now - last_ < interval_) return false;
    logged_ = true;
    last_ = now;
    count = std::exchange(unlogged_, 0);
    return true;
  }

 private:
  uint64_t interval_;
  bool logged_ = false;
  uint64_t last_ = 0;
  uint64_t unlogged_ = 0;
};

// One line for every object of a kind (one a second for all the sub-streams of a machine, say),
// with a lock of its own: any thread.
class TSharedRateLimitedLine {
 public:
  explicit TSharedRateLimitedLine(uint64_t interval_ms = TRateLimitedLine::kIntervalMs) : line_(interval_ms) {}
  bool Due(uint64_t events, uint64_t& count) {
    std::lock_guard<std::mutex> g(lock_);
    return line_.Due(events, count);
  }

 private:
  std::mutex lock_;
  TRateLimitedLine line_;
};

}  // namespace vq
