/*
 * Moves a play between expecting data and starving for it, and turns the site item's action signal
 * into an event.
 */
#include "playback/play_state.h"

#include "playback/playback_common.h"

namespace vq {

void TVqPlaybackPlayState::StartPlay() {
  FNoMoreData = nmdHasData;
  FPreloadDone = false;
  FNextTimeAfterReload = kMinUTCTime;
}

bool TVqPlaybackPlayState::CheckStarved(TUTCTime now, bool forward) {
  const TUTCTime last = FLastPacketTime;
  // A clock exactly at the last packet's time does not starve yet.
  if (!TimeValid(last) || (forward ? now <= last : now >= last)) return false;
  FPreloadDone = false;
  FNoMoreData = nmdDueBandwidth;
  return true;
}

void TVqPlaybackPlayState::SetActionSignal(bool signal) {
  if (signal) {
    FFinishActionEvent->SetEvent();
  } else {
    FFinishActionEvent->ResetEvent();
  }
}

}  // namespace vq
