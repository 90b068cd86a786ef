// What the live video monitoring engine needs of its client, the layer that knows the site: the
// factory of camera sessions and the questions and notices around the frames it hands out. The
// engine and its sub-streams call these; the client implements them and calls the engine, so
// the engine never reaches up into the client.
//
// Threads: CreateCameraSession and OnSecondTick run on the process pool; the notices around a
// delivery run on the sub-stream's reader, the others wherever the engine asks them (the
// engine's queue, the pool), never under a lock of the engine's but the sub-stream's where a
// frame is read. A hook that raises: CreateCameraSession makes the start count as failed;
// EVqVideoMonitoringDropFrame from a notice ends that frame's delivery without a log line;
// any other exception from a notice is logged and ends the delivery.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/guid.h"
#include "data/features/stream_common.h"
#include "data/messages/vq_exception.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_types.h"

namespace vq {

// EVqVideoMonitoringException itself comes with the frame types (video_frame_types.h).
// Named by a server that is asked for a camera it does not record.
VQ_DECLARE_EXCEPTION(EVqVideoMonitoringInvalidServerID, EVqVideoMonitoringException);
// Raised by a hook around a delivery: ends that frame's delivery without a log line.
VQ_DECLARE_EXCEPTION(EVqVideoMonitoringDropFrame, EVqVideoMonitoringException);

std::string StreamUsageName(TVqStreamUsageType usage);
// The same, for a log line; and the sub-stream's place among a camera's three (0..2).
const char* StreamUsageText(TVqStreamUsageType usage);
int StreamUsageIndex(TVqStreamUsageType usage);

class TVqCameraSubItem;
using TVqCameraSubItemPtr = std::shared_ptr<TVqCameraSubItem>;
class TVqCameraSession;
using TVqCameraSessionPtr = std::shared_ptr<TVqCameraSession>;

class IVqVideoMonitoringHooks {
 public:
  virtual ~IVqVideoMonitoringHooks() = default;
  // The factory of sessions; may raise (the start then counts as failed).
  virtual TVqCameraSessionPtr CreateCameraSession(const TVqCameraSubItemPtr& sub_item) = 0;
  virtual bool IsRealTimeMonitoringSupported(const TGUID& camera_id) { return true; }
  virtual bool IsMonitoringLowEqualToMonitoringProfile(const TGUID&) { return false; }
  virtual bool IsMonitoringLowEqualToRecordingProfile(const TGUID&) { return false; }
  virtual bool IsRecordingEqualToMonitoringProfile(const TGUID&) { return false; }
  virtual void LogImproperIFrameDistance(const TGUID& camera_id, int32_t count) {}
  virtual void BeforeNotifyVideoRead(const TGUID&, TVqStreamUsageType, const IVqVideoFramePtr&) {}
  virtual void AfterNotifyVideoRead(const TGUID&, TVqStreamUsageType, const IVqVideoFramePtr&) {}
  virtual void ResolutionOrBandwidthChanged(bool force) {}
  // Once after each request of the engine's RequestSecondTick, on a pool task after the next
  // reconnect tick.
  virtual void OnSecondTick() {}
};

}  // namespace vq
