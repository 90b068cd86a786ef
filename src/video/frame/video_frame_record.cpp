#include "video/frame/video_frame_record.h"

#include <atomic>

#include "core/debug_log.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "data/vq_data_pool.h"
#include "video/custom_frame.h"
#include "video/frame/camera_frames_log.h"
#include "video/frame/video_frame_object.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame_info.h"

namespace vq {

namespace {

constexpr std::string_view kFrameTypeNames[] = {"Image", "LossOfSignal"};
constexpr TVqEnumInfo kLossTypeInfo{kVideoFrameLossTypeNames};
constexpr TVqEnumInfo kFieldTypeInfo{kVideoFrameFieldTypeNames};

[[noreturn]] void Refuse(const std::string& what) { throw EVqVideoFrameRecord("Invalid frame record: " + what); }

// The metadata document of a record: "MotionInfos", or "MetaData" when that is absent.
IVqDataPtr MotionInfoDocument(const IVqDataPtr& data) {
  return data->Exists("MotionInfos") ? data->ReadVqData("MotionInfos") : data->ReadVqData("MetaData");
}

// Everything of a record that sizes what is made for it is checked before a frame is taken.
void CheckRecordBounds(const IVqDataPtr& data) {
  if (data->Exists("Layers")) {
    const int count = data->ReadVqData("Layers")->GetCount();
    if (count > kMaxFrameLayers) Refuse(std::to_string(count) + " layers (at most " + std::to_string(kMaxFrameLayers) + ")");
  }
  if (const int count = data->ReadVqData("Alerts")->GetCount(); count > kMaxFrameRecordAlerts) {
    Refuse(std::to_string(count) + " alerts (at most " + std::to_string(kMaxFrameRecordAlerts) + ")");
  }
  if (const int count = MotionInfoDocument(data)->GetCount(); count > kMaxFrameRecordMotionInfos) {
    Refuse(std::to_string(count) + " motion infos (at most " + std::to_string(kMaxFrameRecordMotionInfos) + ")");
  }
  if (const IVqMemPtr frame = data->ReadVqMem("Frame"); IsCustomVideoFrame(frame)) {
    TVqCustomFrameHeader header;
    IVqMemPtr payload;
    UnpackCustomFrame(frame, header, payload);
    if (header.Width > kMaxFrameDimension || header.Height > kMaxFrameDimension) {
      Refuse("picture of " + std::to_string(header.Width) + "x" + std::to_string(header.Height) + " (at most " +
             std::to_string(kMaxFrameDimension) + " in either direction)");
    }
  }
}

void ReadMotionInfos(const IVqDataPtr& data, TVqVideoFrame& frame) {
  static std::atomic<uint64_t> skipped{0};
  const IVqDataPtr infos = MotionInfoDocument(data);
  for (int i = 0; i < infos->GetCount(); ++i) {
    const std::string name = infos->GetName(i);
    TGUID id;
    if (!TryNameToGUID(name, id)) {
      // One bad entry costs only itself; logged on the first few occurrences, not per frame.
      if (skipped.fetch_add(1, std::memory_order_relaxed) < 10) {
        DebugPrint("ReadVideoFrameFromStream: motion info entry skipped, its name is not a GUID: \"" + name + "\"");
      }
      continue;
    }
    frame.MotionInfos().AddMotionInfoData(id, name, infos->ReadVqData(i));
  }
}

void ReadLayers(const IVqDataPtr& data, TVqVideoFrame& frame) {
  if (!data->Exists("Layers")) return;
  const IVqDataPtr layers = data->ReadVqData("Layers");
  std::vector<IVqMemPtr> buffers;
  for (int i = 0; i < layers->GetCount(); ++i) buffers.push_back(layers->ReadVqMem(i));
  frame.SetLayers(std::move(buffers));
}

TVqVideoFrameFieldType ReadFieldType(const IVqDataPtr& data) {
  return static_cast<TVqVideoFrameFieldType>(data->ReadEnumDef("FieldType", kFieldTypeInfo, 0));
}

}  // namespace

std::string GetVideoFrameTypeText(TVqVideoFrameType frame_type) {
  return std::string(frame_type == vftImage ? kFrameTypeNames[0] : kFrameTypeNames[1]);
}

TVqVideoFrameType GetVideoFrameType(std::string_view name) {
  return name == kFrameTypeNames[0] ? vftImage : vftLossOfSignal;
}

TVqLiveFrameReadResult ReadVideoFrameFromStream(const IVqDataPtr& data, const TVqLiveFrameReadParams& params) {
  CheckRecordBounds(data);
  const IVqVideoFramePoolPtr& pool = params.Pool ? params.Pool : GetDefaultVideoFramePool();
  TVqLiveFrameReadResult result;
  TVqVideoFramePtr frame = TVqVideoFrame::From(pool->GetVideoFrame());
  result.Frame = frame;
  frame->FVqDataPool = data->GetPool();
  result.SiteID = data->ReadGUID("SiteID");
  result.CameraID = data->ReadGUID("CameraID");
  frame->FImageTime = data->ReadUTCTime("ImageTime", params.DefaultImageTime);
  frame->FReceiveTime = data->ReadUTCTimeOrNow("ReceiveTime");
  frame->FOriginalSize = data->ReadInteger("OriginalSize", params.CurrentSize);
  frame->FCurrentSize = params.CurrentSize;
  frame->FOriginalSpeedInBps = data->ReadInteger("OriginalSpeedInBps", params.CurrentSpeedInBps);
  frame->FCurrentSpeedInBps = params.CurrentSpeedInBps;
  frame->FCurrentFPS = params.CurrentFPS;
  frame->FFrameType = GetVideoFrameType(data->ReadStringRaw("FrameType", kFrameTypeNames[0]));
  if (frame->FFrameType == vftLossOfSignal) {
    frame->FLossType = static_cast<TVqVideoFrameLossType>(data->ReadEnumDef("LossType", kLossTypeInfo, 0));
    return result;
  }
  frame->FFrameID = data->ReadInteger("FrameID", params.ExpectedFrameID);
  const auto difference = static_cast<int32_t>(static_cast<uint32_t>(frame->FFrameID) -
                                               static_cast<uint32_t>(params.ExpectedFrameID));
  frame->FIsPreAlarmFrame = !params.FrameIDResyncRequired && difference < 0;
  frame->FIsPostAlarmFrame = data->ReadBoolean("PostAlarm");
  frame->FFieldType = ReadFieldType(data);
  frame->FIsKeyFrame = data->ReadBoolean("KeyFrame");
  frame->FTemporalID = std::max(data->ReadInteger("TemporalID", 0), 0);
  if (frame->FIsKeyFrame) {
    frame->LinkDecodersReferenceFrame(params.PreviousFrame);
  } else if (!frame->FIsPreAlarmFrame && params.LastReferenceFrames != nullptr) {
    frame->LinkReferenceFrame(params.LastReferenceFrames->GetLastReferenceFrameForTemporalID(frame->FTemporalID));
  }
  frame->FIsReferenceFrame = data->ReadBoolean("ReferenceFrame");
  frame->FToStoreFrame = data->ReadBoolean("ToStoreFrame");
  frame->FReducedFPS = data->ReadBoolean("ReducedFPS");
  frame->FEPTZTurnedOn = data->ReadBoolean("EPTZTurnedOn");
  frame->FDisplaySettings.LoadFromVideoFrame(data->ReadVqData("DisplaySettings"));
  if (data->Exists("Image")) {
    IVqImagePtr image = CreateVqImage();
    image->LoadFromVqMem(data->ReadVqMem("Image"));
    if (image->GetWidth() > 0) frame->PutImage(frame->FDisplaySettings.FRotationType, image);
  }
  if (IVqMemPtr compressed = data->ReadVqMem("Frame"); compressed->GetSize() > 0) frame->SetFrame(compressed);
  ReadLayers(data, *frame);
  frame->FAlerts.Alerts = data->ReadVqData("Alerts")->ReadGUIDs();
  ReadMotionInfos(data, *frame);
  if (data->Exists("Log")) frame->FLog = data->ReadVqData("Log");
  DumpReceivedFrameRecord(data, result.CameraID);
  return result;
}

IVqVideoFramePtr ReadPlaybackVideoFrameFromStream(const IVqDataPtr& data, const IVqVideoFramePtr& reference_frame) {
  CheckRecordBounds(data);
  TVqVideoFramePtr frame = TVqVideoFrame::From(GetDefaultVideoFramePool()->GetVideoFrame());
  frame->FVqDataPool = data->GetPool();
  frame->FImageTime = data->ReadUTCTimeOrNow("TimeStamp");
  frame->FFrameType = GetVideoFrameType(data->ReadStringRaw("FrameType"));
  if (frame->FFrameType == vftLossOfSignal) return frame;
  frame->FFieldType = ReadFieldType(data);
  frame->FIsKeyFrame = data->ReadBoolean("KeyFrame");
  frame->FIsReferenceFrame = data->ReadBoolean("ReferenceFrame");
  if (!frame->FIsKeyFrame) frame->LinkReferenceFrame(reference_frame);
  frame->FIsPreAlarmFrame = data->ReadBoolean("PreAlarm");
  frame->FIsPostAlarmFrame = data->ReadBoolean("PostAlarm");
  frame->FReducedFPS = data->ReadBoolean("ReducedFPS");
  frame->FEPTZTurnedOn = data->ReadBoolean("EPTZTurnedOn");
  frame->FDisplaySettings.LoadFromVideoFrame(data->ReadVqData("DisplaySettings"));
  if (IVqMemPtr compressed = data->ReadVqMem("Frame"); compressed->GetSize() > 0) frame->SetFrame(compressed);
  ReadLayers(data, *frame);
  frame->FOriginalSize = frame->FCurrentSize = static_cast<int32_t>(frame->GetFrame()->GetSize());
  ReadMotionInfos(data, *frame);
  return frame;
}

IVqDataPtr WriteVideoFrameToStream(const IVqDataPoolFromPoolPtr& pool, const IVqVideoStreamPtr& stream,
                                   const IVqVideoFramePtr& frame, std::span<const TGUID> motion_info_ids,
                                   bool key_frame, bool reference_frame, bool to_store_frame, int32_t layer_count,
                                   const IVqMemPtr& frame_data) {
  IVqDataPtr record = pool ? CreateVqDataFromPool(pool->GetPool()) : CreateVqData();
  record->WriteGUID("SiteID", stream->GetSiteID());
  record->WriteGUID("CameraID", stream->GetCameraID());
  record->WriteUTCTime("ImageTime", frame->GetImageTime());
  record->WriteInteger("OriginalSize", frame->GetOriginalSize());
  record->WriteInteger("OriginalSpeedInBps", frame->GetOriginalSpeedInBps());
  record->WriteStringRaw("FrameType", GetVideoFrameTypeText(frame->GetFrameType()));
  if (frame->GetFrameType() != vftImage) {
    record->WriteEnum("LossType", kLossTypeInfo, static_cast<int>(frame->GetLossType()));
    return record;
  }
  auto flag = [&](std::string_view name, bool set) {
    if (set) record->WriteBoolean(name, true);
  };
  flag("KeyFrame", key_frame);
  flag("ReferenceFrame", reference_frame);
  flag("ToStoreFrame", to_store_frame);
  flag("PreAlarm", frame->GetIsPreAlarmFrame());
  flag("PostAlarm", frame->GetIsPostAlarmFrame());
  if (frame->GetTemporalID() > 0) record->WriteInteger("TemporalID", frame->GetTemporalID());
  flag("ReducedFPS", frame->GetReducedFPS());
  flag("EPTZTurnedOn", frame->GetEPTZTurnedOn());
  record->WriteVqData("DisplaySettings", frame->GetDisplaySettingsData());
  if (layer_count <= 0) {
    if (IVqMemPtr data = frame_data ? frame_data : frame->GetFrame()) record->WriteVqMem("Frame", data);
  } else if (const std::vector<IVqMemPtr> layers = frame->GetLayers(); !layers.empty()) {
    const IVqDataPtr nested = record->WriteVqData("Layers");
    for (size_t i = 0; i < layers.size() && i < size_t(layer_count); ++i) nested->AddVqMem(layers[i]);
  }
  const TVqVideoFrameAlerts alerts = frame->GetAlerts();
  record->WriteVqData("Alerts")->AddGUIDs(alerts.Alerts);
  if (!motion_info_ids.empty()) {
    const IVqDataPtr nested = record->WriteVqData("MotionInfos");
    const TVqVideoFrameMotionInfos infos = frame->GetMotionInfos();
    for (const TGUID& id : motion_info_ids) {
      if (IVqDataPtr metadata = infos.GetMotionInfoData(id)) nested->WriteVqData(infos.GetMotionInfoIDName(id), metadata);
    }
  }
  return record;
}

IVqDataPtr WriteVideoFrameToStream(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                   std::span<const TGUID> motion_info_ids) {
  return WriteVideoFrameToStream(nullptr, stream, frame, motion_info_ids);
}

IVqDataPtr WriteVideoFrameToStream(const IVqDataPoolFromPoolPtr& pool, const IVqVideoStreamPtr& stream,
                                   const IVqVideoFramePtr& frame, std::span<const TGUID> motion_info_ids) {
  return WriteVideoFrameToStream(pool, stream, frame, motion_info_ids, frame->GetIsKeyFrame(),
                                 frame->GetIsReferenceFrame(), frame->GetToStoreFrame(), 0, nullptr);
}

IVqDataPtr WriteVideoFrameToStream(const IVqVideoStreamPtr& stream, const IVqVideoFramePtr& frame,
                                   std::span<const TGUID> motion_info_ids, const IVqMemPtr& frame_data,
                                   bool key_frame, bool reference_frame, bool to_store_frame) {
  return WriteVideoFrameToStream(nullptr, stream, frame, motion_info_ids, frame_data, key_frame, reference_frame,
                                 to_store_frame);
}

IVqDataPtr WriteVideoFrameToStream(const IVqDataPoolFromPoolPtr& pool, const IVqVideoStreamPtr& stream,
                                   const IVqVideoFramePtr& frame, std::span<const TGUID> motion_info_ids,
                                   const IVqMemPtr& frame_data, bool key_frame, bool reference_frame,
                                   bool to_store_frame) {
  return WriteVideoFrameToStream(pool, stream, frame, motion_info_ids, key_frame, reference_frame, to_store_frame, 0,
                                 frame_data);
}

}  // namespace vq
