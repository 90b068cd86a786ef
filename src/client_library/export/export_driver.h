// The playback engine's export driver: exports a span of recorded video, audio and detector
// events to files faster than real time. For each video exporter it subscribes the sources,
// locates the engine at the start and plays forward without the clock: it asks the servers for
// a minute ahead at a time, waits for that data (serving the engine thread's windows, so the
// servers' pushed data, the helper's results and the engine's own tasks keep running), shows
// each next recorded time and hands the shown frames and audio to the exporter through the
// export holder (TVqPlaybackExport), flushing the exporter after every step. A full file starts
// the next numbered part. Progress and the run's states go to the caller's controller; the
// export can be cancelled through the caller's cancellation; "LogEvent" records about the
// export go to the servers of the primary site.
//
// Runs on the engine's thread (a thread with a message loop), inside one engine call: the
// engine is busy until the export ends. The engine never starts an export on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_library/export/playback_export.h"
#include "client_library/export/video_exporter.h"
#include "playback/playback_engine.h"

namespace vq {

// What a controller's StateChanged is told, in the order a run goes through them.
enum TVqExportState : int32_t {
  esExportBegins = 0,
  esExportFinished = 1,  // param1: the last TVqExportResult
  esExportCancelled = 2,
  esNextExporter = 3,  // param2: its number from 1, param3: the exporter count
  esExporterFinished = 4,
  esSubscribing = 5,
  esExporting = 6,
  esWaitingForPreload = 7,
  esPreloadDone = 8,
};

class TVqPlaybackExportDriver {
 public:
  // The most a preload asks the servers for at a time.
  static constexpr TUTCTime kMaxPreloadSpan = 60000;
  // How long a finished exporter lets the last frames settle before the play stops.
  static constexpr uint32_t kSettleMs = 100;
  // ExportToFile's flag bit: also switch on the extra metadata kind for the system's own records.
  static constexpr uint8_t kExportExtraMetadata = 1;
  // Events asked of the sites at a time while detector events are exported.
  static constexpr int32_t kEventBatch = 100;

  explicit TVqPlaybackExportDriver(TVqClientPlaybackManagerBase& engine);
  ~TVqPlaybackExportDriver();
  TVqPlaybackExportDriver(const TVqPlaybackExportDriver&) = delete;
  TVqPlaybackExportDriver& operator=(const TVqPlaybackExportDriver&) = delete;

  // Exports [start, end) through each exporter in turn (the caller keeps them). Detectors: the
  // detectors whose events go into the files. The descriptor file lists the files when two or
  // more video exporters made files. Engine thread only; the engine must run a message loop.
  void ExportToFile(TUTCTime start, TUTCTime end, const std::vector<TVqVideoExporterBase*>& exporters,
                    const TVqExportSubDeviceDataArray& detectors, uint8_t flags, const std::string& descriptor_file,
                    IVqClientExportGUIControllerPtr controller, IVqClientExportCallbackPtr callback,
                    bool jump_over_gaps, IVqClientExportCancellationPtr cancellation, bool log_events);
  // One camera from start on with default options, its frames to the callback.
  void ExportCamera(TUTCTime start, const TGUID& camera_id, const TGUID& site_id, IVqClientExportCallbackPtr callback,
                    IVqClientExportGUIControllerPtr controller, bool jump_over_gaps,
                    IVqClientExportCancellationPtr cancellation, bool log_events);

  // "LogEvent" records to every server of the primary site; a failure is logged and the next
  // server follows.
  void LogFrameExported(const std::string& camera_name, TUTCTime frame_time);
  void LogVideoExportStarted(const std::vector<std::string>& camera_names, TUTCTime start);
  void LogVideoExportCancelled(const std::vector<std::string>& camera_names, TUTCTime start);
  void LogVideoExported(const std::vector<std::string>& camera_names, TUTCTime start, TUTCTime end);

