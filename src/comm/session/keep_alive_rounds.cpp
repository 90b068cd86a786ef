/*
 * Turns a wanted keep-alive delay into one queued procedure. ScheduleKeepAliveRound hands it to
 * the scheduler set by SetKeepAliveScheduler or, with none set, to the delayed-procedure thread,
 * there shortened by KeepAliveDelayOnGrid first.
 */
#include "comm/session/keep_alive_rounds.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/threads/delayed_process_thread.h"
#include "core/threads/tick_count.h"
#include "data/crypto/secure_random.h"

namespace vq {

namespace {

std::mutex g_scheduler_lock;
TVqKeepAliveScheduler g_scheduler;

}  // namespace

void ScheduleKeepAliveRound(uint32_t delay_ms, std::function<void()> proc) {
  TVqKeepAliveScheduler scheduler;
  {
    std::lock_guard<std::mutex> g(g_scheduler_lock);
    // Copied under the lock and called after its release, so a scheduler that calls back into this
    // code does not deadlock.
    scheduler = g_scheduler;
  }
  if (scheduler) {
    scheduler(delay_ms, std::move(proc));
    return;
  }
  // Without the delayed-procedure thread no keep-alive runs.
  if (TVqDelayedProcessThread* thread = DelayedProcessThread()) {
    // The thread's own tick, which its due times are kept in.
    thread->AddAnonymProc(KeepAliveDelayOnGrid(static_cast<uint64_t>(GetTickCount64()), delay_ms), std::move(proc));
  }
}

uint32_t KeepAliveDelayOnGrid(uint64_t now_ms, uint32_t delay_ms) {
  // At tick 12345 a delay of 25000 would end at 37345; taking off 345 gives 24655, ending at
  // 37000. The min keeps a short delay from wrapping below zero: 100 at that tick becomes 0.
  return delay_ms - static_cast<uint32_t>(std::min<uint64_t>((now_ms + delay_ms) % kKeepAliveGridMs, delay_ms));
}

void SetKeepAliveScheduler(TVqKeepAliveScheduler scheduler) {
  std::lock_guard<std::mutex> g(g_scheduler_lock);
  g_scheduler = std::move(scheduler);
}

uint32_t KeepAliveDelayMs(bool mobile) { return (mobile ? 25000u : 55000u) + SecureRandomBelow(10000); }

uint32_t SessionKeepAliveDelayMs() { return 25000u + SecureRandomBelow(10000); }

}  // namespace vq
