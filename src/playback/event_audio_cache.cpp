/*
 * Holds the event times and audio fragments that playback has loaded for one detector or audio
 * source, each in a flat list with the index of the active entry. The load methods add entries,
 * locating and closest-item searches move the active index, and Show reports the active entry to
 * the read callback. Both caches take their neighbour, clearing and trimming rules from the shared
 * helpers at the top. An index of -1 means no active entry, and a lone entry at kMinUTCTime marks
 * a cache deliberately filled with nothing. Any change in front of the active entry has to correct
 * the index as well.
 */
#include "playback/event_audio_cache.h"

#include <algorithm>

#include "core/debug_log.h"
#include "core/mem_stream.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// A fragment stands for this much sound from its start.
constexpr int64_t kFragmentSpanMs = 2000;

// The index rules both flat caches share, over count entries whose times time_at gives.
template <typename TimeAt>
TUTCTime FlatNextTime(int32_t active, int32_t count, TimeAt time_at) {
  // kMaxUTCTime stands for no next entry. It is returned when the active entry is the last one and
  // also when none is active.
  return active >= 0 && active < count - 1 ? time_at(active + 1) : kMaxUTCTime;
}
template <typename TimeAt>
TUTCTime FlatPrevTime(int32_t active, int32_t count, TimeAt time_at) {
  // The upper check matters because ClearWithoutActive can leave an index beyond the end of the
  // list.
  return active >= 1 && active <= count - 1 ? time_at(active - 1) : kMinUTCTime;
}
template <typename TimeAt>
TUTCTime FlatActiveTime(int32_t active, int32_t count, TimeAt time_at) {
  return active >= 0 && active < count ? time_at(active) : kMinUTCTime;
}

// The closest entry of a flat cache; the active index moves with set_as_active.
TUTCTime FlatClosest(const std::vector<TUTCTime>& times, TUTCTime target, TVqNearestType near_type,
                     bool set_as_active, int32_t& active) {
  if (times.empty()) return kMinUTCTime;
  const TVqTimePosition p = GetTimePosition(times, target);
  const bool smallest = near_type == ntSmallest;
  // ntSmallest picks the neighbour before the target; any other value picks the one after it.
  const int32_t index = smallest ? p.BeforeIndex : p.AfterIndex;
  // With no entry on the wanted side the active index stays where it was.
  if (set_as_active && index != -1) active = index;
  return smallest ? p.BeforeTime : p.AfterTime;
}

// Drops the entries before the active one, which becomes the first; none active: nothing.
template <typename List>
void FlatClearBackward(List& list, int32_t& active) {
  if (active < 0) return;
  // The index may exceed the size after ClearWithoutActive, so the count is capped to keep the
  // erase inside the list.
  list.erase(list.begin(), list.begin() + std::min<size_t>(static_cast<size_t>(active), list.size()));
  active = 0;
}

// Drops the entries after the active one (all of them when none is active).
template <typename List>
void FlatClearForward(List& list, int32_t active) {
  // The active entry itself is kept, hence the + 1: with active 2 in a list of 6, entries 0 to 2
  // remain.
  const size_t keep = active < 0 ? 0 : std::min(list.size(), static_cast<size_t>(active) + 1);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
}

// The begin and end trims: one entry per call, never the active one or its neighbour.
template <typename List>
void FlatCheckCacheSize(List& list, int32_t& active, TVqCheckCacheMode mode, int32_t begin_limit, int32_t end_limit) {
  const auto count = static_cast<int32_t>(list.size());
  // The limit applies to the whole list, not to the part before the active entry. With a limit of
  // 4, five entries and active 2, the first is dropped and active becomes 1, so the previous entry
  // is still there for a step back. With active 1 nothing is dropped.
  if (mode == ccmCheckBegin && count > begin_limit && active > 1) {
    list.erase(list.begin());
    --active;
  } else if (mode == ccmCheckEnd && count > end_limit && active < count - 2) {
    list.pop_back();
  }
}

}  // namespace

// ---- Event cache ----

