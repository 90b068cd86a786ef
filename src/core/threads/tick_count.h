// The 64-bit millisecond tick count that never wraps, and deadlines in 32-bit ticks. Both read
// the injectable clock.
#pragma once

#include <cstdint>

namespace vq {

// Extends the clock's 32-bit tick to 64 bits by counting its wraps; starts at 2^32 plus the
// 32-bit tick. A wrap is noticed as long as the count is read at least once per wrap period.
class TVqTickCount64 {
 public:
  // Restarts the count (the runtime calls it once at start; tests after changing the clock).
  static void InitTickCount64();
  // Any thread.
  static int64_t GetTickCount64();
};

inline int64_t GetTickCount64() { return TVqTickCount64::GetTickCount64(); }

// A deadline in 32-bit ticks; Init(-1) never expires.
struct TVqTimeout {
  uint32_t EndTick = 0;
  bool Infinite = false;

  void Init(int32_t ATimeoutMs);
  // True with the remaining ms (0xFFFFFFFF when infinite) while the deadline has not passed;
  // false, leaving ARemaining untouched, once it has.
  bool GetRemaining(uint32_t& ARemaining) const;
};

}  // namespace vq
