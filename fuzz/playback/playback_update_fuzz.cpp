// Update documents come from the site's recording servers (answers to steps and locates, and
// the data a server pushes while playing): whatever a document holds, every loader of every
// cache takes its items or refuses them with an exception of the system's tree, and the caches
// then answer their time questions, report, trim and clear without harm; a server session takes
// the document as pushed data, playing forward and backward, without harm either.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "data/vq_data.h"
#include "playback/camera_cache.h"
#include "playback/event_audio_cache.h"
#include "playback/server_item.h"
#include "support/fuzz_document.h"
#include "../../tests/support/playback_stand_in.h"

namespace {

// The sub-devices the corpus documents name.
const vq::TGUID kCamera = vq::StringToGUID("{5D8A3C52-0B11-4E6B-9A5E-1C2D3E4F5A60}");
const vq::TGUID kDetector = vq::StringToGUID("{6E9B4D63-1C22-4F7C-AB6F-2D3E4F5A6B71}");
const vq::TGUID kAudio = vq::StringToGUID("{7FAC5E74-2D33-4081-BC70-3E4F5A6B7C82}");

void Load(vq::TVqPlaybackSubdeviceItem& cache, vq::TVqUpDateType type, const vq::IVqDataPtr& item, vq::TUTCTime target) {
  try {
    switch (type) {
      case vq::utLocate: cache.LoadFromLocate(item, target, true); break;
      case vq::utStepForwad: cache.LoadFromStepForward(item); break;
      case vq::utStepBackward: cache.LoadFromStepBackward(item); break;
      case vq::utPlayForwad: cache.LoadFromPlayForward(item); break;
      case vq::utPlayBackward: cache.LoadFromPlayBackward(item); break;
    }
  } catch (const vq::Exception&) {
  }
}

void Exercise(vq::TVqPlaybackSubdeviceItem& cache, vq::TUTCTime target) {
  for (vq::TVqNearestType near : {vq::ntSmallest, vq::ntBigest}) {
    cache.GetClosestItem(target, near, true);
    cache.SetForceShowAllItem(near == vq::ntBigest);
    cache.Show(target, vq::utPlayForwad, true);
    cache.NextTime();
    cache.PrevTime();
    cache.LastTime();
    cache.IsTimeInCache(target);
    cache.IsTimeMultipleOccourInCurrentKeyGroup(target);
    cache.GetCachedItems(vq::utStepForwad);
  }
  cache.UpdateFromLocate(target);
  cache.Show(target, vq::utLocate, true);
  cache.Hide(target);
  cache.CheckCacheSize(vq::ccmCheckBegin);
  cache.CheckCacheSize(vq::ccmCheckEnd);
  cache.ClearForward();
  cache.ClearBackward();
  cache.ClearWithoutActive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vq::IVqDataPtr doc = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!doc) return 0;
  vq::testing::PlaybackEngineStandIn engine;
  std::vector<vq::IVqDataPtr> items;
  vq::IVqDataPtr list;
  try {
    list = doc->ReadVqData("Items");
  } catch (const vq::Exception&) {
    return 0;
  }
  for (int i = 0; i < list->GetCount() && i < 64; ++i) {
    try {
      items.push_back(list->ReadVqData(i));
    } catch (const vq::Exception&) {
    }
  }
  const vq::TUTCTime target = vq::ReadPlaybackTime(doc, "Time", 1000);
  int round = 0;
  for (vq::TVqUpDateType type : {vq::utLocate, vq::utStepForwad, vq::utStepBackward, vq::utPlayForwad,
                                 vq::utPlayBackward}) {
    engine.mode = type == vq::utPlayBackward ? vq::pmBackward : vq::pmForward;
    vq::TVqPlaybackCameraItem camera(&engine, "Camera", kCamera, {}, [](auto&&...) {}, 3);
    vq::TVqPlaybackEventItem events("Detector", kDetector, {}, [](auto&&...) {});
    vq::TVqPlaybackAudioItem audio(&engine, "Audio", kAudio, {}, [](auto&&...) {}, nullptr);
    camera.SetIndex(round++ * 3);  // the ninth and later cameras of a session decode differently
    camera.Clear(type != vq::utLocate);
    events.Clear(true);
    for (const vq::IVqDataPtr& item : items) {
      vq::TGUID id;
      try {
        id = item->ReadGUID("SubDeviceID");
      } catch (const vq::Exception&) {
        continue;
      }
      if (id == kCamera) Load(camera, type, item, target);
      if (id == kDetector) Load(events, type, item, target);
      if (id == kAudio) Load(audio, type, item, target);
    }
    Exercise(camera, target);
    Exercise(events, target);
    Exercise(audio, target);
  }
  // As pushed data of the current play, through a server session's own path.
  const vq::TVqPlaybackServerItemPtr server = vq::TVqPlaybackServerItem::Create(&engine, {}, {});
  server->AddDevice("Camera", "", kCamera, [](auto&&...) {}, false);
  server->AddDevice("AlarmManager", "", kDetector, [](auto&&...) {}, false);
  server->AddDevice("AudioSource", "", kAudio, [](auto&&...) {}, false);
  server->Play().IncPlaybackID();
  server->Play().SetPlaying(true);
  engine.last_loaded = target;
  for (vq::TVqPlayingMode mode : {vq::pmForward, vq::pmBackward}) {
    engine.mode = mode;
    server->QueuePlaybackData(doc);
    engine.RunPosted();
    server->GetNextEventTime();
    server->GetPrevEventTime();
    server->GetBigestActualTime();
    server->Devices().GetLastDisplayTime(mode);
    server->Devices().UpdateChannelImages(vq::ntSmallest, target, vq::ccmCheckBegin);
  }
  return 0;
}