TVqPlaybackEventItem::TVqPlaybackEventItem(std::string device_class, const TGUID& detector_id, const TGUID& site_id,
                                           TVqPlaybackStreamReadEvent on_read)
    : TVqPlaybackSubdeviceItem(std::string(kPlaybackCategoryDetector), std::move(device_class), detector_id, site_id,
                               std::move(on_read), true) {}

// Needs a list in rising order, as it searches by halves. Returns the position of the new entry so
// that the caller can correct the active index.
int32_t TVqPlaybackEventItem::InsertSorted(TUTCTime time) {
  auto it = std::upper_bound(FEventList.begin(), FEventList.end(), time);
  it = FEventList.insert(it, time);
  return static_cast<int32_t>(it - FEventList.begin());
}

// Takes out the lone kMinUTCTime entry made by Clear(true). The active index is left at its value,
// so after such a Clear it points at whatever entry is added next.
bool TVqPlaybackEventItem::RemoveEmptyMarker() {
  if (FEventList.size() != 1 || FEventList[0] != kMinUTCTime) return false;
  FEventList.clear();
  return true;
}

// Matches the exact time only, unlike the audio cache, where a fragment covers a span.
bool TVqPlaybackEventItem::IsTimeInCache(TUTCTime time) {
  return std::find(FEventList.begin(), FEventList.end(), time) != FEventList.end();
}

void TVqPlaybackEventItem::CheckCacheSize(TVqCheckCacheMode mode) {
  FlatCheckCacheSize(FEventList, FActiveEvent, mode, 10, 10);
}

// With create_an_empty the cache holds one active marker instead of nothing, and the first stepped
// event takes its place.
void TVqPlaybackEventItem::Clear(bool create_an_empty) {
  FEventList.clear();
  if (create_an_empty) {
    FEventList.push_back(kMinUTCTime);
    FActiveEvent = 0;
  } else {
    FActiveEvent = -1;
  }
}

void TVqPlaybackEventItem::ClearBackward() { FlatClearBackward(FEventList, FActiveEvent); }
void TVqPlaybackEventItem::ClearForward() { FlatClearForward(FEventList, FActiveEvent); }
// Empties the list but leaves the index alone. ActiveTime then answers kMinUTCTime until entries
// are loaded again, because its range check fails.
void TVqPlaybackEventItem::ClearWithoutActive() { FEventList.clear(); }

void TVqPlaybackEventItem::PrintCache() {
  DebugPrint("");
  DebugPrint("EventItem Cache");
  DebugPrintFmt("Items in Cahce = %d", static_cast<int>(FEventList.size()));
  for (size_t i = 0; i < FEventList.size(); ++i) {
    const std::string t = playback::UTCTimeToStr(FEventList[i]);
    if (static_cast<int32_t>(i) == FActiveEvent) {
      DebugPrintFmt("Item[%d] = %s (Active)", static_cast<int>(i), t.c_str());
    } else {
      DebugPrintFmt("Item[%d] = %s", static_cast<int>(i), t.c_str());
    }
  }
}

TUTCTime TVqPlaybackEventItem::GetClosestItem(TUTCTime target, TVqNearestType near_type, bool set_as_active) {
  return FlatClosest(FEventList, target, near_type, set_as_active, FActiveEvent);
}

// Succeeds only on an exact match; on false the active entry is unchanged.
bool TVqPlaybackEventItem::UpdateFromLocate(TUTCTime target) {
  auto it = std::find(FEventList.begin(), FEventList.end(), target);
  if (it == FEventList.end()) return false;
  FActiveEvent = static_cast<int32_t>(it - FEventList.begin());
  return true;
}

void TVqPlaybackEventItem::LoadFromLocate(const IVqDataPtr& item, TUTCTime /*target*/, bool /*check_future_time*/) {
  const TUTCTime t = ReadPlaybackTime(item, "TimeStamp");
  if (IsTimeInCache(t)) return;
  FEventList.push_back(t);
  FActiveEvent = 0;
}

