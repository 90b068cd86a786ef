// What may end a link's linger early on this thread (TVqTCPSocket::HasInput's short wait for the
// link's next bytes). The link poller names its set's epoll descriptor here for the stints its
// threads run: a set is served by one thread while its stints are short, so a stint lingering on
// its own link held the input of the set's other links until the linger ran out (a call's answer
// on another link of the set waited the whole 200 us, and then its link stopped lingering).
// A hand-off between objects on one thread: set by the link poller's thread as it starts
// (link_poller.cpp), read by the socket's linger (TVqTCPSocket::HasInput, which sets `broke`)
// and taken back by the channel's read (tcp_channel.cpp). Threading: each thread's own.
#pragma once

#include <atomic>

namespace vq {

struct TVqLingerBreak {
  // Readable while other links of this thread's set have input; -1: none.
  int fd = -1;
  // True while another thread waits for that input itself: a linger then leaves it to that one.
  const std::atomic<bool>* others_look = nullptr;
  // Set by a linger that the descriptor ended rather than the link's own bytes or the time;
  // whoever asked takes it back (std::exchange) after the wait.
  bool broke = false;
};

inline TVqLingerBreak& CurrentLingerBreak() noexcept {
  thread_local TVqLingerBreak linger_break;
  return linger_break;
}

}  // namespace vq
