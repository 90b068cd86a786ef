/*
 * Asks servers for single images, event lists and event densities, apart from any play. A simple
 * image takes two steps: one request goes to the connected sites, which answer with times and
 * servers, and the best answer per camera then drives one image call per server that fills the
 * results in place. Both steps raise a flag, without which ClearSimpleImageCache asks no site.
 * Event lists and densities go through the site items of the registry instead, so they cover just
 * the sites being played.
 */
#include "playback/playback_queries.h"

#include <algorithm>
#include <map>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "playback/playback_engine_intf.h"

namespace vq {

// GetSimpleImageTimeAndServer reads "Cameras" and each "CameraID" back out of this document to
// line up the answers, so those two names must stay the same in both methods.
IVqDataPtr TVqPlaybackQueries::CreateSimpleImageRequest(TUTCTime request_time,
                                                                  const std::vector<TGUID>& camera_ids,
                                                                  bool only_time_and_server_info, bool key_only,
                                                                  bool need_meta_data,
                                                                  const std::pair<int32_t, int32_t>* target_size) {
  IVqDataPtr request = CreateVqData();
  request->WriteUTCTime("ImageTime", request_time);
  request->WriteBoolean("OnlyTimeAndServerInfo", only_time_and_server_info);
  IVqDataPtr cameras = request->WriteVqData("Cameras");
  for (const TGUID& id : camera_ids) {
    IVqDataPtr camera = CreateVqData();
    camera->WriteGUID("CameraID", id);
    camera->WriteBoolean("KeyOnly", key_only);
    // A null target size leaves the three fields out altogether instead of writing zeros. With
    // {640, 480} each camera carries width 640, height 480 and KeepAspect true.
    if (target_size) {
      camera->WriteInteger("TargetWidth", target_size->first);
      camera->WriteInteger("TargetHeight", target_size->second);
      camera->WriteBoolean("KeepAspect", true);
    }
    camera->WriteBoolean("SendMetaData", need_meta_data);
    cameras->AddVqData(camera);
  }
  return request;
}

// The results follow the order of the request's cameras, and a camera that no site knows still
// gets an entry, with its camera ID filled in. The list is empty when there is no request, no
// connection manager or no site that answered.
TVqGetSimpleImageResults TVqPlaybackQueries::GetSimpleImageTimeAndServer(const IVqDataPtr& request) {
  FSimpleGetImageApiUsed = true;
  TVqGetSimpleImageResults results;
  if (!request || !FConnectionManager) return results;
  std::vector<TVqGetSimpleImageResults> sites;
  for (const IVqSiteConnectionPtr& site : FConnectionManager->GetSiteConnections()) {
    // Caught per site, so a site that fails, or whose reply cannot be read, does not cost the
    // answers of the others.
    try {
      IVqDataPtr reply =
          site->CallRegisteredProc("PlaybackManager", "GetSimapleImageServerAndTime", request, kSimpleImageTimeoutS);
      sites.push_back(ReadSimpleImageServerAndTimeReply(reply));
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  if (sites.empty()) return results;
  const IVqDataPtr cameras = request->ReadVqData("Cameras");
  // Cameras beyond kMaxItemsPerDocument get no entry, so the results can be shorter than the
  // request.
  const int32_t count = std::min(cameras->GetCount(), TVqPlaybackServerItem::kMaxItemsPerDocument);
  for (int32_t i = 0; i < count; ++i) {
    const TGUID id = cameras->ReadVqData(i)->ReadGUID("CameraID");
    TVqGetSimpleImageResult kept;
    kept.CameraID = id;
    for (const TVqGetSimpleImageResults& site : sites) {
      auto it = std::find_if(site.begin(), site.end(), [&](const auto& r) { return r.CameraID == id; });
      // Strictly later wins, so sites with equal times leave the first one in place: once 1000 is
      // held, 3000 replaces it and a second 3000 does not. An answer of kMinUTCTime is never
      // taken.
      if (it != site.end() && it->ImageTime > kept.ImageTime && it->ImageTime != kMinUTCTime) kept = *it;
    }
    results.push_back(std::move(kept));
  }
  return results;
}

void TVqPlaybackQueries::GetSimpleImage(TVqGetSimpleImageResults& request) {
  FSimpleGetImageApiUsed = true;
  if (!FConnectionManager) return;  // logged out: no site to ask
  // Keyed by server, with the site it is reached through and the list of its images, so a server
  // that holds several cameras is called once.
  std::map<TGUID, std::pair<TGUID, IVqDataPtr>> servers;
  for (const TVqGetSimpleImageResult& r : request) {
    // Without a valid time, a site and a server there is nothing to ask for; such an entry stays
    // in the results as it came.
    if (!TimeValid(r.ImageTime) || r.SiteID == TGUID{} || r.ServerID == TGUID{}) continue;
    auto& entry = servers[r.ServerID];
    // The first result of a server creates its document and sets the site used for the call; later
    // results of that server are appended to the same document.
    if (!entry.second) entry = {r.SiteID, CreateVqData()};
    IVqDataPtr item = CreateVqData();
    item->WriteGUID("CameraID", r.CameraID);
    item->WriteUTCTime("Time", r.ImageTime);
    entry.second->AddVqData(item);
  }
  for (const auto& [server_id, entry] : servers) {
    try {
      IVqDataPtr reply = FConnectionManager->CallRegisteredProc(entry.first, server_id, "PlaybackManager",
                                                                "GetSimapleImage", entry.second, kSimpleImageTimeoutS);
      ReadSimpleImageReply(reply, request);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

void TVqPlaybackQueries::ClearSimpleImageCache() {
  if (!FSimpleGetImageApiUsed || !FConnectionManager) return;
  for (const IVqSiteConnectionPtr& site : FConnectionManager->GetSiteConnections()) {
    try {
      site->CallRegisteredProc("PlaybackManager", "ClearSimpleImageCache", CreateVqData(), kSimpleImageTimeoutS);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  // Lowered after one round, whether or not each site answered; the next simple image call raises
  // it again.
  FSimpleGetImageApiUsed = false;
}

// The joined list is not cut to count: three sites asked for 10 events can give 30. An empty list
// means no events, while null means that something failed, and then the events already gathered
// are dropped too.
std::unique_ptr<std::vector<IVqEventPtr>> TVqPlaybackQueries::GetEventList(TUTCTime target, int32_t count,
                                                                                     bool before) {
  auto joined = std::make_unique<std::vector<IVqEventPtr>>();
  try {
    for (TVqPlaybackSiteItem* site : FSites.Items()) {
      std::unique_ptr<std::vector<IVqEventPtr>> list = site->GetEventList(target, count, before);
      if (list) joined->insert(joined->end(), list->begin(), list->end());
    }
    // Puts the events nearest the target first either way: times 100, 300, 200 become 300, 200,
    // 100 when looking before and 100, 200, 300 when looking after. Being stable, the sort keeps
    // equal times in site order.
    std::stable_sort(joined->begin(), joined->end(), [before](const IVqEventPtr& a, const IVqEventPtr& b) {
      return before ? a->GetEventTime() > b->GetEventTime() : a->GetEventTime() < b->GetEventTime();
    });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return nullptr;
  }
  return joined;
}

int64_t TVqPlaybackQueries::DensityPixelCount(TUTCTime start, TUTCTime end, int64_t seconds_per_pixel) {
  if (seconds_per_pixel < 1) {
    throw EVqPlaybackBadRequest("An event density needs at least one second per pixel.");
  }
  // With both times held between 0 and kMaxPlaybackTime, the subtraction below cannot overflow.
  if (!TimeValid(start) || !TimeValid(end) || start > kMaxPlaybackTime || end > kMaxPlaybackTime || start < 0 ||
      end < 0) {
    throw EVqPlaybackBadRequest("An event density needs a valid start and end time.");
  }
  // Start and end may come in either order. Times are in milliseconds and a part second is
  // dropped, so 90,500 gives 90.
  const int64_t seconds = (end > start ? end - start : start - end) / 1000;
  if (seconds > kMaxDensitySeconds) throw EVqPlaybackBadRequest("An event density spans at most ten years.");
  // Rounds up so that a last, partly filled pixel counts: 90 seconds at 60 per pixel give 1 + 1 =
  // 2, and 120 give 2. Equal times give 0. Using the remainder avoids adding to seconds_per_pixel,
  // which could overflow for a huge value.
  const int64_t pixels = seconds / seconds_per_pixel + (seconds % seconds_per_pixel != 0 ? 1 : 0);
  if (pixels > kMaxDensityPixels) {
    throw EVqPlaybackBadRequest("An event density covers at most 65535 pixels.");
  }
  return pixels;
}

std::vector<uint8_t> TVqPlaybackQueries::GetEventDensity(const TGUID& subdevice_id, TUTCTime start,
                                                                   TUTCTime end, int64_t seconds_per_pixel) {
  // Runs before the site is looked up, so a bad span raises even for a sub-device that is not
  // played.
  const int64_t pixels = DensityPixelCount(start, end, seconds_per_pixel);
  TVqPlaybackSiteItem* site = FSites.SiteOfDevice(subdevice_id);
  if (!site) return {};
  // Camera is the fallback; the category is replaced when the site's first server knows the
  // sub-device.
  std::string category(kPlaybackCategoryCamera);
  if (TVqPlaybackServerItem* server = site->GetServer(0)) {
    if (TVqPlaybackSubdeviceItem* cache = server->Devices().GetDeviceByID(subdevice_id)) category = cache->GetCategory();
  }
  IVqDataPtr request = CreateVqData();
  // The field holds 32 bits, so the value is capped: 2,147,483 seconds still fit as 2,147,483,000
  // milliseconds, while 2,147,484 are held at INT32_MAX.
  request->WriteInteger("MilliSecondsPerPixel",
                        static_cast<int32_t>(std::min<int64_t>(seconds_per_pixel * 1000, INT32_MAX)));
  IVqDataPtr devices = request->WriteVqData("SubDevices");
  IVqDataPtr device = devices->WriteVqData(GUIDToString(subdevice_id));
  // DensityPixelCount accepts a reversed span, so the earlier time is picked here as the start.
  device->WriteUTCTime("StartTime", std::min(start, end));
  device->WriteInteger("PixelCount", static_cast<int32_t>(pixels));
  device->WriteStringRaw("SubDeviceCategory", category);
  IVqDataPtr reply = site->GetEventInfo(request);
  if (!reply || reply->IndexOf("SubDevices") < 0) return {};
  const IVqDataPtr list = reply->ReadVqData("SubDevices");
  if (list->GetCount() == 0) return {};
  const IVqDataPtr first = list->ReadVqData(0);
  if (first->IndexOf("Data") < 0) return {};
  std::vector<uint8_t> data = first->ReadRawData("Data");
  // The server's answer never sizes more than the pixels asked for.
  if (data.size() > static_cast<size_t>(pixels)) data.resize(static_cast<size_t>(pixels));
  return data;
}

}  // namespace vq