void TVqPlaybackEventItem::LoadFromStepForward(const IVqDataPtr& item) {
  const TUTCTime t = ReadPlaybackTime(item, "TimeStamp");
  if (IsTimeInCache(t)) return;
  RemoveEmptyMarker();
  // Appended without a search, so the order holds only while events arrive with rising times. The
  // active index does not move; playback advances it separately.
  FEventList.push_back(t);
}

void TVqPlaybackEventItem::LoadFromPlayForward(const IVqDataPtr& item) { LoadFromStepForward(item); }

void TVqPlaybackEventItem::LoadFromStepBackward(const IVqDataPtr& item) {
  const TUTCTime t = ReadPlaybackTime(item, "TimeStamp");
  if (IsTimeInCache(t)) return;
  const bool removed = RemoveEmptyMarker();
  const int32_t index = InsertSorted(t);
  // Keeps the same event active when the new one lands at or before it. With 100 and 300 cached
  // and 300 active at index 1, adding 200 at index 1 moves active to 2. If the marker was just
  // removed, index 0 already belongs to the new event and must not be raised.
  if (FActiveEvent >= index && !removed) ++FActiveEvent;
}

void TVqPlaybackEventItem::LoadFromPlayBackward(const IVqDataPtr& item) { LoadFromStepBackward(item); }

void TVqPlaybackEventItem::Show(TUTCTime /*target*/, TVqUpDateType /*source*/, bool on_screen) {
  SetVisible(true);
  if (!FOnRead || !on_screen) return;
  // Repeated calls on the same active event report it once, unless FForceShowAllItem is set. The
  // off-screen return comes earlier and records nothing, so an event first shown off screen is
  // still reported once on screen.
  if (!FForceShowAllItem && ActiveTime() == FLastVisibleEvent) return;
  FLastVisibleEvent = ActiveTime();
  TVqPlaybackEvent report;
  report.Event.Time = FLastVisibleEvent;
  report.EventValid = true;
  FOnRead(FSubDeviceID, FSiteID, report);
}

void TVqPlaybackEventItem::Hide(TUTCTime /*target*/) { SetVisible(false); }

TUTCTime TVqPlaybackEventItem::NextTime() {
  return FlatNextTime(FActiveEvent, static_cast<int32_t>(FEventList.size()),
                      [&](int32_t i) { return FEventList[static_cast<size_t>(i)]; });
}

TUTCTime TVqPlaybackEventItem::PrevTime() {
  return FlatPrevTime(FActiveEvent, static_cast<int32_t>(FEventList.size()),
                      [&](int32_t i) { return FEventList[static_cast<size_t>(i)]; });
}

TUTCTime TVqPlaybackEventItem::ActiveTime() {
  return FlatActiveTime(FActiveEvent, static_cast<int32_t>(FEventList.size()),
                        [&](int32_t i) { return FEventList[static_cast<size_t>(i)]; });
}

TUTCTime TVqPlaybackEventItem::LastTime() { return FEventList.empty() ? kMinUTCTime : FEventList.back(); }

bool TVqPlaybackEventItem::IsTimeMultipleOccourInCurrentKeyGroup(TUTCTime /*time*/) { return false; }

IVqDataPtr TVqPlaybackEventItem::GetCachedItems(TVqUpDateType /*update_type*/) { return CreateVqData(); }

// ---- Audio fragment ----

TVqPlaybackAudioFrame::TVqPlaybackAudioFrame(const IVqDataPtr& data, bool load_frame)
    : FData(data), FTimeStamp(ReadPlaybackTime(data, "TimeStamp")) {
  // With an invalid time or without load_frame the fragment carries only its time and FFrameList
  // stays null.
  if (!TimeValid(FTimeStamp) || !load_frame) return;
  try {
    if (IVqMemPtr mem = data->ReadVqMem("Frame")) {
      TVqMemStream stream(mem);
      FFrameList = CreateAudioFramesFromStream(stream);
    }
  } catch (const std::exception& e) {
    // Audio that cannot be decoded is logged and dropped, not passed on. The fragment keeps its
    // time and can still be cached.
    DebugPrintProcException(e);
    FFrameList.reset();
  }
}

