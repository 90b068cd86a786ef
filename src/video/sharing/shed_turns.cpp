/*
 * Keeps each camera's last noted step and time in one locked table, from which DeepSteps reads the
 * others' levels; entries heard too long ago are skipped there but stay until Forget.
 */
#include "video/sharing/shed_turns.h"

#include <algorithm>
#include <cstddef>
#include <functional>

namespace vq {

void TVqShedTurns::Note(const void* who, size_t level, uint64_t now) {
  std::lock_guard<std::mutex> g(FLock);
  FCameras[who] = {level, now};
}

void TVqShedTurns::Forget(const void* who) {
  std::lock_guard<std::mutex> g(FLock);
  FCameras.erase(who);
}

TVqShedTurns::TDeepSteps TVqShedTurns::DeepSteps(const void* who, uint64_t now) {
  std::lock_guard<std::mutex> g(FLock);
  FLevels.clear();
  TDeepSteps steps;
  for (const auto& [other, c] : FCameras) {
    // A later tick than ours: heard from on another thread since our clock was read.
    if (other == who || (now > c.Heard && now - c.Heard > kShedTurnsHeardMs)) continue;
    steps.Deepest = std::max(steps.Deepest, c.Level);
    FLevels.push_back(c.Level);
  }
  if (FLevels.empty()) return {};
  // Three tenths, rounded up: of seven others count is 3, so levels 4, 4, 2, 1, 1, 1, 0 give
  // Shared 2 while Deepest is 4.
  const size_t count = std::max<size_t>(1, (FLevels.size() * kShedDeepShareTenths + 9) / 10);
  std::nth_element(FLevels.begin(), FLevels.begin() + std::ptrdiff_t(count - 1), FLevels.end(), std::greater<>());
  steps.Shared = FLevels[count - 1];
  return steps;
}

bool TVqShedTurns::TakeHeldTurn(uint64_t now) {
  std::lock_guard<std::mutex> g(FLock);
  // FAnyHeld lets the first turn through even while the clock still reads under 500.
  if (FAnyHeld && now < FLastHeld + kShedHeldTurnMs) return false;
  FAnyHeld = true;
  FLastHeld = now;
  return true;
}

}  // namespace vq
