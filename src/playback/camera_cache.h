// The cache of one camera in one server session's playback: the frames the server sent, as a
// short list of key groups in time order, and one active frame, the picture that belongs to the
// playback time. Each loader decides where a received frame goes by the action that asked for
// it; Show reports the active frame with its key frame (and, playing backward, a frame of the
// previous group to decode ahead) to the camera's reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/threads/meters.h"
#include "playback/playback_cache.h"
#include "playback/playback_engine_intf.h"

namespace vq {

class TVqPlaybackCameraItem final : public TVqPlaybackSubdeviceItem {
 public:
  // engine: not owned, outlives the item. key_groups_in_cache: the trimming budget.
  TVqPlaybackCameraItem(IVqPlaybackEngine* engine, std::string device_class, const TGUID& device_id,
                        const TGUID& site_id, TVqPlaybackStreamReadEvent on_read, int32_t key_groups_in_cache);
  // Its groups hold a pointer to its time index.
  TVqPlaybackCameraItem(const TVqPlaybackCameraItem&) = delete;
  TVqPlaybackCameraItem& operator=(const TVqPlaybackCameraItem&) = delete;

  void SetIndex(int32_t index) { FIndex = index; }
  int32_t GetIndex() const { return FIndex; }
  // The frame before the active one, across groups; none without an active group.
  TVqPlaybackFramePtr PrevFrame() const;
  TUTCTime GetLastVisibleFrameTime() const { return FLastVisibleFrameTime; }
  int32_t GetKeyGroupCount() const { return static_cast<int32_t>(FKeyGroups.size()); }
  TVqKeyGroup* GetKeyGroup(int32_t index) const;
  int32_t GetActiveKeyGroupIndex() const { return FActiveKeyGroup; }

  bool IsTimeInCache(TUTCTime time) override;
  void CheckCacheSize(TVqCheckCacheMode mode) override;
  void Clear(bool create_an_empty) override;
  void ClearBackward() override;
  void ClearForward() override;
  void ClearWithoutActive() override;
  void PrintCache() override;
  // The clock's question at every step, on a cache whose times are in order and each there
  // once: the last entry at or before the target, and nothing else on the way. Inline, as the
  // clock's loop and the benchmark call it on the item itself.
  TUTCTime GetClosestItem(TUTCTime target, TVqNearestType near_type, bool set_as_active) override {
    if (FIndexValid && near_type == ntSmallest) {
      // Unsigned: a target before the first time wraps far past the buckets (RebuildTimeIndex).
      const uint64_t offset = static_cast<uint64_t>(target) - static_cast<uint64_t>(FBucketsStart);
      if (offset < FBucketsSpan) {
        // At most two entries lie after the bucket's start and before the next bucket's.
        const uint32_t from = FBuckets[offset >> FBucketShift];
        const TUTCTime* next = FIndexTimes.data() + from;
        const size_t after = from + static_cast<size_t>(next[0] <= target) + static_cast<size_t>(next[1] <= target);
        if (set_as_active) SetActivePlace(after - 1);
        return FIndexTimes[after - 1];
      }
      if (FIndexUnique) {
        const auto begin = FIndexTimes.begin();
        const auto after = std::upper_bound(begin, begin + static_cast<ptrdiff_t>(FIndexPlaces.size()), target);
        if (after == begin) return kMinUTCTime;
        if (set_as_active) SetActivePlace(static_cast<size_t>(after - begin - 1));
        return after[-1];
      }
    }
    return SearchClosestItem(target, near_type, set_as_active);
  }
  bool UpdateFromLocate(TUTCTime target) override;
  void LoadFromLocate(const IVqDataPtr& item, TUTCTime target, bool check_future_time) override;
  void LoadFromStepBackward(const IVqDataPtr& item) override;
  void LoadFromStepForward(const IVqDataPtr& item) override;
  void LoadFromPlayForward(const IVqDataPtr& item) override;
  void LoadFromPlayBackward(const IVqDataPtr& item) override;
  void Show(TUTCTime target, TVqUpDateType source, bool on_screen) override;
  void Hide(TUTCTime target) override;
  TUTCTime NextTime() override;
  TUTCTime PrevTime() override;
  TUTCTime ActiveTime() override;
  TUTCTime LastTime() override;
  bool IsTimeMultipleOccourInCurrentKeyGroup(TUTCTime time) override;
  IVqDataPtr GetCachedItems(TVqUpDateType update_type) override;

