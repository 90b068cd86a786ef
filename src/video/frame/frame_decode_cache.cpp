/*
 * Manages the lazily made slot arrays behind a frame's decode caches. A pixel format and scale
 * index map to one slot number, shared by the decoder, container and picture arrays, and a bit
 * mask of slots handed out lets Reset visit just those.
 */
#include "video/frame/frame_decode_cache.h"

#include <bit>
#include <string>


namespace vq {

size_t TVqFrameDecodeCache::SlotIndex(TVqPixelFormat pixel_format, int32_t index) {
  if (pixel_format < -1 || pixel_format > 10) {
    throw EVqVideoDecoder("Unsupported pixel format for a frame's pictures: " + std::to_string(pixel_format));
  }
  // Format -1 takes the first row, hence the + 1. The index is not checked here and must be below
  // kFrameScaleSlots.
  return size_t(pixel_format + 1) * kFrameScaleSlots + size_t(index);
}

TVqFrameDecodeCache::SlotArrays& TVqFrameDecodeCache::MakeSlots() {
  SlotArrays* slots = nullptr;
  auto made = std::make_unique<SlotArrays>();
  // On failure the exchange writes the winner's pointer into slots, and made frees the losing
  // arrays.
  if (FSlots.compare_exchange_strong(slots, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *made.release();
  }
  return *slots;  // another thread made them first; ours go
}

// Leaves the used mask alone: a decoder can only be stored through Decoder(), which has already
// set the bit. The entry returned may be empty.
IVqVideoDecoderPtr* TVqFrameDecodeCache::FindDecoder(TVqPixelFormat pixel_format, int32_t index) {
  const size_t slot = SlotIndex(pixel_format, index);
  SlotArrays* slots = FSlots.load(std::memory_order_acquire);
  return slots ? &slots->Decoders[slot] : nullptr;
}

void TVqFrameDecodeCache::Reset() {
  if (SlotArrays* slots = FSlots.load(std::memory_order_acquire)) {
    // Clears the lowest set bit each round: 0b1010 visits slot 1, then slot 3.
    for (uint64_t used = FUsedSlots.exchange(0); used != 0; used &= used - 1) {
      const size_t slot = static_cast<size_t>(std::countr_zero(used));
      slots->Decoders[slot].reset();
      slots->MMFs[slot].reset();
      // A slot has one picture per rotation.
      for (size_t i = slot; i < slots->Images.size(); i += kSlotCount) {
        slots->Images[i].store(nullptr, std::memory_order_relaxed);
      }
    }
  }
  for (auto& r : FRecompressed) r.store(nullptr, std::memory_order_relaxed);
}

}  // namespace vq
