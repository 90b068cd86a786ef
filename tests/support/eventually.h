// A bounded real-time wait for a hand-off between real threads or processes. Time rules of the
// code under test run on the manual clock instead; this only waits for the other side to get
// there, with a limit generous enough for a loaded two-core machine.
#pragma once

#include <chrono>
#include <thread>

namespace vq::testing {

// Polls `pred` until it holds (true) or `limit` has passed (false, after one last look).
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vq::testing
