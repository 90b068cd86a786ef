/*
 * Each call compares the current tick with the one stored for its kind of warning and writes only
 * once more than 2000 ms have passed.
 */
#include "core/threads/queue_warnings.h"

#include "core/clock.h"
#include "core/debug_log.h"

namespace vq::threads {

QueueWarnings::QueueWarnings() : last_log_tick_(GetTickCount()), last_drop_log_tick_(GetTickCount()) {}

bool QueueWarnings::AlmostFull(const std::string& name, int32_t count) {
  const uint32_t now = GetTickCount();
  if (TickDiff(now, last_log_tick_.load(std::memory_order_relaxed)) <= kIntervalMs) return false;
  last_log_tick_.store(now, std::memory_order_relaxed);
  DebugPrintFmt("%s: Buffer almost full (%d)", name.c_str(), count);
  return true;
}

bool QueueWarnings::Dropped(const std::string& name, int32_t count) {
  const uint32_t now = GetTickCount();
  if (TickDiff(now, last_drop_log_tick_.load(std::memory_order_relaxed)) <= kIntervalMs) return false;
  // A drop line quiets the almost-full line too: after one at tick 5000, AlmostFull stays silent
  // through tick 7000. An almost-full line never delays a drop line.
  last_log_tick_.store(now, std::memory_order_relaxed);
  last_drop_log_tick_.store(now, std::memory_order_relaxed);
  DebugPrintFmt("%s: Buffer TOTALLY full (%d), DROP item", name.c_str(), count);
  return true;
}

}  // namespace vq::threads
