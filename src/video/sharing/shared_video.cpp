#include "video/sharing/shared_video.h"

#include <map>
#include <mutex>
#include <tuple>

#include "core/debug_log.h"

namespace vq {
namespace {

using TCameraKey = std::tuple<TGUID, TGUID, int32_t>;

struct TDirectory {
  std::mutex Lock;
  std::map<TCameraKey, std::weak_ptr<TVqEncodeGroupTable>> Cameras;
};

TDirectory& Directory() {
  static TDirectory* directory = new TDirectory;  // never destroyed: relays may end after exit starts
  return *directory;
}

void Prune(TDirectory& d) {
  std::erase_if(d.Cameras, [](const auto& item) { return item.second.expired(); });
}

}  // namespace

TVqEncodeGroupTablePtr UseSharedCameraVideo(const TGUID& site_id, const TGUID& camera_id, int32_t sub_stream) {
  TDirectory& d = Directory();
  std::lock_guard<std::mutex> g(d.Lock);
  Prune(d);
  auto& slot = d.Cameras[{site_id, camera_id, sub_stream}];
  if (TVqEncodeGroupTablePtr table = slot.lock()) return table;
  DebugPrintFmt("Shared decode started for camera %s (sub-stream %d)", GUIDToString(camera_id).c_str(), sub_stream);
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), camera_id, &SharedEncodePool());
  slot = table;
  return table;
}

std::vector<TVqSharedCameraStats> GetSharedCameraVideoStats() {
  std::vector<std::pair<TCameraKey, TVqEncodeGroupTablePtr>> tables;
  {
    TDirectory& d = Directory();
    std::lock_guard<std::mutex> g(d.Lock);
    Prune(d);
    for (const auto& [key, weak] : d.Cameras) {
      if (TVqEncodeGroupTablePtr table = weak.lock()) tables.emplace_back(key, std::move(table));
    }
  }
  std::vector<TVqSharedCameraStats> stats;
  for (const auto& [key, table] : tables) {
    stats.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), table->GetGroupCount(),
                     table->GetEncodeCount(), table->GetHub()->GetStats()});
  }
  return stats;
}

}  // namespace vq
