// What a frame reader uses to fill a frame it has just taken from a pool: the compressed data
// or its layers, the frames it refers to, a picture the record carried, the motion infos. The
// plain record fields (times, flags, sizes) it writes on the frame itself.
//
// Ownership: borrows the frame; made and dropped within one fill.
// Threading: only while the filling thread alone holds the frame, before it is shared; the
//   record fields are read without a lock afterwards. LinkDecodersReferenceFrame takes the
//   frame's lock and then the previous frame's (newer before older).
// Failures: nothing raises; data that is not a custom frame is taken as native, its format
//   read at once and left undetermined when the imaging layer cannot read it.
#pragma once

#include <vector>

#include "video/frame/video_frame_object.h"

namespace vq {

class TVqVideoFrameFiller {
 public:
  explicit TVqVideoFrameFiller(TVqVideoFrame& frame) : FFrame(frame) {}

  // The compressed data; a custom frame's header gives format and size at once.
  void SetFrame(const IVqMemPtr& frame);
  void SetLayers(std::vector<IVqMemPtr> layers);
  // Links the reference frame and, through it, the key frame of the group.
  void LinkReferenceFrame(const IVqVideoFramePtr& reference_frame);
  // A key frame of a live stream keeps the previous frame for decoder inheritance when that
  // frame's group was decoded (and cuts that group loose from the one before either way).
  void LinkDecodersReferenceFrame(const IVqVideoFramePtr& previous_frame);
  // The picture cache entry at [rotation][format][scale 1] (a picture the record carried); a
  // picture in a format without a cache slot is not kept.
  void PutImage(TVqRotationType rotation, const IVqImagePtr& image);
  TVqVideoFrameMotionInfos& MotionInfos() { return FFrame.FMotionInfos; }

 private:
  TVqVideoFrame& FFrame;
};

}  // namespace vq
