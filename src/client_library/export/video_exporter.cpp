/*
 * Takes the frames, sound and events of one export under a lock and passes them to the writer of
 * the chosen type: FZKVExporter for ZKV, FAVWriter for the others. Video makes its writer on the
 * first frame (AVI also on the first sound), audio files in AudioInitSegmentsFilled. Apart from a
 * first frame that is written at once, frames gather in FGroupingList and reach the file in
 * FlushExportingGroup, so a flush has to come before closing. After a format change or at a full
 * file, further frames are accepted but not written until StartNextFile or another clearing call
 * resets the state.
 */
#include "client_library/export/video_exporter.h"

#include <algorithm>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "client_library/export/audio_file_writer.h"
#include "client_library/export/avi_writer.h"
#include "client_library/export/metadata_kinds.h"
#include "client_library/export/mp4_writer.h"

namespace vq {

namespace {

// ID holds the text form that GUIDToName gives, since the lookup compares strings, not GUIDs.
struct TDefaultDetector {
  const char* ID;
  const char* Name;
};
constexpr TDefaultDetector kDefaultDetectors[] = {
    {export_metadata::kTracking, "Tracking"},
    {export_metadata::kMonitoring, "Monitoring"},
    {export_metadata::kRecording, "Recording"},
    {export_metadata::kOsd, "OSD"},
    {export_metadata::kLicensePlates, "License plate reader"},
};

// Exactly one of the two missing, or their image times differ.
bool FramesDiffer(const IVqVideoFramePtr& a, const IVqVideoFramePtr& b) {
  if ((a == nullptr) != (b == nullptr)) return true;
  // Times are compared, not pointers: two objects with the same image time count as the same
  // frame, and two null pointers as no difference.
  return a != nullptr && a->GetImageTime() != b->GetImageTime();
}

}  // namespace

// An empty result means the ID is not a built-in one; GetDetectorName relies on that to choose its
// fallback text.
std::string GetDefaultDetectorName(const TGUID& detector_id) {
  const std::string id = GUIDToName(detector_id);
  for (const TDefaultDetector& d : kDefaultDetectors) {
    if (id == d.ID) return d.Name;
  }
  return {};
}

TVqVideoExporterBase::TVqVideoExporterBase(TVqExportCamera camera, TVqExportSubDeviceDataArray audio_ids,
                                           TVqExportVideoOptions options, bool target_codec_is_vq)
    : FCamera(std::move(camera)),
      FAudioIDs(std::move(audio_ids)),
      FExportOptions(std::move(options)),
      FTargetCodecIsVq(target_codec_is_vq) {
  // ScaleDown is the divisor in ScaledWidth and ScaledHeight, so zero must not get through.
  if (FExportOptions.ScaleDown < 1) FExportOptions.ScaleDown = 1;
}

// Frames still waiting in FGroupingList are discarded here, not written, and the result of
// completing the file is lost; CloseFile is the way to get it.
TVqVideoExporterBase::~TVqVideoExporterBase() {
  FAudioInitSegments.clear();
  FGroupingList.clear();
  FZKVExporter.reset();
  FAVWriter.reset();
  DebugPrint("TVqVideoExporterBase Destroyed");
}

TVqExportResult TVqVideoExporterBase::Initalize(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return HandleFrame(frame, key_frame, true, 0, true);
}

TVqExportResult TVqVideoExporterBase::AddFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame,
                                               TUTCTime ref_time, bool preview_frame) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return HandleFrame(frame, key_frame, false, ref_time, preview_frame);
}

TVqExportResult TVqVideoExporterBase::AddFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame,
                                               bool init) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return HandleFrame(frame, key_frame, init, 0, false);
}

// Integer division of the size after rotation: a rotated width of 1921 with ScaleDown 2 gives 960.
// The resolution check in HandleFrame and the writer calls must use the same scaling, or an
// unchanged picture would look like a new format.
int32_t TVqVideoExporterBase::ScaledWidth(const IVqVideoFramePtr& frame) {
  return frame->GetRotatedWidth() / FExportOptions.ScaleDown;
}
int32_t TVqVideoExporterBase::ScaledHeight(const IVqVideoFramePtr& frame) {
  return frame->GetRotatedHeight() / FExportOptions.ScaleDown;
}

