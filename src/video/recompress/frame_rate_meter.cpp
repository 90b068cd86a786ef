/*
 * Counts intervals since the window's first picture and turns them into whole frames a second when
 * the window closes.
 */
#include "video/recompress/frame_rate_meter.h"

#include <algorithm>

namespace vq {

TVqFrameRateMeter::TChange TVqFrameRateMeter::Add(TUTCTime time) {
  if (!FTimed || time < FWindowStart) {
    FTimed = true;
    FWindowStart = time;
    FWindowIntervals = 0;
    return TChange::None;
  }
  ++FWindowIntervals;
  if (FRateKnown && FWindowIntervals < kWindow) return TChange::None;
  const TUTCTime span_ms = time - FWindowStart;
  const int64_t intervals = FWindowIntervals;
  FWindowStart = time;
  FWindowIntervals = 0;
  const bool first = !FRateKnown;
  FRateKnown = true;
  if (span_ms <= 0) return TChange::None;
  // Half the span is added to round to nearest: 30 intervals in 2000 ms give (30000 + 1000) / 2000
  // = 15.
  const auto fps = static_cast<int32_t>(std::clamp<int64_t>((intervals * 1000 + span_ms / 2) / span_ms, 1, 60));
  if (fps == FFps) return TChange::None;
  FFps = fps;
  return first ? TChange::First : TChange::Steady;
}

}  // namespace vq
