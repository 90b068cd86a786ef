/*
 * Turns received records into pooled frames, for live streams and for playback, and turns frames
 * back into records. A reader indexes the record's items once, checks the counts and picture
 * dimensions, and only then takes a frame from a pool, so a refused record costs no frame. It then
 * fills the fields in an order that matters, since the type, the key-frame flag and the display
 * settings steer later steps. Loss-of-signal records end early in both directions. The writer
 * overloads all lead to one full form, which leaves out flags that are false because the readers
 * take an absent flag as false.
 */
#include "video/frame/video_frame_record.h"

#include <atomic>

#include "core/debug_log.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "data/vq_data_pool.h"
#include "video/custom_frame.h"
#include "video/frame/camera_frames_log.h"
#include "video/frame/video_frame_filler.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame_info.h"

namespace vq {

namespace {

// Index 0 must stay the image name: the text conversions and the live reader's default refer to it
// by position.
constexpr std::string_view kFrameTypeNames[] = {"Image", "LossOfSignal"};
constexpr TVqEnumInfo kLossTypeInfo{kVideoFrameLossTypeNames};
constexpr TVqEnumInfo kFieldTypeInfo{kVideoFrameFieldTypeNames};

// Raised only from the bounds check, which both readers run before they take a frame, so no
// half-filled frame is left behind.
[[noreturn]] void Refuse(const std::string& what) { throw EVqVideoFrameRecord("Invalid frame record: " + what); }

// The names the readers look at, found in one pass over a record (RecordIndex) rather than
// by a lookup each: a record has about a dozen items and the readers ask for twice as many
// names, most of them absent, each of which cost two scans of the record.
enum RecordField : size_t {
  rfSiteID,
  rfCameraID,
  rfImageTime,
  rfReceiveTime,
  rfTimeStamp,
  rfOriginalSize,
  rfOriginalSpeedInBps,
  rfFrameType,
  rfLossType,
  rfFrameID,
  rfPreAlarm,
  rfPostAlarm,
  rfFieldType,
  rfKeyFrame,
  rfTemporalID,
  rfReferenceFrame,
  rfToStoreFrame,
  rfReducedFPS,
  rfEPTZTurnedOn,
  rfDisplaySettings,
  rfImage,
  rfFrame,
  rfLayers,
  rfAlerts,
  rfMotionInfos,
  rfMetaData,
  rfLog,
  rfCount
};
// The order must match RecordField, because a field's enum value is its index here and in
// RecordIndex. For example rfPreAlarm is 10, and "PreAlarm" is the eleventh name. The compiler
// rejects too many names but not swapped ones, which would make a field read another item.
constexpr std::string_view kRecordFieldNames[rfCount] = {
    "SiteID",         "CameraID",     "ImageTime",      "ReceiveTime",     "TimeStamp",       "OriginalSize",
    "OriginalSpeedInBps", "FrameType", "LossType",      "FrameID",         "PreAlarm",        "PostAlarm",
    "FieldType",      "KeyFrame",     "TemporalID",     "ReferenceFrame",  "ToStoreFrame",    "ReducedFPS",
    "EPTZTurnedOn",   "DisplaySettings", "Image",       "Frame",           "Layers",          "Alerts",
    "MotionInfos",    "MetaData",     "Log"};

// A record and where its items are; each read takes the item by index, with the same type
// checks and defaults as a read by name.
class RecordIndex {
 public:
  // Only a reference to the document is kept, so the caller's pointer must outlive the index. The
  // positions are looked up once here, so the document's items must not be moved or removed while
  // the index is in use.
  explicit RecordIndex(const IVqDataPtr& data) : data_(*data) { data_.IndexOfEach(kRecordFieldNames, at_); }

