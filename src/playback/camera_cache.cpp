/*
 * Sorts received frames into key groups, picks the active one and reports it to the reader. A
 * loader builds a probe frame from the item to read its times and flags, then finds or creates the
 * group that takes the item. UpdateFromLocate and the closest-time look-up choose the active group
 * and frame, which Show reads. Every change of the group list ends in KeyGroupsChanged, which
 * marks the flat time index stale, and the next look-up rebuilds it. FActiveKeyGroup is a position
 * in the list, -1 for none, so inserting or erasing before it must move it too.
 */
#include "playback/camera_cache.h"

#include <algorithm>
#include <cmath>

#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// A picture older than the playback time by more than this is shown greyed.
constexpr int64_t kGreyAfterMs = 21600000;

// An overflowing difference is decided by sign: a negative image time means the true difference is
// hugely positive, so the picture is older; otherwise the target lies far before it. A difference
// equal to the limit does not count as older.
bool OlderThan(TUTCTime target, TUTCTime image_time, int64_t limit) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(target, image_time, &diff)) return image_time < 0;
  return diff > limit;
}

}  // namespace

// The engine may be null: Show then skips FrameShown and takes the path for playing other than
// backward.
TVqPlaybackCameraItem::TVqPlaybackCameraItem(IVqPlaybackEngine* engine, std::string device_class,
                                             const TGUID& device_id, const TGUID& site_id,
                                             TVqPlaybackStreamReadEvent on_read, int32_t key_groups_in_cache)
    : TVqPlaybackSubdeviceItem(std::string(kPlaybackCategoryCamera), std::move(device_class), device_id, site_id,
                               std::move(on_read), false),
      FPlaybackMgr(engine),
      FKeyGroupsInCache(key_groups_in_cache) {}

// The range test comes before the element access, so the -1 of "no active group" is a legal
// argument and GetActiveKeyGroup gives null for it.
bool TVqPlaybackCameraItem::IsKeyGroupValid(int32_t index) const {
  return index >= 0 && index < GetKeyGroupCount() && FKeyGroups[static_cast<size_t>(index)] != nullptr;
}

TVqKeyGroup* TVqPlaybackCameraItem::GetKeyGroup(int32_t index) const {
  return IsKeyGroupValid(index) ? FKeyGroups[static_cast<size_t>(index)].get() : nullptr;
}

// Groups without frames are passed over, which lets PrevTime read the last frame of the result
// without testing it.
TVqKeyGroup* TVqPlaybackCameraItem::GetPrevKeyGroup() const {
  for (int32_t i = FActiveKeyGroup - 1; i >= 0; --i) {
    TVqKeyGroup* g = GetKeyGroup(i);
    if (g && g->GetFrameCount() > 0) return g;
  }
  return nullptr;
}

TVqKeyGroup* TVqPlaybackCameraItem::GetNextKeyGroup() const {
  for (int32_t i = FActiveKeyGroup + 1; i < GetKeyGroupCount(); ++i) {
    TVqKeyGroup* g = GetKeyGroup(i);
    if (g && g->GetFrameCount() > 0) return g;
  }
  return nullptr;
}

// A plain walk in list order; the first group with this key frame time wins. An invalid time is
// refused at once, so it cannot match a group that has no key frame.
TVqKeyGroup* TVqPlaybackCameraItem::FindKeyGroup(TUTCTime time) const {
  if (TimeNotValid(time)) return nullptr;
  for (const TVqKeyGroupPtr& g : FKeyGroups) {
    if (g->GetKeyFrameTime() == time) return g.get();
  }
  return nullptr;
}

TVqKeyGroup* TVqPlaybackCameraItem::InsertKeyGroup(int32_t index, TVqKeyGroupPtr group) {
  TVqKeyGroup* g = group.get();
  FKeyGroups.insert(FKeyGroups.begin() + index, std::move(group));
  KeyGroupsChanged();
  // The active group has moved one place to the right: with 2 active, an insertion at 0 makes it
  // 3. From -1 the index becomes 0, so a group inserted into an empty list at 0 becomes the active
  // one.
  if (FActiveKeyGroup == -1 || index <= FActiveKeyGroup) ++FActiveKeyGroup;
  return g;
}

