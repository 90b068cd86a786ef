// The rate-limited warnings of bounded item queues: "Buffer almost full" and "Buffer TOTALLY
// full, DROP item", each at most once per 2000 ms of the injectable clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vq::threads {

class QueueWarnings {
 public:
  static constexpr int32_t kIntervalMs = 2000;

  // Both intervals start now: nothing is written in the first 2000 ms.
  QueueWarnings();

  // The almost-full rule: more than 80% of the maximum were queued before the addition.
  static bool IsAlmostFull(int32_t count_before, int32_t max_count) {
    return count_before > static_cast<int32_t>(static_cast<int64_t>(max_count) * 8 / 10);
  }

  // Writes "<name>: Buffer almost full (<count>)" when due; true when written.
  bool AlmostFull(const std::string& name, int32_t count);
  // Writes "<name>: Buffer TOTALLY full (<count>), DROP item" when due (restarting both
  // intervals); true when written.
  bool Dropped(const std::string& name, int32_t count);

 private:
  // Written without a lock: a race only changes how often a warning appears.
  std::atomic<uint32_t> last_log_tick_;
  std::atomic<uint32_t> last_drop_log_tick_;
};

}  // namespace vq::threads