  bool Has(RecordField f) const { return at_[f] >= 0; }
  int At(RecordField f) const { return at_[f]; }
  const IVqData& Data() const { return data_; }
  // An absent flag is false, which lets the writer omit flags that are not set.
  bool Boolean(RecordField f) const { return Has(f) && data_.ReadBoolean(at_[f]); }
  int32_t Integer(RecordField f, int32_t def) const { return Has(f) ? data_.ReadInteger(at_[f]) : def; }
  TGUID GUID(RecordField f) const { return Has(f) ? data_.ReadGUID(at_[f]) : TGUID{}; }
  TUTCTime UTCTime(RecordField f, TUTCTime def) const { return Has(f) ? data_.ReadUTCTime(at_[f]) : def; }
  // The clock is read only when the item is absent, unlike a default argument, which would be
  // evaluated for each record.
  TUTCTime UTCTimeOrNow(RecordField f) const { return Has(f) ? data_.ReadUTCTime(at_[f]) : GetUTCTime(); }
  std::string StringRaw(RecordField f, std::string_view def) const {
    return Has(f) ? data_.ReadStringRaw(at_[f]) : std::string(def);
  }
  int EnumDef(RecordField f, TVqEnumInfo info, int def) const { return Has(f) ? data_.ReadEnumDef(at_[f], info, def) : def; }
  // nullptr when absent (a read by name would make an empty document for it).
  IVqDataPtr Document(RecordField f) const { return Has(f) ? data_.ReadVqData(at_[f]) : nullptr; }
  // nullptr when absent.
  IVqMemPtr Mem(RecordField f) const { return Has(f) ? data_.ReadVqMem(at_[f]) : nullptr; }

 private:
  const IVqData& data_;
  int at_[rfCount];
};

// A null document counts as zero items, so absent parts pass the limits without a separate test.
int CountOf(const IVqDataPtr& document) { return document ? document->GetCount() : 0; }

// What a record's reading needs more than once: read once by the bounds check.
struct RecordParts {
  IVqMemPtr Frame;           // nullptr when absent
  IVqDataPtr MotionInfos;    // "MotionInfos", or "MetaData" when that is absent; nullptr when neither
  IVqDataPtr Alerts;         // nullptr when absent
};

// Everything of a record that sizes what is made for it is checked before a frame is taken.
RecordParts CheckRecordBounds(const RecordIndex& record) {
  RecordParts parts;
  // The layers are fetched here just to be counted; ReadLayers fetches them again once a frame
  // exists.
  if (record.Has(rfLayers)) {
    const int count = CountOf(record.Document(rfLayers));
    // A count equal to the limit is accepted; the first one above it is refused. The alert and
    // motion info limits work the same way.
    if (count > kMaxFrameLayers) Refuse(std::to_string(count) + " layers (at most " + std::to_string(kMaxFrameLayers) + ")");
  }
  parts.Alerts = record.Document(rfAlerts);
  if (const int count = CountOf(parts.Alerts); count > kMaxFrameRecordAlerts) {
    Refuse(std::to_string(count) + " alerts (at most " + std::to_string(kMaxFrameRecordAlerts) + ")");
  }
  // "MetaData" is consulted only when "MotionInfos" is absent. The choice goes by presence, not
  // content, so a "MotionInfos" item with no entries still hides "MetaData".
  parts.MotionInfos = record.Has(rfMotionInfos) ? record.Document(rfMotionInfos) : record.Document(rfMetaData);
  if (const int count = CountOf(parts.MotionInfos); count > kMaxFrameRecordMotionInfos) {
    Refuse(std::to_string(count) + " motion infos (at most " + std::to_string(kMaxFrameRecordMotionInfos) + ")");
  }
  parts.Frame = record.Mem(rfFrame);
  // The header alone: the payload's view is made once, by the frame that keeps it.
  if (TVqCustomFrameHeader header; parts.Frame && ReadCustomFrameHeader(parts.Frame, header)) {
    // Each direction is compared on its own, so a picture at the limit in both width and height
    // passes. The test applies only to data whose custom frame header could be read.
    if (header.Width > kMaxFrameDimension || header.Height > kMaxFrameDimension) {
      Refuse("picture of " + std::to_string(header.Width) + "x" + std::to_string(header.Height) + " (at most " +
             std::to_string(kMaxFrameDimension) + " in either direction)");
    }
  }
  return parts;
}

void ReadMotionInfos(const IVqDataPtr& infos, TVqVideoFrame& frame) {
  // One counter serves all calls on all threads, so the log limit is per process, not per frame or
  // camera. Relaxed order is enough because no other data depends on the count.
  static std::atomic<uint64_t> skipped{0};
  if (!infos) return;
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
    // Name and content are both taken at index i, so they belong together. The original name is
    // handed over beside the parsed GUID, as the writer asks the motion infos for a name by GUID
    // when it labels its entries.
    TVqVideoFrameFiller(frame).MotionInfos().AddMotionInfoData(id, name, infos->ReadVqData(i));
  }
}

void ReadLayers(const RecordIndex& record, TVqVideoFrame& frame) {
  const IVqDataPtr layers = record.Document(rfLayers);
  if (!layers) return;
  std::vector<IVqMemPtr> buffers;
  // Buffers keep the order of the record, which the writer relies on when it sends just the first
  // few layers.
  for (int i = 0; i < layers->GetCount(); ++i) buffers.push_back(layers->ReadVqMem(i));
  TVqVideoFrameFiller(frame).SetLayers(std::move(buffers));
}

void ReadFrame(const RecordParts& parts, TVqVideoFrame& frame) {
  // An empty buffer is treated like an absent one, so the frame's content is left as the pool
  // handed it out.
  if (parts.Frame && parts.Frame->GetSize() > 0) TVqVideoFrameFiller(frame).SetFrame(parts.Frame);
}

void ReadDisplaySettings(const RecordIndex& record, const IVqDataPtr& data, TVqVideoFrame& frame) {
  // An absent document reads as an empty one.
  frame.FDisplaySettings.LoadFromVideoFrame(record.Has(rfDisplaySettings) ? record.Document(rfDisplaySettings)
                                                                          : data->ReadVqData("DisplaySettings"));
}

TVqVideoFrameFieldType ReadFieldType(const RecordIndex& record) {
  return static_cast<TVqVideoFrameFieldType>(record.EnumDef(rfFieldType, kFieldTypeInfo, 0));
}

}  // namespace

