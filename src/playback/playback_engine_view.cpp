/*
 * Empties caches and keeps a status text directly, but posts the connection check.
 */
#include "playback/playback_engine_view.h"

#include "playback/site_item.h"

namespace vq {

void TVqPlaybackEngineView::SetStatusText(const std::string& text) {
  std::lock_guard<std::mutex> g(FStatusLock);
  if (text == FStatus) return;
  FStatus = text;
}

void TVqPlaybackEngineView::ClearAllDeviceCaches() {
  for (TVqPlaybackSiteItem* site : FParts.Sites.Items()) site->ClearDeviceCaches(true);
}

void TVqPlaybackEngineView::NotifyServerStateChanged() {
  // Session threads call this, so the check must not run on their stack.
  FEngine.Post([this] { FEngine.UpdateDisconnectedState(true); });
}

}  // namespace vq
