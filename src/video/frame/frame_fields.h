// TVqFrameFields: the record-fields part of a video frame (IVqVideoFrameFields): the times,
// flags, sizes, rates, alerts, log and display settings of the frame record, and the links to
// the group's key frame and to the frame this one refers to.
//
// Ownership: the first part of TVqVideoFrame (video_frame_object.h), which resets it when the
//   frame goes back to its pool and releases the links then. The frame readers and
//   CreateKeyVideoFrame write the public fields directly; the links are set through
//   TVqVideoFrameFiller.
// Threading: written only while the filling thread alone holds the frame, before it is shared;
//   read afterwards from any thread without a lock (nothing here changes once shared).
// Failures: nothing here raises.
#pragma once

#include <cstdint>
#include <memory>

#include "video/fill/camera_display_settings.h"
#include "video/frame/video_frame.h"

namespace vq {

class TVqVideoFrame;
using TVqVideoFramePtr = std::shared_ptr<TVqVideoFrame>;

class TVqFrameFields : public IVqVideoFrame {
 public:
  IVqDataPoolPtr GetVqDataPool() const override;
  TUTCTime GetImageTime() const override { return FImageTime; }
  TUTCTime GetSiteImageTime() const override { return FSiteImageTime != 0 ? FSiteImageTime : FImageTime; }
  TUTCTime GetReceiveTime() const override { return FReceiveTime; }
  int32_t GetFrameID() const override { return FFrameID; }
  bool GetIsPreAlarmFrame() const override { return FIsPreAlarmFrame; }
  bool GetIsPostAlarmFrame() const override { return FIsPostAlarmFrame; }
  TVqVideoFrameType GetFrameType() const override { return FFrameType; }
  TVqVideoFrameLossType GetLossType() const override { return FLossType; }
  TVqVideoFrameFieldType GetFieldType() const override { return FFieldType; }
  IVqVideoFramePtr GetKeyFrame() const override;
  IVqVideoFramePtr GetReferenceFrame() const override;
  TUTCTime GetKeyFrameTime() const override;
  TUTCTime GetReferenceFrameTime() const override;
  int32_t GetTemporalID() const override { return FTemporalID; }
  bool GetIsKeyFrame() const override { return FIsKeyFrame; }
  bool GetIsReferenceFrame() const override { return FIsReferenceFrame; }
  bool GetToStoreFrame() const override { return FToStoreFrame; }
  bool GetReducedFPS() const override { return FReducedFPS; }
  bool GetEPTZTurnedOn() const override { return FEPTZTurnedOn; }
  TVqVideoFrameAlerts GetAlerts() const override { return FAlerts; }
  int32_t GetOriginalSize() const override { return FOriginalSize; }
  int32_t GetCurrentSize() const override { return FCurrentSize; }
  int32_t GetOriginalSpeedInBps() const override { return FOriginalSpeedInBps; }
  int32_t GetCurrentSpeedInBps() const override { return FCurrentSpeedInBps; }
  double GetCurrentFPS() const override { return FCurrentFPS; }
  IVqDataPtr GetLog() const override { return FLog; }
  IVqDataPtr GetDisplaySettingsData() const override { return FDisplaySettings.SaveToVideoFrame(); }
  TVqRotationType GetRotationType() const override { return FDisplaySettings.FRotationType; }
  bool IsDoubleHeight() const override { return false; }

  IVqDataPoolPtr FVqDataPool;
  TUTCTime FImageTime = 0;
  TUTCTime FSiteImageTime = 0;  // 0: FImageTime, as the site sent it
  TUTCTime FReceiveTime = 0;
  int32_t FFrameID = 0;
  bool FIsPreAlarmFrame = false;
  bool FIsPostAlarmFrame = false;
  bool FEPTZTurnedOn = false;
  TVqVideoFrameType FFrameType = vftImage;
  TVqVideoFrameLossType FLossType = vflLossOfCamera;
  TVqVideoFrameFieldType FFieldType = vffFullFrame;
  int32_t FTemporalID = 0;
  bool FIsReferenceFrame = false;
  bool FIsKeyFrame = false;
  bool FToStoreFrame = false;
  bool FReducedFPS = false;
  TVqVideoFrameAlerts FAlerts;
  int32_t FOriginalSize = 0;
  int32_t FCurrentSize = 0;
  int32_t FOriginalSpeedInBps = 0;
  int32_t FCurrentSpeedInBps = 0;
  double FCurrentFPS = 0;
  IVqDataPtr FLog;
  TVqCameraDisplaySettings FDisplaySettings;

 protected:
  // Back to the fields of a frame just made; the links are moved out by the frame beforehand.
  void ResetFields();

  TVqVideoFramePtr FKeyFrame;
  TVqVideoFramePtr FReferenceFrame;
};

}  // namespace vq
