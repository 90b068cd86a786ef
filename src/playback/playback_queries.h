// The questions a playback client asks besides playing: the single images of the simple image
// calls (asked of the sites' servers directly, apart from any play), the events around a time
// of every site played, and how densely a sub-device recorded over a span.
//
// Ownership: owned by the engine; it reads the engine's site registry, which outlives it.
// Threading: on the engine's thread, like the engine's other calls; each call waits on the
//   servers it asks.
// Failures: a request it cannot bound raises EVqPlaybackBadRequest before any server is
//   asked. A site or server that fails to answer is logged and left out of the answer (an event
//   list that fails is null).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "events/event.h"
#include "playback/playback_site_registry.h"
#include "playback/simple_image_reply.h"
#include "site/connection_manager.h"

namespace vq {

class TVqPlaybackQueries {
 public:
  // A density query covers at most this many pixels and this many seconds.
  static constexpr int64_t kMaxDensityPixels = 65535;
  static constexpr int64_t kMaxDensitySeconds = 366LL * 24 * 3600 * 10;
  // How long a server may take over a simple image.
  static constexpr int32_t kSimpleImageTimeoutS = 300;

  TVqPlaybackQueries(IVqConnectionManagerPtr connections, const TVqPlaybackSiteRegistry& sites)
      : FConnectionManager(std::move(connections)), FSites(sites) {}

  static IVqDataPtr CreateSimpleImageRequest(TUTCTime request_time, const std::vector<TGUID>& camera_ids,
                                             bool only_time_and_server_info, bool key_only, bool need_meta_data,
                                             const std::pair<int32_t, int32_t>* target_size);
  // Per camera of the request, the latest image time any site has and its server.
  TVqGetSimpleImageResults GetSimpleImageTimeAndServer(const IVqDataPtr& request);
  // Fills in the images of the results that name a time and a server (none without a
  // connection manager).
  void GetSimpleImage(TVqGetSimpleImageResults& request);
  // Lets the sites forget the images kept for the simple image calls (when any was asked).
  void ClearSimpleImageCache();
  // Events of every site around the time, up to count per site; null on failure.
  std::unique_ptr<std::vector<IVqEventPtr>> GetEventList(TUTCTime target, int32_t count, bool before);
  // One byte per pixel; empty for a sub-device not played. Refuses a seconds per pixel below 1
  // and more than kMaxDensityPixels pixels.
  std::vector<uint8_t> GetEventDensity(const TGUID& subdevice_id, TUTCTime start, TUTCTime end,
                                       int64_t seconds_per_pixel);
  // The pixel count of a density query, checked.
  static int64_t DensityPixelCount(TUTCTime start, TUTCTime end, int64_t seconds_per_pixel);

 private:
  const IVqConnectionManagerPtr FConnectionManager;
  const TVqPlaybackSiteRegistry& FSites;
  bool FSimpleGetImageApiUsed = false;
};

}  // namespace vq
