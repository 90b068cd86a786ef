#pragma once

#include <cstddef>

#include "core/clock.h"

namespace vq {

// The first of `count` ascending times that is after `target` (std::upper_bound's answer).
// The playback clock asks at every step. The loop halves by the count alone, so it runs the
// same number of steps for every target, and its one comparison a step only moves the base:
// at the cache's 150 times it measured faster than std::upper_bound (playback_cache_bench).
inline const TUTCTime* FirstTimeAfter(const TUTCTime* first, size_t count, TUTCTime target) {
  if (count == 0) return first;
  const TUTCTime* base = first;
  while (count > 1) {
    const size_t half = count / 2;
    base = base[half - 1] <= target ? base + half : base;
    count -= half;
  }
  return base + (*base <= target ? 1 : 0);
}

}  // namespace vq