 private:
  bool IsKeyGroupValid(int32_t index) const;
  TVqKeyGroup* GetActiveKeyGroup() const { return GetKeyGroup(FActiveKeyGroup); }
  TVqKeyGroup* GetPrevKeyGroup() const;
  TVqKeyGroup* GetNextKeyGroup() const;
  TVqKeyGroup* FindKeyGroup(TUTCTime time) const;
  // Inserts a group; the active index keeps designating the same group.
  TVqKeyGroup* InsertKeyGroup(int32_t index, TVqKeyGroupPtr group);
  TVqKeyGroup* AppendKeyGroup(TVqKeyGroupPtr group);
  TVqKeyGroupPtr NewGroupWithKeyFrame(const IVqDataPtr& item, bool out_of_place);
  void AddToActiveGroup(const IVqDataPtr& item);
  void LoadForward(const IVqDataPtr& item, bool log_missing_key);
  void LoadBackward(const IVqDataPtr& item, bool play);
  IVqVideoFramePtr GetPreDecompressFrame(TVqVideoFrameFlags& flags);
  void UpdateStreamParams(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& decoders_reference);
  // After any change of the group list: the index of all times is rebuilt at its next use, and
  // every group in the list reports its own changes to it.
  void KeyGroupsChanged();
  void RebuildTimeIndex();
  // The buckets of an index in order with each time once, where its spacing allows them.
  void BuildTimeBuckets();
  // GetClosestItem other than on a valid index of times each there once, for ntSmallest.
  TUTCTime SearchClosestItem(TUTCTime target, TVqNearestType near_type, bool set_as_active);
  // The active group and frame: the index's entry.
  void SetActivePlace(size_t index) {
    const TIndexPlace& place = FIndexPlaces[index];
    FActiveKeyGroup = place.group_index;
    place.group->SetKnownFrame(place.frame);
  }

  IVqPlaybackEngine* FPlaybackMgr;
  int32_t FIndex = 0;
  TVqAverageSpeedMeter FFPSMeter{3000};
  std::vector<TVqKeyGroupPtr> FKeyGroups;
  int32_t FActiveKeyGroup = -1;
  TVqSpeedMeter FBandwidthMeter{10000};
  int32_t FKeyGroupsInCache;
  IVqVideoFramePtr FDecodersReference;
  TUTCTime FLastVisibleFrameTime = kMinUTCTime;
  // The times of all frames of all groups in list order and, per entry, its group and frame:
  // the playback clock asks for the closest time at every step, far more often than frames
  // arrive, so a look-up in these replaces a walk of the groups. Where the times are in order,
  // each there once and spaced evenly enough, FBuckets splits the span from the first time on
  // into buckets of 2^FBucketShift, each holding the count of entries at or before its start,
  // and two entries of kMaxUTCTime follow the times (so FIndexTimes then has two entries more
  // than FIndexPlaces): a bucket's count and two comparisons give the answer, where a binary
  // search over a few hundred times takes eight or nine steps. The buckets cover FBucketsSpan
  // (0 when there are none) from FBucketsStart, the first time.
  std::vector<TUTCTime> FIndexTimes;
  struct TIndexPlace {
    TVqKeyGroup* group;
    int32_t group_index;
    int32_t frame;
  };
  std::vector<TIndexPlace> FIndexPlaces;
  std::vector<uint32_t> FBuckets;
  TUTCTime FBucketsStart = 0;
  uint64_t FBucketsSpan = 0;
  uint32_t FBucketShift = 0;
  bool FIndexSorted = true;
  bool FIndexUnique = true;  // sorted, and no time twice
  bool FIndexValid = false;  // cleared by the groups (SetTimesWatcher) and KeyGroupsChanged
};

}  // namespace vq