// The common path of Initalize and both AddFrame overloads; the caller holds FLock. erOk does not
// mean that the frame was written: it may be waiting in FGroupingList, or have been left for the
// next file.
TVqExportResult TVqVideoExporterBase::HandleFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame,
                                                  bool init, TUTCTime ref_time, bool preview_frame) {
  const TVqExportType type = FExportOptions.ExportType;
  if (type != etVideo && type != etZKV && type != etMP4) return erFail;
  if (frame == nullptr) return erFail;
  // The first frame of each file needs key_frame even when it is a key frame itself. Without it
  // erFail is returned and FCreated stays false, so the next frame tries again.
  if (!FCreated) {
    if (!InitializeWriter(key_frame)) return erFail;
    FCreated = true;
  }
  TVqBaseVideoWriter* video = VideoWriter();
  // A ZKV export has no TVqBaseVideoWriter, so its picture size is not compared here. For the
  // others FFormatChange latches: once set, even frames of the old size stay out of this file.
  if (FFormatChange || (video != nullptr && !video->CompareVideoResolution(ScaledWidth(frame), ScaledHeight(frame)))) {
    if (!FFormatChange) {
      DebugPrintFmt("Resolution change during export. Start new file. (%s: %dx%d at %lld)",
                    FExportOptions.SaveTarget.c_str(), ScaledWidth(frame), ScaledHeight(frame),
                    static_cast<long long>(frame->GetImageTime()));
      if (FSplitAt == 0) FSplitAt = frame->GetImageTime();  // the next file begins with it
    }
    // The caller learns of the change from FormatChanged or ExceedFileLimit, not from the result.
    // A change of audio format sets the same flag but leaves FSplitAt as it is, as no frame marks
    // the place.
    FFormatChange = true;
    return erOk;
  }
  if (!(type == etZKV || type == etMP4 || (type == etVideo && FTargetCodecIsVq))) return erFail;
  // A full file ends before a key frame, so that the next part begins with it: a part that
  // began inside a group would have to repeat the group's start to be decodable.
  if (FSplitAt != 0) return erOk;
  // The limit is tested at key frames only, and against what the writer holds, so a part can pass
  // the limit by the frames still grouped. FrameCount() > 0 guarantees each part at least one
  // frame; otherwise a very small limit could end file after file with nothing in it. ZKV has no
  // FAVWriter and is not split by size.
  if (!init && frame->GetIsKeyFrame() && FAVWriter != nullptr && FAVWriter->FrameCount() > 0) {
    const uint64_t limit = FExportOptions.FileSizeLimitBytes();
    // A negative size is raised to 0 first, since the cast to unsigned would turn it into a huge
    // number and end the file at once.
    if (limit > 0 && static_cast<uint64_t>(std::max<int64_t>(FAVWriter->GetFileSize(), 0)) >= limit) {
      FSplitAt = frame->GetImageTime();
      return erOk;
    }
  }
  try {
    return DoAddFrame(frame, key_frame, init, ref_time, preview_frame);
  } catch (const std::exception& e) {
    DebugPrintException("Export frame: ", e);
    return erSourceFormatInvalid;
  }
}

// Returns false without a key frame or for a type that has no video writer. An AVI writer may
// exist already, because sound can come first, and it must be kept with the sound it has taken.
bool TVqVideoExporterBase::InitializeWriter(const IVqVideoFramePtr& key_frame) {
  if (key_frame == nullptr) return false;
  switch (FExportOptions.ExportType) {
    case etZKV:
      // ZKV overwrites the caller's frame rate and target size in the options, so GetOptions shows
      // these values from here on.
      FExportOptions.Fps = 15;
      FExportOptions.TargetWidth = key_frame->GetRotatedWidth();
      FExportOptions.TargetHeight = key_frame->GetRotatedHeight();
      FZKVExporter = std::make_unique<TVqZKV3FileWriter>(FExportOptions.SaveTarget, FExportOptions.TargetWidth,
                                                         FExportOptions.TargetHeight, 15);
      FTargetCodecIsVq = false;
      return true;
    case etMP4:
      if (FAVWriter == nullptr) {
        FAVWriter = std::make_unique<TVqMp4Writer>(FExportOptions.SaveTarget, FExportOptions.Fps,
                                                   FExportOptions.HighSpeedPlaybackFPS, FAudioIDs);
        // Sound that came before the first video frame was kept in FAudioInitSegments; it is
        // handed over now, before any picture, so that the writer knows these sources when it
        // creates the file.
        for (const auto& [id, frames] : FAudioInitSegments) {
          FAVWriter->AddAudioFrame(id, frames, FExportOptions.ExportStart, FExportOptions.ExportEnd);
        }
      }
      return true;
    case etVideo:
      if (FAVWriter == nullptr) MakeAviWriter();
      return true;
    default:
      DebugPrintFmt("Export: no writer for export type %d", static_cast<int>(FExportOptions.ExportType));
      return false;
  }
}

