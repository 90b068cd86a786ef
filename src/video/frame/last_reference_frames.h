// The last reference frame of each temporal layer of a stream, from which the live frame
// reader links a new frame to the frame it refers to. A frame of layer t refers to the newest
// reference frame of layer t or below, unless the nearest set layer below it was lost.
// No lock of its own: its owner serializes every call (a live sub-stream reads, links and
// takes in its frames under its own lock, which every frame of every subscription passes).
#pragma once

#include <cstdint>
#include <vector>

#include "video/frame/video_frame.h"

namespace vq {

class TVqLastReferenceFramesForTemporalIDs {
 public:
  void Clear();
  // A reference frame becomes the last one of its temporal ID (entries above it go); any
  // other frame changes nothing.
  void SetReferenceFrame(const IVqVideoFramePtr& frame);
  // The layer lost its last reference frame (entries above it go).
  void DropReferenceFrame(int32_t temporal_id);
  IVqVideoFramePtr GetLastReferenceFrameForTemporalID(int32_t temporal_id) const;
  // Entries held now (for inspection).
  size_t Size() const;

 private:
  struct TTemporalIDItem {
    bool Dropped = false;
    IVqVideoFramePtr ReferenceFrame;
  };
  void SetEntry(int32_t temporal_id, const IVqVideoFramePtr& frame);

  std::vector<TTemporalIDItem> FTemporalIDs;
};

}  // namespace vq
