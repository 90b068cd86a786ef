// TVqLinkPoller: one thread that waits for input on every idle link of the process, so that an
// idle link holds no thread of its own.
//
// A link's reader that finds nothing to read parks its task (comm_thread_task.h): the task hands
// the socket's descriptor to the poller and lets its worker go. When the descriptor becomes
// readable, or the link is shut down or fails, the poller removes the watch and calls the
// watch's `ready` once, which queues the next stint of the reader on the pool.
//
// Ownership: the process has at most one poller, shared by the communication task managers
// (Shared); its thread is joined when the last holder lets go.
// Threading: Watch from any thread; `ready` runs on the poller's thread and must not block (it
// queues work). Nothing else runs there.
// Failures: Watch raises EVqLinkPoller when the system refuses the watch (nothing is watched).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqLinkPoller, Exception);

class TVqLinkPoller {
 public:
  // The process's poller, started when nobody held one. Any thread.
  static std::shared_ptr<TVqLinkPoller> Shared();

  TVqLinkPoller();
  // Stops and joins the thread; watches still registered are dropped without their call.
  ~TVqLinkPoller();
  TVqLinkPoller(const TVqLinkPoller&) = delete;
  TVqLinkPoller& operator=(const TVqLinkPoller&) = delete;

  // Calls `ready` once when fd has input, is hung up or failed. The caller keeps fd open (and
  // its number its own) until `ready` ran: a close meanwhile must only shut the socket down.
  void Watch(int fd, std::function<void()> ready);
  // Watches registered and not yet fired (tests, diagnostics). Any thread.
  size_t GetWatchCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
};
using TVqLinkPollerPtr = std::shared_ptr<TVqLinkPoller>;

}  // namespace vq