// With init set, a dependent frame is written at once together with all it needs for decoding.
// Otherwise frames are only appended to FGroupingList, in decoding order, for FlushExportingGroup.
TVqExportResult TVqVideoExporterBase::DoAddFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame,
                                                 bool init, TUTCTime ref_time, bool preview_frame) {
  try {
    const TVqExportType type = FExportOptions.ExportType;
    if (init) {
      FLastFrame = FLastKeyFrame = nullptr;
      if (frame->GetIsKeyFrame()) {
        if (FTargetCodecIsVq || type == etMP4) {
          // The nested call has init false, so the key frame opens the group in FGroupingList
          // instead of being written now. The null key_frame does no harm, as FCreated is already
          // set.
          HandleFrame(frame, nullptr, false, ref_time, true);
        } else if (type == etZKV) {
          FZKVExporter->AddFrame(CreateFrameData(frame, nullptr));
        }
      } else {
        if (key_frame == nullptr) return erSourceFormatInvalid;
        // The key frame, then the frames of the reference chain between it and this frame.
        std::vector<IVqVideoFramePtr> list{key_frame};
        IVqVideoFramePtr at = frame;
        // A chain never holds more frames than a group; the bound keeps a looped chain from
        // running for ever.
        for (size_t steps = 0; steps < 65536; ++steps) {
          IVqVideoFramePtr ref = at->GetReferenceFrame();
          if (ref == nullptr || at->GetReferenceFrameTime() == key_frame->GetImageTime()) break;
          // Walking back from the frame, each reference goes in right behind the key frame, which
          // leaves the list in decoding order. For K, P1, P2 and the frame P3: {K}, then {K, P2},
          // then {K, P1, P2}; P1 refers to the time of K, which ends the walk. P3 itself is not in
          // the list, since the writers get it separately.
          list.insert(list.begin() + 1, ref);
          at = ref;
        }
        if (type == etMP4) {
          if (VideoWriter()->AddFrame(frame, list) != erOk) return erFail;
        } else if (type == etZKV) {
          FZKVExporter->AddFrame(CreateFrameData(frame, &list));
        } else if (VideoWriter() != nullptr) {
          VideoWriter()->AddFrame(CreateFrameData(frame, &list), ScaledWidth(frame), ScaledHeight(frame), true);
        }
        FLastFrame = frame;
        // Remembering the key frame keeps the next frame of this group from adding it to
        // FGroupingList a second time.
        FLastKeyFrame = key_frame;
      }
    } else if (frame->GetIsKeyFrame()) {
      FGroupingList.push_back(frame);
      // A key frame does not empty the list: a caller that wants one group per write has to flush
      // before handing in the next key frame.
      FLastKeyFrame = frame;
    } else if (key_frame != nullptr && FramesDiffer(key_frame, FLastKeyFrame)) {
      // The frame belongs to a group whose key frame was not the last one seen, for instance after
      // a jump. The key frame goes in first, as the frame cannot be decoded without it.
      FGroupingList.push_back(key_frame);
      FGroupingList.push_back(frame);
      FLastFrame = frame;
      FLastKeyFrame = key_frame;
      return erOk;
    } else {
      FGroupingList.push_back(frame);
      FLastFrame = frame;
    }
    FDataReceived = true;
    (void)preview_frame;
    return erOk;
  } catch (const std::exception& e) {
    DebugPrintException("Export frame: ", e);
    return erFail;
  }
}

