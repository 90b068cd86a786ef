/*
 * Finds alerting detectors by linear search, maps scale-downs to cache slots and raises the shared
 * decode failure.
 */
#include "video/frame/video_frame_types.h"

#include <algorithm>

namespace vq {

bool TVqVideoFrameAlerts::IsAlerting(const TGUID& detector_id) const {
  return std::find(Alerts.begin(), Alerts.end(), detector_id) != Alerts.end();
}

int32_t ScaleDownToIndex(int32_t scale_down) {
  static constexpr int32_t kIndex[8] = {0, 1, 1, 2, 2, 2, 2, 3};
  // 5 reads kIndex[4], slot 2; 0 clamps to 1, slot 0.
  return kIndex[std::clamp(scale_down, 1, 8) - 1];
}

void RaiseUnableToDecodeVideoFrame() { throw EVqVideoMonitoringException("Unable to decode videoframe"); }

}  // namespace vq