void TVqPlaybackAudioFrame::AddToAudioPlayer(TUTCTime time, const TGUID& audio_source_id,
                                             const IVqAudioPlayerPtr& player) const {
  // A fragment without decoded frames, or an item without a player, adds nothing.
  if (FFrameList && player) player->AddFrames(audio_source_id, FFrameList, time);
}

// ---- Audio cache ----

TVqPlaybackAudioItem::TVqPlaybackAudioItem(IVqPlaybackEngine* engine, std::string device_class,
                                           const TGUID& source_id, const TGUID& site_id,
                                           TVqPlaybackStreamReadEvent on_read, IVqAudioPlayerPtr audio_player)
    : TVqPlaybackSubdeviceItem(std::string(kPlaybackCategoryAudio), std::move(device_class), source_id, site_id,
                               std::move(on_read), true),
      FAudioPlayer(std::move(audio_player)),
      FPlaybackMgr(engine) {}

TUTCTime TVqPlaybackAudioItem::TimeAt(int32_t index) const { return FFragments[static_cast<size_t>(index)].first; }

int32_t TVqPlaybackAudioItem::FragmentHolding(TUTCTime time) const {
  // The last fragment's span is not known to be complete, so it never answers.
  for (size_t i = 0; i + 1 < FFragments.size(); ++i) {
    const auto& [start, fragment] = FFragments[i];
    // Markers hold no fragment and are passed over. Testing start <= time first keeps the
    // difference from being negative. With starts 10000 and 12000, time 11999 gives index 0, while
    // 12000 falls to the last fragment and gives -1.
    if (fragment && start <= time && time - start < kFragmentSpanMs) return static_cast<int32_t>(i);
  }
  return -1;
}

bool TVqPlaybackAudioItem::IsTimeInCache(TUTCTime time) { return FragmentHolding(time) != -1; }

void TVqPlaybackAudioItem::CheckCacheSize(TVqCheckCacheMode mode) {
  // The begin trim starts above 4 fragments and the end trim above 10, so played sound is given up
  // sooner than sound still to come.
  FlatCheckCacheSize(FFragments, FActiveFragment, mode, 4, 10);
}

void TVqPlaybackAudioItem::Clear(bool create_an_empty) {
  FFragments.clear();
  if (create_an_empty) {
    // The marker has a null fragment, which the search, the printing and Show each check for.
    FFragments.emplace_back(kMinUTCTime, nullptr);
    FActiveFragment = 0;
  } else {
    FActiveFragment = -1;
  }
}

void TVqPlaybackAudioItem::ClearBackward() { FlatClearBackward(FFragments, FActiveFragment); }
void TVqPlaybackAudioItem::ClearForward() { FlatClearForward(FFragments, FActiveFragment); }
void TVqPlaybackAudioItem::ClearWithoutActive() { FFragments.clear(); }

void TVqPlaybackAudioItem::PrintCache() {
  OutputDebugPrint("");
  OutputDebugPrint("Audio Cache");
  for (size_t i = 0; i < FFragments.size(); ++i) {
    // Markers are left out, but the printed number is still the position in the list.
    if (!FFragments[i].second) continue;
    OutputDebugPrint("****   Frame[" + std::to_string(i) + "] = " + playback::UTCTimeToStr(FFragments[i].first) +
                     (static_cast<int32_t>(i) == FActiveFragment ? "(Active)" : ""));
  }
}

TUTCTime TVqPlaybackAudioItem::GetClosestItem(TUTCTime target, TVqNearestType near_type, bool set_as_active) {
  std::vector<TUTCTime> starts;
  starts.reserve(FFragments.size());
  // The starts are copied in list order, so the index FlatClosest finds is valid for FFragments
  // too.
  for (const auto& f : FFragments) starts.push_back(f.first);
  return FlatClosest(starts, target, near_type, set_as_active, FActiveFragment);
}

// Makes the fragment whose span holds the target active. A target in the last fragment answers
// false.
bool TVqPlaybackAudioItem::UpdateFromLocate(TUTCTime target) {
  const int32_t index = FragmentHolding(target);
  if (index == -1) return false;
  FActiveFragment = index;
  return true;
}

