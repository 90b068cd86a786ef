/*
 * Lifts a late frame's time: after 100, a frame at 90 becomes 101.
 */
#include "live/frame_time_rule.h"

namespace vq {

void TVqFrameTimeRule::Move(TVqVideoFrame& frame) {
  if (frame.FImageTime <= FLastTime) {
    // A nonzero site time stays, so a second move keeps the first original.
    if (frame.FSiteImageTime == 0) frame.FSiteImageTime = frame.FImageTime;
    frame.FImageTime = FLastTime + 1;
  }
}

}  // namespace vq
