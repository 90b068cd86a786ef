// The frame record: the structured-data document in which every compressed video frame
// travels between the site servers, the gateway and its clients ("Video" stream packets). The
// live reader turns a server's record into a pooled frame, the playback reader does the same
// for the playback engine's variant, and the writer makes the records the gateway sends.
//
// Keys, in the writer's order: "SiteID", "CameraID", "ImageTime", "OriginalSize",
// "OriginalSpeedInBps", "FrameType"; for image frames "KeyFrame", "ReferenceFrame",
// "ToStoreFrame", "PreAlarm", "PostAlarm" (each only as true), "TemporalID" (above 0),
// "ReducedFPS", "EPTZTurnedOn" (only as true), "DisplaySettings", "Frame" or "Layers",
// "Alerts", "MotionInfos" (when asked for); for loss-of-signal frames "LossType". The readers
// also know "ReceiveTime", "FrameID", "FieldType", "Image", "MetaData", "Log" and "TimeStamp".
//
// Records come from the network: a record with more layers than a frame format has, more
// alerts or detectors than a record carries, or a custom frame whose header claims a picture
// beyond kMaxFrameDimension is refused (EVqVideoFrameRecord naming what is wrong) before a
// frame is taken for it. A "MotionInfos" entry whose name is not a GUID is skipped; the rest of
// the frame is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/frame/last_reference_frames.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_stream.h"

namespace vq {

class IVqDataPoolFromPool;
using IVqDataPoolFromPoolPtr = std::shared_ptr<IVqDataPoolFromPool>;

// "Image" or "LossOfSignal"; a value outside the enumeration gives "LossOfSignal".
std::string GetVideoFrameTypeText(TVqVideoFrameType frame_type);
// Case-sensitive; any other text, the empty one included, gives vftLossOfSignal.
TVqVideoFrameType GetVideoFrameType(std::string_view name);

struct TVqLiveFrameReadParams {
  IVqVideoFramePoolPtr Pool;  // nullptr: the default pool
  TVqLastReferenceFramesForTemporalIDs* LastReferenceFrames = nullptr;
  TUTCTime DefaultImageTime = 0;
  int32_t ExpectedFrameID = 0;
  bool FrameIDResyncRequired = false;
  int32_t CurrentSize = 0;
  int32_t CurrentSpeedInBps = 0;
  double CurrentFPS = 0;
  IVqVideoFramePtr PreviousFrame;
};

struct TVqLiveFrameReadResult {
  IVqVideoFramePtr Frame;
  TGUID SiteID;
  TGUID CameraID;
};

// A live record into a frame of params.Pool. An image frame is a pre-alarm frame when its
// "FrameID" is behind the expected one (signed 32-bit difference) and no resync is asked; a
// key frame keeps the previous frame for decoder inheritance; any other frame refers to the
// last reference frame of its temporal layer (none for a pre-alarm frame).
TVqLiveFrameReadResult ReadVideoFrameFromStream(const IVqDataPtr& data, const TVqLiveFrameReadParams& params);
// A playback record into a frame of the default pool; reference_frame is the frame it refers
// to (ignored for a key frame). A record without "FrameType" is a loss of signal.
IVqVideoFramePtr ReadPlaybackVideoFrameFromStream(const IVqDataPtr& data, const IVqVideoFramePtr& reference_frame);

// The record of frame for stream, in a document of pool's document pool (the default pool
// when nullptr). layer_count 0 writes "Frame" (frame_data, or the frame's data when
// nullptr); above 0, the first layer_count layers as "Layers". "MotionInfos" only when
// motion_info_ids is not empty, with the listed detectors the frame carries.
IVqDataPtr WriteVideoFrameToStream(const IVqDataPoolFromPoolPtr& pool, const IVqVideoStreamPtr& stream,
                                   const IVqVideoFramePtr& frame, std::span<const TGUID> motion_info_ids,
                                   bool key_frame, bool reference_frame, bool to_store_frame, int32_t layer_count,
                                   const IVqMemPtr& frame_data);
// The frame's own flags and data.
IVqDataPtr WriteVideoFrameToStream(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                   std::span<const TGUID> motion_info_ids);
IVqDataPtr WriteVideoFrameToStream(const IVqDataPoolFromPoolPtr& pool, const IVqVideoStreamPtr& stream,
                                   const IVqVideoFramePtr& frame, std::span<const TGUID> motion_info_ids);
// Given data and flags (a re-encoded frame).
IVqDataPtr WriteVideoFrameToStream(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                   std::span<const TGUID> motion_info_ids, const IVqMemPtr& frame_data,
                                   bool key_frame, bool reference_frame, bool to_store_frame);
IVqDataPtr WriteVideoFrameToStream(const IVqDataPoolFromPoolPtr& pool, const IVqVideoStreamPtr& stream,
                                   const IVqVideoFramePtr& frame, std::span<const TGUID> motion_info_ids,
                                   const IVqMemPtr& frame_data, bool key_frame, bool reference_frame,
                                   bool to_store_frame);

}  // namespace vq
