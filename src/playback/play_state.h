// Where one recording server's play stands: the play it answers to, whether the engine plays
// it, whether its data ran out, how far what it pushed has come, and the two signals the site
// item waits on (preload finished, action finished). The item's session, its requests and the
// data the server pushes all read and move this one state.
//
// Ownership: held by its server item; callers keep the item, never the state alone.
// Threading: any thread, no lock: every value is atomic on its own (values set together, as
//   for a new play, are not set as one) and the signals are events.
// Failures: nothing raises.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/threads/event.h"
#include "core/utc_time.h"

namespace vq {

// Why no further playback data can come from a server or a site.
enum class TNoMoreData : uint8_t { nmdHasData, nmdDueBandwidth, nmdDueEndOfRecords };
using enum TNoMoreData;

class TVqPlaybackPlayState {
 public:
  void IncPlaybackID() { ++FPlaybackID; }
  int32_t GetPlaybackID() const { return FPlaybackID.load(); }
  void SetPlaying(bool playing) { FPlaying = playing; }
  bool GetPlaying() const { return FPlaying.load(); }
  TNoMoreData GetNoMoreData() const { return FNoMoreData.load(); }
  void SetNoMoreData(TNoMoreData value) { FNoMoreData = value; }
  bool GetPreloadDone() const { return FPreloadDone.load(); }
  void SetPreloadDone(bool done) { FPreloadDone = done; }
  // The time of the last document the server pushed in the current play; kMinUTCTime before
  // the first.
  TUTCTime GetLastPacketTime() const { return FLastPacketTime.load(); }
  void SetLastPacketTime(TUTCTime time) { FLastPacketTime = time; }
  TUTCTime GetNextTimeAfterReload() const { return FNextTimeAfterReload.load(); }
  void SetNextTimeAfterReload(TUTCTime time) { FNextTimeAfterReload = time; }

  // A new play of a server that answers: nothing pushed yet, data expected, preload to come.
  void StartPlay();
  // Whether the clock at now has passed the last pushed document in the playing direction;
  // such a server starves for lack of bandwidth, and its preload is no longer done.
  bool CheckStarved(TUTCTime now, bool forward);

  // Set when the server's preload is over (or cannot come: no session, a dropped end).
  const IEventPtr& GetFinishPreloadEvent() const { return FFinishPreloadEvent; }
  // Set when the server has finished an action the site item fanned out.
  const IEventPtr& GetActionEvent() const { return FFinishActionEvent; }
  void SetActionSignal(bool signal);

 private:
  std::atomic<TNoMoreData> FNoMoreData{nmdHasData};
  std::atomic<int32_t> FPlaybackID{0};
  std::atomic<bool> FPreloadDone{false};
  std::atomic<bool> FPlaying{false};
  std::atomic<TUTCTime> FLastPacketTime{kMinUTCTime};
  std::atomic<TUTCTime> FNextTimeAfterReload{kMinUTCTime};
  const IEventPtr FFinishPreloadEvent = CreateEvent(true, false);
  const IEventPtr FFinishActionEvent = CreateEvent(true, false);
};

}  // namespace vq
