/*
 * Keeps one mutex-guarded count whose low half is the last tick read and whose high half counts
 * wraps; timeouts hold just their own end tick.
 */
#include "core/threads/tick_count.h"

#include <mutex>

#include "core/threads/clock_wait.h"

namespace vq {

namespace {

struct TickState {
  std::mutex lock;
  uint64_t value = 0;
  bool initialised = false;

  void InitLocked() {
    value = (uint64_t{1} << 32) | threads::NowTick32();
    initialised = true;
  }
};

TickState& Ticks() {
  static TickState state;
  return state;
}

}  // namespace

void TVqTickCount64::InitTickCount64() {
  TickState& s = Ticks();
  std::lock_guard<std::mutex> guard(s.lock);
  s.InitLocked();
}

int64_t TVqTickCount64::GetTickCount64() {
  TickState& s = Ticks();
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.initialised) s.InitLocked();
  // Read under the lock: a tick taken before it could be stored after a newer one and pass for a
  // wrap.
  const uint32_t t = threads::NowTick32();
  uint64_t high = s.value >> 32;
  // Last low half 0xFFFFFFF0, t 5: high goes from 1 to 2, giving 0x200000005.
  if (t < static_cast<uint32_t>(s.value)) ++high;
  s.value = (high << 32) | t;
  return static_cast<int64_t>(s.value);
}

void TVqTimeout::Init(int32_t ATimeoutMs) {
  Infinite = ATimeoutMs == -1;
  if (!Infinite) EndTick = threads::NowTick32() + static_cast<uint32_t>(ATimeoutMs);
}

bool TVqTimeout::GetRemaining(uint32_t& ARemaining) const {
  if (Infinite) {
    ARemaining = 0xFFFFFFFFu;
    return true;
  }
  // The signed difference survives a wrap: end 0x10 minus now 0xFFFFFFF0 is 32. Zero still counts
  // as remaining.
  const int32_t d = static_cast<int32_t>(EndTick - threads::NowTick32());
  if (d < 0) return false;
  ARemaining = static_cast<uint32_t>(d);
  return true;
}

}  // namespace vq
