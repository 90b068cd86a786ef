/*
 * Sorts packets by stream class and key-frame flag for the reader's queue decisions, and logs a
 * catch-up when the shared rate limit allows it.
 */
#include "live/reader_backlog.h"

#include <mutex>

#include "core/debug_log.h"
#include "core/rate_limited_line.h"
#include "data/vq_data.h"

namespace vq {

bool IsVideoPacket(const TVqStreamData& data) { return data.StreamClass == "Video"; }

bool IsKeyFramePacket(const TVqStreamData& data) {
  // The class is tested first, so a control record is never searched for the flag.
  if (!IsVideoPacket(data) || !data.Data) return false;
  try {
    // A record without the field counts as an ordinary frame.
    return data.Data->ReadBoolean("KeyFrame", false);
  } catch (const std::exception&) {
    return false;  // the reader says what is wrong with the record at its turn
  }
}

void LogReaderCaughtUp(uint32_t behind_ms, int32_t dropped, const TGUID& site_id, const TGUID& camera_id,
                       const std::string& camera_name, const char* usage) {
  // Static, so all callers share one limit whichever camera they report.
  static TSharedRateLimitedLine line;
  uint64_t count = 0;
  if (!line.Due(1, count)) return;
  DebugPrintProcMsgFmt("Reader %u ms behind at a key frame: the %d packets queued before it are dropped: SiteID=%s "
                       "Camera=%s/%s (%s); %llu catch-ups since the last such line",
                       behind_ms, dropped, GUIDToString(site_id).c_str(), camera_name.c_str(), usage,
                       GUIDToString(camera_id).c_str(), static_cast<unsigned long long>(count));
}

}  // namespace vq
