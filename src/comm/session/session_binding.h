// What a session holds of its link once connected: the channel over it and the task that reads
// it, bound together (SetConnected) and read together under one lock; and the owner's events
// the session reports to, set by Start and taken once by the disconnect.
//
// Ownership: shared references to the channel, the reader task and the events; neither part
// closes or cancels what it holds (the session's disconnect does). Threading: any thread, each
// part under its own lock. Failures: none; a session not yet bound reads null.
#pragma once

#include <mutex>
#include <utility>

#include "comm/channel/tcp_channel.h"
#include "comm/session/session_intf.h"
#include "comm/tasks/comm_thread_task.h"

namespace vq {

class TVqSessionBinding {
 public:
  void Bind(IVqCommunicationThreadTaskPtr reader_thread, IVqTCPServerChannelPtr channel) {
    std::lock_guard<std::mutex> g(lock_);
    reader_thread_ = std::move(reader_thread);
    channel_ = std::move(channel);
  }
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
