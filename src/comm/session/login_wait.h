// How long a "Login" waited for a thread before its user check began. A reader that parks
// leaves its link to the poller, and with the CPUs short a login's bytes may wait there for
// seconds; a user check that starts that late (a gateway's site login on top of it) cannot be
// answered in time, and the host may refuse it at once instead (gateway_server.h).
#pragma once

#include <cstdint>

namespace vq {

// On the thread of a "Login" request's user check, while it runs: the process-clock tick by
// which the poller had found the request's bytes waiting for the link's reader
// (IVqSocket::GetInputSinceMs). One thread's alone; scopes nest.
class TVqLoginWaitScope {
 public:
  explicit TVqLoginWaitScope(uint64_t input_since_ms);
  ~TVqLoginWaitScope();
  TVqLoginWaitScope(const TVqLoginWaitScope&) = delete;
  TVqLoginWaitScope& operator=(const TVqLoginWaitScope&) = delete;

 private:
  uint64_t outer_;
};

// The innermost scope's tick on this thread; 0 outside any, or where the reader took the
// request's bytes as they came (it waited for them on its own thread).
uint64_t CurrentLoginInputSinceMs();

}  // namespace vq
