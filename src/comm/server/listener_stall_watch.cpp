/*
 * Tells a stalled listener from an idle or working one by comparing the accept count of successive
 * looks. A look that finds links queued and the count unchanged starts or continues a stall; a
 * changed count or an empty queue ends it.
 */
#include "comm/server/listener_stall_watch.h"

#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {

namespace {

const char* PhaseText(TcpListener::Phase phase) {
  switch (phase) {
    case TcpListener::Phase::kWaiting:
      return "waiting for the socket to become readable";
    case TcpListener::Phase::kAccepting:
      return "taking a link off the queue";
    case TcpListener::Phase::kOutside:
      break;
  }
  return "handing the last link over, outside the accept";
}

}  // namespace

void TVqListenerStallWatch::Look(uint32_t queued, uint64_t dequeued, TcpListener::Phase phase) {
  const uint64_t now = Clock().TickMs();
  const bool progress = dequeued != seen_dequeued_;
  seen_dequeued_ = dequeued;
  if (progress || queued == 0) {
    // A stall too short to have been logged also ends without a line.
    if (stalled_ && last_line_ != 0) {
      DebugPrintFmt("TcpListener: port %d accepts again after %llu s", port_,
                    static_cast<unsigned long long>((now - stalled_since_) / 1000));
    }
    stalled_ = false;
    return;
  }
  // The first look without progress only starts the clock. With looks at 0, 1000, 2000 ms and so
  // on, the first line comes at 5000 and the next at 35000.
  if (!stalled_) {
    stalled_ = true;
    stalled_since_ = now;
    last_line_ = 0;
    return;
  }
  const uint64_t stalled_for = now - stalled_since_;
  if (stalled_for < kStallMs) return;
  if (last_line_ != 0 && now - last_line_ < kRepeatMs) return;
  last_line_ = now;
  DebugPrintFmt("TcpListener: %u links wait in the queue of port %d and none was accepted for %llu s; the "
                "accepting thread is %s",
                queued, port_, static_cast<unsigned long long>(stalled_for / 1000), PhaseText(phase));
}

}  // namespace vq