// The active index is left alone; LoadFromLocate sets it itself afterwards. The returned pointer
// is to the group, not to the list's element, so it survives a reallocation of the list but not
// the erasing of the group.
TVqKeyGroup* TVqPlaybackCameraItem::AppendKeyGroup(TVqKeyGroupPtr group) {
  FKeyGroups.push_back(std::move(group));
  KeyGroupsChanged();
  return FKeyGroups.back().get();
}

TVqKeyGroupPtr TVqPlaybackCameraItem::NewGroupWithKeyFrame(const IVqDataPtr& item, bool out_of_place) {
  auto group = std::make_unique<TVqKeyGroup>(item);
  // The group keeps its key frame apart from its list of frames. An out-of-place one is not added
  // to the list, so it can serve as key frame without being a step of the playback.
  if (!out_of_place) group->Add(group->GetKeyFrame(), false);
  return group;
}

TVqPlaybackFramePtr TVqPlaybackCameraItem::PrevFrame() const {
  TVqKeyGroup* g = GetActiveKeyGroup();
  if (!g) return nullptr;
  if (TVqPlaybackFramePtr f = g->GetPrevFrame()) return f;
  TVqKeyGroup* prev = GetPrevKeyGroup();
  return prev ? prev->GetLastFrame() : nullptr;
}

// ---- Loading ----

void TVqPlaybackCameraItem::AddToActiveGroup(const IVqDataPtr& item) {
  TVqKeyGroup* g = GetActiveKeyGroup();
  if (!g) return;
  g->Add(item, false);
  g->StepToLast();
}

void TVqPlaybackCameraItem::LoadFromLocate(const IVqDataPtr& item, TUTCTime target, bool check_future_time) {
  const TVqPlaybackFrame probe(item, nullptr, false);
  if (check_future_time && probe.FTimeStamp > target) return;
  // The mark is set before a group takes the item. Show lets a frame with FForceDisplay through
  // even when its time equals the last one shown.
  item->WriteBoolean("ForceDisplay", true);
  if (!TimeValid(probe.FTimeStamp)) {
    auto group = std::make_unique<TVqKeyGroup>(nullptr);
    // Hide reports "no data" only for an active group with this flag, so the group must also be
    // made active here.
    group->FGroupForNoData = true;
    AppendKeyGroup(std::move(group));
    FActiveKeyGroup = GetKeyGroupCount() - 1;
  } else if (probe.FKeyFrame && !probe.FNoData) {
    TVqKeyGroup* g = AppendKeyGroup(NewGroupWithKeyFrame(item, probe.FOutOfPlace));
    g->StepToLast();
    // The new group becomes active at once, because the frames after it that are not key frames go
    // to the active group without a search by key time.
    FActiveKeyGroup = GetKeyGroupCount() - 1;
  } else {
    AddToActiveGroup(item);
  }
}

// Adds frames ahead of the playback position without touching the active index. A key frame finds
// its group by its own time, another frame by FKeyFrameTime. Stepping and playing differ only in
// whether a missing key frame is logged.
void TVqPlaybackCameraItem::LoadForward(const IVqDataPtr& item, bool log_missing_key) {
  const TVqPlaybackFrame probe(item, nullptr, false);
  if (!TimeValid(probe.FTimeStamp) || probe.FNoData) return;
  if (probe.FKeyFrame) {
    if (TVqKeyGroup* g = FindKeyGroup(probe.FTimeStamp)) {
      // The same key frame may arrive again; replacing it in place avoids a second group with the
      // same time.
      g->ReplaceKeyFrame(item);
    } else {
      AppendKeyGroup(NewGroupWithKeyFrame(item, probe.FOutOfPlace));
    }
    return;
  }
  if (TVqKeyGroup* g = FindKeyGroup(probe.FKeyFrameTime)) {
    g->Add(item, true);
    return;
  }
  // The frame is kept even though its key frame is unknown: it gets a group without one at the end
  // of the list.
  AppendKeyGroup(std::make_unique<TVqKeyGroup>(nullptr))->Add(item, true);
  if (log_missing_key) {
    DebugPrintFmt("Key frame not found. Empty group created. FrameTime = %s KeyTime = %s",
                  playback::UTCTimeToStr(probe.FTimeStamp).c_str(), playback::UTCTimeToStr(probe.FKeyFrameTime).c_str());
  }
}

