// The stream writer's supervisor: one thread that drops a session whose send waits on a link
// that cannot be watched for longer than the writer's send deadline (process clock), and joins
// the senders that have ended (stand-ins idle long enough).
//
// Ownership: the writer holds it; it uses the writer's bindings and sender pool, which outlive
// it. Threading: its own thread, started by the constructor; Join after the pool's Terminate
// ends it, before the pool's JoinAll. Failures: none of its own; a dropped session is logged
// and counted, and its binding ends before the session is disconnected.
#pragma once

#include <cstdint>
#include <thread>

#include "site/stream/stream_bindings.h"
#include "site/stream/stream_senders.h"

namespace vq {

class TVqStreamSupervisor {
 public:
  TVqStreamSupervisor(TVqStreamSenders& senders, TVqStreamBindings& bindings, TVqStreamWriterCounters& counters,
                      uint32_t send_deadline_ms);
  void Join();

 private:
  void Run();

  TVqStreamSenders& senders_;
  TVqStreamBindings& bindings_;
  TVqStreamWriterCounters& counters_;
  const uint32_t send_deadline_ms_;
  std::thread thread_;
};

}  // namespace vq
