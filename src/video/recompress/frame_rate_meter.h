// The rate a camera's pictures come at, measured over their times, for an encoder that spends
// its bit rate over the frames it is told come in a second: a 10 fps camera encoded as if it
// sent 30 would get a third of its rate.
//
// The first picture only starts the measure (an encoder made for it assumes 30 fps, so the
// first picture goes out at once); the first interval gives the camera's rate, and an encoder
// at another rate is worth making anew at it (starting with a key frame) rather than spending a
// whole group of pictures at the wrong rate; each kWindow intervals after it give a steadier
// rate, which a running encoder takes at its next key frame. Times that go back start anew.
//
// No lock: the encoder's owner feeds it from one thread at a time.
#pragma once

#include <cstdint>

#include "core/clock.h"

namespace vq {

class TVqFrameRateMeter {
 public:
  static constexpr int32_t kAssumedFps = 30;
  static constexpr int32_t kWindow = 30;

  enum class TChange {
    None,
    First,   // the first interval's rate differs from the one assumed
    Steady,  // a window's rate differs from the last one
  };

  // Takes the next picture's time; says whether the rate it gives is new.
  TChange Add(TUTCTime time);
  // The rate measured so far (kAssumedFps before the first interval, and while the times do
  // not move), 1 to 60.
  int32_t GetFps() const { return FFps; }

 private:
  int32_t FFps = kAssumedFps;
  bool FTimed = false;      // a picture's time has started the measure
  bool FRateKnown = false;  // the first interval was measured
  TUTCTime FWindowStart = 0;
  int32_t FWindowIntervals = 0;
};

}  // namespace vq