void TVqPlaybackCameraItem::LoadFromStepForward(const IVqDataPtr& item) { LoadForward(item, true); }
void TVqPlaybackCameraItem::LoadFromPlayForward(const IVqDataPtr& item) { LoadForward(item, false); }

void TVqPlaybackCameraItem::LoadBackward(const IVqDataPtr& item, bool play) {
  const TVqPlaybackFrame probe(item, nullptr, false);
  if (!TimeValid(probe.FTimeStamp)) {
    if (play) {
      DebugPrintFmt("FrameTime not valid = %s", playback::UTCTimeToStr(probe.FTimeStamp).c_str());
      return;
    }
    // A step back with nothing recorded: a marker group just before the active one. Without an
    // active group there is no place for it.
    if (FActiveKeyGroup < 0) {
      DebugPrintFmt("Step backward: no active key group for the item without time (%s)",
                    GUIDToString(FSubDeviceID).c_str());
      return;
    }
    // Inserting at the active index pushes the active group one place on, and InsertKeyGroup moves
    // the index with it, so the marker ends up directly before it.
    InsertKeyGroup(FActiveKeyGroup, std::make_unique<TVqKeyGroup>(nullptr));
    return;
  }
  // Stepping ignores items without data, while playing backward goes on and caches them.
  if (probe.FNoData && !play) return;
  if (probe.FKeyFrame) {
    TVqKeyGroup* g = FindKeyGroup(probe.FTimeStamp);
    if (g) {
      g->ReplaceKeyFrame(item);
    } else {
      // Loading backward brings earlier pictures, so a new group goes to the front of the list.
      g = InsertKeyGroup(0, std::make_unique<TVqKeyGroup>(item));
    }
    // The constructor alone does not list the key frame among the frames. The search keeps a
    // replaced key frame that is already listed from being entered twice.
    if (!probe.FOutOfPlace && !g->FindFrame(probe.FTimeStamp)) g->InsertFirst(item, play);
    return;
  }
  if (TVqKeyGroup* g = FindKeyGroup(probe.FKeyFrameTime)) {
    if (play) {
      g->Add(item, true);
    } else {
      g->InsertFirst(item, true);
    }
    return;
  }
  // Playing backward drops a frame whose key frame is not cached; a step keeps it in a group of
  // its own at the front.
  if (play) return;
  InsertKeyGroup(0, std::make_unique<TVqKeyGroup>(nullptr))->Add(item, true);
  DebugPrintFmt("Key frame not found. Empty group created. FrameTime = %s KeyTime = %s",
                playback::UTCTimeToStr(probe.FTimeStamp).c_str(), playback::UTCTimeToStr(probe.FKeyFrameTime).c_str());
}

void TVqPlaybackCameraItem::LoadFromStepBackward(const IVqDataPtr& item) { LoadBackward(item, false); }
void TVqPlaybackCameraItem::LoadFromPlayBackward(const IVqDataPtr& item) { LoadBackward(item, true); }

// ---- Trimming and clearing ----

