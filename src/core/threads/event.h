// Events with automatic and manual reset, and waits on several of them, built on a mutex and a
// condition variable. Time-outs run on the injectable clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/threads/clock_wait.h"

namespace vq {

// The platform's wait results.
enum class TWaitResult : uint8_t { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3, wrIOCompletion = 4 };

namespace threads {
struct MultiWaiter;
}

// A reference-counted event.
class IEvent {
 public:
  virtual ~IEvent() = default;
  // Signals the event. Any thread.
  virtual void SetEvent() = 0;
  // Clears the event. Any thread.
  virtual void ResetEvent() = 0;
  // Waits at most ATimeout ms of the injectable clock (0xFFFFFFFF: without limit); an
  // automatic-reset event is cleared by the wait that sees it signalled.
  virtual TWaitResult WaitFor(uint32_t ATimeout) = 0;
  // WaitFor without limit.
  virtual TWaitResult WaitForEver() = 0;
  // A stable identity of the event (there is no OS handle behind it).
  virtual uintptr_t GetHandle() = 0;
  virtual const char* GetClassName() const = 0;
};
using IEventPtr = std::shared_ptr<IEvent>;

class TVqInterfacedEvent final : public IEvent {
 public:
  enum class TVqResetMode : uint8_t { rmAutomaticReset, rmManualReset };

  TVqInterfacedEvent(bool AManualReset, bool AInitialState);
  TVqInterfacedEvent(TVqResetMode AResetMode, bool AInitialState)
      : TVqInterfacedEvent(AResetMode == TVqResetMode::rmManualReset, AInitialState) {}

  void SetEvent() override;
  void ResetEvent() override;
  TWaitResult WaitFor(uint32_t ATimeout) override;
  TWaitResult WaitForEver() override;
  uintptr_t GetHandle() override { return reinterpret_cast<uintptr_t>(this); }
  const char* GetClassName() const override { return "TVqInterfacedEvent"; }

  bool IsManualReset() const { return manual_reset_; }

 private:
  friend struct threads::MultiWaiter;

  const bool manual_reset_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_;
  std::vector<threads::MultiWaiter*> multi_waiters_;  // waits on several events that include this one
};

inline IEventPtr CreateEvent(bool AManualReset, bool AInitialState) {
  return std::make_shared<TVqInterfacedEvent>(AManualReset, AInitialState);
}

// Waits at most ATimeout ms until one of AEvents (AWaitAll false) or all of them at once (true)
// are signalled; automatic-reset events are cleared by the wait that takes them. Returns the
// signalled event (the first one of the list when waiting for all), or nullptr on time-out.
// Between 1 and 63 events, none empty, each a TVqInterfacedEvent; otherwise EArgumentException
// "Assertion failure".
IEventPtr WaitForMultipleEvents(const std::vector<IEventPtr>& AEvents, uint32_t ATimeout, bool AWaitAll);
// The same until a point of the injectable clock, for a waiter that worked out its deadline
// from an earlier reading of the clock: a time-out counted from the start of the wait would
// move that point later by whatever the clock moved in between.
IEventPtr WaitForMultipleEvents(const std::vector<IEventPtr>& AEvents, const threads::Deadline& ADeadline,
                                bool AWaitAll);

}  // namespace vq
