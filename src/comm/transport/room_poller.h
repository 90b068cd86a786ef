// TVqRoomPoller: one thread that waits until sockets a writer could not write to without
// waiting can take bytes again, so a link whose peer has stopped reading holds no thread of
// the writer's. A writer that got less than its whole message onto a link (IVqSocket::TryWrite)
// asks for a watch and goes on with other links; when the socket has room again, or fails, or
// is shut down, the poller runs the watch's call once and the writer tries again.
//
// Ownership: the owner (a stream writer) holds the poller; each armed watch holds its socket,
// and the socket's descriptor stays the socket's own (IVqSocket::BeginRoomWatch) until the
// watch has fired or been dropped.
// Threading: Watch from any thread; the calls run on the poller's thread, one at a time, and
// must not block (they hand the link back to whoever writes it). The destructor stops the
// thread and waits for it; it must not run on the poller's thread.
// Failures: Watch returns false when the socket has no descriptor to watch or the system
// refuses the watch (the call never runs); a call that raises is logged.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "comm/transport/vq_socket.h"
#include "core/exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqRoomPoller, Exception);

class TVqRoomPoller {
 public:
  // thread_name: what the poller's thread is called (the owner's name first, so its threads
  // count as the owner's). Raises EVqRoomPoller when the system refuses the poller.
  explicit TVqRoomPoller(const std::string& thread_name);
  // Watches still armed are dropped without their call.
  ~TVqRoomPoller();
  TVqRoomPoller(const TVqRoomPoller&) = delete;
  TVqRoomPoller& operator=(const TVqRoomPoller&) = delete;

  // Runs `ready` once, on the poller's thread, when the socket can take bytes, has failed or
  // was shut down. One watch per socket at a time.
  bool Watch(const IVqSocketPtr& socket, std::function<void()> ready);
  // Watches armed and not yet fired (tests, diagnostics). Any thread.
  size_t GetWatchCount() const;

 private:
  struct Entry;
  void Run();
  // Takes the entry's descriptor out of the epoll set and ends its use. No lock held.
  void Release(Entry* entry);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  mutable std::mutex lock_;
  std::unordered_set<Entry*> armed_;  // under lock_
  bool stop_ = false;                 // under lock_
  std::thread thread_;
};

}  // namespace vq
