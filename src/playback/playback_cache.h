// What the playback caches share. During a playback every server session keeps one cache item
// per sub-device played through it (a camera's frames grouped by key frame, a detector's event
// times, an audio source's fragments); the session hands every received item to one of five
// loaders chosen by the action that asked for it, and the engine asks the caches for the
// closest, next, previous, active and last cached time, trims them and lets them report their
// active entry to the sub-device's reader.
//
// The caches take no lock of their own: they are changed on the engine's thread, and the clock
// thread reads NextTime / PrevTime while it holds the engine's lock, which the engine also takes
// around every change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/guid.h"
#include "core/utc_time.h"
#include "data/vq_data_fwd.h"
#include "events/event.h"
#include "playback/playback_common.h"
#include "video/frame/video_frame.h"

namespace vq {

class TVqKeyGroup;

// How a cache is trimmed: the older end (moving forward), the newer end, or not at all.
enum class TVqCheckCacheMode : uint8_t { ccmCheckBegin, ccmCheckEnd, ccmCheckNone };
using enum TVqCheckCacheMode;

inline constexpr std::string_view kPlaybackCategoryCamera = "Camera";
inline constexpr std::string_view kPlaybackCategoryDetector = "AlarmManager";
inline constexpr std::string_view kPlaybackCategoryAudio = "AudioSource";

class TVqPlaybackSubdeviceItem {
 public:
  virtual ~TVqPlaybackSubdeviceItem() = default;
  TVqPlaybackSubdeviceItem(const TVqPlaybackSubdeviceItem&) = delete;
  TVqPlaybackSubdeviceItem& operator=(const TVqPlaybackSubdeviceItem&) = delete;

  virtual bool IsTimeInCache(TUTCTime time) = 0;
  virtual void SetVisible(bool value) {
    FPrevVisibleState = FVisible;
    FVisible = value;
  }
  virtual void SetEnabled(bool value) { FEnabled = value; }
  virtual void CheckCacheSize(TVqCheckCacheMode mode) = 0;
  // Empties the cache; with create_an_empty one empty entry is left and made active.
  virtual void Clear(bool create_an_empty) = 0;
  virtual void ClearBackward() = 0;
  virtual void ClearForward() = 0;
  virtual void ClearWithoutActive() = 0;
  virtual void PrintCache() = 0;
  // The cached time at or before (ntSmallest) / at or after (ntBigest) target; optionally
  // makes that entry active. The smallest time when the cache is empty.
  virtual TUTCTime GetClosestItem(TUTCTime target, TVqNearestType near_type, bool set_as_active) = 0;
  virtual bool UpdateFromLocate(TUTCTime target) = 0;
  virtual void LoadFromLocate(const IVqDataPtr& item, TUTCTime target, bool check_future_time) = 0;
  virtual void LoadFromStepBackward(const IVqDataPtr& item) = 0;
  virtual void LoadFromStepForward(const IVqDataPtr& item) = 0;
  virtual void LoadFromPlayForward(const IVqDataPtr& item) = 0;
  virtual void LoadFromPlayBackward(const IVqDataPtr& item) = 0;
  // Reports the active entry to the reader.
  virtual void Show(TUTCTime target, TVqUpDateType source, bool on_screen) = 0;
  // The sub-device has nothing to show at the time.
  virtual void Hide(TUTCTime target) = 0;
  virtual TUTCTime NextTime() = 0;    // after the active entry; the largest time when none
  virtual TUTCTime PrevTime() = 0;    // before the active entry; the smallest time when none
  virtual TUTCTime ActiveTime() = 0;  // the smallest time when none
  virtual TUTCTime LastTime() = 0;    // the smallest time when empty
  virtual bool IsTimeMultipleOccourInCurrentKeyGroup(TUTCTime time) = 0;
  // A value list of the cached times (what the server need not send again).
  virtual IVqDataPtr GetCachedItems(TVqUpDateType update_type) = 0;

