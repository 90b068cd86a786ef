// The caches of a detector's recorded event times and of an audio source's recorded sound, one
// per server session: a flat list with one active entry and fixed size limits, reporting the
// active entry to the sub-device's reader.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "audio/audio_player.h"
#include "playback/playback_cache.h"
#include "playback/playback_engine_intf.h"

namespace vq {

class TVqPlaybackEventItem final : public TVqPlaybackSubdeviceItem {
 public:
  TVqPlaybackEventItem(std::string device_class, const TGUID& detector_id, const TGUID& site_id,
                       TVqPlaybackStreamReadEvent on_read);

  const std::vector<TUTCTime>& GetEvents() const { return FEventList; }
  int32_t GetActiveIndex() const { return FActiveEvent; }

  bool IsTimeInCache(TUTCTime time) override;
  void CheckCacheSize(TVqCheckCacheMode mode) override;
  void Clear(bool create_an_empty) override;
  void ClearBackward() override;
  void ClearForward() override;
  void ClearWithoutActive() override;
  void PrintCache() override;
  TUTCTime GetClosestItem(TUTCTime target, TVqNearestType near_type, bool set_as_active) override;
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
  int32_t InsertSorted(TUTCTime time);
  bool RemoveEmptyMarker();

  std::vector<TUTCTime> FEventList;
  int32_t FActiveEvent = 0;
  TUTCTime FLastVisibleEvent = kMinUTCTime;
};

// One recorded audio fragment: the received item and its frames.
class TVqPlaybackAudioFrame {
 public:
  // load_frame: reads the item's "Frame" bytes as a frame list (unreadable bytes: no list).
  TVqPlaybackAudioFrame(const IVqDataPtr& data, bool load_frame);
  void AddToAudioPlayer(TUTCTime time, const TGUID& audio_source_id, const IVqAudioPlayerPtr& player) const;

  IVqDataPtr FData;
  TUTCTime FTimeStamp = 0;
  IVqAudioFramesPtr FFrameList;
};
using TVqPlaybackAudioFramePtr = std::unique_ptr<TVqPlaybackAudioFrame>;

class TVqPlaybackAudioItem final : public TVqPlaybackSubdeviceItem {
 public:
  // engine: not owned, outlives the item.
  TVqPlaybackAudioItem(IVqPlaybackEngine* engine, std::string device_class, const TGUID& source_id,
                       const TGUID& site_id, TVqPlaybackStreamReadEvent on_read, IVqAudioPlayerPtr audio_player);

  int32_t GetFragmentCount() const { return static_cast<int32_t>(FFragments.size()); }
  TUTCTime GetFragmentTime(int32_t index) const { return FFragments[static_cast<size_t>(index)].first; }
  int32_t GetActiveIndex() const { return FActiveFragment; }

  bool IsTimeInCache(TUTCTime time) override;
  void CheckCacheSize(TVqCheckCacheMode mode) override;
  void Clear(bool create_an_empty) override;
  void ClearBackward() override;
  void ClearForward() override;
  void ClearWithoutActive() override;
  void PrintCache() override;
  TUTCTime GetClosestItem(TUTCTime target, TVqNearestType near_type, bool set_as_active) override;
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
  // The index of the first fragment (not the last one) whose 2 s window holds time, or -1.
  int32_t FragmentHolding(TUTCTime time) const;
  TUTCTime TimeAt(int32_t index) const;

  std::vector<std::pair<TUTCTime, TVqPlaybackAudioFramePtr>> FFragments;
  IVqAudioPlayerPtr FAudioPlayer;
  IVqPlaybackEngine* FPlaybackMgr;
  int32_t FActiveFragment = -1;
  TUTCTime FLastPlayedFragment = kMinUTCTime;
};

}  // namespace vq
