/*
 * Keeps a list indexed by temporal ID, where an entry is set, dropped or an empty gap. Both kinds
 * of change go through SetEntry, and a lookup walks down to the first entry that is set or
 * dropped.
 */
#include "video/frame/last_reference_frames.h"

#include <algorithm>

namespace vq {

// Temporal IDs come from the network: a layer beyond this is held at it, so a record cannot
// make the list grow without bound.
constexpr int32_t kMaxTemporalID = 63;

void TVqLastReferenceFramesForTemporalIDs::Clear() {
  FTemporalIDs.clear();
}

void TVqLastReferenceFramesForTemporalIDs::SetReferenceFrame(const IVqVideoFramePtr& frame) {
  if (!frame || !frame->GetIsReferenceFrame()) return;
  SetEntry(frame->GetTemporalID(), frame);
}

void TVqLastReferenceFramesForTemporalIDs::DropReferenceFrame(int32_t temporal_id) { SetEntry(temporal_id, nullptr); }

void TVqLastReferenceFramesForTemporalIDs::SetEntry(int32_t temporal_id, const IVqVideoFramePtr& frame) {
  const size_t t = size_t(std::clamp(temporal_id, 0, kMaxTemporalID));
  // Cuts off the layers above t and fills a gap below it with empty entries: with layers 0 to 2
  // held, setting 1 leaves 0 and 1.
  FTemporalIDs.resize(t + 1);
  FTemporalIDs[t].Dropped = frame == nullptr;
  FTemporalIDs[t].ReferenceFrame = frame;
}

IVqVideoFramePtr TVqLastReferenceFramesForTemporalIDs::GetLastReferenceFrameForTemporalID(int32_t temporal_id) const {
  if (FTemporalIDs.empty()) return nullptr;
  // An ID past the end starts at the highest entry held, a negative one at 0.
  for (int64_t i = std::min<int64_t>(std::max(temporal_id, 0), int64_t(FTemporalIDs.size()) - 1); i >= 0; --i) {
    const TTemporalIDItem& item = FTemporalIDs[size_t(i)];
    if (item.Dropped) return nullptr;
    if (item.ReferenceFrame) return item.ReferenceFrame;
  }
  return nullptr;
}

size_t TVqLastReferenceFramesForTemporalIDs::Size() const {
  return FTemporalIDs.size();
}

}  // namespace vq