void TVqPlaybackAudioItem::LoadFromLocate(const IVqDataPtr& item, TUTCTime /*target*/, bool /*check_future_time*/) {
  auto fragment = std::make_unique<TVqPlaybackAudioFrame>(item, true);
  if (IsTimeInCache(fragment->FTimeStamp)) return;
  // The start is read before the move, since the local pointer is null afterwards.
  const TUTCTime start = fragment->FTimeStamp;
  FFragments.emplace_back(start, std::move(fragment));
  // The new fragment is at the end, so its index is the count less one.
  FActiveFragment = GetFragmentCount() - 1;
}

void TVqPlaybackAudioItem::LoadFromStepForward(const IVqDataPtr& item) {
  auto fragment = std::make_unique<TVqPlaybackAudioFrame>(item, true);
  // The player is given a time 1000 ms behind the engine's: at 60000 it gets 59000. Without an
  // engine kMinUTCTime is used.
  const TUTCTime play_from = FPlaybackMgr ? FPlaybackMgr->GetTime() - 1000 : kMinUTCTime;
  // Done before the cache check, so a fragment already cached is still handed to the player.
  fragment->AddToAudioPlayer(play_from, FSubDeviceID, FAudioPlayer);
  if (IsTimeInCache(fragment->FTimeStamp)) return;
  const TUTCTime start = fragment->FTimeStamp;
  FFragments.emplace_back(start, std::move(fragment));
}

void TVqPlaybackAudioItem::LoadFromPlayForward(const IVqDataPtr& item) { LoadFromStepForward(item); }
// Backward loads are ignored, so stepping or playing backward brings no new sound into the cache.
void TVqPlaybackAudioItem::LoadFromStepBackward(const IVqDataPtr& /*item*/) {}
void TVqPlaybackAudioItem::LoadFromPlayBackward(const IVqDataPtr& /*item*/) {}

void TVqPlaybackAudioItem::Show(TUTCTime /*target*/, TVqUpDateType /*source*/, bool on_screen) {
  SetVisible(true);
  if (!FOnRead || !on_screen) return;
  // Compares start times, not indexes, so a trim that shifts the active index does not report the
  // same fragment again.
  if (!FForceShowAllItem && ActiveTime() == FLastPlayedFragment) return;
  FLastPlayedFragment = ActiveTime();
  TVqPlaybackEvent report;
  if (FActiveFragment >= 0 && FActiveFragment < GetFragmentCount()) {
    if (const TVqPlaybackAudioFramePtr& f = FFragments[static_cast<size_t>(FActiveFragment)].second) {
      report.Audio = f->FFrameList;
    }
  }
  // The report goes out even when the active entry is a marker or has no decoded frames;
  // AudioValid then tells the receiver that there is no sound.
  report.AudioValid = report.Audio != nullptr;
  FOnRead(FSubDeviceID, FSiteID, report);
}

void TVqPlaybackAudioItem::Hide(TUTCTime /*target*/) { SetVisible(false); }

TUTCTime TVqPlaybackAudioItem::NextTime() {
  return FlatNextTime(FActiveFragment, GetFragmentCount(), [&](int32_t i) { return TimeAt(i); });
}

TUTCTime TVqPlaybackAudioItem::PrevTime() {
  return FlatPrevTime(FActiveFragment, GetFragmentCount(), [&](int32_t i) { return TimeAt(i); });
}

TUTCTime TVqPlaybackAudioItem::ActiveTime() {
  return FlatActiveTime(FActiveFragment, GetFragmentCount(), [&](int32_t i) { return TimeAt(i); });
}

TUTCTime TVqPlaybackAudioItem::LastTime() { return FFragments.empty() ? kMinUTCTime : FFragments.back().first; }

bool TVqPlaybackAudioItem::IsTimeMultipleOccourInCurrentKeyGroup(TUTCTime /*time*/) { return false; }

IVqDataPtr TVqPlaybackAudioItem::GetCachedItems(TVqUpDateType /*update_type*/) { return CreateVqData(); }

}  // namespace vq