// The last gathered frame is written as the frame proper and those before it as its decoding list:
// K, P1, P2 becomes P2 with {K, P1}. An empty group is a success. Frames gathered before a split
// or format change still go to the old file, so the flush belongs before StartNextFile.
TVqExportResult TVqVideoExporterBase::FlushExportingGroup() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  const TVqExportType type = FExportOptions.ExportType;
  if (FGroupingList.empty() || !FCreated || !(FTargetCodecIsVq || type == etZKV || type == etMP4)) return erOk;
  // The list is emptied before the writer is called, so an exception from the writer, which passes
  // to the caller here, cannot lead to the same frames being written twice.
  std::vector<IVqVideoFramePtr> rest = std::move(FGroupingList);
  FGroupingList.clear();
  const IVqVideoFramePtr last = rest.back();
  rest.pop_back();
  if (type == etZKV) {
    FZKVExporter->AddFrame(CreateFrameData(last, rest.empty() ? nullptr : &rest));
    return erOk;
  }
  TVqBaseVideoWriter* video = VideoWriter();
  if (video == nullptr) return erFail;
  if (type == etMP4) return video->AddFrame(last, rest);
  return video->AddFrame(CreateFrameData(last, rest.empty() ? nullptr : &rest), ScaledWidth(last),
                             ScaledHeight(last), last->GetIsKeyFrame());
}

// True for either reason to end the file, a format change or a reached size limit; FormatChanged
// tells the two apart.
bool TVqVideoExporterBase::ExceedFileLimit() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FFormatChange || FSplitAt != 0;
}

bool TVqVideoExporterBase::FormatChanged() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FFormatChange;
}

void TVqVideoExporterBase::AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  const TVqExportType type = FExportOptions.ExportType;
  if (type != etVideo && type != etMP4 && type != etMPA && type != etWAV) return;
  // An AVI file takes sound from its first list on: its streams are added as sources come.
  if (type == etVideo && FAVWriter == nullptr) MakeAviWriter();
  if (FAVWriter == nullptr) {
    // try_emplace keeps the first list of a source; further lists of that source are not stored
    // while there is no writer.
    FAudioInitSegments.try_emplace(audio_source_id, frames);
    return;
  }
  // A format change stays until the file ends: a later list in the old format does not undo
  // a change of picture size or of another source's format.
  if (FAVWriter->AddAudioFrame(audio_source_id, frames, FExportOptions.ExportStart, FExportOptions.ExportEnd) ==
      erFormatChanged) {
    if (!FFormatChange) DebugPrintFmt("Audio format change during export. Start new file. (%s)", FExportOptions.SaveTarget.c_str());
    FFormatChange = true;
  }
  if (!FDataReceived) FDataReceived = FAVWriter->DataReceived();
}

// The only place where the MPA and WAV writers are made. Until this call their sound goes no
// further than FAudioInitSegments; once a writer exists, the call does nothing.
void TVqVideoExporterBase::AudioInitSegmentsFilled() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (FAVWriter != nullptr) return;
  if (FExportOptions.ExportType == etMPA) {
    FAVWriter = std::make_unique<TVqMPAAudioFileCreator>(FExportOptions.SaveTarget, FAudioIDs, FAudioInitSegments, false);
  } else if (FExportOptions.ExportType == etWAV) {
    FAVWriter = std::make_unique<TVqWAVAudioFileCreator>(FExportOptions.SaveTarget, FAudioIDs, FAudioInitSegments);
  }
}

void TVqVideoExporterBase::MakeAviWriter() {
  FAVWriter = std::make_unique<TVqAviWriter>(FExportOptions.SaveTarget, FExportOptions.Fps,
                                             FExportOptions.HighSpeedPlaybackFPS, nullptr, FAudioIDs);
}

// Null when there is no writer, as in a ZKV export, or when FAVWriter holds one that takes no
// video; callers have to allow for that.
TVqBaseVideoWriter* TVqVideoExporterBase::VideoWriter() const {
  return dynamic_cast<TVqBaseVideoWriter*>(FAVWriter.get());
}

void TVqVideoExporterBase::AddEvent(const IVqEventPtr& event) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  // Events are kept only by ZKV, and those that come before its first frame are dropped, as the
  // writer does not exist yet.
  if (FExportOptions.ExportType == etZKV && FZKVExporter != nullptr) FZKVExporter->AddEvent(event);
}

