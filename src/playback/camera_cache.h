// The cache of one camera in one server session's playback: the frames the server sent, as a
// short list of key groups in time order, and one active frame, the picture that belongs to the
// playback time. Each loader decides where a received frame goes by the action that asked for
// it; Show reports the active frame with its key frame (and, playing backward, a frame of the
// previous group to decode ahead) to the camera's reader.
#pragma once

#include <algorithm>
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
    if (FIndexValid && FIndexUnique && near_type == ntSmallest) {
      const auto after = std::upper_bound(FIndexTimes.begin(), FIndexTimes.end(), target);
      if (after == FIndexTimes.begin()) return kMinUTCTime;
      if (set_as_active) SetActivePlace(static_cast<size_t>(after - FIndexTimes.begin() - 1));
      return after[-1];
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
  // arrive, so one search over these replaces a walk of the groups.
  std::vector<TUTCTime> FIndexTimes;
  struct TIndexPlace {
    TVqKeyGroup* group;
    int32_t group_index;
    int32_t frame;
  };
  std::vector<TIndexPlace> FIndexPlaces;
  bool FIndexSorted = true;
  bool FIndexUnique = true;  // sorted, and no time twice
  bool FIndexValid = false;  // cleared by the groups (SetTimesWatcher) and KeyGroupsChanged
};

}  // namespace vq
