// The thread that delivers site-change notifications: one per process, in place of a host's
// main thread. Procedures run one at a time in the order they were posted. The queue holds at
// most kMaxQueued procedures; a post beyond that is dropped with a log line (at most one line
// per second). The thread is started by the first holder and joined when the last holder lets
// go, after it has run everything posted before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vq {

class TVqSiteChangeDispatcher;
using TVqSiteChangeDispatcherPtr = std::shared_ptr<TVqSiteChangeDispatcher>;

class TVqSiteChangeDispatcher {
 public:
  static constexpr size_t kMaxQueued = 4096;

  // The process's dispatcher, started when no holder has it.
  static TVqSiteChangeDispatcherPtr Acquire();
  // The running dispatcher or null; never starts one.
  static TVqSiteChangeDispatcherPtr Current();

  virtual ~TVqSiteChangeDispatcher() = default;
  // Queues the procedure; false when the queue is full. An exception from the procedure is
  // logged and the next one runs.
  virtual bool Post(std::function<void()> procedure) = 0;
  // Waits until everything posted before this call has run; false after timeout_ms.
  virtual bool Flush(uint32_t timeout_ms) = 0;
};

}  // namespace vq
