/*
 * Runs posted procedures on one background thread, through a queue that the dispatcher object and
 * its thread share. Post adds to the queue under its lock and wakes the thread; RunQueue takes one
 * item at a time and runs it unlocked, so a procedure may itself post. Flush compares two running
 * counts instead of looking at the queue. A weak global pointer lets holders share the dispatcher
 * without keeping it alive.
 */
#include "site/site_change_dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/debug_log.h"

namespace vq {
namespace {

// The queue outlives the dispatcher object while its thread drains it.
struct DispatchQueue {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::function<void()>> items;
  // Counts accepted procedures; done trails it by those queued or running, and a dropped post is
  // in neither.
  uint64_t posted = 0;
  uint64_t done = 0;
  bool stopping = false;
  std::chrono::steady_clock::time_point last_drop_warning{};
};

void RunQueue(const std::shared_ptr<DispatchQueue>& q) {
  SetCurrentThreadName("SiteChangeDispatcher");
  std::unique_lock<std::mutex> g(q->lock);
  for (;;) {
    q->cv.wait(g, [&] { return q->stopping || !q->items.empty(); });
    if (q->items.empty()) return;  // stopping, and everything posted has run
    std::function<void()> procedure = std::move(q->items.front());
    q->items.pop_front();
    g.unlock();
    try {
      procedure();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    // Destroys the captures while the lock is free: they may hold the last reference to the
    // dispatcher, whose destructor takes this same lock.
    procedure = nullptr;
    g.lock();
    ++q->done;
    q->cv.notify_all();
  }
}

class Dispatcher final : public TVqSiteChangeDispatcher {
 public:
  Dispatcher() : queue_(std::make_shared<DispatchQueue>()), thread_(RunQueue, queue_) {}
  ~Dispatcher() override {
    {
      std::lock_guard<std::mutex> g(queue_->lock);
      queue_->stopping = true;
    }
    queue_->cv.notify_all();
    // The last holder may be a procedure on the thread itself: it then ends by itself once
    // the queue is drained, holding the queue, not this object.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  bool Post(std::function<void()> procedure) override {
    {
      std::lock_guard<std::mutex> g(queue_->lock);
      if (queue_->items.size() >= kMaxQueued) {
        const auto now = std::chrono::steady_clock::now();
        if (now - queue_->last_drop_warning > std::chrono::seconds(1)) {
          queue_->last_drop_warning = now;
          DebugPrintProcMsg("Site-change queue full, notification dropped");
        }
        return false;
      }
      queue_->items.push_back(std::move(procedure));
      ++queue_->posted;
    }
    queue_->cv.notify_all();
    return true;
  }

  bool Flush(uint32_t timeout_ms) override {
    std::unique_lock<std::mutex> g(queue_->lock);
    // With 5 posted and 3 done it waits until done reaches 5; a sixth post meanwhile does not
    // prolong it. Called from a procedure on the thread it can only time out, as that procedure is
    // not yet counted as done.
    const uint64_t target = queue_->posted;
    return queue_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return queue_->done >= target; });
  }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  // Declared after queue_, which must exist when the thread starts with it.
  std::thread thread_;
};

std::mutex g_lock;
std::weak_ptr<TVqSiteChangeDispatcher> g_current;

}  // namespace

TVqSiteChangeDispatcherPtr TVqSiteChangeDispatcher::Acquire() {
  std::lock_guard<std::mutex> g(g_lock);
  TVqSiteChangeDispatcherPtr current = g_current.lock();
  if (!current) {
    current = std::make_shared<Dispatcher>();
    g_current = current;
  }
  return current;
}

TVqSiteChangeDispatcherPtr TVqSiteChangeDispatcher::Current() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_current.lock();
}

}  // namespace vq
