/*
 * Builds frames from received items and keeps them by time in key groups, each with one active
 * index. An item enters through Add or InsertFirst, is loaded against a reference frame found in
 * the same group, and then either takes the place of an entry with its time or is inserted in
 * order. The key-frame slot and the list can share one frame object, and pointer equality tells
 * whether they do. Every change to a list ends in TimesChanged, which drops the cached times and
 * clears the owner's flag. The free functions find a time's neighbours, sort events, sleep and
 * format times for debug output.
 */
#include "playback/playback_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "video/frame/video_frame_record.h"

namespace vq {

// The fields are read in stages: an item without a valid time or marked as no data stops before
// its stream class, and one that is not video stops before the video fields, so those keep their
// defaults. A picture that fails to load leaves a frame with its times but a null FVideoFrame.
TVqPlaybackFrame::TVqPlaybackFrame(const IVqDataPtr& data, const TVqKeyGroup* source_key_group, bool load_frame)
    : FData(data) {
  FForceDisplay = data->ReadBoolean("ForceDisplay");
  FTimeStamp = ReadPlaybackTime(data, "TimeStamp");
  FNoData = data->ReadBoolean("NoData");
  if (!TimeValid(FTimeStamp) || FNoData) return;
  FStreamClass = data->ReadString("StreamClass");
  if (FStreamClass != "Video") return;
  FOutOfPlace = data->ReadBoolean("OutOfPlace");
  FKeyFrame = data->ReadBoolean("KeyFrame");
  FKeyFrameTime = ReadPlaybackTime(data, "KeyFrameTime");
  FFrameType = GetVideoFrameType(data->ReadString("FrameType"));
  FReferenceFrame = data->ReadBoolean("ReferenceFrame", FKeyFrame);
  FReferenceFrameTime = ReadPlaybackTime(data, "ReferenceFrameTime");
  // With a reference time of 0 the frame refers to its key frame, so the lookup below searches for
  // that one.
  if (!FKeyFrame && FReferenceFrameTime == 0) FReferenceFrameTime = FKeyFrameTime;
  if (!load_frame) return;
  try {
    IVqVideoFramePtr reference;
    if (!FKeyFrame && source_key_group) {
      // The key-frame slot is searched as well, because an out-of-place key frame is not in the
      // list. Entries without data are passed over, since they carry no picture to decode against.
      if (TVqPlaybackFramePtr ref = source_key_group->FindFrame(FReferenceFrameTime, false, true)) {
        reference = ref->FVideoFrame;
      }
    }
    FVideoFrame = ReadPlaybackVideoFrameFromStream(FData, reference);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    FVideoFrame.reset();
  }
}

void TVqPlaybackFrame::Print(const TGUID& subdevice_id, TUTCTime active, TUTCTime pb_time) const {
  OutputDebugPrint("PBTime = " + playback::UTCTimeToStr(pb_time) + " ActiveTime = " + playback::UTCTimeToStr(active));
  if (FKeyFrame) {
    OutputDebugPrint("[KEYFRAME] ID = " + GUIDToString(subdevice_id) + "  Time = " + playback::UTCTimeToStr(FTimeStamp));
  } else {
    OutputDebugPrint("[FRAME]    ID = " + GUIDToString(subdevice_id) + "  Time = " + playback::UTCTimeToStr(FTimeStamp) +
                     " KeyFrameTime = " + playback::UTCTimeToStr(FKeyFrameTime));
  }
  OutputDebugPrint("");
}

// ---- Key group ----

TVqKeyGroup::TVqKeyGroup(const IVqDataPtr& key_frame) {
  // The key frame goes only into the slot here; the list stays empty until a frame is added, so a
  // new group can have a key frame and a frame count of 0.
  if (key_frame) FKeyFrame = std::make_shared<TVqPlaybackFrame>(key_frame, nullptr, true);
}

TVqPlaybackFramePtr TVqKeyGroup::GetFrame(int32_t index) const {
  // The range check lets the active index be -1 or point past the end: the getters built on this
  // one then return null.
  if (index < 0 || index >= GetFrameCount()) return nullptr;
  return FFrames[static_cast<size_t>(index)];
}

// GetTimes calls this after a change has dropped the copy. The same vector is refilled, so a
// reference taken earlier shows the new times and its iterators may no longer hold.
void TVqKeyGroup::RebuildTimes() const {
  FTimes.clear();
  for (const TVqPlaybackFramePtr& f : FFrames) FTimes.push_back(f->FTimeStamp);
  FTimesValid = true;
}

TVqPlaybackFramePtr TVqKeyGroup::GetActiveFrame() const { return GetFrame(FActiveFrame); }

TVqPlaybackFramePtr TVqKeyGroup::GetNextFrame() const {
  // Without this test an active index of -1 would make frame 0 the next frame.
  if (FActiveFrame == -1) return nullptr;
  return GetFrame(FActiveFrame + 1);
}

TVqPlaybackFramePtr TVqKeyGroup::GetPrevFrame() const {
  if (FActiveFrame <= 0) return nullptr;
  return GetFrame(FActiveFrame - 1);
}

TUTCTime TVqKeyGroup::GetNextFrameTime() const {
  TVqPlaybackFramePtr f = GetNextFrame();
  return f ? f->FTimeStamp : kMaxUTCTime;
}

TUTCTime TVqKeyGroup::GetPrevFrameTime() const {
  TVqPlaybackFramePtr f = GetPrevFrame();
  return f ? f->FTimeStamp : kMinUTCTime;
}

TUTCTime TVqKeyGroup::GetActiveFrameTime() const {
  TVqPlaybackFramePtr f = GetActiveFrame();
  return f ? f->FTimeStamp : kMinUTCTime;
}

int32_t TVqKeyGroup::GetTimeOccurence(TUTCTime time) const {
  return static_cast<int32_t>(
      std::count_if(FFrames.begin(), FFrames.end(), [&](const TVqPlaybackFramePtr& f) { return f->FTimeStamp == time; }));
}

bool TVqKeyGroup::KeyFrameIsEntry() const {
  return FKeyFrame && std::find(FFrames.begin(), FFrames.end(), FKeyFrame) != FFrames.end();
}

void TVqKeyGroup::Add(const IVqDataPtr& item, bool check_in) {
  Add(std::make_shared<TVqPlaybackFrame>(item, FKeyFrame ? this : nullptr, true), check_in);
}

// With check_in an entry of the same time is replaced in place; without it the frame is added
// behind its equals. The active index is not moved here, unlike in InsertFirst.
void TVqKeyGroup::Add(TVqPlaybackFramePtr frame, bool check_in) {
  if (!frame) return;
  if (check_in && ReplaceExistingFrame(frame)) return;
  InsertSorted(std::move(frame));
}

void TVqKeyGroup::InsertFirst(const IVqDataPtr& item, bool check_in) {
  InsertFirst(std::make_shared<TVqPlaybackFrame>(item, this, true), check_in);
}

void TVqKeyGroup::InsertFirst(TVqPlaybackFramePtr frame, bool check_in) {
  if (!frame) return;
  if (check_in && ReplaceExistingFrame(frame)) return;
  if (FFrames.empty()) {
    FFrames.push_back(std::move(frame));
    TimesChanged();
    return;
  }
  // Backward loading normally lands before the active frame; the active index follows the
  // active frame wherever the new one lands.
  const TUTCTime t = frame->FTimeStamp;
  InsertSorted(std::move(frame));
  if (FActiveFrame != -1) {
    // The new frame went in behind its equals, so the entry before the upper bound is the new one.
    // With times 10, 20, 30 and index 1 active, inserting 15 gives an upper bound of 2 and a
    // position of 1; the active index becomes 2 and still means 20.
    auto it = std::upper_bound(FFrames.begin(), FFrames.end(), t,
                               [](TUTCTime v, const TVqPlaybackFramePtr& f) { return v < f->FTimeStamp; });
    const int32_t inserted = static_cast<int32_t>(it - FFrames.begin()) - 1;
    if (inserted <= FActiveFrame) ++FActiveFrame;
  }
}

bool TVqKeyGroup::KeyFrameDiffers(const TVqPlaybackFramePtr& a, const TVqPlaybackFramePtr& b) {
  if (!a || !b) return true;
  if (a->FTimeStamp != b->FTimeStamp) return true;
  // A missing picture on either side counts as a difference, so a key frame that could not be
  // loaded gives way when the same one arrives again.
  if (!a->FVideoFrame || !b->FVideoFrame) return true;
  return a->FVideoFrame->GetOriginalWidth() != b->FVideoFrame->GetOriginalWidth() ||
         a->FVideoFrame->GetOriginalHeight() != b->FVideoFrame->GetOriginalHeight();
}

void TVqKeyGroup::ReplaceKeyFrame(const IVqDataPtr& key_frame) {
  if (!key_frame) return;
  auto fresh = std::make_shared<TVqPlaybackFrame>(key_frame, nullptr, true);
  if (!KeyFrameDiffers(FKeyFrame, fresh)) return;
  FKeyFrame = fresh;
  auto it = std::find_if(FFrames.begin(), FFrames.end(), [](const TVqPlaybackFramePtr& f) { return f->FKeyFrame; });
  // The list entry must become the same object as the slot, because KeyFrameIsEntry and
  // DeleteEntry compare pointers. When the list has no key-frame entry, only the slot changes.
  if (it != FFrames.end()) *it = std::move(fresh);
  TimesChanged();
}

TVqPlaybackFramePtr TVqKeyGroup::FindFrame(TUTCTime time, bool can_no_data, bool check_key_frame,
                                           int32_t& index) const {
  // The slot wins over the list: a key frame that is also an entry is reported as kKeyFrameIndex,
  // not by its position. Callers must test for that value before using the index on the list.
  if (check_key_frame && FKeyFrame && FKeyFrame->FTimeStamp == time) {
    index = kKeyFrameIndex;
    return FKeyFrame;
  }
  index = -1;
  for (size_t i = 0; i < FFrames.size(); ++i) {
    const TVqPlaybackFramePtr& f = FFrames[i];
    if (f->FTimeStamp == time && (!f->FNoData || can_no_data)) {
      index = static_cast<int32_t>(i);
      return f;
    }
  }
  return nullptr;
}

TVqPlaybackFramePtr TVqKeyGroup::FindFrame(TUTCTime time, bool can_no_data, bool check_key_frame) const {
  int32_t index = -1;
  return FindFrame(time, can_no_data, check_key_frame, index);
}

bool TVqKeyGroup::FindFrame(TUTCTime time) const { return FindFrame(time, true, false) != nullptr; }

bool TVqKeyGroup::ReplaceExistingFrame(const TVqPlaybackFramePtr& frame) {
  int32_t index = -1;
  FindFrame(frame->FTimeStamp, true, true, index);
  // A time found in the key-frame slot is not replaced here; the caller goes on to insert the
  // frame as an entry of its own.
  if (index == -1 || index == kKeyFrameIndex) return false;
  if (FFrames[static_cast<size_t>(index)] == FKeyFrame) FKeyFrame.reset();
  FFrames[static_cast<size_t>(index)] = frame;
  TimesChanged();
  return true;
}

void TVqKeyGroup::InsertSorted(TVqPlaybackFramePtr frame) {
  // The upper bound places a frame behind entries of equal time, which keeps them in arrival
  // order.
  auto it = std::upper_bound(FFrames.begin(), FFrames.end(), frame->FTimeStamp,
                             [](TUTCTime v, const TVqPlaybackFramePtr& f) { return v < f->FTimeStamp; });
  FFrames.insert(it, std::move(frame));
  TimesChanged();
}

void TVqKeyGroup::DeleteEntry(int32_t index) {
  auto it = FFrames.begin() + index;
  // Removing the key frame's entry also empties the slot, so frames added later through Add are
  // loaded without a reference until a new key frame is set.
  if (*it == FKeyFrame) FKeyFrame.reset();
  FFrames.erase(it);
  TimesChanged();
}

bool TVqKeyGroup::LocateBackward(TUTCTime time) {
  // Searching from the end picks the last of several equal times: for 10, 20, 20, 30 and time 25
  // index 2 becomes active. If nothing fits, the active index stays as it was.
  for (int32_t i = GetFrameCount() - 1; i >= 0; --i) {
    if (FFrames[static_cast<size_t>(i)]->FTimeStamp <= time) {
      FActiveFrame = i;
      return true;
    }
  }
  return false;
}

void TVqKeyGroup::ClearForward() {
  // Deleting from the end keeps the remaining indexes valid. With no active frame (-1) this
  // empties the list.
  for (int32_t i = GetFrameCount() - 1; i > FActiveFrame; --i) DeleteEntry(i);
}

void TVqKeyGroup::ClearBackward() {
  // With index 3 active, entries 2, 1 and 0 go and the active frame moves to index 0. With index
  // -1 nothing is deleted, but index 0 still becomes the active one.
  for (int32_t i = std::min(FActiveFrame, GetFrameCount()) - 1; i >= 0; --i) DeleteEntry(i);
  FActiveFrame = 0;
}

void TVqKeyGroup::ClearWithoutActive() {
  // This reference keeps the active frame alive while the list and the slot are emptied. The slot
  // is filled again only if that frame is itself a key frame.
  TVqPlaybackFramePtr saved = GetActiveFrame();
  FKeyFrame.reset();
  FFrames.clear();
  TimesChanged();
  if (saved) {
    if (saved->FKeyFrame) FKeyFrame = saved;
    FFrames.push_back(std::move(saved));
    FActiveFrame = 0;
  } else {
    FActiveFrame = -1;
  }
}

void TVqKeyGroup::StepBack() {
  if (FActiveFrame > 0) --FActiveFrame;
}

void TVqKeyGroup::StepForward() {
  if (FActiveFrame < GetFrameCount() - 1) ++FActiveFrame;
}

// An empty list gives -1, meaning no active frame.
void TVqKeyGroup::StepToLast() { FActiveFrame = GetFrameCount() - 1; }
void TVqKeyGroup::StepToFirst() { FActiveFrame = 0; }

// ---- Unit routines ----

TVqTimePosition GetTimePosition(const std::vector<TUTCTime>& times, TUTCTime time) {
  TVqTimePosition p;
  if (times.empty()) return p;
  const int32_t count = static_cast<int32_t>(times.size());
  // For times 10, 20, 20, 30: time 5 gives before -1 and after 0, time 20 gives 1 for both, time
  // 25 gives 2 and 3, and time 35 gives 3 and -1.
  if (time <= times[0]) {
    p.AfterIndex = 0;
    p.BeforeIndex = time == times[0] ? 0 : -1;
  } else {
    bool decided = false;
    for (int32_t i = 0; i < count && !decided; ++i) {
      const TUTCTime entry = times[static_cast<size_t>(i)];
      const TUTCTime next = i + 1 < count ? times[static_cast<size_t>(i + 1)] : kMaxUTCTime;
      if (entry == time) {
        p.BeforeIndex = p.AfterIndex = i;
        decided = true;
      } else if (entry < time && time < next) {
        p.BeforeIndex = i;
        p.AfterIndex = i + 1 < count ? i + 1 : -1;
        decided = true;
      }
    }
    // A time of kMaxUTCTime can get here, because the last entry's next time is kMaxUTCTime too
    // and the comparison with it is strict.
    if (!decided) {
      p.BeforeIndex = count - 1;
      p.AfterIndex = -1;
    }
  }
  p.BeforeTime = p.BeforeIndex == -1 ? kMinUTCTime : times[static_cast<size_t>(p.BeforeIndex)];
  p.AfterTime = p.AfterIndex == -1 ? kMaxUTCTime : times[static_cast<size_t>(p.AfterIndex)];
  return p;
}

int CompareEventItemAsc(const IVqEventPtr& a, const IVqEventPtr& b) {
  const int64_t ta = a->GetEventTime();
  const int64_t tb = b->GetEventTime();
  // Comparing instead of subtracting avoids squeezing a 64-bit difference into an int.
  return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

int CompareEventItemDsc(const IVqEventPtr& a, const IVqEventPtr& b) { return CompareEventItemAsc(b, a); }

void SortInterfaceList(std::vector<IVqEventPtr>& list, int32_t l, int32_t r,
                       int (*compare)(const IVqEventPtr&, const IVqEventPtr&)) {
  // Bounds outside the list leave it unsorted without an error; an empty list with r = -1 passes
  // and ends at the loop condition.
  if (l < 0 || r >= static_cast<int32_t>(list.size())) return;
  while (l < r) {
    int32_t i = l;
    int32_t j = r;
    // The pivot is a copy of the pointer, because the swaps below may move its entry.
    const IVqEventPtr pivot = list[static_cast<size_t>((l + r) / 2)];
    do {
      while (compare(list[static_cast<size_t>(i)], pivot) < 0) ++i;
      while (compare(list[static_cast<size_t>(j)], pivot) > 0) --j;
      if (i <= j) {
        std::swap(list[static_cast<size_t>(i)], list[static_cast<size_t>(j)]);
        ++i;
        --j;
      }
    } while (i <= j);
    // Only the left part recurses; the right part is handled by the next turn of the outer loop.
    if (l < j) SortInterfaceList(list, l, j, compare);
    l = i;
  }
}

void VqSleep(uint32_t milliseconds) {
  const uint32_t start = GetTickCount();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (GetTickCount() - start < milliseconds);
}

namespace playback {

std::string UTCTimeToStr(TUTCTime time) {
  if (!TimeValid(time)) {
    if (time == kMaxUTCTime) return "Invalid Time(MAX)";
    if (time == kMinUTCTime) return "Invalid Time(MIN)";
    return "Invalid Time(0)";
  }
  try {
    const TTimeParts p = UTCTimeToLocalParts(time);
    char text[32];
    std::snprintf(text, sizeof text, "[%02d:%02d:%02d.%03d]", p.hour, p.minute, p.second, p.millisecond);
    return text;
  } catch (const std::exception&) {
    // A time that cannot be converted is shown as its raw number instead of raising into the debug
    // output.
    return "Invalid Time(" + std::to_string(time) + ")";
  }
}

}  // namespace playback

}  // namespace vq