std::string GetVideoFrameTypeText(TVqVideoFrameType frame_type) {
  return std::string(frame_type == vftImage ? kFrameTypeNames[0] : kFrameTypeNames[1]);
}

// Exact match only: any name other than "Image" reads as loss of signal, and the readers then skip
// all picture data.
TVqVideoFrameType GetVideoFrameType(std::string_view name) {
  return name == kFrameTypeNames[0] ? vftImage : vftLossOfSignal;
}

// Reads one live record; params supply what the record leaves out and the stream's state, such as
// the expected ID and the previous frame. A record beyond the limits raises EVqVideoFrameRecord
// before the pool is touched.
TVqLiveFrameReadResult ReadVideoFrameFromStream(const IVqDataPtr& data, const TVqLiveFrameReadParams& params) {
  const RecordIndex record(data);
  const RecordParts parts = CheckRecordBounds(record);
  // The default pool's handle is returned by value, so the conditional yields a temporary; binding
  // it to a const reference keeps it alive until the function ends.
  const IVqVideoFramePoolPtr& pool = params.Pool ? params.Pool : GetDefaultVideoFramePool();
  TVqLiveFrameReadResult result;
  TVqVideoFramePtr frame = TVqVideoFrame::From(pool->GetVideoFrame());
  // Both pointers share one object, so fields written later show in the result, and the early
  // return below already carries the frame.
  result.Frame = frame;
  frame->FVqDataPool = data->GetPool();
  result.SiteID = record.GUID(rfSiteID);
  result.CameraID = record.GUID(rfCameraID);
  frame->FImageTime = record.UTCTime(rfImageTime, params.DefaultImageTime);
  frame->FReceiveTime = record.UTCTimeOrNow(rfReceiveTime);
  // Without an original size in the record, the received size stands in for it; the speed two
  // lines down is handled likewise.
  frame->FOriginalSize = record.Integer(rfOriginalSize, params.CurrentSize);
  frame->FCurrentSize = params.CurrentSize;
  frame->FOriginalSpeedInBps = record.Integer(rfOriginalSpeedInBps, params.CurrentSpeedInBps);
  frame->FCurrentSpeedInBps = params.CurrentSpeedInBps;
  frame->FCurrentFPS = params.CurrentFPS;
  frame->FFrameType = GetVideoFrameType(record.StringRaw(rfFrameType, kFrameTypeNames[0]));
  // A loss of signal has no picture, so the frame goes back with its times, sizes and loss type,
  // without an ID, links or a dump of the record.
  if (frame->FFrameType == vftLossOfSignal) {
    frame->FLossType = static_cast<TVqVideoFrameLossType>(record.EnumDef(rfLossType, kLossTypeInfo, 0));
    return result;
  }
  frame->FFrameID = record.Integer(rfFrameID, params.ExpectedFrameID);
  // Subtracting as unsigned and reading the result as signed keeps the order right when IDs wrap.
  // With 100 expected, ID 98 gives -2; with 2147483647 expected, ID -2147483648 gives 1, where a
  // plain signed subtraction would overflow. A record without an ID takes the expected one and
  // gives 0.
  const auto difference = static_cast<int32_t>(static_cast<uint32_t>(frame->FFrameID) -
                                               static_cast<uint32_t>(params.ExpectedFrameID));
  // Pre-alarm is worked out from the ID here, not read from the record's flag as in playback: an
  // ID behind the expected one marks the frame. While a resync is required the expected ID is no
  // measure, so no frame is marked.
  frame->FIsPreAlarmFrame = !params.FrameIDResyncRequired && difference < 0;
  frame->FIsPostAlarmFrame = record.Boolean(rfPostAlarm);
  frame->FFieldType = ReadFieldType(record);
  frame->FIsKeyFrame = record.Boolean(rfKeyFrame);
  // Negative values become 0, so -3 is looked up below as temporal layer 0.
  frame->FTemporalID = std::max(record.Integer(rfTemporalID, 0), 0);
  // The key-frame and pre-alarm flags must be set by now. A key frame starts a group and gets only
  // the decoder link to the previous frame; other frames get their reference and, through it, the
  // group's key frame. Pre-alarm frames that are not key frames stay unlinked, since the last
  // reference frames belong to the stream's current position.
  if (frame->FIsKeyFrame) {
    TVqVideoFrameFiller(*frame).LinkDecodersReferenceFrame(params.PreviousFrame);
  } else if (!frame->FIsPreAlarmFrame && params.LastReferenceFrames != nullptr) {
    TVqVideoFrameFiller(*frame).LinkReferenceFrame(params.LastReferenceFrames->GetLastReferenceFrameForTemporalID(frame->FTemporalID));
  }
  frame->FIsReferenceFrame = record.Boolean(rfReferenceFrame);
  frame->FToStoreFrame = record.Boolean(rfToStoreFrame);
  frame->FReducedFPS = record.Boolean(rfReducedFPS);
  frame->FEPTZTurnedOn = record.Boolean(rfEPTZTurnedOn);
  // Must run before the image is stored, because PutImage files it under the rotation loaded here.
  ReadDisplaySettings(record, data, *frame);
  if (const IVqMemPtr bytes = record.Mem(rfImage)) {
    IVqImagePtr image = CreateVqImage();
    image->LoadFromVqMem(bytes);
    // A picture that has no width after loading is dropped, and the frame goes on without a cached
    // image.
    if (image->GetWidth() > 0) TVqVideoFrameFiller(*frame).PutImage(frame->FDisplaySettings.FRotationType, image);
  }
  ReadFrame(parts, *frame);
  ReadLayers(record, *frame);
  if (parts.Alerts) frame->FAlerts.Alerts = parts.Alerts->ReadGUIDs();
  ReadMotionInfos(parts.MotionInfos, *frame);
  if (record.Has(rfLog)) frame->FLog = record.Document(rfLog);
  DumpReceivedFrameRecord(data, result.CameraID);
  return result;
}

