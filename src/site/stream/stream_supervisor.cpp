/*
 * One loop sweeps the sender pool, drops the sessions of the bindings reported as stalled and
 * joins the threads reported as ended, until Sweep returns false.
 */
#include "site/stream/stream_supervisor.h"

#include <vector>

#include "core/debug_log.h"

namespace vq {

TVqStreamSupervisor::TVqStreamSupervisor(TVqStreamSenders& senders, TVqStreamBindings& bindings,
                                         TVqStreamWriterCounters& counters, uint32_t send_deadline_ms)
    : senders_(senders), bindings_(bindings), counters_(counters), send_deadline_ms_(send_deadline_ms) {
  // Started in the body, when every member that Run reads is already set.
  thread_ = std::thread([this] { Run(); });
}

void TVqStreamSupervisor::Join() { thread_.join(); }

void TVqStreamSupervisor::Run() {
  SetCurrentThreadName("TVqStreamWriterTCP");
  std::vector<TVqStreamBindingPtr> stalled;
  std::vector<std::thread> finished;
  while (senders_.Sweep(1000, send_deadline_ms_, stalled, finished)) {
    for (auto& b : stalled) {
      bindings_.RetireIfOpen(b);
      ++counters_.stalled_sessions_;
      DebugPrintFmt("TVqStreamWriterTCP: a send on stream %s is blocked for more than %u ms, the session is dropped",
                    GUIDToString(b->stream_id).c_str(), send_deadline_ms_);
      b->session->Disconnect();
    }
    for (auto& t : finished) t.join();
    // Both lists are reused by the next pass; joining a thread a second time would throw.
    stalled.clear();
    finished.clear();
  }
}

}  // namespace vq
