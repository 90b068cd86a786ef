// A one-shot timer on its own thread, standing in for the window timers of the configuration:
// Start arms it unless it is armed, Stop disarms it, and the callback runs on the timer's
// thread when the delay has passed on the process clock (core/clock.h), so tests drive it with
// a manual clock. The thread starts with the first Start and ends with the object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vq {

class TConfigTimer {
 public:
  // The callback must not destroy the timer. Exceptions leaving it are logged.
  TConfigTimer(std::string AThreadName, std::function<void()> ACallback);
  ~TConfigTimer();
  TConfigTimer(const TConfigTimer&) = delete;
  TConfigTimer& operator=(const TConfigTimer&) = delete;

  // Arms the timer for ADelayMs unless it is armed already. Any thread.
  void Start(uint64_t ADelayMs);
  // Disarms it; a callback already running finishes. Any thread.
  void Stop();
  bool Armed() const;
  // Stops the thread (waiting for a running callback); Start does nothing afterwards.
  void Shutdown();

 private:
  void Run();

  std::string FThreadName;
  std::function<void()> FCallback;
  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::thread FThread;
  bool FArmed = false;
  bool FQuit = false;
  uint64_t FDeadline = 0;
};

}  // namespace vq
