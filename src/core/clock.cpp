#include "core/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace vq {
namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochFileTime = 116444736000000000;

class TRealClock final : public IClock {
 public:
  constexpr TRealClock() = default;

  TUTCTime UTCNow() const noexcept override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t file_time = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + kUnixEpochFileTime;
    return (file_time + 5000) / 10000;
  }

  uint64_t TickMs() const noexcept override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }

  void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ms) override {
    // steady_clock is CLOCK_MONOTONIC, so the tick converts to its time point exactly.
    using namespace std::chrono;
    constexpr uint64_t kFar = static_cast<uint64_t>(INT64_MAX / 1000000);
    if (deadline_ms >= kFar) {
      cv.wait(lock);
      return;
    }
    cv.wait_until(lock, steady_clock::time_point(duration_cast<steady_clock::duration>(
                            milliseconds(static_cast<int64_t>(deadline_ms)))));
  }

  uint64_t AddTimeHook(std::function<void()>) override { return 0; }
  void RemoveTimeHook(uint64_t) override {}
  bool CallsTimeHooks() const noexcept override { return false; }
};

// Never destroyed (a union member's destructor only runs when asked for): runtime threads may
// still read the clock during static destruction, and a destroyed object's vtable is gone.
union NoDestroyRealClock {
  TRealClock value;
  constexpr NoDestroyRealClock() : value() {}
  ~NoDestroyRealClock() {}
};
constinit NoDestroyRealClock g_real_clock_holder;
TRealClock& g_real_clock_object = g_real_clock_holder.value;
std::atomic<IClock*> g_clock{&g_real_clock_holder.value};

// Never destroyed: a thread may still read the clock while the program ends.
std::mutex& InstallMutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
// Every clock ever installed stays referenced here until exit.
std::vector<IClockPtr>& Installed() {
  static std::vector<IClockPtr>* const v = new std::vector<IClockPtr>;
  return *v;
}
IClockPtr& Current() {
  static IClockPtr* const current = new IClockPtr;
  return *current;
}

}  // namespace

IClock& Clock() noexcept { return *g_clock.load(std::memory_order_acquire); }

IClockPtr RealClock() {
  // Never freed: the object is static; the shared_ptr only lends it.
  return IClockPtr(IClockPtr(), &g_real_clock_object);
}

IClockPtr SetClock(IClockPtr clock) {
  std::lock_guard<std::mutex> guard(InstallMutex());
  IClockPtr previous = Current() ? Current() : RealClock();
  if (!clock) clock = RealClock();
  Installed().push_back(clock);
  Current() = clock;
  g_clock.store(clock.get(), std::memory_order_release);
  return previous;
}

// ---- TManualClock ----

TManualClock::TManualClock(TUTCTime start_utc, uint64_t start_tick) : utc_(start_utc), tick_(start_tick) {}

TUTCTime TManualClock::UTCNow() const noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  return utc_;
}

uint64_t TManualClock::TickMs() const noexcept {
  std::lock_guard<std::mutex> guard(mutex_);
  return tick_;
}

void TManualClock::WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ms) {
  std::list<Waiter>::iterator it;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (tick_ >= deadline_ms) return;
    it = waiters_.insert(waiters_.end(), Waiter{&cv, {std::this_thread::get_id(), deadline_ms, tick_}});
  }
  // Advance notifies without the waiter's lock, so a wake-up can slip in between the check
  // above and the wait; the short real-time bound turns such a miss into a brief delay.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  std::lock_guard<std::mutex> guard(mutex_);
  waiters_.erase(it);
}

uint64_t TManualClock::AddTimeHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t id = next_hook_id_++;
  hooks_.emplace(id, std::move(hook));
  return id;
}

void TManualClock::RemoveTimeHook(uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  hooks_.erase(id);
}

void TManualClock::WakeAll(std::unique_lock<std::mutex>& guard) {
  // Notifying under mutex_ keeps every registered condition variable alive: a waiter
  // unregisters under the same mutex before it returns.
  for (const Waiter& w : waiters_) w.cv->notify_all();
  std::vector<std::function<void()>> hooks;
  hooks.reserve(hooks_.size());
  for (auto& [id, hook] : hooks_) hooks.push_back(hook);
  guard.unlock();
  for (auto& hook : hooks) hook();
}

void TManualClock::Advance(uint64_t ms) {
  std::unique_lock<std::mutex> guard(mutex_);
  tick_ += ms;
  utc_ += static_cast<TUTCTime>(ms);
  WakeAll(guard);
}

void TManualClock::SetUTCTime(TUTCTime utc) {
  std::unique_lock<std::mutex> guard(mutex_);
  utc_ = utc;
  WakeAll(guard);
}

size_t TManualClock::WaiterCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiters_.size();
}

std::vector<TManualClock::Sleeper> TManualClock::Sleepers() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Sleeper> out;
  out.reserve(waiters_.size());
  for (const Waiter& w : waiters_) out.push_back(w.sleeper);
  return out;
}

// ---- ScopedManualClock ----

ScopedManualClock::ScopedManualClock(TUTCTime start_utc, uint64_t start_tick)
    : clock_(std::make_shared<TManualClock>(start_utc, start_tick)) {
  previous_ = SetClock(clock_);
}

ScopedManualClock::~ScopedManualClock() { SetClock(previous_); }

}  // namespace vq
