// TVqVideoFrame, the one implementation of IVqVideoFrame (video_frame.h), and the pool object
// it is. The frame is its parts, one above the other, each with its own state and its faces of
// the interface: the record fields with the links to the key and reference frames
// (TVqFrameFields, frame_fields.h), the lock with the compressed data read on first use and the
// motion infos (TVqFrameLazyData, frame_lazy_data.h), and the picture cache with the decoders
// and decoder inheritance (TVqFramePictures, frame_pictures.h, decoding on the road of
// video_frame_decode.cpp). This class adds the frame's life in its pool: what a frame taken
// from the pool starts with, and what a returned one lets go of.
//
// Ownership: made and kept by a frame pool (video_frame_pool.h), handed out reference counted;
//   the last reference returns it. The frame readers and CreateKeyVideoFrame fill its record
//   fields directly, and its data, layers and links through TVqVideoFrameFiller
//   (video_frame_filler.h), while no one else holds the frame; everything else goes through
//   the interface.
// Threading: the pool runs DoAcquire and DoRelease while nobody else holds the frame; the parts
//   say how the rest is shared.
// Failures: the pool hooks raise nothing; a frame's last reference releases a long chain of
//   frames one after the other, not recursively (no stack depth per frame).
#pragma once

#include <memory>

#include "core/pool.h"
#include "video/frame/frame_pictures.h"

namespace vq {

class TVqVideoFrame final : public TVqFramePictures, public TVqInterfacedPoolObject {
 public:
  explicit TVqVideoFrame(IVqInterfacePoolPtr pool);
  ~TVqVideoFrame() override;

  // The frame behind an interface reference (every frame is a TVqVideoFrame; nullptr for
  // nullptr). A type test rather than a dynamic_cast, which walked the class tree for every
  // frame read and linked.
  static TVqVideoFramePtr From(const IVqVideoFramePtr& frame);
  static TVqVideoFramePtr From(IVqVideoFramePtr&& frame);

  // Bytes one idle frame object takes (for the pool's memory figure); a frame that was
  // decoded keeps TVqFrameDecodeCache::SlotBytes() more.
  static size_t ObjectBytes() { return sizeof(TVqVideoFrame); }

 protected:
  void DoAcquire() override;
  void DoRelease() override;

 private:
  friend class TVqVideoFrameFiller;
};

}  // namespace vq