// Reads one playback record. It always uses the default pool, takes the image time from
// "TimeStamp", and gets its reference frame from the caller rather than from a per-layer lookup.
IVqVideoFramePtr ReadPlaybackVideoFrameFromStream(const IVqDataPtr& data, const IVqVideoFramePtr& reference_frame) {
  const RecordIndex record(data);
  const RecordParts parts = CheckRecordBounds(record);
  TVqVideoFramePtr frame = TVqVideoFrame::From(GetDefaultVideoFramePool()->GetVideoFrame());
  frame->FVqDataPool = data->GetPool();
  frame->FImageTime = record.UTCTimeOrNow(rfTimeStamp);
  // No image default is given here, unlike in the live reader, so a record without a frame type
  // reads as loss of signal.
  frame->FFrameType = GetVideoFrameType(record.StringRaw(rfFrameType, {}));
  if (frame->FFrameType == vftLossOfSignal) return frame;
  frame->FFieldType = ReadFieldType(record);
  frame->FIsKeyFrame = record.Boolean(rfKeyFrame);
  frame->FIsReferenceFrame = record.Boolean(rfReferenceFrame);
  if (!frame->FIsKeyFrame) TVqVideoFrameFiller(*frame).LinkReferenceFrame(reference_frame);
  frame->FIsPreAlarmFrame = record.Boolean(rfPreAlarm);
  frame->FIsPostAlarmFrame = record.Boolean(rfPostAlarm);
  frame->FReducedFPS = record.Boolean(rfReducedFPS);
  frame->FEPTZTurnedOn = record.Boolean(rfEPTZTurnedOn);
  ReadDisplaySettings(record, data, *frame);
  ReadFrame(parts, *frame);
  ReadLayers(record, *frame);
  // Has to follow ReadFrame and ReadLayers: both sizes come from the data the frame now holds, not
  // from the record's "OriginalSize".
  frame->FOriginalSize = frame->FCurrentSize = static_cast<int32_t>(frame->GetFrame()->GetSize());
  ReadMotionInfos(parts.MotionInfos, *frame);
  return frame;
}

