#include "core/threads/one_shot_signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "core/clock.h"

namespace vq {

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// The futex word is the atomic's own storage (a 32-bit lock-free atomic is a plain word).
uint32_t* Word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* relative) {
  syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void TVqOneShotSignal::Set() noexcept {
  const uint32_t before = state_.fetch_or(kSet, std::memory_order_acq_rel);
  if (before & kSet) return;
  if (before & kSleeping) FutexWakeAll(state_);
  if (before & kClockWaiter) {
    // Taking the mutex orders this after a clock waiter's check of the state: it either saw
    // the signal set or is asleep on cv_ now.
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
  }
}

bool TVqOneShotSignal::Wait(uint32_t timeout_ms, TVqSpinGate* spin) {
  if (IsSet()) return true;
  if (timeout_ms == 0) return false;
  if (&Clock() != RealClock().get()) return WaitOnClock(timeout_ms);
  if (spin == nullptr) return WaitOnFutex(timeout_ms, nullptr);
  // An answer that was there before the wait says nothing of how long one takes: only waits
  // that began unanswered are learned from.
  const auto start = std::chrono::steady_clock::now();
  const bool set = WaitOnFutex(timeout_ms, spin);
  spin->Record(std::chrono::steady_clock::now() - start);
  return set;
}

bool TVqOneShotSignal::WaitOnFutex(uint32_t timeout_ms, TVqSpinGate* spin) {
  // The real clock's tick is CLOCK_MONOTONIC, so the deadline is kept in it directly.
  const uint64_t deadline = timeout_ms == kNoLimit ? UINT64_MAX : Clock().TickMs() + timeout_ms;
  // The spin is far shorter than any time-out (a few tens of microseconds against milliseconds),
  // so it needs no deadline of its own.
  if (spin != nullptr && spin->Spin([this] { return IsSet(); })) return true;
  for (;;) {
    uint32_t state = state_.load(std::memory_order_acquire);
    if (state & kSet) return true;
    timespec left{};
    if (deadline != UINT64_MAX) {
      const uint64_t now = Clock().TickMs();
      if (now >= deadline) return IsSet();
      const uint64_t ms = deadline - now;
      left.tv_sec = static_cast<time_t>(ms / 1000);
      left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    }
    if (!(state & kSleeping)) {
      if (!state_.compare_exchange_weak(state, state | kSleeping, std::memory_order_acq_rel)) continue;
      state |= kSleeping;
    }
    // Returns at once when the word changed meanwhile (the signal was set).
    FutexWait(state_, state, deadline == UINT64_MAX ? nullptr : &left);
  }
}

bool TVqOneShotSignal::WaitOnClock(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  state_.fetch_or(kClockWaiter, std::memory_order_acq_rel);
  // Even without a limit the wait goes through the clock, so a test sees the waiter asleep.
  const uint64_t deadline = timeout_ms == kNoLimit ? UINT64_MAX : Clock().TickMs() + timeout_ms;
  return Clock().WaitUntil(cv_, lock, deadline, [&] { return IsSet(); });
}

}  // namespace vq
