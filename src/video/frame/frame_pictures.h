// TVqFramePictures: the decoding part of a video frame: the picture cache with the decoders the
// frame's decodes leave (IVqVideoFramePictures), and the decode flags, stream information and
// decoder inheritance (IVqVideoFrameDecoders). A decode runs on the decode road
// (TVqFrameDecoding, video_frame_decode.cpp), which reaches down the reference chain.
//
// Ownership: the third part of TVqVideoFrame (video_frame_object.h), above the record fields
//   (the links it walks) and the lazily read data (the lock, the data it decodes). It holds the
//   previous group's frame for decoder inheritance (a key frame only); the frame releases that
//   link with its other links when it goes back to its pool. The caches are made on the first
//   decode and kept while the frame is pooled (TVqFrameDecodeCache).
// Threading: any thread. Pictures and re-encodings are read without the lock; decoders, the
//   inheritance link and what a decode determines change only under the frame's lock, and a
//   step that goes on to the reference frame takes its lock after its own (newer before
//   older). The flags are atomic and read without a lock.
// Failures: a decode that cannot be made raises EVqVideoMonitoringException "Unable to decode
//   videoframe" and marks the frame corrupt for good; pictures cached before stay.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "video/frame/frame_decode_cache.h"
#include "video/frame/frame_lazy_data.h"
#include "video/video_codec.h"

namespace vq {

class TVqFramePictures : public TVqFrameLazyData {
 public:
  IVqImagePtr GetImage(TVqPixelFormat pixel_format, bool rotate) override;
  IVqImagePtr GetCachedImage(TVqPixelFormat pixel_format, bool rotate) override;
  IVqImagePtr GetCachedImage(std::span<const TVqPixelFormat> pixel_formats, bool rotate) override;
  IVqImagePtr DecodeImage(int32_t scale_down, TVqPixelFormat pixel_format, bool rotate, bool exact_scale,
                          bool clear_older_images) override;
  IVqImagePtr DecodeImage(const TVqImageRequest& request, SwsContext*& scaler) override;
  IVqImagePtr GetImageBySize(TVqSize target_size, TVqPixelFormat pixel_format, bool rotate) override;
  IVqImagePtr GetImageByWidth(int32_t min_width, TVqPixelFormat pixel_format, bool rotate) override;
  IVqMemPtr GetRecompressedFrame(int32_t scale_down) override;

  void ClearImages(int32_t scale_down, std::span<const TVqPixelFormat> pixel_formats, bool include_reference_frame,
                   bool include_decoders) override;
  void ClearImages(int32_t scale_down, TVqPixelFormat pixel_format, bool include_reference_frame,
                   bool include_decoders) override;
  void ClearImages(std::span<const TVqPixelFormat> pixel_formats, bool include_reference_frame) override;
  void ClearImages(TVqPixelFormat pixel_format, bool include_reference_frame) override;
  void ClearImagesUpToReference(std::span<const TVqPixelFormat> pixel_formats) override;

  bool HasFlag(TVqVideoFrameFlags flags) const override {
    return (FFlags.load(std::memory_order_relaxed) & flags) == flags;
  }
  void SetFlag(TVqVideoFrameFlags flags) override { FFlags.fetch_or(flags, std::memory_order_relaxed); }
  void SetGOPSize(int32_t gop_size) override { FGOPSize = gop_size; }

  bool HasDecodersReferenceFrame() override;
  void ReleaseDecoders() override;
  IVqVideoDecoderPtr GetDecoder(TVqPixelFormat pixel_format, int32_t scale_index, bool take) override;
  void SetStreamInfo(int32_t speed_in_bps, double fps, const IVqVideoFramePtr& previous_frame) override;

  // Whether the frame has made its decode caches (a frame that was never decoded has not).
  bool HasDecodeSlots() const { return FCache.IsMade(); }

 protected:
  // Lets go of every picture, decoder and re-encoding and of what decodes determined; the
  // inheritance link is moved out by the frame beforehand.
  void ResetPictures();

  TVqAcquirePerformance FPerfData;
  TVqVideoFramePtr FDecodersReferenceFrame;  // locked
  TVqFrameDecodeCache FCache;
  std::atomic<bool> FCorrupt{false};
  // A key frame: its group's decoding began (a decoder was opened for it or inherited).
  std::atomic<bool> FGroupDecoded{false};
  std::atomic<TVqVideoFrameFlags> FFlags{0};
  int32_t FGOPSize = 0;
  int32_t FMaxRecompressScaleDown = 0;  // determined on first use, under the lock

 private:
  friend class TVqFrameDecoding;
};

}  // namespace vq