void TVqVideoExporterBase::Clear() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  ClearLocked();
}

bool TVqVideoExporterBase::CloseFile() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  // The result has to be taken before ClearLocked destroys the writer. Without an FAVWriter it is
  // true, so for ZKV it says nothing about the file.
  const bool completed = FAVWriter == nullptr || FAVWriter->Close();
  ClearLocked();
  return completed;
}

// The caller holds FLock. The options and FDataReceived survive, so DataReceived speaks for the
// whole export, not for the current part.
void TVqVideoExporterBase::ClearLocked() {
  FCreated = FFormatChange = FFirstFrameWritten = false;
  FSplitAt = 0;
  FLastFrame = FLastKeyFrame = nullptr;
  FGroupingList.clear();
  FAudioInitSegments.clear();
  FZKVExporter.reset();
  FAVWriter.reset();
}

std::string TVqVideoExporterBase::StartNextFile(TUTCTime current_time) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  // The new start must be computed before ClearLocked sets FSplitAt to 0. With FSplitAt 5000 and
  // current_time 7000 the next part starts at 5000, so the frames passed over since the split are
  // covered again; without a split it starts at 7001. A CloseFile before this call also clears
  // FSplitAt.
  FExportOptions.SetSaveTarget(FExportOptions.GetNextFileName());
  // A file ended before a key frame goes on with that key frame.
  FExportOptions.SetExportStart(FSplitAt != 0 ? std::min(FSplitAt, current_time + 1) : current_time + 1);
  ClearLocked();
  return FExportOptions.SaveTarget;
}

TVqExportVideoOptions TVqVideoExporterBase::GetOptions() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FExportOptions;
}

void TVqVideoExporterBase::PrepareRun() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  // StartNextFile moves ExportStart and SaveTarget with every part. The first start is kept here
  // so that progress runs over the whole export, and the first name so that it can be restored.
  if (FExportOptions.GUIExportStart == 0) FExportOptions.SetGUIExportStart(FExportOptions.ExportStart);
  if (FExportOptions.OriginalSaveTarget.empty()) {
    FExportOptions.SetOriginalSaveTarget(FExportOptions.SaveTarget);
  } else if (FExportOptions.SaveTarget.empty()) {
    FExportOptions.SetSaveTarget(FExportOptions.OriginalSaveTarget);
  }
}

TGUID TVqVideoExporterBase::GetSourceSubDeviceID() const {
  if (FCamera.CameraID != TGUID{}) return FCamera.CameraID;
  return FAudioIDs.empty() ? TGUID{} : FAudioIDs.front().SubDeviceID;
}

std::string TVqVideoExporterBase::GetSourceDisplayname() const {
  if (FCamera.CameraID != TGUID{}) return FCamera.CameraName;
  return FAudioIDs.empty() ? std::string() : FAudioIDs.front().DisplayName;
}

// Frames still in FGroupingList are not counted, as they have not reached a writer.
int64_t TVqVideoExporterBase::GetCurrentFileSize() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (FAVWriter != nullptr) return FAVWriter->GetFileSize();
  return FZKVExporter != nullptr ? FZKVExporter->GetFileSize() : 0;
}

bool TVqVideoExporterBase::DataReceived() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FDataReceived;
}

std::string TVqVideoExporterBase::GetDetectorName(const TGUID& detector_id) const {
  for (const TVqExportDetector& d : FCamera.Detectors) {
    if (d.ID == detector_id) return d.DisplayName;
  }
  std::string name = GetDefaultDetectorName(detector_id);
  return name.empty() ? "Unknow detector" : name;
}

