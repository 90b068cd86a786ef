/*
 * Counts live uses under one lock, so Cut can clear the engine and wait for zero.
 */
#include "playback/playback_engine_link.h"

namespace vq {

TVqPlaybackEngineLink::TUse::~TUse() {
  if (FLink) FLink->EndUse();
}

TVqPlaybackEngineLink::TUse TVqPlaybackEngineLink::Use() {
  std::lock_guard<std::mutex> g(FLock);
  if (!FEngine) return {};
  ++FUses;
  return TUse(this, FEngine);
}

void TVqPlaybackEngineLink::EndUse() {
  bool idle = false;
  {
    std::lock_guard<std::mutex> g(FLock);
    // With two uses open at the cut, only the second to end wakes it.
    idle = --FUses == 0 && !FEngine;
  }
  if (idle) FIdle.notify_all();
}

void TVqPlaybackEngineLink::Cut() {
  std::unique_lock<std::mutex> g(FLock);
  FEngine = nullptr;
  FIdle.wait(g, [&] { return FUses == 0; });
}

}  // namespace vq
