// The most of something a machine holds, found by stepping: doubling from a first count while
// it holds, then halving the gap between the last that held and the first that did not, to a
// twentieth of the count (kStepResolution) or max_steps counts. A ratio of two such counts
// (phones against ffmpeg transcodes) is then known to a few per cent, not the tenth a step of
// ten per cent leaves it to. A count that fails is tried again, up to `retries`
// times, and holds if any try held: on a shared machine a neighbour's burst can stall one
// try's window, which fails a single phone's p10 at any count, and one such try would end the
// doubling or pull the search down for good.
#pragma once

#include <algorithm>
#include <functional>

namespace vq::tools {

// The search ends once the gap is at most the count held over this.
inline constexpr int kStepResolution = 20;

struct StepResult {
  int held = 0;       // the most that held (0: none did)
  int failed_at = 0;  // the least that did not (0: none failed; the ceiling held)
};

// holds(n) runs one try; false from stop() ends the search where it is.
inline StepResult StepForMax(int first, int ceiling, int max_steps, const std::function<bool(int)>& holds,
                             const std::function<bool()>& stop, int retries = 0) {
  StepResult r;
  int n = std::max(1, std::min(first, ceiling));
  for (int step = 0; step < max_steps && !stop(); ++step) {
    bool held = holds(n);
    for (int retry = 0; !held && retry < retries && !stop(); ++retry) held = holds(n);
    if (held) {
      r.held = std::max(r.held, n);
    } else {
      r.failed_at = r.failed_at == 0 ? n : std::min(r.failed_at, n);
    }
    if (stop()) break;
    if (r.failed_at == 0) {
      if (r.held >= ceiling) break;
      n = std::min(r.held * 2, ceiling);
    } else {
      if (r.failed_at - r.held <= std::max(1, r.held / kStepResolution)) break;
      n = r.held + (r.failed_at - r.held) / 2;
    }
  }
  return r;
}

}  // namespace vq::tools
