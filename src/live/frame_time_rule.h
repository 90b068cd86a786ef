// The live intake's picture times: what a sub-stream hands its subscribers rises from one frame
// to the next. A frame whose picture time is not after the last image frame's is given that
// time + 1 ms; the time the site sent stays on the frame beside it
// (IVqVideoFrame::GetSiteImageTime), and the camera's shared video knows frames by that one, as
// every user's subscription brings the frame with it whatever this rule made of it here.
//
// The rule holds within one session: a site that starts a stream again sends from its latest key
// frame, which the session before may have sent already, and a camera whose clock was set back
// sends older times from then on. Carried over from one session to the next, the last time made
// every frame of the new one "not after" it, and moved on by 1 ms a frame: a camera set back an
// hour crawled on at a millisecond a frame.
//
// Threading: the sub-stream's, under its lock.
#pragma once

#include "core/utc_time.h"
#include "video/frame/video_frame_object.h"

namespace vq {

class TVqFrameTimeRule {
 public:
  // A session starts: its frames are measured against each other only.
  void Restart() { FLastTime = 0; }
  // Moves the frame's time past the last image frame's when it is not after it. Not for frames
  // from before an alarm, which come behind the stream's own by the site's choice.
  void Move(TVqVideoFrame& frame);
  // The frame goes to the subscribers: an image frame's time becomes the last (a loss-of-signal
  // frame's does not).
  void Passed(const IVqVideoFrame& frame) {
    if (frame.GetFrameType() == vftImage) FLastTime = frame.GetImageTime();
  }
  TUTCTime GetLastTime() const { return FLastTime; }

 private:
  TUTCTime FLastTime = 0;
};

}  // namespace vq