  bool IsExportInProgress() const { return FExport != nullptr; }
  // What the last export made: every file part with data, in order, and the file to offer for
  // playing (the descriptor when it lists several files).
  const std::vector<std::string>& GetCreatedFiles() const { return FCreatedFiles; }
  const std::string& GetFileNameToPlay() const { return FFileToPlay; }
  TVqExportResult GetLastResult() const { return FResult; }

  // What an exporter needs of a camera, from the site connection: the names, the device class
  // and the camera's detectors. Only the IDs when the site or the camera is not known.
  static TVqExportCamera DescribeCamera(const IVqConnectionManagerPtr& connections, const TGUID& site_id,
                                        const TGUID& camera_id);

 private:
  void State(int32_t state, int32_t p1 = 0, int32_t p2 = 0, int32_t p3 = 0);
  void Progress(TUTCTime time, const TGUID& subdevice_id, float percent);
  bool Cancelled() const;
  TVqVideoExporterBase& Exporter() const { return *FExporters[FCurrent]; }
  void RunExporter(size_t index);
  void FinishExporter();
  TVqExportResult DoExportToFileLimit();
  TVqExportResult ExportRealTime();
  void StartPreLoadRealTime();
  void WaitForPreload();
  // Serves the thread's windows for ms of the process clock.
  void WaitServing(uint32_t ms);
  TUTCTime NextEventTime(TNoMoreData& no_more);
  void Show(TUTCTime t);
  void AddEvents(TUTCTime from, TUTCTime to);
  void ResetEvents(TUTCTime from);
  void LightLocate(TUTCTime target);
  void StartNewFile();
  void NewHolder(TUTCTime keep_last_exported);
  bool ManageCameraSubscribe(bool subscribe);
  void SubscribeUnSubscribeSelectedDetectors(bool subscribe);
  void SetDetectorInfos(bool on);
  void InitMP4AudioSubDevices();
  void AddCreatedFile();
  void CreateMultipleExportDescriptor(const std::string& file_name) const;
  std::string ChooseFileNameToPlay() const;
  void OnFrame(const TVqPlaybackEvent& event);
  void OnAudio(const TGUID& audio_source_id, const TVqPlaybackEvent& event);
  void LogEvent(const IVqDataPtr& document);

  // The engine's parts the export drives.
  IVqPlaybackTransport& FTransport;
  IVqPlaybackExportSeam& FSeam;
  TVqPlaybackSubscriptions& FSubscriptions;
  TVqPlaybackSettings& FSettings;
  TVqPlaybackQueries& FQueries;
  const IVqConnectionManagerPtr FConnections;

  // One ExportToFile run.
  TUTCTime FStartTime = 0, FEndTime = 0;
  std::vector<TVqVideoExporterBase*> FExporters;
  TVqExportSubDeviceDataArray FDetectors;
  uint8_t FFlags = 0;
  std::string FDescriptorFile;
  IVqClientExportGUIControllerPtr FController;
  IVqClientExportCallbackPtr FCallback;
  bool FJumpOverGaps = false;
  IVqClientExportCancellationPtr FCancellation;
  bool FLogEvents = false;
  bool FAudioOnly = false;
  size_t FCurrent = 0;
  TUTCTime FPreloadMark = 0;
  bool FIsDetectorExporting = false;
  bool FSubscribed = false;  // the current exporter's sources are subscribed
  std::vector<std::string> FCreatedFiles;
  std::string FFileToPlay;
  TVqExportResult FResult = erOk;
  bool FCloseFailed = false;  // a file of this export could not be completed

  // The export holder; the engine sees it as its export hook. The frame and audio handlers may
  // be called from the site item's workers, so they take the lock.
  std::mutex FHolderLock;
  std::shared_ptr<TVqPlaybackExport> FExport;

  // Detector events known from FEventsFrom up to FEventsKnownUntil, oldest first.
  std::deque<IVqEventPtr> FEvents;
  TUTCTime FEventsKnownUntil = 0;
};

}  // namespace vq
