// What a session holds of its link once connected: the channel over it and the task that reads
// it, bound together (SetConnected) and read together under one lock; and the owner's events
// the session reports to, set by Start and taken once by the disconnect.
//
// Ownership: shared references to the channel, the reader task and the events; neither part
// closes or cancels what it holds (the session's disconnect does). A channel once bound is kept
// until the binding goes, so the bound channel can be read without the lock (a video session
// sends on it for every frame). Threading: any thread, each part under its own lock but for
// Bound. Failures: none; a session not yet bound reads null.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "comm/channel/tcp_channel.h"
#include "comm/session/session_intf.h"
#include "comm/tasks/comm_thread_task.h"

namespace vq {

class TVqSessionBinding {
 public:
  void Bind(IVqCommunicationThreadTaskPtr reader_thread, IVqTCPServerChannelPtr channel) {
    std::lock_guard<std::mutex> g(lock_);
    reader_thread_ = std::move(reader_thread);
    // One bound before stays alive: a sender may be using it through Bound.
    if (channel_) earlier_.push_back(std::move(channel_));
    channel_ = std::move(channel);
    bound_.store(channel_.get(), std::memory_order_release);
  }
  // The channel bound last, without the lock; it lives as long as this binding.
  IVqTCPServerChannel* Bound() const { return bound_.load(std::memory_order_acquire); }
  IVqTCPServerChannelPtr Channel() const {
    std::lock_guard<std::mutex> g(lock_);
    return channel_;
  }
  IVqCommunicationThreadTaskPtr ReaderThread() const {
    std::lock_guard<std::mutex> g(lock_);
    return reader_thread_;
  }

 private:
  mutable std::mutex lock_;
  IVqTCPServerChannelPtr channel_;
  IVqCommunicationThreadTaskPtr reader_thread_;
  std::vector<IVqTCPServerChannelPtr> earlier_;
  std::atomic<IVqTCPServerChannel*> bound_{nullptr};
};

class TVqSessionEventsSlot {
 public:
  void Set(IVqSessionEventsPtr events) {
    std::lock_guard<std::mutex> g(lock_);
    events_ = std::move(events);
  }
  IVqSessionEventsPtr Get() {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  // The events, left empty: the owner hears of the session's end once.
  IVqSessionEventsPtr Take() {
    std::lock_guard<std::mutex> g(lock_);
    IVqSessionEventsPtr events = std::move(events_);
    events_.reset();
    return events;
  }

 private:
  std::mutex lock_;
  IVqSessionEventsPtr events_;
};

}  // namespace vq
