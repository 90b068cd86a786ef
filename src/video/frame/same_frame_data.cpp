/*
 * Compares two memory blocks by pointer, then size, then bytes; two nulls count as equal.
 */
#include "video/frame/same_frame_data.h"

#include <cstring>

namespace vq {

bool SameFrameData(const IVqMemPtr& a, const IVqMemPtr& b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->GetSize() != b->GetSize()) return false;
  return std::memcmp(a->GetMemory(), b->GetMemory(), a->GetSize()) == 0;
}

}  // namespace vq