// Builds the document that the AVI and ZKV writers take for a frame. Entries of FramesForDecode
// are made by the same method with a null list, so the nesting ends after one level.
IVqDataPtr TVqVideoExporterBase::CreateFrameData(const IVqVideoFramePtr& frame,
                                                 const std::vector<IVqVideoFramePtr>* frames_for_decode) {
  IVqDataPtr data = CreateVqData();
  data->WriteVqMem("Frame", frame->GetFrame());
  data->WriteText("SiteName", FCamera.SiteName);
  data->WriteText("CameraName", FCamera.CameraName);
  data->WriteString("FrameType", "Image");
  data->WriteBoolean("KeyFrame", frame->GetIsKeyFrame());
  data->WriteUTCTime("ImageTime", frame->GetImageTime());
  data->WriteBoolean("ReferenceFrame", frame->GetIsReferenceFrame());
  data->WriteUTCTime("ReferenceFrameTime", frame->GetReferenceFrameTime());
  IVqDataPtr display = frame->GetDisplaySettingsData();
  data->WriteVqData("DisplaySettings", display != nullptr ? display->Clone() : CreateVqData());
  if (frames_for_decode != nullptr) {
    IVqDataPtr list = data->WriteVqData("FramesForDecode");
    for (const IVqVideoFramePtr& f : *frames_for_decode) list->AddVqData(CreateFrameData(f, nullptr));
  }
  // The decoding list above is built before this test. When the first document of a file has such
  // a list, its first entry takes the detector descriptions and sets FFirstFrameWritten, and the
  // outer frame gets the ordinary motion data.
  const bool first = (FAVWriter == nullptr || FAVWriter->FrameCount() == 0) && !FFirstFrameWritten;
  if (first) {
    AddMotionInfoFirst(frame, data);
  } else {
    AddMotionInfo(frame, data);
  }
  return data;
}

void TVqVideoExporterBase::AddMotionInfo(const IVqVideoFramePtr& frame, const IVqDataPtr& data) {
  IVqDataPtr infos = data->WriteVqData("MotionInfos");
  const TVqVideoFrameMotionInfos motion = frame->GetMotionInfos();
  for (const TGUID& id : motion.GetMotionInfoIDs()) {
    IVqDataPtr doc = motion.GetMotionInfoData(id);
    // DisplayName is written into a clone, so the motion data held by the frame stays unchanged.
    doc = doc != nullptr ? doc->Clone() : CreateVqData();
    doc->WriteText("DisplayName", GetDetectorName(id));
    infos->WriteVqData(GUIDToName(id), doc);
  }
}

// Describes every detector of the camera once per file, while later frames carry only the motion
// they have. ClearLocked resets FFirstFrameWritten, so each part gets its own description and can
// be read without the others.
void TVqVideoExporterBase::AddMotionInfoFirst(const IVqVideoFramePtr& frame, const IVqDataPtr& data) {
  IVqDataPtr infos = data->WriteVqData("MotionInfos");
  const TVqVideoFrameMotionInfos motion = frame->GetMotionInfos();
  for (const TVqExportDetector& d : FCamera.Detectors) {
    IVqDataPtr doc = motion.GetMotionInfoData(d.ID);
    if (doc != nullptr) {
      doc = doc->Clone();
    } else {
      doc = CreateVqData();
      // A detector without motion in this frame is still listed, marked "Empty", so that its class
      // and name are in the file.
      doc->WriteBoolean("Empty", true);
    }
    doc->WriteString("Class", d.ClassName);
    doc->WriteText("DisplayName", d.DisplayName);
    infos->WriteVqData(GUIDToName(d.ID), doc);
  }
  // Motion the client computed itself, for a reader that has no such detector on the site.
  for (const TVqExportClientMotionInfo& m : FCamera.ClientMotionInfos) {
    if (m.MotionInfo == nullptr) continue;
    IVqDataPtr doc = m.Metadata != nullptr ? m.Metadata->Clone() : CreateVqData();
    doc->WriteString("Class", m.ClassName);
    doc->WriteText("DisplayName", "");
    infos->WriteVqData(GUIDToName(m.DetectorID), doc);
  }
  IVqDataPtr configs = data->WriteVqData("Configs");
  if (FCamera.DeviceClass == "Corvane") {
    if (FCamera.TrackerSettings != nullptr) configs->WriteVqData("Tracker", FCamera.TrackerSettings->Clone());
    if (FCamera.Calibration != nullptr) configs->WriteVqData("Calibration", FCamera.Calibration->Clone());
  }
  IVqDataPtr detectors = configs->WriteVqData("Detectors");
  for (const TVqExportDetector& d : FCamera.Detectors) {
    detectors->WriteVqData(GUIDToName(d.ID), d.Data != nullptr ? d.Data->Clone() : CreateVqData());
  }
  FFirstFrameWritten = true;
}

}  // namespace vq
