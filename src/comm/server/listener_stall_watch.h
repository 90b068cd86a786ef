// Notices a listener that stopped accepting while links wait in its queue. Under overload a
// listener once accepted nothing for minutes with a hundred links queued, and nothing said so;
// a look from another thread once a second sees it whatever holds the accepting thread (its
// wait, the handler, a lock). A stall is logged once it has lasted StallMs, again every
// RepeatMs while it lasts, and its end is logged too.
//
// Threading: one thread calls Look; nothing is shared. Times are the injectable clock's.
#pragma once

#include <cstdint>

#include "comm/transport/tcp_listener.h"

namespace vq {

class TVqListenerStallWatch {
 public:
  static constexpr uint64_t kStallMs = 5000;
  static constexpr uint64_t kRepeatMs = 30000;

  explicit TVqListenerStallWatch(int port) : port_(port) {}

  // One look at the listener: its queue, how many links it has taken off it, and where its
  // accepting thread is. Logs as described above.
  void Look(uint32_t queued, uint64_t dequeued, TcpListener::Phase phase);

 private:
  const int port_;
  uint64_t seen_dequeued_ = 0;
  bool stalled_ = false;       // links wait and none has been taken off since stalled_since_
  uint64_t stalled_since_ = 0;
  uint64_t last_line_ = 0;     // 0: this stall not logged yet
};

}  // namespace vq