// The full form that the other overloads call. The key, reference and store flags come from the
// arguments, so a caller can send values that differ from the frame's own.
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
    // The reader stops at the same point for this type, so nothing further is written.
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
  // Zero is left out because the live reader takes an absent ID as 0.
  if (frame->GetTemporalID() > 0) record->WriteInteger("TemporalID", frame->GetTemporalID());
  flag("ReducedFPS", frame->GetReducedFPS());
  flag("EPTZTurnedOn", frame->GetEPTZTurnedOn());
  record->WriteVqData("DisplaySettings", frame->GetDisplaySettingsData());
  // A layer count of 0 or less sends the whole data, where frame_data, if given, replaces the
  // frame's own. A positive count sends layers instead, and frame_data is not used.
  if (layer_count <= 0) {
    if (IVqMemPtr data = frame_data ? frame_data : frame->GetFrame()) record->WriteVqMem("Frame", data);
  } else if (const std::vector<IVqMemPtr> layers = frame->GetLayers(); !layers.empty()) {
    const IVqDataPtr nested = record->WriteVqData("Layers");
    // Stops at whichever ends first: with three layers, a count of 2 sends the first two and a
    // count of 5 sends all three.
    for (size_t i = 0; i < layers.size() && i < size_t(layer_count); ++i) nested->AddVqMem(layers[i]);
  }
  const TVqVideoFrameAlerts alerts = frame->GetAlerts();
  record->WriteVqData("Alerts")->AddGUIDs(alerts.Alerts);
  if (!motion_info_ids.empty()) {
    const IVqDataPtr nested = record->WriteVqData("MotionInfos");
    const TVqVideoFrameMotionInfos infos = frame->GetMotionInfos();
    for (const TGUID& id : motion_info_ids) {
      // Requested GUIDs for which the frame has no motion info are skipped, so the record may hold
      // fewer entries than were asked for.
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
  // Flags come from the frame itself; the 0 and nullptr select its own whole data.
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
  // The arguments change places here: this overload takes frame_data before the flags, the full
  // form takes it last, after the layer count.
  return WriteVideoFrameToStream(pool, stream, frame, motion_info_ids, key_frame, reference_frame, to_store_frame, 0,
                                 frame_data);
}

}  // namespace vq
