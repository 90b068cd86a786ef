#include "core/threads/event.h"

#include <algorithm>

#include "core/exception.h"
#include "core/threads/clock_wait.h"

namespace vq {

namespace threads {

// One thread waiting on several events: each of them pokes it when set. Lock order: an event's
// mutex, then the waiter's; the waiter never holds its own mutex while it takes an event's.
struct MultiWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool poked = false;
  std::vector<TVqInterfacedEvent*> events;  // distinct, in address order

  void Poke() {
    std::lock_guard<std::mutex> guard(mutex);
    poked = true;
    cv.notify_all();
  }

  void Register() {
    for (TVqInterfacedEvent* e : events) {
      std::lock_guard<std::mutex> guard(e->mutex_);
      e->multi_waiters_.push_back(this);
    }
  }

  void Unregister() {
    for (TVqInterfacedEvent* e : events) {
      std::lock_guard<std::mutex> guard(e->mutex_);
      auto& v = e->multi_waiters_;
      v.erase(std::find(v.begin(), v.end(), this));
    }
  }

  // Takes the first signalled event of `order`; null when none is.
  TVqInterfacedEvent* TakeAny(const std::vector<TVqInterfacedEvent*>& order) {
    for (TVqInterfacedEvent* e : order) {
      std::lock_guard<std::mutex> guard(e->mutex_);
      if (e->signalled_) {
        if (!e->manual_reset_) e->signalled_ = false;
        return e;
      }
    }
    return nullptr;
  }

  // Takes all events at once when every one is signalled.
  bool TakeAll() {
    for (TVqInterfacedEvent* e : events) e->mutex_.lock();  // address order: no lock cycles
    bool all = std::all_of(events.begin(), events.end(), [](TVqInterfacedEvent* e) { return e->signalled_; });
    if (all) {
      for (TVqInterfacedEvent* e : events) {
        if (!e->manual_reset_) e->signalled_ = false;
      }
    }
    for (auto it = events.rbegin(); it != events.rend(); ++it) (*it)->mutex_.unlock();
    return all;
  }

  // Sleeps until poked or the deadline; false on time-out.
  bool WaitForPoke(const Deadline& deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    bool got = WaitUntil(lock, cv, deadline, [this] { return poked; });
    poked = false;
    return got;
  }
};

}  // namespace threads

TVqInterfacedEvent::TVqInterfacedEvent(bool AManualReset, bool AInitialState)
    : manual_reset_(AManualReset), signalled_(AInitialState) {}

void TVqInterfacedEvent::SetEvent() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (signalled_) return;
  signalled_ = true;
  if (manual_reset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
  for (threads::MultiWaiter* w : multi_waiters_) w->Poke();
}

void TVqInterfacedEvent::ResetEvent() {
  std::lock_guard<std::mutex> guard(mutex_);
  signalled_ = false;
}

TWaitResult TVqInterfacedEvent::WaitFor(uint32_t ATimeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!signalled_) {
    const threads::Deadline deadline = threads::Deadline::After(ATimeout);
    if (!threads::WaitUntil(lock, cv_, deadline, [this] { return signalled_; })) return TWaitResult::wrTimeout;
  }
  if (!manual_reset_) signalled_ = false;
  return TWaitResult::wrSignaled;
}

TWaitResult TVqInterfacedEvent::WaitForEver() { return WaitFor(threads::kInfinite); }

IEventPtr WaitForMultipleEvents(const std::vector<IEventPtr>& AEvents, uint32_t ATimeout, bool AWaitAll) {
  return WaitForMultipleEvents(AEvents, threads::Deadline::After(ATimeout), AWaitAll);
}

IEventPtr WaitForMultipleEvents(const std::vector<IEventPtr>& AEvents, const threads::Deadline& deadline,
                                bool AWaitAll) {
  if (AEvents.empty() || AEvents.size() > 63) throw EArgumentException("Assertion failure");
  std::vector<TVqInterfacedEvent*> order;
  order.reserve(AEvents.size());
  for (const IEventPtr& e : AEvents) {
    auto* ev = dynamic_cast<TVqInterfacedEvent*>(e.get());
    if (ev == nullptr) throw EArgumentException("Assertion failure");
    order.push_back(ev);
  }
  threads::MultiWaiter waiter;
  waiter.events = order;
  std::sort(waiter.events.begin(), waiter.events.end());
  waiter.events.erase(std::unique(waiter.events.begin(), waiter.events.end()), waiter.events.end());

  auto result_of = [&](TVqInterfacedEvent* taken) -> IEventPtr {
    for (const IEventPtr& e : AEvents) {
      if (e.get() == taken) return e;
    }
    return nullptr;
  };

  waiter.Register();
  struct Unregister {
    threads::MultiWaiter& w;
    ~Unregister() { w.Unregister(); }
  } unregister{waiter};
  for (;;) {
    // Registered before this look: a SetEvent after it pokes the waiter, so nothing is lost.
    if (AWaitAll) {
      if (waiter.TakeAll()) return AEvents.front();
    } else if (TVqInterfacedEvent* taken = waiter.TakeAny(order)) {
      return result_of(taken);
    }
    if (!waiter.WaitForPoke(deadline)) {
      // One last look: a set that raced with the time-out still counts.
      if (AWaitAll) return waiter.TakeAll() ? AEvents.front() : nullptr;
      TVqInterfacedEvent* taken = waiter.TakeAny(order);
      return taken != nullptr ? result_of(taken) : nullptr;
    }
  }
}

}  // namespace vq
