/*
 * Turns subscriptions into site items, registry entries and transport steps. The subscribe and
 * unsubscribe calls run inside the transport's AroundStop, telling it whether the change is
 * synchronous. Subscribe finds or makes the site item, maps the sub-device and adds it to the
 * site; Unsubscribe takes these steps back and drops a site left empty. Audio sources are also
 * made known to the sound and counted there.
 */
#include "playback/playback_subscriptions.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "playback/site_item.h"
#include "video/frame/video_frame_record.h"

namespace vq {

// False means that the site item could not be made, and then nothing was added to the registry or
// mapped.
bool TVqPlaybackSubscriptions::Subscribe(const std::string& category, const TGUID& site_id,
                                         const TGUID& subdevice_id, const TVqPlaybackStreamReadEvent& on_read,
                                         bool add_async) {
  TVqPlaybackSiteItem* site = FSites.Find(site_id);
  if (!site) {
    try {
      bool fail_to_connect = false;
      auto made = std::make_unique<TVqPlaybackSiteItem>(&FEngine, site_id, true, fail_to_connect);
      // The new item is still owned by made, so returning here destroys it before the registry
      // ever sees it.
      if (fail_to_connect) return false;
      site = FSites.Add(std::move(made));
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      return false;
    }
  }
  FSites.MapDevice(subdevice_id, site, category);
  site->AddDevice(category, "", subdevice_id, on_read, add_async);
  // An asynchronous add shows no picture from here. A synchronous one has every site show its
  // nearest pictures at the engine's time, not just the site of the new sub-device.
  if (!add_async && FSettings.GetShowImagesOnSubscrible()) {
    ShowNearestOnEverySite(FSites, FEngine.GetTime(), ntBigest, utLocate, false);
  }
  return true;
}

void TVqPlaybackSubscriptions::Unsubscribe(const TGUID& site_id, const TGUID& subdevice_id, bool remove_async) {
  TVqPlaybackSiteItem* site = FSites.UnmapDevice(subdevice_id);
  if (!site || site->GetSiteID() != site_id) return;
  const int32_t remaining = site->RemoveDevice(subdevice_id, remove_async);
  // Remove destroys the site item, so site must not be used after this line. An asynchronous
  // removal leaves the item in place even when no sub-device remains.
  if (!remove_async && remaining == 0) FSites.Remove(site);
}

// Does nothing for a site without a connection. The unnamed double has no effect.
void TVqPlaybackSubscriptions::SubscribeCameraVideoStream(const TGUID& site_id, const TGUID& camera_id, double,
                                                          const TVqPlaybackStreamReadEvent& on_read, bool add_async) {
  const IVqConnectionManagerPtr connections = FEngine.GetConnectionManager();
  if (!connections || !connections->GetSiteConnection(site_id)) return;
  FTransport.AroundStop(!add_async, [&] {
    Subscribe(std::string(kPlaybackCategoryCamera), site_id, camera_id, on_read, add_async);
    FTransport.CheckDisconnected();
  });
}

void TVqPlaybackSubscriptions::UnSubscribeCameraVideoStream(const TGUID& site_id, const TGUID& camera_id,
                                                            bool remove_async) {
  FTransport.AroundStop(!remove_async, [&] { Unsubscribe(site_id, camera_id, remove_async); });
}

void TVqPlaybackSubscriptions::SubscribeDetector(const TGUID& site_id, const TGUID& detector_id,
                                                 const TVqPlaybackStreamReadEvent& on_read) {
  FTransport.AroundStop(true, [&] {
    if (Subscribe(std::string(kPlaybackCategoryDetector), site_id, detector_id, on_read, false)) {
      FTransport.CheckDisconnected();
    }
  });
}

void TVqPlaybackSubscriptions::UnSubscribeDetector(const TGUID& site_id, const TGUID& detector_id) {
  FTransport.AroundStop(true, [&] { Unsubscribe(site_id, detector_id, false); });
}

void TVqPlaybackSubscriptions::SubscribeAudioSource(const TGUID& site_id, const TGUID& audio_source_id,
                                                    const TVqPlaybackStreamReadEvent& on_read) {
  FTransport.AroundStop(true, [&] {
    FSound.AddSource(audio_source_id);
    if (Subscribe(std::string(kPlaybackCategoryAudio), site_id, audio_source_id, on_read, false)) {
      // Counted only once the subscription succeeded, since the count stands for audio
      // subscriptions and not for attempts.
      FSound.SourceSubscribed();
      FTransport.CheckDisconnected();
    }
  });
}

void TVqPlaybackSubscriptions::UnSubscribeAudioSource(const TGUID& site_id, const TGUID& audio_source_id) {
  FTransport.AroundStop(true, [&] {
    // Tested before Unsubscribe, which unmaps the sub-device; a source that fails the test leaves
    // the count as it is.
    if (IsSubdeviceSubscribled(audio_source_id)) FSound.SourceUnsubscribed();
    Unsubscribe(site_id, audio_source_id, false);
    FSound.RemoveSource(audio_source_id);
  });
}

std::vector<TGUID> TVqPlaybackSubscriptions::GetVideoSubDeviceIDs() const {
  return FSites.DevicesOfCategory(kPlaybackCategoryCamera);
}

// A sub-device that is not mapped is ignored, and then there is no relocate either.
void TVqPlaybackSubscriptions::SetDeviceStatus(const TGUID& subdevice_id, bool enabled, bool relocate,
                                               bool clear_cache) {
  TVqPlaybackSiteItem* site = FSites.SiteOfDevice(subdevice_id);
  if (!site) return;
  site->SetDeviceEnabled(subdevice_id, enabled, clear_cache);
  if (relocate) FTransport.Relocate();
}

void TVqPlaybackSubscriptions::SetMotionInfo(const TGUID& subdevice_id, const TGUID& site_id,
                                             const TGUID& detector_id, bool state, bool) {
  FTransport.AroundOperation([&] {
    if (TVqPlaybackSiteItem* site = FSites.Find(site_id)) site->SetMotionInfo(subdevice_id, detector_id, state);
  });
}

// Gets one picture in two rounds: the sites are asked for the time and server of their image, then
// the server with the latest time is asked for the frame. The other sub-devices are switched off
// meanwhile and put back afterwards. The result is null when no site has a valid time or the reply
// holds no item for the camera.
IVqVideoFramePtr TVqPlaybackSubscriptions::GetImageByTime(const TGUID& camera_id, TUTCTime target) {
  // A snapshot taken before anything is switched off; it is the only record of the states to
  // restore.
  const std::map<TGUID, bool> states = FSites.DeviceStates();
  for (const auto& [id, enabled] : states) {
    // Each call relocates, so with three sub-devices mapped, the camera among them, the transport
    // relocates twice here. Caches are kept.
    if (id != camera_id) SetDeviceStatus(id, false, true, false);
  }
  IVqVideoFramePtr result;
  try {
    TVqPlaybackSiteItem* best = nullptr;
    TGUID best_server;
    TUTCTime best_time = kMinUTCTime;
    for (TVqPlaybackSiteItem* site : FSites.Items()) {
      TGUID server_id;
      TUTCTime image_time = kMinUTCTime;
      site->GetImageByTime(camera_id, target, server_id, image_time);
      // The latest valid time wins, and on equal times the site subscribed first stays.
      if (TimeValid(image_time) && image_time > best_time) {
        best = site;
        best_server = server_id;
        best_time = image_time;
      }
    }
    if (best) {
      if (TVqPlaybackServerItem* server = best->GetServerByID(best_server)) {
        if (IVqDataPtr reply = server->GetImageByTime(target, true)) {
          const IVqDataPtr items = reply->ReadVqData("Items");
          const int32_t count = std::min(items->GetCount(), TVqPlaybackServerItem::kMaxItemsPerDocument);
          for (int32_t i = 0; i < count; ++i) {
            const IVqDataPtr item = items->ReadVqData(i);
            // The loop goes on after a match, so if several items carry the camera's ID, the last
            // one read is returned.
            if (item->ReadGUID("SubDeviceID") == camera_id) result = ReadPlaybackVideoFrameFromStream(item, nullptr);
          }
        }
      }
    }
  } catch (...) {
    // A failure must not leave the other sub-devices switched off, so the states go back before
    // the exception passes on.
    for (const auto& [id, enabled] : states) SetDeviceStatus(id, enabled, true, false);
    throw;
  }
  // The same restore for the normal way out; a return added inside the try block would skip it.
  for (const auto& [id, enabled] : states) SetDeviceStatus(id, enabled, true, false);
  return result;
}

}  // namespace vq
