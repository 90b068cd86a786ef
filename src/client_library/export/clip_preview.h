// The preview event of a clip bookmark: for every camera of the bookmark, the first signal
// event after the clip's start (the picture a bookmark list shows for it), searched in the
// site's recorded events through the playback engine, 20 events at a time.
//
// A batch that moves the search time nowhere (only technical events, or events no later than
// where the batch began) is stepped past rather than asked for again, so the search always
// ends: at the clip's end, at the end of the events, or at a cancel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "events/event.h"
#include "client_library/export/playback_export.h"
#include "playback/clip_storage.h"

namespace vq {

class TVqClientPlaybackManagerBase;

// The events of a batch the search looks at, in their order: every one whose detector class is
// neither motion class, technical events left out; when there is none, the motion events.
std::vector<IVqEventPtr> FilterEventList(const std::vector<IVqEventPtr>& events);

// Up to 20 events from a time on; null or empty when there are none (or on failure).
using TVqClipEventBatches = std::function<std::unique_ptr<std::vector<IVqEventPtr>>(TUTCTime from)>;

// The first simple or signal event of the batches from `start` while the search time is
// before `end`; null when there is none or `cancelled` answers true between batches.
IVqEventPtr FindClipPreviewEvent(TUTCTime start, TUTCTime end, const TVqClipEventBatches& batches,
                                 const std::function<bool()>& cancelled);

class TVqClipPreviewUpdater {
 public:
  static constexpr int32_t kBatchSize = 20;

  // engine: the engine the search runs on; every call is made on its thread.
  explicit TVqClipPreviewUpdater(TVqClientPlaybackManagerBase& engine)
      : FSubscriptions(engine.Subscriptions()),
        FQueries(engine.Queries()),
        FConnections(engine.GetConnectionManager()) {}

  // Stores each camera's preview event in the bookmark. Controller states: 0 begins, 2
  // cancelled, 1 finished; progress per camera. False without a bookmark or site, or when
  // cancelled; true for a bookmark without cameras that has audio sources or detectors.
  bool UpdateClipPreviewTimes(const IVqClipBookmarkPtr& bookmark, const IVqClientExportGUIControllerPtr& controller);
  // Any thread: the search stops at its next step.
  void CancelUpdateClipPreviewTimes() { FCancelled = true; }

 private:
  void Finish(const IVqClientExportGUIControllerPtr& controller);

  TVqPlaybackSubscriptions& FSubscriptions;
  TVqPlaybackQueries& FQueries;
  const IVqConnectionManagerPtr FConnections;
  std::atomic<bool> FCancelled{false};
};

}  // namespace vq
