// The video exporter: turns what the playback engine plays during an export into files. It
// makes the writer of the export type (AVI of the system's own frame records, MP4, the system's
// own ZKV3 recording file, or for an audio-only export an MP4 (AAC) or WAV file), groups
// frames so that every written frame carries what it needs to be decoded, builds the frame
// records of the own format (analytics metadata, and once per file the camera's detector
// configuration), and notices a change of picture size.
//
// A change of picture size (or of an audio source's format) ends the current file: frames of
// the file are no longer written, the change is logged and reported by FormatChanged, and
// ExceedFileLimit answers true whether or not a size limit is set, so the export driver starts
// the next numbered file (StartNextFile) and the export goes on there instead of dropping the
// rest of the span while answering success.
//
// Every entry point takes the exporter's lock, so frame, audio, flush and clear requests from
// several threads are strictly serialised and a writer is never entered by two threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/guid.h"
#include "events/event.h"
#include "client_library/export/av_writer.h"
#include "client_library/export/export_options.h"
#include "client_library/export/zkv3_file.h"
#include "video/frame/motion_info.h"

namespace vq {

// One detector of the exported camera as the site's alarm manager lists it.
struct TVqExportDetector {
  TGUID ID;
  std::string ClassName;
  std::string DisplayName;
  IVqDataPtr Data;  // the detector's own document, for the file's "Configs"
};

// One detector of the camera's client-side motion information (motion the client computes
// itself): only a detector that has a motion-information object goes into a file.
struct TVqExportClientMotionInfo {
  TGUID DetectorID;
  IVqMotionInfoPtr MotionInfo;  // or none
  std::string ClassName;        // the object's class name
  IVqDataPtr Metadata;          // its metadata document
};

// What the exporter needs of the site and the camera (the export driver fills it from the
// site connection).
struct TVqExportCamera {
  TGUID SiteID;
  std::string SiteName;
  TGUID CameraID;
  std::string CameraName;
  std::string DeviceClass;  // "Corvane" cameras carry their tracker and calibration
  std::vector<TVqExportDetector> Detectors;
  IVqDataPtr TrackerSettings;  // the camera's default tracking detector settings, or none
  IVqDataPtr Calibration;      // or none
  std::vector<TVqExportClientMotionInfo> ClientMotionInfos;  // empty when the client has none
};

// The name of a built-in detector, or "" for another ID.
std::string GetDefaultDetectorName(const TGUID& detector_id);

class TVqVideoExporterBase {
 public:
  TVqVideoExporterBase(TVqExportCamera camera, TVqExportSubDeviceDataArray audio_ids, TVqExportVideoOptions options,
                       bool target_codec_is_vq);
  virtual ~TVqVideoExporterBase();
  TVqVideoExporterBase(const TVqVideoExporterBase&) = delete;
  TVqVideoExporterBase& operator=(const TVqVideoExporterBase&) = delete;

  // The first frame of a file (and the key frame of its group).
  TVqExportResult Initalize(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame);
  TVqExportResult AddFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame, TUTCTime ref_time,
                           bool preview_frame);
  TVqExportResult AddFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame, bool init);
  void AddAudioFrame(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames);
  // An audio-only export (etMPA, etWAV): every source's first list has been collected; the
  // file is made with a stream for each.
  void AudioInitSegmentsFilled();
  // Writes the frames grouped since the last flush: the last one with the rest as its frames
  // for decoding. The writer's result is passed on.
  TVqExportResult FlushExportingGroup();
  // True when the current file is done: its picture size or audio format changed, or it has
  // reached the size limit and the next key frame came (that frame is not written: the next
  // part begins with it, see StartNextFile). A file therefore exceeds the limit by at most one
  // group of frames, and every part begins with a key frame.
  bool ExceedFileLimit();
  bool FormatChanged();
  void AddEvent(const IVqEventPtr& event);
  // Forgets the current file: its writer is freed (the file completed), grouping emptied.
  void Clear();
  // Clear, after completing the current file: false when its writer could not complete it (no
  // file then has its name).
  bool CloseFile();
  // Ends the current file and makes the next numbered part the target: SaveTarget becomes the
  // next part name, ExportStart the given time plus 1 ms, or the time of the key frame the
  // full file ended before. The driver plays on from ExportStart. Returns the new name.
  std::string StartNextFile(TUTCTime current_time);

  TVqExportVideoOptions GetOptions();
  // Before the run: the progress counts from the start, the first part is the file chosen.
  void PrepareRun();
  const TVqExportCamera& GetCamera() const { return FCamera; }
  const TVqExportSubDeviceDataArray& GetAudioIDs() const { return FAudioIDs; }
  bool GetTargetCodecIsVq() const { return FTargetCodecIsVq; }
  const TGUID& GetSourceSiteID() const { return FCamera.SiteID; }
  TGUID GetSourceSubDeviceID() const;
  std::string GetSourceDisplayname() const;
  // Bytes of the current file, 0 without a writer.
  int64_t GetCurrentFileSize();
  bool DataReceived();

 protected:
  // Frame entry on the exporter's lock.
  virtual TVqExportResult DoAddFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame, bool init,
                                     TUTCTime ref_time, bool preview_frame);

 private:
  TVqExportResult HandleFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame, bool init,
                              TUTCTime ref_time, bool preview_frame);
  bool InitializeWriter(const IVqVideoFramePtr& key_frame);
  void MakeAviWriter();
  IVqDataPtr CreateFrameData(const IVqVideoFramePtr& frame, const std::vector<IVqVideoFramePtr>* frames_for_decode);
  void AddMotionInfo(const IVqVideoFramePtr& frame, const IVqDataPtr& data);
  void AddMotionInfoFirst(const IVqVideoFramePtr& frame, const IVqDataPtr& data);
  std::string GetDetectorName(const TGUID& detector_id) const;
  void ClearLocked();
  TVqBaseVideoWriter* VideoWriter() const;
  int32_t ScaledWidth(const IVqVideoFramePtr& frame);
  int32_t ScaledHeight(const IVqVideoFramePtr& frame);

  std::recursive_mutex FLock;
  bool FCreated = false;
  TVqExportCamera FCamera;
  TVqExportSubDeviceDataArray FAudioIDs;
  IVqVideoFramePtr FLastFrame, FLastKeyFrame;
  std::unique_ptr<TVqZKV3FileWriter> FZKVExporter;
  bool FFormatChange = false;
  TUTCTime FSplitAt = 0;  // the key frame a full file ended before, 0 while not full
  std::vector<IVqVideoFramePtr> FGroupingList;
  bool FFirstFrameWritten = false;
  std::unique_ptr<TVqBaseAudioWriter> FAVWriter;  // the AVI or MP4 writer, or an audio file writer
  bool FDataReceived = false;
  TVqExportVideoOptions FExportOptions;
  bool FTargetCodecIsVq;
  std::map<TGUID, IVqAudioFramesPtr> FAudioInitSegments;
};

}  // namespace vq