void TVqPlaybackCameraItem::CheckCacheSize(TVqCheckCacheMode mode) {
  if (FActiveKeyGroup == -1) return;
  try {
    if (mode == ccmCheckBegin) {
      // At most one group goes per call, and only with two or more before the active one, so one
      // stays for stepping back and decoding ahead. With a budget of 5, five groups and 2 active,
      // the first is erased and the active index becomes 1; the next call then erases nothing.
      if (GetKeyGroupCount() >= FKeyGroupsInCache && FActiveKeyGroup > 1) {
        FKeyGroups.erase(FKeyGroups.begin());
        KeyGroupsChanged();
        --FActiveKeyGroup;
      }
    } else if (mode == ccmCheckEnd) {
      // This mode ignores the budget: everything after the active group goes.
      if (FActiveKeyGroup + 1 < GetKeyGroupCount()) {
        FKeyGroups.erase(FKeyGroups.begin() + FActiveKeyGroup + 1, FKeyGroups.end());
        KeyGroupsChanged();
      }
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

void TVqPlaybackCameraItem::Clear(bool create_an_empty) {
  FKeyGroups.clear();
  if (create_an_empty) {
    // The empty group is active, so AddToActiveGroup has a place for frames that come before any
    // key frame.
    FKeyGroups.push_back(std::make_unique<TVqKeyGroup>(nullptr));
    FActiveKeyGroup = 0;
  } else {
    FActiveKeyGroup = -1;
  }
  KeyGroupsChanged();
}

void TVqPlaybackCameraItem::ClearWithoutActive() {
  TVqKeyGroupPtr active;
  // Moving the group out leaves a null element in the list, which the other methods would
  // dereference; the list is therefore cleared right away.
  if (IsKeyGroupValid(FActiveKeyGroup)) active = std::move(FKeyGroups[static_cast<size_t>(FActiveKeyGroup)]);
  FKeyGroups.clear();
  if (active) {
    active->ClearWithoutActive();
    FKeyGroups.push_back(std::move(active));
    FActiveKeyGroup = 0;
  } else {
    FActiveKeyGroup = -1;
  }
  KeyGroupsChanged();
  // The next frame shown outside backward play is then passed on without a reference to an earlier
  // one.
  FDecodersReference.reset();
}

void TVqPlaybackCameraItem::ClearForward() {
  TVqKeyGroup* g = GetActiveKeyGroup();
  if (!g) return;
  g->ClearForward();
  // The tail goes first, while the active index still fits the list. With 3 active of six groups,
  // 4 and 5 are erased here, then 0 and 1 below, leaving the old 2 and 3 with index 1.
  FKeyGroups.erase(FKeyGroups.begin() + FActiveKeyGroup + 1, FKeyGroups.end());
  if (FActiveKeyGroup >= 2) {
    FKeyGroups.erase(FKeyGroups.begin(), FKeyGroups.begin() + FActiveKeyGroup - 1);
    FActiveKeyGroup = 1;
  }
  KeyGroupsChanged();
}

void TVqPlaybackCameraItem::ClearBackward() {
  TVqKeyGroup* g = GetActiveKeyGroup();
  if (!g) return;
  g->ClearBackward();
  FKeyGroups.erase(FKeyGroups.begin(), FKeyGroups.begin() + FActiveKeyGroup);
  FActiveKeyGroup = 0;
  // The active group and one after it remain: with 3 active of six, the old 3 and 4 are kept.
  if (FKeyGroups.size() >= 2) FKeyGroups.erase(FKeyGroups.begin() + 2, FKeyGroups.end());
  KeyGroupsChanged();
}

// ---- Time queries ----

bool TVqPlaybackCameraItem::IsTimeInCache(TUTCTime time) {
  if (FKeyGroups.empty()) return false;
  TVqPlaybackFramePtr first = FKeyGroups.front()->GetFirstFrame();
  TVqPlaybackFramePtr last = FKeyGroups.back()->GetLastFrame();
  return first && last && first->FTimeStamp <= time && time <= last->FTimeStamp;
}

void TVqPlaybackCameraItem::KeyGroupsChanged() {
  // The index holds raw group pointers, so it must be stale before its next use once a group may
  // be gone. The loop hands the flag to groups that are new in the list as well.
  FIndexValid = false;
  for (const TVqKeyGroupPtr& g : FKeyGroups) g->SetTimesWatcher(&FIndexValid);
}

void TVqPlaybackCameraItem::RebuildTimeIndex() {
  FIndexTimes.clear();
  FIndexPlaces.clear();
  FBuckets.clear();
  // BuildTimeBuckets can return without building; a span of 0 then keeps GetClosestItem out of the
  // buckets and sends it to the binary search.
  FBucketsStart = 0;
  FBucketsSpan = 0;
  FBucketShift = 0;
  for (int32_t g = 0; g < GetKeyGroupCount(); ++g) {
    const std::vector<TUTCTime>& times = FKeyGroups[static_cast<size_t>(g)]->GetTimes();
    for (size_t f = 0; f < times.size(); ++f) {
      FIndexTimes.push_back(times[f]);
      FIndexPlaces.push_back({FKeyGroups[static_cast<size_t>(g)].get(), g, static_cast<int32_t>(f)});
    }
  }
  FIndexSorted = std::is_sorted(FIndexTimes.begin(), FIndexTimes.end());
  // Comparing neighbours finds every repeated time only because the list is known to be sorted.
  FIndexUnique = FIndexSorted && std::adjacent_find(FIndexTimes.begin(), FIndexTimes.end()) == FIndexTimes.end();
  if (FIndexUnique) BuildTimeBuckets();
  FIndexValid = true;
}

void TVqPlaybackCameraItem::BuildTimeBuckets() {
  const size_t count = FIndexTimes.size();
  // The buckets store entry counts as 32-bit numbers, so the count has to fit.
  if (count == 0 || count >= UINT32_MAX) return;
  const TUTCTime first = FIndexTimes.front();
  const TUTCTime last = FIndexTimes.back();
  // With every time in [0, 2^62), a target before the first one is, as an unsigned offset from
  // it, at least 2^62: far past any span allowed here, so the look-up needs no second test.
  constexpr TUTCTime kTimeLimit = TUTCTime{1} << 62;
  constexpr uint32_t kMaxShift = 52;
  if (first < 0 || last >= kTimeLimit) return;
  const auto span = static_cast<uint64_t>(last - first);
  if (span >= uint64_t{1} << kMaxShift) return;
  // As wide as the closest three successive times allow: a bucket (shorter than any two steps)
  // then holds at most two entries after its start.
  uint64_t closest = count >= 3 ? UINT64_MAX : std::max<uint64_t>(span, 1);
  // Times 1000, 1040, 1080 and 1120 give a closest distance of 80 over three entries, so the shift
  // becomes 6 and a bucket is 64 wide. The span of 120 then takes (120 >> 6) + 1 = 2 buckets.
  for (size_t i = 0; i + 2 < count; ++i) {
    closest = std::min(closest, static_cast<uint64_t>(FIndexTimes[i + 2] - FIndexTimes[i]));
  }
  uint32_t shift = 0;
  while (shift < kMaxShift && (uint64_t{2} << shift) <= closest) ++shift;
  // Times far apart in places beside a few close together (a gap in the recording, a burst)
  // would take a bucket for every closest step: those keep the binary search.
  const uint64_t buckets = (span >> shift) + 1;
  // Times 0, 10, 20 and 1000000 would need 62501 buckets of 16 for four entries; the limit there
  // is 24.
  if (buckets > 4 * static_cast<uint64_t>(count) + 8) return;
  FBuckets.resize(static_cast<size_t>(buckets));
  size_t at = 0;
  for (uint64_t b = 0; b < buckets; ++b) {
    const TUTCTime start = first + static_cast<TUTCTime>(b << shift);
    while (at < count && FIndexTimes[at] <= start) ++at;
    // The first bucket starts at the first time, so each count is at least 1 and the look-up's
    // "after - 1" cannot wrap. For 1000, 1040, 1080, 1120 the counts are 1 and 2; target 1090
    // falls in the second, one comparison adds 1, and entry 2, 1080, is the answer.
    FBuckets[static_cast<size_t>(b)] = static_cast<uint32_t>(at);
  }
  // Read by the two comparisons past the last entry; no target in the buckets reaches them.
  FIndexTimes.push_back(kMaxUTCTime);
  FIndexTimes.push_back(kMaxUTCTime);
  FBucketsStart = first;
  FBucketShift = shift;
  // The span is rounded up to whole buckets, so it may reach past the last time; targets beyond it
  // use the binary search.
  FBucketsSpan = buckets << shift;
}

TUTCTime TVqPlaybackCameraItem::SearchClosestItem(TUTCTime target, TVqNearestType near_type, bool set_as_active) {
  if (FKeyGroups.empty()) return kMinUTCTime;
  if (!FIndexValid) RebuildTimeIndex();
  const std::vector<TUTCTime>& times = FIndexTimes;
  const auto count = static_cast<int32_t>(FIndexPlaces.size());  // without the buckets' two closing entries
  int32_t chosen = -1;
  if (FIndexSorted) {
    // Groups in time order (the normal case): the first entry at or after the target; an exact
    // match (the first of equal times) is both the time before and the time after.
    const auto first = times.begin();
    // The end is first + count, not the vector's end, to leave out the closing entries. For 100,
    // 200, 300 and target 250 this gives 2: ntSmallest takes entry 1 (200), the other direction
    // entry 2 (300).
    const auto at = static_cast<int32_t>(std::lower_bound(first, first + count, target) - first);
    const bool exact = at < count && times[static_cast<size_t>(at)] == target;
    if (near_type == ntSmallest) {
      chosen = exact ? at : at - 1;
    } else {
      chosen = at < count ? at : -1;
    }
  } else {
    // Out of order: never bucketed, so the times stand alone.
    const TVqTimePosition p = GetTimePosition(times, target);
    chosen = near_type == ntSmallest ? p.BeforeIndex : p.AfterIndex;
  }
  // Nothing lies on the wanted side: the limit value says so, and the active frame stays as it
  // was.
  if (chosen < 0) return near_type == ntSmallest ? kMinUTCTime : kMaxUTCTime;
  if (set_as_active) SetActivePlace(static_cast<size_t>(chosen));
  return times[static_cast<size_t>(chosen)];
}

bool TVqPlaybackCameraItem::UpdateFromLocate(TUTCTime target) {
  if (FKeyGroups.empty()) return false;
  int32_t chosen = -1;
  if (GetKeyGroupCount() == 1) {
    // A lone group is taken whatever its key frame time, so one without a key frame can be located
    // in too.
    chosen = 0;
  } else {
    // The last group that starts at or before the target holds it (also the last group).
    for (int32_t i = GetKeyGroupCount() - 1; i >= 0 && chosen == -1; --i) {
      const TUTCTime key_time = FKeyGroups[static_cast<size_t>(i)]->GetKeyFrameTime();
      if (TimeValid(key_time) && key_time <= target) chosen = i;
    }
  }
  if (chosen == -1 || !FKeyGroups[static_cast<size_t>(chosen)]->LocateBackward(target)) return false;
  // Set only after the group has found a frame, so a failed locate leaves the former group active.
  FActiveKeyGroup = chosen;
  return true;
}

// Looks in the active group first, then in the next group that has frames; kMaxUTCTime means there
// is no later frame. PrevTime mirrors this with kMinUTCTime.
TUTCTime TVqPlaybackCameraItem::NextTime() {
  TVqKeyGroup* g = GetActiveKeyGroup();
  if (!g) return kMaxUTCTime;
  const TUTCTime t = g->GetNextFrameTime();
  if (!TimeNotValid(t)) return t;
  TVqKeyGroup* next = GetNextKeyGroup();
  return next ? next->GetFirstFrame()->FTimeStamp : kMaxUTCTime;
}

TUTCTime TVqPlaybackCameraItem::PrevTime() {
  TVqKeyGroup* g = GetActiveKeyGroup();
  if (!g) return kMinUTCTime;
  const TUTCTime t = g->GetPrevFrameTime();
  if (!TimeNotValid(t)) return t;
  TVqKeyGroup* prev = GetPrevKeyGroup();
  return prev ? prev->GetLastFrame()->FTimeStamp : kMinUTCTime;
}

TUTCTime TVqPlaybackCameraItem::ActiveTime() {
  TVqKeyGroup* g = GetActiveKeyGroup();
  return g ? g->GetActiveFrameTime() : kMinUTCTime;
}

// Only the last group is asked; if it has no frames the result is kMinUTCTime, even when earlier
// groups have some.
TUTCTime TVqPlaybackCameraItem::LastTime() {
  if (FKeyGroups.empty()) return kMinUTCTime;
  TVqPlaybackFramePtr last = FKeyGroups.back()->GetLastFrame();
  return last ? last->FTimeStamp : kMinUTCTime;
}

bool TVqPlaybackCameraItem::IsTimeMultipleOccourInCurrentKeyGroup(TUTCTime time) {
  TVqKeyGroup* g = GetActiveKeyGroup();
  return g && g->GetTimeOccurence(time) > 1;
}

IVqDataPtr TVqPlaybackCameraItem::GetCachedItems(TVqUpDateType /*update_type*/) {
  IVqDataPtr list = CreateVqData();
  if (!FEnabled) return list;
  for (const TVqKeyGroupPtr& g : FKeyGroups) {
    for (int32_t f = 0; f < g->GetFrameCount(); ++f) {
      const TVqPlaybackFramePtr frame = g->GetFrame(f);
      // Entries without data have a place in the cache but are not reported as cached pictures. A
      // disabled item gives an empty list, not null.
      if (!frame->FNoData) list->AddUTCTime(frame->FTimeStamp);
    }
  }
  return list;
}

// ---- Reporting ----

IVqVideoFramePtr TVqPlaybackCameraItem::GetPreDecompressFrame(TVqVideoFrameFlags& flags) {
  if (FActiveKeyGroup <= 0) return nullptr;
  TVqKeyGroup* active = GetActiveKeyGroup();
  // The direct neighbour is meant, empty or not, unlike GetPrevKeyGroup, which would skip to an
  // earlier group.
  TVqKeyGroup* prev = GetKeyGroup(FActiveKeyGroup - 1);
  if (!active || !prev || prev->GetFrameCount() == 0) return nullptr;
  const int32_t n = active->GetFrameCount();
  const int32_t m = prev->GetFrameCount();
  // The mirror of the active frame's place: the later it is in its group, the earlier the
  // frame chosen in the previous one. A group of one frame counts as its start.
  const double ratio = n > 1 ? static_cast<double>(active->GetActiveFrameIndex()) / (n - 1) : 0.0;
  // With frame 3 of 5 active the ratio is 0.75; for nine frames before, ceil(0.25 * 8) picks frame
  // 2. The active group's first frame picks the last one there, its last frame picks the first.
  const int32_t index = static_cast<int32_t>(std::ceil((1.0 - ratio) * (m - 1)));
  TVqPlaybackFramePtr f = prev->GetFrame(index);
  if (!f) return nullptr;
  if (f->FKeyFrame && prev->GetKeyFrame()) f = prev->GetKeyFrame();
  IVqVideoFramePtr result = f->FVideoFrame;
  if (!result) return nullptr;
  if ((flags & vffUseMMF) != 0) {
    const TVqPlaybackFramePtr& key = prev->GetKeyFrame();
    if (key && key->FVideoFrame) {
      key->FVideoFrame->SetGOPSize(m);
    } else {
      // The caller's flags lose vffUseMMF when the previous group has no key picture to carry the
      // frame count.
      flags = static_cast<TVqVideoFrameFlags>(flags & ~vffUseMMF);
    }
  }
  result->SetFlag(static_cast<TVqVideoFrameFlags>(flags | vffPreDecompress));
  return result;
}

void TVqPlaybackCameraItem::UpdateStreamParams(const IVqVideoFramePtr& frame,
                                               const IVqVideoFramePtr& decoders_reference) {
  if (!frame) return;
  // Both meters count shown frames, so each frame must pass here once; Show's test for a repeated
  // time comes before the call.
  FFPSMeter.Add(1);
  const auto speed = FBandwidthMeter.AddInt32(frame->GetOriginalSize());
  frame->SetStreamInfo(speed, FFPSMeter.GetAverageSpeedInSec(), decoders_reference);
}

void TVqPlaybackCameraItem::Show(TUTCTime target, TVqUpDateType source, bool on_screen) {
  SetVisible(true);
  if (!on_screen) return;
  TVqKeyGroup* g = GetActiveKeyGroup();
  if (!g) return;
  TVqPlaybackFramePtr a = g->GetActiveFrame();
  if (!a) return;
  // The group's own key frame object replaces the listed one, as ReplaceKeyFrame may have brought
  // a newer item.
  if (a->FKeyFrame && g->GetKeyFrame()) a = g->GetKeyFrame();
  if (!FForceShowAllItem) {
    if (a->FTimeStamp == FLastVisibleFrameTime && !a->FForceDisplay) return;
    // The mark works once: the next Show of the same frame is skipped again, unless
    // FForceShowAllItem bypasses the test.
    a->FForceDisplay = false;
  }
  FLastVisibleFrameTime = a->FTimeStamp;
  TVqPlaybackFramePtr shown = a;
  if (a->FNoData) {
    shown = g->FindFrame(a->FTimeStamp, false, true);
    if (!shown) return;
  }
  TVqPlaybackEvent report;
  TVqPlaybackVideoFrame& frame = report.Frame;
  if (g->GetKeyFrame()) frame.KeyFrame = g->GetKeyFrame()->FVideoFrame;
  frame.VideoFrame = shown->FVideoFrame;
  if (frame.VideoFrame && frame.VideoFrame->GetFrameType() == vftLossOfSignal) {
    frame.LossOfSignal = true;
    // The picture before the loss stands in for it, with the flag telling the reader. Without a
    // previous frame the loss-of-signal frame itself is passed on.
    if (TVqPlaybackFramePtr prev = PrevFrame()) frame.VideoFrame = prev->FVideoFrame;
  }
  frame.ReferenceTime = target;
  if (!frame.VideoFrame) frame.VideoFrame = frame.KeyFrame;
  if (!frame.VideoFrame) return;
  if (FPlaybackMgr) FPlaybackMgr->FrameShown(FSubDeviceID, frame.VideoFrame);
  if (FPlaybackMgr && FPlaybackMgr->GetPlayingState() == pmBackward) {
    TVqVideoFrameFlags flags = vffReversePlayback;
    const TVqPlaybackFramePtr& key = g->GetKeyFrame();
    if (FIndex > 7 && key && key->FVideoFrame) {
      flags = static_cast<TVqVideoFrameFlags>(flags | vffUseMMF);
      key->FVideoFrame->SetGOPSize(g->GetFrameCount());
    }
    // The active picture gets its flags before GetPreDecompressFrame, which may take vffUseMMF out
    // of the same variable for the previous group.
    frame.VideoFrame->SetFlag(flags);
    frame.PreDecompressFrame = GetPreDecompressFrame(flags);
  } else {
    UpdateStreamParams(frame.VideoFrame, FDecodersReference);
    // Stored after the call above, which needs the frame shown before this one as its reference.
    FDecodersReference = frame.VideoFrame;
  }
  report.FrameValid = true;
  report.ShowGrayed = OlderThan(target, frame.VideoFrame->GetImageTime(), kGreyAfterMs);
  report.ShowImmediately = true;
  report.Source = source;
  // Forgetting the time makes the next Show report this frame again, so the grey can go once the
  // target is back within the limit.
  if (report.ShowGrayed) FLastVisibleFrameTime = kMinUTCTime;
  if (FOnRead) FOnRead(FSubDeviceID, FSiteID, report);
}

// Acts only on the marker group that LoadFromLocate makes for an item without a valid time;
// ordinary groups stay visible. The item is hidden even when there is no reader to tell.
void TVqPlaybackCameraItem::Hide(TUTCTime target) {
  TVqKeyGroup* g = GetActiveKeyGroup();
  if (!g || !g->FGroupForNoData) return;
  SetVisible(false);
  if (!FOnRead) return;
  TVqPlaybackEvent report;
  report.Frame.NoData = true;
  report.Frame.ReferenceTime = target;
  report.FrameValid = true;
  FOnRead(FSubDeviceID, FSiteID, report);
}

// Writes the list as it stands, without rebuilding the index or moving the active frame.
void TVqPlaybackCameraItem::PrintCache() {
  DebugPrint("**** Camera KeyGroups(" + GUIDToString(FSubDeviceID) + ")");
  for (int32_t i = 0; i < GetKeyGroupCount(); ++i) {
    const TVqKeyGroup& g = *FKeyGroups[static_cast<size_t>(i)];
    DebugPrint("**** KeyGroup(" + std::to_string(i) + ")" + (i == FActiveKeyGroup ? "(Active)" : ""));
    DebugPrint("****   KeyFrameTime = " + playback::UTCTimeToStr(g.GetKeyFrameTime()));
    for (int32_t f = 0; f < g.GetFrameCount(); ++f) {
      DebugPrint("****   Frame[" + std::to_string(f) + "] = " + playback::UTCTimeToStr(g.GetFrame(f)->FTimeStamp) +
                 (f == g.GetActiveFrameIndex() ? "(Active)" : ""));
    }
  }
}

}  // namespace vq