  const TGUID& GetSiteID() const { return FSiteID; }
  const TGUID& GetSubDeviceID() const { return FSubDeviceID; }
  const std::string& GetCategory() const { return FCategory; }
  const std::string& GetDeviceClass() const { return FDeviceClass; }
  bool GetVisible() const { return FVisible; }
  bool GetEnabled() const { return FEnabled; }
  bool GetPrevVisibleState() const { return FPrevVisibleState; }
  bool GetForceShowAllItem() const { return FForceShowAllItem; }
  void SetForceShowAllItem(bool value) { FForceShowAllItem = value; }

 protected:
  TVqPlaybackSubdeviceItem(std::string category, std::string device_class, const TGUID& subdevice_id,
                           const TGUID& site_id, TVqPlaybackStreamReadEvent on_read, bool visible)
      : FSiteID(site_id),
        FOnRead(std::move(on_read)),
        FVisible(visible),
        FCategory(std::move(category)),
        FDeviceClass(std::move(device_class)),
        FSubDeviceID(subdevice_id),
        FPrevVisibleState(visible) {}

  TGUID FSiteID;
  TVqPlaybackStreamReadEvent FOnRead;
  bool FVisible = false;
  bool FEnabled = true;
  std::string FCategory;
  std::string FDeviceClass;
  TGUID FSubDeviceID;
  bool FForceShowAllItem = false;
  bool FPrevVisibleState = false;
};
using TVqPlaybackSubdeviceItemPtr = std::unique_ptr<TVqPlaybackSubdeviceItem>;

// One received video item and the frame built from it. Shared between its group's list and the
// group's key-frame slot, so an object that sits in both is released once.
class TVqPlaybackFrame {
 public:
  // load_frame false: only the fields, no picture (how the loaders inspect an item first).
  TVqPlaybackFrame(const IVqDataPtr& data, const TVqKeyGroup* source_key_group, bool load_frame);

  IVqDataPtr FData;
  bool FNoData = false;
  bool FKeyFrame = false;
  TUTCTime FTimeStamp = 0;
  TVqVideoFrameType FFrameType = vftLossOfSignal;
  bool FOutOfPlace = false;  // a group's key frame that is never an entry of its list
  IVqVideoFramePtr FVideoFrame;
  std::string FStreamClass;
  bool FForceDisplay = false;  // report even when its time was reported last
  TUTCTime FKeyFrameTime = 0;
  bool FReferenceFrame = false;
  TUTCTime FReferenceFrameTime = 0;

  void Print(const TGUID& subdevice_id, TUTCTime active, TUTCTime pb_time) const;
};
using TVqPlaybackFramePtr = std::shared_ptr<TVqPlaybackFrame>;

// A key frame and the frames decoded against it, in ascending time (equal times in arrival
// order), with one active frame.
class TVqKeyGroup {
 public:
  // key_frame null: a group without key frame.
  explicit TVqKeyGroup(const IVqDataPtr& key_frame);

  static constexpr int32_t kKeyFrameIndex = 2147483647;  // FindFrame's index of the key frame

  TVqPlaybackFramePtr GetFrame(int32_t index) const;
  int32_t GetFrameCount() const { return static_cast<int32_t>(FFrames.size()); }
  const TVqPlaybackFramePtr& GetKeyFrame() const { return FKeyFrame; }
  TUTCTime GetKeyFrameTime() const { return FKeyFrame ? FKeyFrame->FTimeStamp : kMinUTCTime; }
  TVqPlaybackFramePtr GetFirstFrame() const { return FFrames.empty() ? nullptr : FFrames.front(); }
  TVqPlaybackFramePtr GetLastFrame() const { return FFrames.empty() ? nullptr : FFrames.back(); }
  TVqPlaybackFramePtr GetActiveFrame() const;
  TVqPlaybackFramePtr GetNextFrame() const;
  TVqPlaybackFramePtr GetPrevFrame() const;
  TUTCTime GetNextFrameTime() const;
  TUTCTime GetPrevFrameTime() const;
  TUTCTime GetActiveFrameTime() const;
  int32_t GetActiveFrameIndex() const { return FActiveFrame; }
  int32_t GetTimeOccurence(TUTCTime time) const;
  // The frames' times in list order (kept until the list changes).
  const std::vector<TUTCTime>& GetTimes() const {
    if (!FTimesValid) RebuildTimes();
    return FTimes;
  }

