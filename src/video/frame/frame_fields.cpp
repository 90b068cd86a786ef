/*
 * Implements the frame-field getters that follow links or fall back to a default, and the reset
 * for reuse. The getters read plain members without a lock, so filling must be finished before the
 * frame is shared.
 */
#include "video/frame/frame_fields.h"

#include "data/vq_data_pool.h"
#include "video/frame/video_frame_object.h"

namespace vq {

IVqDataPoolPtr TVqFrameFields::GetVqDataPool() const { return FVqDataPool ? FVqDataPool : GetDefaultVqDataPool(); }

IVqVideoFramePtr TVqFrameFields::GetKeyFrame() const { return FKeyFrame; }

IVqVideoFramePtr TVqFrameFields::GetReferenceFrame() const { return FReferenceFrame; }

// A linked key frame wins; otherwise a key frame answers with its own time, and any other frame
// with 0.
TUTCTime TVqFrameFields::GetKeyFrameTime() const {
  if (FKeyFrame) return FKeyFrame->GetImageTime();
  return FIsKeyFrame ? FImageTime : 0;
}

TUTCTime TVqFrameFields::GetReferenceFrameTime() const { return FReferenceFrame ? FReferenceFrame->GetImageTime() : 0; }

// Repeats the header's initial values by hand: a field added there needs a line here, or a pooled
// frame carries its old value into its next use. FKeyFrame and FReferenceFrame are not touched.
void TVqFrameFields::ResetFields() {
  FVqDataPool.reset();
  FImageTime = FSiteImageTime = FReceiveTime = 0;
  FFrameID = 0;
  FIsPreAlarmFrame = FIsPostAlarmFrame = FEPTZTurnedOn = false;
  FFrameType = vftImage;
  FLossType = vflLossOfCamera;
  FFieldType = vffFullFrame;
  FTemporalID = 0;
  FIsReferenceFrame = FIsKeyFrame = FToStoreFrame = FReducedFPS = false;
  FAlerts.Alerts.clear();
  FOriginalSize = FCurrentSize = FOriginalSpeedInBps = FCurrentSpeedInBps = 0;
  FCurrentFPS = 0;
  FLog.reset();
  FDisplaySettings.Init();
}

}  // namespace vq
