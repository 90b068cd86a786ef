/*
 * Runs one worker thread that sleeps on FCond until it is armed, waits for the deadline and then
 * calls the callback. FMutex guards FArmed, FQuit and FDeadline; Start, Stop and Shutdown change
 * them under it and notify, and Run checks them again after a wake-up.
 */
#include "data/config/config_timer.h"

#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {

TConfigTimer::TConfigTimer(std::string AThreadName, std::function<void()> ACallback)
    : FThreadName(std::move(AThreadName)), FCallback(std::move(ACallback)) {}

TConfigTimer::~TConfigTimer() { Shutdown(); }

void TConfigTimer::Start(uint64_t ADelayMs) {
  std::lock_guard<std::mutex> lock(FMutex);
  if (FQuit || FArmed) return;
  FArmed = true;
  const uint64_t now = Clock().TickMs();
  // Saturates instead of wrapping: at tick 1000 a delay of UINT64_MAX would wrap to 999, already
  // past, and fire at once.
  FDeadline = ADelayMs > UINT64_MAX - now ? UINT64_MAX : now + ADelayMs;
  if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
  FCond.notify_all();
}

void TConfigTimer::Stop() {
  std::lock_guard<std::mutex> lock(FMutex);
  FArmed = false;
  FCond.notify_all();
}

bool TConfigTimer::Armed() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FArmed;
}

void TConfigTimer::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FQuit = true;
    FArmed = false;
    FCond.notify_all();
  }
  // A call from the callback cannot join its own thread, so it detaches, and Run ends on FQuit
  // once the callback returns.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
  if (FThread.joinable()) FThread.detach();
}

void TConfigTimer::Run() {
  SetCurrentThreadName(FThreadName);
  std::unique_lock<std::mutex> lock(FMutex);
  while (!FQuit) {
    if (!FArmed) {
      FCond.wait(lock, [&] { return FQuit || FArmed; });
      continue;
    }
    // Kept as a copy so that a Stop and Start during the wait shows as a changed FDeadline and the
    // loop waits anew.
    const uint64_t deadline = FDeadline;
    Clock().WaitUntil(FCond, lock, deadline, [&] { return FQuit || !FArmed || FDeadline != deadline; });
    if (FQuit || !FArmed || FDeadline != deadline || Clock().TickMs() < deadline) continue;
    // One shot: the callback may arm the timer again; it runs without the timer's lock.
    FArmed = false;
    lock.unlock();
    try {
      FCallback();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    } catch (...) {
      DebugPrintProcException();
    }
    lock.lock();
  }
}

}  // namespace vq