  void Add(const IVqDataPtr& item, bool check_in);
  void Add(TVqPlaybackFramePtr frame, bool check_in);
  void InsertFirst(const IVqDataPtr& item, bool check_in);
  void InsertFirst(TVqPlaybackFramePtr frame, bool check_in);
  // A key frame again: ignored when its time and picture size are unchanged, else it replaces
  // the key frame and the group's key-frame entry.
  void ReplaceKeyFrame(const IVqDataPtr& key_frame);
  TVqPlaybackFramePtr FindFrame(TUTCTime time, bool can_no_data, bool check_key_frame, int32_t& index) const;
  TVqPlaybackFramePtr FindFrame(TUTCTime time, bool can_no_data, bool check_key_frame) const;
  bool FindFrame(TUTCTime time) const;
  // Makes the last frame at or before time active; false when there is none.
  bool LocateBackward(TUTCTime time);
  void ClearForward();
  void ClearBackward();
  void ClearWithoutActive();
  void StepBack();
  void StepForward();
  void StepToLast();
  void StepToFirst();
  void SetFrame(int32_t index) {
    if (index >= 0 && index < GetFrameCount()) FActiveFrame = index;
  }
  // SetFrame for an index known to be a frame's: a position in GetTimes since its last change.
  void SetKnownFrame(int32_t index) { FActiveFrame = index; }
  // Whether the key frame object is also an entry of the list.
  bool KeyFrameIsEntry() const;
  // A flag that this group clears whenever its times change (the owner's index of all its
  // groups' times); null for none. The flag outlives the group's changes.
  void SetTimesWatcher(bool* index_valid) { FTimesWatcher = index_valid; }

  bool FGroupForNoData = false;  // stands for no recording at a located time

 private:
  void RebuildTimes() const;
  void TimesChanged() {
    FTimesValid = false;
    if (FTimesWatcher) *FTimesWatcher = false;
  }
  bool ReplaceExistingFrame(const TVqPlaybackFramePtr& frame);
  void InsertSorted(TVqPlaybackFramePtr frame);
  void DeleteEntry(int32_t index);
  static bool KeyFrameDiffers(const TVqPlaybackFramePtr& a, const TVqPlaybackFramePtr& b);

  std::vector<TVqPlaybackFramePtr> FFrames;
  mutable std::vector<TUTCTime> FTimes;
  mutable bool FTimesValid = false;
  bool* FTimesWatcher = nullptr;
  TVqPlaybackFramePtr FKeyFrame;
  int32_t FActiveFrame = -1;
};
using TVqKeyGroupPtr = std::unique_ptr<TVqKeyGroup>;

// Positions of time in times (ascending): before = the last entry at or before it, after = the
// first at or after it (-1 and the smallest / largest time when none); an exact match puts
// both on the first equal entry.
struct TVqTimePosition {
  int32_t BeforeIndex = -1;
  int32_t AfterIndex = -1;
  TUTCTime BeforeTime = kMinUTCTime;
  TUTCTime AfterTime = kMaxUTCTime;
};
TVqTimePosition GetTimePosition(const std::vector<TUTCTime>& times, TUTCTime time);

// Orders events by time (earlier first / later first).
int CompareEventItemAsc(const IVqEventPtr& a, const IVqEventPtr& b);
int CompareEventItemDsc(const IVqEventPtr& a, const IVqEventPtr& b);
// Sorts entries l..r in place (a quicksort, not stable).
void SortInterfaceList(std::vector<IVqEventPtr>& list, int32_t l, int32_t r,
                       int (*compare)(const IVqEventPtr&, const IVqEventPtr&));
// Sleeps in 1 ms steps until at least milliseconds have passed on the tick count; at least once.
void VqSleep(uint32_t milliseconds);

namespace playback {
// The caches' debug form of a time: "[hh:nn:ss.zzz]" local, or "Invalid Time" and "(MAX)",
// "(MIN)" or "(0)".
std::string UTCTimeToStr(TUTCTime time);
}  // namespace playback

}  // namespace vq
