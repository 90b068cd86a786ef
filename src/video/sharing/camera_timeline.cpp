#include "video/sharing/camera_timeline.h"

#include <algorithm>
#include <cmath>

#include "video/frame/same_frame_data.h"

namespace vq {

IVqMemPtr TVqKnownFrameBytes::Token(int64_t number, const IVqMemPtr& data) {
  const auto expired = [](const std::weak_ptr<IVqMem>& v) { return v.expired(); };
  std::lock_guard<std::mutex> g(FLock);
  // The oldest numbers whose frames no one holds any more go at once: a pooled frame's block
  // rejoins its pool only after its last weak reference too. Frames are let go about in the
  // order of their numbers, so a look at the oldest few each time keeps up.
  constexpr int kLooks = 8;
  auto it = FKnown.begin();
  for (int looks = 0; it != FKnown.end() && looks < kLooks; ++looks) {
    std::erase_if(it->second, expired);
    it = it->second.empty() ? FKnown.erase(it) : std::next(it);
  }
  std::vector<std::weak_ptr<IVqMem>>& variants = FKnown[number];
  std::erase_if(variants, expired);
  for (const std::weak_ptr<IVqMem>& v : variants) {
    if (IVqMemPtr known = v.lock(); SameFrameData(known, data)) return known;
  }
  if (variants.size() < kKnownFrameVariants) variants.push_back(data);
  // The oldest numbers go first: a stream asks for a number behind the others seldom and once.
  while (FKnown.size() > kKnownFrameNumbers) FKnown.erase(FKnown.begin());
  return data;
}

TVqTimelineResult TVqCameraTimeline::WithToken(TVqTimelineResult result, IVqVideoFrame& frame) const {
  if (result.Status == TVqTimelineStatus::Placed) result.Bytes = FKnownBytes->Token(result.Number, frame.GetFrame());
  return result;
}

TVqCameraTimelineStats TVqCameraTimeline::GetStats() const {
  std::lock_guard<std::mutex> g(FLock);
  return FStats;
}

TUTCTime TVqCameraTimeline::UnplacedFor(const TVqTimelinePlace& place, IVqVideoFrame& frame) {
  if (!place.Unplaced) return 0;
  return std::max<TUTCTime>(frame.GetSiteImageTime() - place.UnplacedSince, 0);
}

TVqCameraTimeline::Check TVqCameraTimeline::CheckSlot(int64_t number, TUTCTime time) const {
  const Slot& slot = FSlots[size_t(uint64_t(number) % kSlots)];
  const int64_t before = slot.Number.load(std::memory_order_acquire);
  const TUTCTime at = slot.Time.load(std::memory_order_acquire);
  if (before != number || slot.Number.load(std::memory_order_acquire) != number) return Check::Unknown;
  return at == time ? Check::Same : Check::Differs;
}

TVqTimelineResult TVqCameraTimeline::Place(TVqTimelinePlace& place, IVqVideoFrame& frame) {
  if (frame.GetIsPreAlarmFrame()) {
    // Behind the stream's own count by its site's choice (frames from before an alarm): found
    // where the camera's frames are known, and no sign of the stream's place either way.
    std::lock_guard<std::mutex> g(FLock);
    bool time_known = false;
    const Entry* e = Find(frame.GetSiteImageTime(), frame.GetFrame(), time_known);
    return e != nullptr ? WithToken(TVqTimelineResult{TVqTimelineStatus::Placed, e->Number, nullptr}, frame)
                        : TVqTimelineResult{};
  }
  const int32_t id = frame.GetFrameID();
  NoteID(place, id);
  if (place.Placed && place.Epoch == FEpoch.load(std::memory_order_acquire)) {
    const int64_t number = int64_t{id} + place.Offset;
    const int64_t newest = FNewest.load(std::memory_order_acquire);
    // A number behind every recent one is the group's to judge (it keeps no output that old).
    if (number <= newest && (newest - number >= int64_t{kSlots} ||
                             CheckSlot(number, frame.GetSiteImageTime()) == Check::Same)) {
      return WithToken(Placed(place, number), frame);
    }
  }
  TVqTimelineResult result;
  {
    std::lock_guard<std::mutex> g(FLock);
    result = PlaceLocked(place, frame);
  }
  return WithToken(std::move(result), frame);
}

void TVqCameraTimeline::NoteID(TVqTimelinePlace& place, int32_t id) {
  // The stream's own IDs went back: its server numbers its frames anew (a restart, a new
  // session), so its old offset means nothing now, nor what its frames were: a new session
  // may carry other pictures. Taken as a signed 32-bit step, as the live reader takes it, so a
  // count that wraps goes on.
  if (place.Seen && int32_t(uint32_t(id) - uint32_t(place.LastID)) <= 0) {
    place.Placed = false;
    place.MayLead = true;
    place.Restarted = true;
    place.Matched = false;
    place.UnplacedKeys = 0;
    place.Pending.clear();
  }
  place.Seen = true;
  place.LastID = id;
}

void TVqCameraTimeline::Apart(TVqTimelinePlace& place) {
  place.Placed = false;
  place.MayLead = false;
  place.Unplaced = false;
  place.UnplacedKeys = 0;
  place.Pending.clear();
}

TVqTimelineResult TVqCameraTimeline::Rejoin(TVqTimelinePlace& place, IVqVideoFrame& frame) {
  if (frame.GetIsPreAlarmFrame() || !frame.GetIsKeyFrame()) return {};
  NoteID(place, frame.GetFrameID());
  place.Placed = false;
  place.MayLead = false;
  TVqTimelineResult result;
  {
    std::lock_guard<std::mutex> g(FLock);
    result = PlaceLocked(place, frame);
  }
  if (result.Status != TVqTimelineStatus::Placed) {
    // Only this key frame stays to be found: the next try needs no more, and an apart stream
    // may stay apart for as long as it lives.
    while (place.Pending.size() > 1) place.Pending.pop_front();
  }
  return WithToken(std::move(result), frame);
}

TVqTimelineResult TVqCameraTimeline::Placed(TVqTimelinePlace& place, int64_t number) {
  place.LastNumber = number;
  place.Unplaced = false;
  place.UnplacedKeys = 0;
  place.Pending.clear();
  return {TVqTimelineStatus::Placed, number, nullptr};
}

TVqTimelineResult TVqCameraTimeline::Unplaced(TVqTimelinePlace& place, IVqVideoFrame& frame,
                                              TVqTimelineStatus status) {
  if (status == TVqTimelineStatus::Foreign) place.Matched = false;
  if (!place.Unplaced) {
    place.Unplaced = true;
    place.UnplacedSince = frame.GetSiteImageTime();
  }
  if (place.Pending.size() >= kTimelinePendingFrames) place.Pending.pop_front();
  place.Pending.push_back({frame.GetFrameID(), frame.GetSiteImageTime(), frame.GetFrame()});
  return {status, 0, nullptr};
}

void TVqCameraTimeline::SetPlace(TVqTimelinePlace& place, int64_t offset) {
  place.Placed = true;
  place.Offset = offset;
  place.Epoch = FEpoch.load(std::memory_order_relaxed);
  place.MayLead = false;
  place.Restarted = false;
}

bool TVqCameraTimeline::PlaceByPending(TVqTimelinePlace& place) {
  for (const TVqTimelinePlace::Recent& r : place.Pending) {
    bool time_known = false;
    if (const Entry* e = Find(r.Time, r.Data, time_known)) {
      ++FStats.Placements;
      place.Matched = true;
      SetPlace(place, e->Number - int64_t{r.ID});
      return true;
    }
  }
  return false;
}

TVqTimelineResult TVqCameraTimeline::PlaceLocked(TVqTimelinePlace& place, IVqVideoFrame& frame) {
  const int32_t id = frame.GetFrameID();
  const TUTCTime time = frame.GetSiteImageTime();
  const IVqMemPtr data = frame.GetFrame();
  const int64_t newest = FNewest.load(std::memory_order_relaxed);
  bool placed = place.Placed && place.Epoch == FEpoch.load(std::memory_order_relaxed);
  if (!placed && PlaceByPending(place)) placed = true;
  if (placed) {
    const int64_t number = int64_t{id} + place.Offset;
    if (number > newest) {
      // The first stream to bring the camera's next frames numbers them; their picture time
      // must be newer, or the stream's IDs no longer follow the others'.
      if (time > FNewestTime) {
        Append(number, frame);
        return Placed(place, number);
      }
      // The camera's next frame from a stream that brought its last, older than it and known
      // to no one: the camera's clock went back (a step of its time, a camera synchronized
      // anew). Its streams go on along their own IDs.
      bool time_known = false;
      if (number == newest + 1 && place.LastNumber == newest && !Find(time, data, time_known) && !time_known) {
        Append(number, frame);
        return Placed(place, number);
      }
    } else {
      const Check check = CheckSlot(number, time);
      if (check == Check::Same || newest - number >= int64_t{kSlots}) return Placed(place, number);
      if (check == Check::Unknown) {
        // No stream brought a frame of this number before the camera moved past it. The
        // frame may be one the camera numbered otherwise (a number guessed from its time);
        // else the group passed it over, and the stream goes on at its place.
        bool time_known = false;
        if (const Entry* e = Find(time, data, time_known)) {
          place.Matched = true;
          SetPlace(place, e->Number - int64_t{id});
          return Placed(place, e->Number);
        }
        if (!time_known) return Placed(place, number);
      }
    }
  }
  place.Placed = false;
  bool time_known = false;
  if (const Entry* e = Find(time, data, time_known)) {
    ++FStats.Placements;
    place.Matched = true;
    SetPlace(place, e->Number - int64_t{id});
    return Placed(place, e->Number);
  }
  if (time_known) return Unplaced(place, frame, TVqTimelineStatus::Foreign);
  // A frame newer than every one known, from a stream that was never placed (or whose server
  // began anew), is the camera's next: a reader of its own chain decodes it (a stream's first
  // frame after a replay is seldom a key frame).
  if (place.MayLead) {
    int64_t number = 0;
    if (newest == 0) {
      number = std::max<int64_t>(id, 1);  // the camera's first frame: a camera-wide count keeps its IDs
    } else if (time > FNewestTime) {
      number = newest + FramesTo(time);
      ++FStats.Leads;
    } else if (frame.GetIsKeyFrame() && place.Restarted && ++place.UnplacedKeys >= 2) {
      // Two key frames in a row older than the newest and known to no one, from a stream whose
      // server began anew: the camera's picture times went back (its clock was set back). The
      // timeline begins again, and every placed stream is placed anew on it.
      FEpoch.fetch_add(1, std::memory_order_release);
      ++FStats.Epochs;
      FFrames.clear();
      FKeys.clear();
      FNewestTime = 0;
      number = newest + 1;
    }
    if (number != 0) {
      Append(number, frame);
      SetPlace(place, number - int64_t{id});
      return Placed(place, number);
    }
  }
  return Unplaced(place, frame, TVqTimelineStatus::Waiting);
}

const TVqCameraTimeline::Entry* TVqCameraTimeline::Find(TUTCTime time, const IVqMemPtr& data, bool& time_known) const {
  for (const std::deque<Entry>* entries : {&FFrames, &FKeys}) {
    for (auto it = entries->rbegin(); it != entries->rend() && it->Time >= time; ++it) {
      if (it->Time != time) continue;
      time_known = true;
      if (SameFrameData(it->Data, data)) return &*it;
    }
  }
  return nullptr;
}

int64_t TVqCameraTimeline::FramesTo(TUTCTime time) const {
  if (FFrames.size() < 2) return 1;
  const Entry& first = FFrames.front();
  const Entry& last = FFrames.back();
  const double interval = double(last.Time - first.Time) / double(last.Number - first.Number);
  if (!(interval > 0)) return 1;
  const double frames = std::round(double(time - FNewestTime) / interval);
  return std::clamp<int64_t>(int64_t(std::min(frames, 1e9)), 1, int64_t{kTimelineKeptFrames});
}

void TVqCameraTimeline::Append(int64_t number, IVqVideoFrame& frame) {
  Entry entry{number, frame.GetSiteImageTime(), frame.GetFrame()};
  if (frame.GetIsKeyFrame()) {
    if (FKeys.size() >= kTimelineKeptKeyFrames) FKeys.pop_front();
    FKeys.push_back(entry);
  }
  if (FFrames.size() >= kTimelineKeptFrames) FFrames.pop_front();
  FFrames.push_back(std::move(entry));
  Slot& slot = FSlots[size_t(uint64_t(number) % kSlots)];
  slot.Number.store(-1, std::memory_order_release);
  slot.Time.store(frame.GetSiteImageTime(), std::memory_order_release);
  slot.Number.store(number, std::memory_order_release);
  FNewestTime = frame.GetSiteImageTime();
  FNewest.store(number, std::memory_order_release);
}

}  // namespace vq
