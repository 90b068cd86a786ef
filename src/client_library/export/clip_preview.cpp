/*
 * Picks one recorded event for each camera of a clip bookmark and stores it there as the camera's
 * preview. The updater resolves the site and its camera and alarm managers, then for each known
 * camera subscribes its detectors, searches the recorded events in batches and unsubscribes them
 * again. The search filters each batch and uses event times to decide where the next batch begins.
 * Failures inside one camera's search are logged and the next camera follows, while a missing site
 * or manager ends the update. The cancel flag is shared with the caller's thread and is read
 * between batches and between cameras.
 */
#include "client_library/export/clip_preview.h"

#include <algorithm>

#include "alarms/client_alarm_manager.h"
#include "client/devices/camera_manager.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "events/alarm_types.h"
#include "playback/playback_cache.h"
#include "playback/playback_engine.h"

namespace vq {

namespace {

bool IsMotionClass(const std::string& class_name) {
  return class_name == "AlarmDetectorMotion" || class_name == "AlarmDetectorIntelligentMotion";
}

}  // namespace

// The choice is made batch by batch: three motion events and one other event give just the other
// one, while a batch of three motion events alone gives all three.
std::vector<IVqEventPtr> FilterEventList(const std::vector<IVqEventPtr>& events) {
  std::vector<IVqEventPtr> others, motion;
  for (const IVqEventPtr& e : events) {
    if (e == nullptr || e->IsTechnical()) continue;
    (IsMotionClass(e->GetDetectorClassName()) ? motion : others).push_back(e);
  }
  return others.empty() ? motion : others;
}

IVqEventPtr FindClipPreviewEvent(TUTCTime start, TUTCTime end, const TVqClipEventBatches& batches,
                                 const std::function<bool()>& cancelled) {
  TUTCTime t = start;
  while (t < end && !cancelled()) {
    const std::unique_ptr<std::vector<IVqEventPtr>> batch = batches(t);
    if (batch == nullptr || batch->empty()) return nullptr;
    const TUTCTime from = t;
    for (const IVqEventPtr& e : FilterEventList(*batch)) {
      const uint8_t type = e->GetDetectorEventType();
      if (type == detSimpleEvent || type == detSignal) return e;
      // The next batch is asked for from the last event looked at: if that event was at 5,000, the
      // next question starts at 5,000.
      t = e->GetEventTime();
    }
    if (t <= from) {
      // Nothing here moved the search (technical events only, or none after `from`): go on
      // after the latest event of the batch instead of asking for the same batch again.
      TUTCTime latest = from;
      for (const IVqEventPtr& e : *batch) {
        if (e != nullptr) latest = std::max<TUTCTime>(latest, e->GetEventTime());
      }
      // With `from` at 1,000 and technical events up to 1,400, the search goes on at 1,401; with
      // nothing later than 1,000 it goes on at 1,001. The time therefore grows in each pass and
      // the loop cannot stall.
      t = latest + 1;
    }
  }
  return nullptr;
}

// The early exits use this too, so a controller that was told 0 is also told that the update
// ended.
void TVqClipPreviewUpdater::Finish(const IVqClientExportGUIControllerPtr& controller) {
  if (controller == nullptr) return;
  controller->ProgressChanged(Clock().UTCNow(), TGUID{}, 100.0f, 0);
  controller->StateChanged(1, 0, 0, 0);
}

bool TVqClipPreviewUpdater::UpdateClipPreviewTimes(const IVqClipBookmarkPtr& bookmark,
                                                   const IVqClientExportGUIControllerPtr& controller) {
  // The flag is cleared at the start, so a cancel counts from here on and one left from an earlier
  // update does not stop this one.
  FCancelled = false;
  if (controller != nullptr) controller->StateChanged(0, 0, 0, 0);
  if (bookmark == nullptr) {
    Finish(controller);
    return false;
  }
  const TVqExportSubDevices& devices = bookmark->GetSubDevices();
  if (devices.Cameras.empty()) {
    Finish(controller);
    return devices.AudioCount() > 0 || devices.DetectorCount() > 0;
  }
  const IVqConnectionManagerPtr connections = FConnections;
  const IVqSiteConnectionPtr site = connections != nullptr ? connections->GetSiteConnection(bookmark->GetSiteID()) : nullptr;
  if (site == nullptr) {
    Finish(controller);
    return false;
  }
  std::shared_ptr<TVqClientCameraManager> cameras;
  std::shared_ptr<TVqClientAlarmManager> alarms;
  try {
    cameras = site->ManagerAs<TVqClientCameraManager>(TVqClientComponentOrder::CameraManager);
    alarms = site->ManagerAs<TVqClientAlarmManager>(TVqClientComponentOrder::AlarmManager);
  } catch (const std::exception& e) {
    DebugPrintException("Clip preview: ", e);
    Finish(controller);
    return false;
  }
  const size_t count = devices.Cameras.size();
  for (size_t i = 0; i < count; ++i) {
    if (FCancelled) {
      if (controller != nullptr) controller->StateChanged(2, 0, 0, 0);
      return false;
    }
    const TGUID camera_id = devices.Cameras[i].SubDeviceID;
    const IVqCameraPtr camera = cameras->GetCamera(camera_id);
    // The share of cameras already done: the second of four cameras starts at 25. The 100 comes
    // from Finish.
    const float percent = static_cast<float>(i) / static_cast<float>(count) * 100.0f;
    if (controller != nullptr) controller->ProgressChanged(Clock().UTCNow(), camera != nullptr ? camera_id : TGUID{}, percent, 0);
    if (camera == nullptr) continue;
    std::vector<TGUID> detectors;
    for (const IVqAlarmDetectorPtr& d : alarms->DetectorQueries().GetDetectorsByCameraID(camera_id)) {
      if (d != nullptr) detectors.push_back(d->GetItemID());
    }
    try {
      for (const TGUID& d : detectors) {
        // The handler is empty because the search reads its events through FQueries; the
        // subscription lasts just as long as this camera's search.
        FSubscriptions.SubscribeDetector(bookmark->GetSiteID(), d,
                                         [](const TGUID&, const TGUID&, const TVqPlaybackEvent&) {});
      }
      const IVqEventPtr found = FindClipPreviewEvent(
          bookmark->GetClipStart(), bookmark->GetClipEnd(),
          [&](TUTCTime from) { return FQueries.GetEventList(from, kBatchSize, false); }, [&] { return FCancelled.load(); });
      if (found != nullptr) {
        bookmark->SetCameraEvent(camera_id, found);
        DebugPrintFmt("Signal found for %s at %s from %s with %s", camera->GetDisplayName().c_str(),
                      UTCTimeToStr(found->GetEventTime()).c_str(), found->GetDetectorName().c_str(),
                      found->GetEventMessageText().c_str());
      }
    } catch (const std::exception& e) {
      DebugPrintException("Clip preview: ", e);
    }
    // Runs after a failed search as well, and each detector has its own try, so one that cannot be
    // unsubscribed does not leave the rest subscribed.
    for (const TGUID& d : detectors) {
      try {
        FSubscriptions.UnSubscribeDetector(bookmark->GetSiteID(), d);
      } catch (const std::exception& e) {
        DebugPrintException("Clip preview: ", e);
      }
    }
  }
  Finish(controller);
  return !FCancelled;
}

}  // namespace vq
