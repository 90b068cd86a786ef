// The decode caches of one video frame: for each pixel format and scale, the warm decoder the
// frame's decode left, the memory-mapped container reverse playback parks a group's pictures
// in, and one picture per rotation; beside them the frame's JPEG re-encodings.
//
// Ownership: held by value in its frame. The slots are made on the frame's first decode and
//   kept while the frame is pooled: most frames are only passed on and never decoded, and with
//   the 4.6 KB of slots inline every frame of a camera's retained group lay on pages of its
//   own, which the live intake touched frame after frame.
// Threading: pictures and re-encodings are atomic entries, read and stored without a lock, and
//   a reader may make the slots first (they are published once with release order). Decoders
//   and containers are read and changed only under the owning frame's lock; Reset only while
//   nobody else holds the frame (the pool's release and acquire).
// Failures: a pixel format outside the slots (-1..10) raises EVqVideoDecoder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/mem.h"
#include "video/frame/mmf_container.h"
#include "video/frame/video_frame_types.h"
#include "video/image.h"
#include "video/video_codec.h"

namespace vq {

class TVqFrameDecodeCache {
 public:
  using ImageSlot = std::atomic<IVqImagePtr>;
  // Re-encodings at scale indexes 1..3 (scale 1 is the compressed data itself).
  static constexpr size_t kRecompressedSlots = 3;

  TVqFrameDecodeCache() = default;
  ~TVqFrameDecodeCache() { delete FSlots.load(std::memory_order_acquire); }
  TVqFrameDecodeCache(const TVqFrameDecodeCache&) = delete;
  TVqFrameDecodeCache& operator=(const TVqFrameDecodeCache&) = delete;

  // The entries at [rotation][format][scale index]; each makes the slots when the frame has none.
  ImageSlot& Image(TVqRotationType rotation, TVqPixelFormat pixel_format, int32_t index) {
    const size_t slot = UseSlot(pixel_format, index);
    return Slots().Images[size_t(rotation) * kSlotCount + slot];
  }
  IVqVideoDecoderPtr& Decoder(TVqPixelFormat pixel_format, int32_t index) {
    const size_t slot = UseSlot(pixel_format, index);
    return Slots().Decoders[slot];
  }
  IVqMMFContainerPtr& MMF(TVqPixelFormat pixel_format, int32_t index) {
    const size_t slot = UseSlot(pixel_format, index);
    return Slots().MMFs[slot];
  }
  // The decoder entry when the slots are made, else nullptr: asking makes nothing.
  IVqVideoDecoderPtr* FindDecoder(TVqPixelFormat pixel_format, int32_t index);
  std::atomic<IVqMemPtr>& Recompressed(int32_t scale_index) { return FRecompressed[size_t(scale_index - 1)]; }

  // Whether the frame has made its slots (a frame that was never decoded has not).
  bool IsMade() const { return FSlots.load(std::memory_order_acquire) != nullptr; }
  // Lets go of every decoder, container, picture and re-encoding; keeps the slots.
  void Reset();
  // Bytes the slots of a decoded frame take (for the pool's memory figure).
  static size_t SlotBytes() { return sizeof(SlotArrays); }

 private:
  static constexpr size_t kSlotCount = size_t(kFramePixelFormatSlots) * kFrameScaleSlots;
  struct SlotArrays {
    std::array<IVqVideoDecoderPtr, kSlotCount> Decoders;
    std::array<ImageSlot, 4 * kSlotCount> Images;
    std::array<IVqMMFContainerPtr, kSlotCount> MMFs;
  };
  static size_t SlotIndex(TVqPixelFormat pixel_format, int32_t index);
  size_t UseSlot(TVqPixelFormat pixel_format, int32_t index) {
    const size_t slot = SlotIndex(pixel_format, index);
    const uint64_t bit = uint64_t{1} << slot;
    if ((FUsedSlots.load(std::memory_order_relaxed) & bit) == 0) FUsedSlots.fetch_or(bit, std::memory_order_relaxed);
    return slot;
  }
  SlotArrays& Slots() {
    if (SlotArrays* slots = FSlots.load(std::memory_order_acquire)) return *slots;
    return MakeSlots();
  }
  SlotArrays& MakeSlots();

  std::atomic<SlotArrays*> FSlots{nullptr};
  // Bit n: slot n of the three arrays was handed out since the last reset. Resetting every slot
  // (a lock each for the atomic pictures) was a visible part of a pooled frame's round.
  std::atomic<uint64_t> FUsedSlots{0};
  std::array<std::atomic<IVqMemPtr>, kRecompressedSlots> FRecompressed;
};

}  // namespace vq
