/*
 * Runs an export by playing the recordings through the playback engine and handing what it shows
 * to the exporters, one after another. ExportToFile sets up the run; for each exporter,
 * RunExporter installs a holder as the engine's export hook, subscribes the sources and plays the
 * span, with a new file and holder at each file limit, and FinishExporter takes it all down. In
 * the play loop, time moves from one recorded event to the next while the following stretch
 * preloads, and OnFrame and OnAudio pass the data to the holder. The holder pointer is shared with
 * these handlers and is changed under FHolderLock.
 */
#include "client_library/export/export_driver.h"

#include <algorithm>
#include <filesystem>

#include "alarms/client_alarm_manager.h"
#include "client/client_components.h"
#include "client/devices/camera_manager.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "core/text.h"
#include "core/threads/message_loop.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "diag/dump/exception_dump.h"
#include "client_library/export/metadata_kinds.h"

namespace vq {

namespace {

// The metadata kinds an export in the system's own frame records switches on besides the
// camera's detectors.
const TGUID kLprMotionInfo = *TryStringToGUID(export_metadata::kLicensePlates);
const TGUID kTrackerMotionInfo = *TryStringToGUID(export_metadata::kTracking);
const TGUID kTrackerObjectsInfo = *TryStringToGUID(export_metadata::kMonitoring);
const TGUID kCameraMotionInfo = *TryStringToGUID(export_metadata::kRecording);
const TGUID kCameraObjectsInfo = *TryStringToGUID(export_metadata::kOsd);
const TGUID kExtraMetadataInfo = *TryStringToGUID(export_metadata::kExtraMetadata);

bool OneOf(const std::string& value, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* s) { return value == s; });
}

// Decides whether a run is audio only, which also rules out a descriptor file. MP4 is not counted
// here, even when it carries sound.
bool IsAudioType(TVqExportType type) { return type == etMPA || type == etWAV; }

IVqDataPtr NameList(const std::vector<std::string>& names) {
  IVqDataPtr list = CreateVqData();
  list->AddStrings(names);
  return list;
}

// The log record of an export run over its cameras: its name, the cameras, the span's start.
IVqDataPtr SpanRecord(const char* event_name, const std::vector<std::string>& camera_names, TUTCTime start) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteString("EventName", event_name);
  doc->WriteVqData("CameraNames", NameList(camera_names));
  doc->WriteUTCTime("StartTime", start);
  return doc;
}

}  // namespace

TVqPlaybackExportDriver::TVqPlaybackExportDriver(TVqClientPlaybackManagerBase& engine)
    : FTransport(engine),
      FSeam(engine.ExportSeam()),
      FSubscriptions(engine.Subscriptions()),
      FSettings(engine.Settings()),
      FQueries(engine.Queries()),
      FConnections(engine.GetConnectionManager()) {}

// A holder that is still set means the engine still has it as its hook, so the hook is taken off
// before the driver goes.
TVqPlaybackExportDriver::~TVqPlaybackExportDriver() {
  if (FExport != nullptr) FSeam.SetExportHook(nullptr);
}

// ---- Controller ----

void TVqPlaybackExportDriver::State(int32_t state, int32_t p1, int32_t p2, int32_t p3) {
  if (FController != nullptr) FController->StateChanged(state, p1, p2, p3);
}

void TVqPlaybackExportDriver::Progress(TUTCTime time, const TGUID& subdevice_id, float percent) {
  if (FController != nullptr) FController->ProgressChanged(time, subdevice_id, percent, 0);
}

// During an exporter's run the holder answers; before and after it, the caller's cancellation
// object does. The local copy keeps the holder alive for the length of the call.
bool TVqPlaybackExportDriver::Cancelled() const {
  std::shared_ptr<TVqPlaybackExport> holder = FExport;
  if (holder != nullptr) return holder->GetCancelled();
  return FCancellation != nullptr && FCancellation->IsCancelled();
}

// ---- The run ----

void TVqPlaybackExportDriver::ExportCamera(TUTCTime start, const TGUID& camera_id, const TGUID& site_id,
                                           IVqClientExportCallbackPtr callback,
                                           IVqClientExportGUIControllerPtr controller, bool jump_over_gaps,
                                           IVqClientExportCancellationPtr cancellation, bool log_events) {
  TVqExportVideoOptions options;
  options.Fps = 60;
  options.ScaleDown = 1;
  options.ExportType = etVideo;
  // The play loop stops at this time, not at the `end` passed to ExportToFile, so this export goes
  // on until the records end, it is cancelled, it fails or the connection is lost.
  options.ExportEnd = kMaxUTCTime - 1;
  options.ExportStart = start;
  auto exporter = std::make_unique<TVqVideoExporterBase>(
      DescribeCamera(FConnections, site_id, camera_id), TVqExportSubDeviceDataArray{}, options, true);
  FTransport.SetBandwithLimitInKB(-1);
  FSettings.SetEnableLocateOnAddSubdevice(false);
  // ExportToFile works with a bare pointer to the exporter, so the exporter must outlive that
  // call. The guard frees it between the two log lines when the call throws, too.
  struct TFree {
    std::unique_ptr<TVqVideoExporterBase>& exporter;
    ~TFree() {
      DebugPrint("Freeing TVqVideoExporterBase...");
      exporter.reset();
      DebugPrint("FREE TVqVideoExporterBase ok.");
    }
  } free_exporter{exporter};
  // The current time given as the end serves the log record; how far the export plays is set by
  // the options above.
  ExportToFile(start, Clock().UTCNow(), {exporter.get()}, {}, 0, {}, std::move(controller), std::move(callback),
               jump_over_gaps, std::move(cancellation), log_events);
}

void TVqPlaybackExportDriver::ExportToFile(TUTCTime start, TUTCTime end,
                                           const std::vector<TVqVideoExporterBase*>& exporters,
                                           const TVqExportSubDeviceDataArray& detectors, uint8_t flags,
                                           const std::string& descriptor_file,
                                           IVqClientExportGUIControllerPtr controller,
                                           IVqClientExportCallbackPtr callback, bool jump_over_gaps,
                                           IVqClientExportCancellationPtr cancellation, bool log_events) {
  // WaitForPreload and WaitServing serve this thread's message loop while they wait, so the run
  // needs a loop and must be on its thread.
  TMessageLoop* loop = TMessageLoop::Current();
  if (loop == nullptr || !loop->IsLoopThread()) {
    throw Exception("An export runs on the playback engine's thread.");
  }
  // The waits of a run serve messages, so a handler can call in here while an export is still
  // going. The holder marks that state, and the check comes before any field of the running export
  // is overwritten.
  if (FExport != nullptr) throw Exception("An export is in progress already.");
  FStartTime = start;
  FEndTime = end;
  FExporters.clear();
  // Null entries are dropped here, so the later steps use the exporters without testing them. The
  // pointers are not owned.
  for (TVqVideoExporterBase* e : exporters) {
    if (e != nullptr) FExporters.push_back(e);
  }
  FDetectors = detectors;
  FFlags = flags;
  FDescriptorFile = descriptor_file;
  FController = std::move(controller);
  FCallback = std::move(callback);
  FJumpOverGaps = jump_over_gaps;
  FCancellation = std::move(cancellation);
  FLogEvents = log_events;
  FCreatedFiles.clear();
  FFileToPlay.clear();
  FResult = erOk;
  FCloseFailed = false;
  FCurrent = 0;

  // A play of the user's stops first: the export play is the engine's only play meanwhile.
  FTransport.Playback_Stop(true, true);
  FTransport.SetTime(start);
  // True when every exporter writes sound. An empty list is excluded explicitly, because all_of
  // answers true for it.
  FAudioOnly = !FExporters.empty() && std::all_of(FExporters.begin(), FExporters.end(), [](auto* e) {
    return IsAudioType(e->GetOptions().ExportType);
  });
  std::vector<std::string> names;
  for (TVqVideoExporterBase* e : FExporters) names.push_back(e->GetSourceDisplayname());
  FIsDetectorExporting = false;
  // The gap jumps locate without showing the located pictures; the engine gets the caller's
  // setting back whatever way the export ends.
  const bool ignore_locate_images = FSettings.GetIgnoreLocateImages();
  bool cancelled = false;
  try {
    if (FLogEvents) LogVideoExportStarted(names, start);
    State(esExportBegins);
    for (size_t i = 0; i < FExporters.size(); ++i) {
      FCurrent = i;
      RunExporter(i);
      cancelled = Cancelled();
      FinishExporter();
      // The current exporter has been finished by now, so what it wrote is closed and listed; the
      // remaining exporters are not started.
      if (cancelled || FTransport.IsDisconnected()) break;
    }
    // A file that could not be completed fails the export, whatever its frames did.
    if (FCloseFailed && FResult == erOk) FResult = erFail;
  } catch (...) {
    if (FCloseFailed && FResult == erOk) FResult = erFail;
    FSettings.SetIgnoreLocateImages(ignore_locate_images);
    // The engine must not keep playing or showing into handlers of a driver that may be gone.
    try {
      // The play is stopped before the subscriptions go, and both come before the hook is removed.
      // A failure here is logged, so that the holder is still released below.
      if (FTransport.GetPlayingState() != pmStopped) FSeam.StopExportPlay(FTransport.GetTime());
      if (FSubscribed) ManageCameraSubscribe(false);
    } catch (const std::exception& e) {
      DebugPrintException("Export clean-up: ", e);
    }
    // There is no holder when the exception came before RunExporter made one or after
    // FinishExporter released it.
    if (FExport != nullptr) {
      FSeam.SetExportHook(nullptr);
      std::lock_guard<std::mutex> g(FHolderLock);
      FExport.reset();
    }
    // A failure of the log or the controller is kept here, so that the caller gets the exception
    // that ended the export.
    try {
      if (FLogEvents) LogVideoExported(names, start, end);
      if (FController != nullptr && FResult == erOk) FController->ExportFinished(cancelled, FAudioOnly, {});
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    throw;
  }
  FSettings.SetIgnoreLocateImages(ignore_locate_images);
  // The descriptor joins the files of several exporters: two cameras with one file each get one,
  // while a single camera split into three files does not.
  if (!FAudioOnly && FExporters.size() >= 2 && FCreatedFiles.size() >= 2 && !descriptor_file.empty()) {
    CreateMultipleExportDescriptor(descriptor_file);
  }
  // Chosen after the descriptor is written, because the choice depends on that file being there.
  FFileToPlay = ChooseFileNameToPlay();
  if (cancelled) {
    State(esExportCancelled);
  } else {
    State(esExportFinished, static_cast<int32_t>(FResult));
  }
  if (FLogEvents) LogVideoExported(names, start, end);
  // The controller's closing call is made for a cancelled run as well, but not when the result is
  // an error; the state sent above carries that result.
  if (FController != nullptr && FResult == erOk) FController->ExportFinished(cancelled, FAudioOnly, FFileToPlay);
}

// The holder must be in place before the subscription, because subscribing already delivers a
// picture that OnFrame passes to it. One exporter may fill several files: each pass of the loop at
// the end closes the full one and plays on into the next.
void TVqPlaybackExportDriver::RunExporter(size_t index) {
  TVqVideoExporterBase& exporter = *FExporters[index];
  exporter.PrepareRun();
  const TVqExportVideoOptions options = exporter.GetOptions();
  NewHolder(0);
  // The position is counted from one: the first of three exporters is reported as 1 of 3.
  State(esNextExporter, 0, static_cast<int32_t>(index + 1), static_cast<int32_t>(FExporters.size()));
  Progress(options.ExportStart, exporter.GetSourceSubDeviceID(), 0);
  State(esSubscribing);
  // A subscription shows the picture at the engine's time, and the holder takes it as the first
  // frame: after an earlier exporter that time is the end of the span, and every later frame
  // would be dropped as older than it.
  FTransport.SetTime(options.ExportStart);
  // The state moves on to esExporting on both ways out, so a controller does not stay at
  // esSubscribing when the subscription throws.
  try {
    ManageCameraSubscribe(true);
  } catch (...) {
    State(esExporting);
    throw;
  }
  State(esExporting);
  FResult = DoExportToFileLimit();
  while (FResult == erFileLimitReached) {
    StartNewFile();
    FResult = DoExportToFileLimit();
  }
}

// Takes down what RunExporter built, after a cancel as well. The play stops first, then the
// sources are unsubscribed, then the file is closed, and the holder goes last, so the file is not
// completed while its sources are still subscribed.
void TVqPlaybackExportDriver::FinishExporter() {
  TVqVideoExporterBase& exporter = Exporter();
  const TVqExportVideoOptions options = exporter.GetOptions();
  // Has to come before the holder is released, since Cancelled asks it as long as it exists.
  if (FLogEvents && Cancelled()) LogVideoExportCancelled({exporter.GetSourceDisplayname()}, FStartTime);
  DebugPrint("---------- Finish Export ----------");
  Progress(options.ExportEnd, exporter.GetSourceSubDeviceID(), 100.0f);
  WaitServing(kSettleMs);
  DebugPrint("StopPlayback...");
  FSeam.StopExportPlay(FSeam.GetLastFrameTime());
  DebugPrint("StopPlayback ok.");
  // The same condition as in DoExportToFileLimit, so the metadata kinds switched on for this
  // exporter are switched off again.
  if (exporter.GetTargetCodecIsVq() || options.ExportType == etZKV) SetDetectorInfos(false);
  DebugPrint("Unsubscribing camera...");
  ManageCameraSubscribe(false);
  DebugPrint("Unsubscribing camera ok.");
  AddCreatedFile();
  State(esExporterFinished);
  DebugPrint("Freeing TVqPlaybackExport...");
  // The engine lets go of the hook before the driver drops its own pointer. The lock covers the
  // second step because OnFrame and OnAudio test and use that pointer.
  FSeam.SetExportHook(nullptr);
  {
    std::lock_guard<std::mutex> g(FHolderLock);
    FExport.reset();
  }
  DebugPrint("FREE TVqPlaybackExport ok.");
}

// Called for each part of a split export and for the last one. It closes the file and lists it in
// FCreatedFiles, from which the descriptor and the file to play are taken.
void TVqPlaybackExportDriver::AddCreatedFile() {
  TVqVideoExporterBase& exporter = Exporter();
  const bool received = exporter.DataReceived();
  // The writer completes its file (an MP4's index, an empty audio file deleted).
  const bool completed = exporter.CloseFile();
  const TVqExportVideoOptions options = exporter.GetOptions();
  if (!completed) {
    DebugPrintFmt("Export: %s could not be completed", options.SaveTarget.c_str());
    // The file is not listed, and the other exporters still run; ExportToFile turns an erOk into
    // erFail at the end.
    FCloseFailed = true;
    return;
  }
  // For etFrames the file name comes from GetFileName and no received data is asked for. The other
  // types are listed under SaveTarget, and only if something arrived.
  if (options.ExportType != etFrames && !received) return;
  const std::string name = options.ExportType == etFrames ? options.GetFileName() : options.SaveTarget;
  std::error_code ec;
  if (name.empty() || !std::filesystem::exists(name, ec)) return;
  // Exporters or parts that end in the same file name leave one entry, so the descriptor does not
  // name a file twice.
  if (std::find(FCreatedFiles.begin(), FCreatedFiles.end(), name) == FCreatedFiles.end()) {
    FCreatedFiles.push_back(name);
  }
}

// `keep_last_exported` is the time up to which the new holder takes pictures as already exported:
// 0 for a fresh exporter, a time just before the new part for a split file.
void TVqPlaybackExportDriver::NewHolder(TUTCTime keep_last_exported) {
  TVqVideoExporterBase* exporter = FExporters[FCurrent];
  auto holder = std::make_shared<TVqPlaybackExport>(exporter, FAudioOnly, exporter->GetOptions().ExportEnd, FController,
                                                    FCallback, FCancellation);
  holder->SetLastExportedImage(keep_last_exported);
  {
    // The holder is complete before the pointer is swapped, so a handler waiting for the lock
    // finds either the old holder or a usable new one.
    std::lock_guard<std::mutex> g(FHolderLock);
    FExport = holder;
  }
  FSeam.SetExportHook(holder);
}

// Plays one file's worth, from the exporter's ExportStart to its end or the file limit. The
// metadata switches and the audio preparation come before the locate, so the engine stands at the
// start of the part when the play begins, whatever the preparation did to its time.
TVqExportResult TVqPlaybackExportDriver::DoExportToFileLimit() {
  TVqVideoExporterBase& exporter = Exporter();
  const TVqExportVideoOptions options = exporter.GetOptions();
  if (exporter.GetTargetCodecIsVq() || options.ExportType == etZKV) SetDetectorInfos(true);
  if (!exporter.GetAudioIDs().empty() &&
      (options.ExportType == etMP4 || options.ExportType == etMPA || options.ExportType == etWAV)) {
    InitMP4AudioSubDevices();
  }
  FTransport.Locate(options.ExportStart, true, true);
  // The event queue goes back to the start of the part together with the picture.
  if (FIsDetectorExporting) ResetEvents(options.ExportStart);
  FTransport.ClearAllDeviceCaches();
  // An exporter that is unusable already is reported as a result here, before the play starts, so
  // no play has to be stopped for it.
  try {
    FExport->TestValid();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return erCreateStreamError;
  }
  const TUTCTime time = FTransport.GetTime();
  // The loaded time and the preload mark both begin at the play time, so the first preload asks
  // for the stretch that starts right there.
  FSeam.SetLastLoadedTime(time);
  FPreloadMark = time;
  FSeam.StartExportPlay(time, options.HighSpeedPlaybackKeyDistanceInSec);
  return ExportRealTime();
}

// Makes the engine deliver sound alone for a moment: the camera and the detectors are disabled,
// the engine locates the start and steps forward once, and the exporter is told that the first
// audio has been given. After that the devices are enabled again.
void TVqPlaybackExportDriver::InitMP4AudioSubDevices() {
  TVqVideoExporterBase& exporter = Exporter();
  // Remembers exactly the site and device pairs switched off below, so that no others are switched
  // on at the end.
  std::vector<std::pair<TVqPlaybackSiteItem*, TGUID>> disabled;
  auto disable = [&](const TGUID& site_id, const TGUID& id) {
    for (TVqPlaybackSiteItem* site : FSeam.GetSiteItems()) {
      if (site->GetSiteID() != site_id) continue;
      site->SetDeviceEnabled(id, false, false);
      disabled.emplace_back(site, id);
    }
  };
  if (exporter.GetCamera().CameraID != TGUID{}) disable(exporter.GetSourceSiteID(), exporter.GetCamera().CameraID);
  for (const TVqExportSubDeviceData& d : FDetectors) disable(d.SiteID, d.SubDeviceID);
  // The destructor does the enabling, so it happens after AudioInitSegmentsFilled and also if that
  // call throws.
  struct TEnable {
    std::vector<std::pair<TVqPlaybackSiteItem*, TGUID>>& list;
    ~TEnable() {
      for (auto& [site, id] : list) site->SetDeviceEnabled(id, true, false);
    }
  } enable{disabled};
  // A failed step is logged and the export goes on with the audio that did arrive.
  try {
    FTransport.Locate(exporter.GetOptions().ExportStart, true, true);
    FTransport.StepForward();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  // Only the audio sources delivered: their first lists are what the file is made with.
  exporter.AudioInitSegmentsFilled();
}

// The play loop. Each pass keeps the preload ahead, checks that the export may go on, finds the
// next recorded time, shows it, flushes the exporter and moves the clock there. It returns
// erFileLimitReached for a full file, an error when the exporter or the connection fails, and erOk
// otherwise, a cancel included.
TVqExportResult TVqPlaybackExportDriver::ExportRealTime() {
  TVqVideoExporterBase& exporter = Exporter();
  const TVqExportType type = exporter.GetOptions().ExportType;
  const TUTCTime end = FExport->EndExport();
  const TGUID source = exporter.GetSourceSubDeviceID();
  TVqExportResult result = erOk;
  StartPreLoadRealTime();
  WaitForPreload();
  for (;;) {
    TUTCTime time = FTransport.GetTime();
    // The end is exclusive: with an end of 10,000 the last time shown is at most 9,999.
    if (time >= end) break;
    // The mark is where the stretch requested last begins. With stretches of 60,000 ms from time
    // 0, the first pass beyond 0 waits for the first stretch and requests 60,000 to 120,000;
    // passing 60,000 waits for that one and requests the next. Playing thus enters a stretch only
    // once it has been waited for.
    if (time > FPreloadMark && FTransport.GetLastLoadedTime() < end) {
      WaitForPreload();
      StartPreLoadRealTime();
      // Once the request reaches the end, the condition above stays false and no later pass would
      // wait for this last stretch, so it is waited for here.
      if (FTransport.GetLastLoadedTime() >= end) WaitForPreload();
    }
    try {
      FExport->TestValid();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      result = erCreateStreamError;
      break;
    }
    // Leaves the result at erOk; ExportToFile reports the cancel from its own question to
    // Cancelled.
    if (Cancelled()) break;
    FTransport.UpdateDisconnectedState(false);
    if (FTransport.IsDisconnected()) {
      result = erDisconnected;
      break;
    }
    TNoMoreData no_more = nmdHasData;
    TUTCTime t = NextEventTime(no_more);
    bool end_of_records = !TimeValid(t) && no_more == nmdDueEndOfRecords;
    // No next time can simply mean that the data is still on its way, so the preload is waited for
    // and the sites are asked again before this counts as a gap.
    if (FJumpOverGaps && !TimeValid(t)) {
      WaitForPreload();
      t = NextEventTime(no_more);
      end_of_records = !TimeValid(t) && no_more == nmdDueEndOfRecords;
      if (!TimeValid(t) && !end_of_records) {
        // The earliest answer of all sites is taken, so a jump does not pass over recordings of
        // one site because another has a longer gap.
        TUTCTime after = kMaxUTCTime;
        for (TVqPlaybackSiteItem* site : FSeam.GetSiteItems()) {
          const TUTCTime n = site->GetNextTimeAfterReload();
          if (TimeValid(n)) after = std::min(after, n);
        }
        if (TimeValid(after) && after > time + 1) {
          // The recordings go on after a gap: stop here and go on one millisecond before.
          DebugPrintFmt("Export: no recording until %s, going on from one millisecond before",
                        UTCTimeToStr(after).c_str());
          // At time 1,000 with the next recording at 5,000, the play stops, the engine is placed
          // at 4,999 and the play starts again there with a fresh preload. If the next recording
          // lies beyond the end, the next pass leaves the loop at its first test.
          FSeam.StopExportPlay(time);
          LightLocate(after - 1);
          FSeam.StartExportPlay(FTransport.GetTime(), exporter.GetOptions().HighSpeedPlaybackKeyDistanceInSec);
          StartPreLoadRealTime();
          WaitForPreload();
          continue;
        }
        end_of_records = true;
      }
    }
    if (TimeValid(t)) Show(t);
    if (FIsDetectorExporting) AddEvents(time, TimeValid(t) ? t : time + 1);
    if (type == etVideo || type == etZKV || type == etMP4) {
      // Runs after the frames of this time were shown; a write error found here ends the loop with
      // that error as the result.
      const TVqExportResult flushed = exporter.FlushExportingGroup();
      if (flushed != erOk) {
        result = flushed;
        break;
      }
    }
    // The callback hears of the end of the records only; reaching the end of the span or a cancel
    // does not call it.
    if (end_of_records) {
      if (FCallback != nullptr) FCallback->OnEndOfRecords();
      break;
    }
    TUTCTime next = time + 1;
    if (TimeValid(t)) {
      // Moves at least one millisecond on: if the time just shown is the current one, 1,000, the
      // next is 1,001, so the same time is not shown forever.
      next = std::max(t, next);
    } else if (FPreloadMark > next) {
      // Nothing is cached after now and everything up to the mark has arrived: nothing can
      // show before it, so a millisecond-by-millisecond walk there would only burn time.
      next = FPreloadMark;
    }
    FTransport.SetTime(next);
    // Tested after the clock has moved, so StartNewFile finds the time after the last one shown.
    // Waiting first leaves no preload of the full part under way when the next part locates.
    if (exporter.ExceedFileLimit()) {
      WaitForPreload();
      return erFileLimitReached;
    }
    FExport->UpDateGUI(next, source);
  }
  return result;
}

// Joins the answers of all sites: the earliest valid time, or kMaxUTCTime, which fails TimeValid,
// when there is none. For the reason, data outranks bandwidth and bandwidth outranks the end of
// the records: one finished site beside one short of bandwidth gives nmdDueBandwidth, so the
// export is not ended while a site may still deliver.
TUTCTime TVqPlaybackExportDriver::NextEventTime(TNoMoreData& no_more) {
  TUTCTime result = kMaxUTCTime;
  bool any_data = false, any_bandwidth = false;
  for (TVqPlaybackSiteItem* site : FSeam.GetSiteItems()) {
    TNoMoreData site_no_more = nmdHasData;
    const TUTCTime t = site->GetNextEventTime(site_no_more);
    if (TimeValid(t)) result = std::min(result, t);
    if (site_no_more == nmdHasData) any_data = true;
    if (site_no_more == nmdDueBandwidth) any_bandwidth = true;
  }
  no_more = any_data ? nmdHasData : any_bandwidth ? nmdDueBandwidth : nmdDueEndOfRecords;
  return result;
}

void TVqPlaybackExportDriver::Show(TUTCTime t) {
  for (TVqPlaybackSiteItem* site : FSeam.GetSiteItems()) {
    site->UpdateChannelImages(ntSmallest, t, ccmCheckBegin);
    site->ShowNearestCameras(t, ntBigest, utPlayForwad, true, false);
  }
}

// Requests the stretch after what is loaded and puts the mark at its beginning. It does not wait;
// WaitForPreload does that.
void TVqPlaybackExportDriver::StartPreLoadRealTime() {
  const TUTCTime loaded = FTransport.GetLastLoadedTime();
  // Never beyond the end and never negative. With the end at 10,000 and the loaded time at 9,000
  // the span is 1,000; after a gap jump to 12,000 the difference is -2,000 and the span becomes 0.
  const TUTCTime span = std::clamp<TUTCTime>(FExport->EndExport() - loaded, 0, kMaxPreloadSpan);
  FPreloadMark = loaded;
  // The states are reset before the request goes out, since a later reset could wipe out an answer
  // that had already come.
  for (TVqPlaybackSiteItem* site : FSeam.GetSiteItems()) site->ResetPreloadEventStates();
  FSeam.SetPreloadTime(span);
  FSeam.PlaybackStepTo(loaded + span);
  DebugPrintFmt("Preload = %f min", static_cast<double>(span) / 60000.0);
}

// Blocks until every collected preload handle has been signalled, or the export is cancelled or
// disconnected. Messages are served in between, because the wait runs on the engine's own thread.
void TVqPlaybackExportDriver::WaitForPreload() {
  State(esWaitingForPreload);
  std::vector<IEventPtr> preloads;
  for (TVqPlaybackSiteItem* site : FSeam.GetSiteItems()) site->CollectPreloadEventHandles(preloads);
  IEventPtr cancel_event;
  // The cancel event joins the handles so that a cancel wakes the wait, which has no time limit of
  // its own.
  if (!preloads.empty() && FCancellation != nullptr) cancel_event = FCancellation->GetCancelEvent();
  TMessageLoop* loop = TMessageLoop::Current();
  while (!preloads.empty() && !Cancelled() && !FTransport.IsDisconnected()) {
    loop->ProcessPendingWindowMessages();
    // A wait takes at most 61 preload handles; the rest are waited for when those are done.
    std::vector<IEventPtr> handles(preloads.begin(), preloads.begin() + std::min<size_t>(preloads.size(), 61));
    if (cancel_event != nullptr) handles.push_back(cancel_event);
    bool message = false;
    const IEventPtr signalled = loop->WaitForEventsOrMessage(handles, threads::Deadline::Never(), message);
    // Nothing signalled means that a message came; going round serves it and tests for a cancel or
    // a lost connection.
    if (signalled == nullptr) continue;
    if (signalled == cancel_event) break;
    // Each handle is dropped as it is signalled, which brings handles beyond the first 61 into the
    // next wait.
    preloads.erase(std::find(preloads.begin(), preloads.end(), signalled));
  }
  // Done after a cancel too, and esPreloadDone follows each esWaitingForPreload, so the controller
  // can pair the two.
  const TUTCTime time = FTransport.GetTime();
  for (TVqPlaybackSiteItem* site : FSeam.GetSiteItems()) site->UpdateChannelImages(ntSmallest, time, ccmCheckBegin);
  State(esPreloadDone);
}

// Like a sleep that keeps the message loop alive. The deadline is set once, so arriving messages
// do not prolong it; the method returns when a wait ends without a message.
void TVqPlaybackExportDriver::WaitServing(uint32_t ms) {
  TMessageLoop* loop = TMessageLoop::Current();
  const threads::Deadline deadline = threads::Deadline::After(ms);
  for (;;) {
    loop->ProcessPendingWindowMessages();
    bool message = false;
    loop->WaitForEventsOrMessage({}, deadline, message);
    if (!message) return;
  }
}

// Moves the engine over a gap without showing pictures. ExportToFile puts the caller's image
// setting back at the end. Time, loaded time and mark all have to go to the target, or the next
// preload would start from the place before the jump.
void TVqPlaybackExportDriver::LightLocate(TUTCTime target) {
  FSettings.SetIgnoreLocateImages(true);
  for (TVqPlaybackSiteItem* site : FSeam.GetSiteItems()) site->Locate(target, true, true);
  FTransport.SetTime(target);
  FSeam.SetLastLoadedTime(target);
  FPreloadMark = target;
}

// Closes the full file, has the exporter name the next one and gives it a new holder. The play is
// stopped here and started again by the DoExportToFileLimit that follows, from the ExportStart of
// the new part.
void TVqPlaybackExportDriver::StartNewFile() {
  TVqVideoExporterBase& exporter = Exporter();
  const TUTCTime time = FTransport.GetTime();
  // The part just ended is a created file like the last one.
  AddCreatedFile();
  const std::string next = exporter.StartNextFile(time);
  DebugPrintFmt("Export goes on in %s", next.c_str());
  FSeam.StopExportPlay(time);
  const TUTCTime last = FExport->LastExportedImage();
  // Frames from the new part's start on are written again into it (it begins with the key
  // frame the full part ended before), whatever the old holder saw of them.
  NewHolder(std::min(last, exporter.GetOptions().ExportStart - 1));
}

// ---- Sources ----

bool TVqPlaybackExportDriver::ManageCameraSubscribe(bool subscribe) {
  TVqVideoExporterBase& exporter = Exporter();
  // Set before any subscription is made, so the clean-up in ExportToFile also undoes one that
  // failed half-way.
  FSubscribed = subscribe;
  const IVqConnectionManagerPtr connections = FConnections;
  const TGUID site_id = exporter.GetSourceSiteID();
  // Without a connection to the site nothing is subscribed or unsubscribed, and the caller sees
  // just the false.
  if (connections == nullptr || connections->GetSiteConnection(site_id) == nullptr) return false;
  const TGUID camera_id = exporter.GetCamera().CameraID;
  const bool has_camera = camera_id != TGUID{};
  if (subscribe) {
    if (has_camera) {
      FSubscriptions.SubscribeCameraVideoStream(site_id, camera_id, 0.0,
                                         [this](const TGUID&, const TGUID&, const TVqPlaybackEvent& e) { OnFrame(e); },
                                         false);
      // The detectors belong to a camera's export; an exporter with audio sources alone does not
      // subscribe them.
      if (!FDetectors.empty()) SubscribeUnSubscribeSelectedDetectors(true);
    }
    for (const TVqExportSubDeviceData& audio : exporter.GetAudioIDs()) {
      FSubscriptions.SubscribeAudioSource(audio.SiteID, audio.SubDeviceID,
                                   [this](const TGUID& id, const TGUID&, const TVqPlaybackEvent& e) { OnAudio(id, e); });
    }
  } else {
    // Unsubscribes in the reverse order of subscribing: audio, detectors, camera.
    for (const TVqExportSubDeviceData& audio : exporter.GetAudioIDs()) {
      FSubscriptions.UnSubscribeAudioSource(audio.SiteID, audio.SubDeviceID);
    }
    if (has_camera) {
      if (!FDetectors.empty()) SubscribeUnSubscribeSelectedDetectors(false);
      FSubscriptions.UnSubscribeCameraVideoStream(site_id, camera_id, false);
    }
  }
  return has_camera || !exporter.GetAudioIDs().empty();
}

// Subscribing also sets FIsDetectorExporting, which makes the play loop collect events. It stays
// set until the next ExportToFile. The handler is empty because AddEvents reads the events through
// FQueries.
void TVqPlaybackExportDriver::SubscribeUnSubscribeSelectedDetectors(bool subscribe) {
  for (const TVqExportSubDeviceData& d : FDetectors) {
    if (subscribe) {
      FIsDetectorExporting = true;
      FSubscriptions.SubscribeDetector(d.SiteID, d.SubDeviceID,
                                       [](const TGUID&, const TGUID&, const TVqPlaybackEvent&) {});
    } else {
      FSubscriptions.UnSubscribeDetector(d.SiteID, d.SubDeviceID);
    }
  }
}

// Switches the metadata kinds for the cameras of all exporters of the run, not just the current
// one. A failure is logged and dumped, and the export goes on.
void TVqPlaybackExportDriver::SetDetectorInfos(bool on) {
  try {
    for (TVqVideoExporterBase* exporter : FExporters) {
      const TVqExportCamera& camera = exporter->GetCamera();
      if (camera.CameraID == TGUID{}) continue;
      auto set = [&](const TGUID& id) { FSubscriptions.SetMotionInfo(camera.CameraID, camera.SiteID, id, on, false); };
      // License plate detectors share one kind, whatever their own IDs are; any other detector is
      // switched by its ID.
      for (const TVqExportDetector& d : camera.Detectors) set(d.ClassName == "AlarmDetectorLPR" ? kLprMotionInfo : d.ID);
      const std::string& device_class = camera.DeviceClass;
      // The three lists overlap: "Corvane" gets the tracker kinds and both camera kinds, "RTSP"
      // the two camera kinds, and "MJpegOverHttpStream" the motion kind alone.
      if (OneOf(device_class, {"Corvane", "Tarvek"})) {
        set(kTrackerMotionInfo);
        set(kTrackerObjectsInfo);
      }
      if (OneOf(device_class,
                {"Corvane", "Tarvek", "Onvif", "RTSP", "MJpegOverHttpStream", "Samsung", "Hikvision", "HikvisionOEM"})) {
        set(kCameraMotionInfo);
      }
      if (OneOf(device_class, {"Corvane", "Tarvek", "Onvif", "RTSP", "Samsung", "Hikvision", "HikvisionOEM"})) {
        set(kCameraObjectsInfo);
      }
      if ((FFlags & kExportExtraMetadata) != 0) set(kExtraMetadataInfo);
    }
  } catch (const std::exception& e) {
    DebugPrintException("Export metadata switch: ", e);
    DumpException(e);
  }
}

// The lock is held until the frame is processed, so the holder cannot be replaced or released in
// the middle. Code that changes FExport must therefore hold it for the pointer change only, and
// not while waiting for a handler.
void TVqPlaybackExportDriver::OnFrame(const TVqPlaybackEvent& event) {
  std::lock_guard<std::mutex> g(FHolderLock);
  if (FExport == nullptr || FExport->VideoExporter() == nullptr) return;
  if (!event.FrameValid || event.Frame.NoData || event.Frame.VideoFrame == nullptr) return;
  const IVqVideoFramePtr& frame = event.Frame.VideoFrame;
  // With a callback the frame goes to the caller instead of the exporter, so nothing is written
  // for it here.
  if (FCallback != nullptr) {
    FCallback->OnFrame(frame);
    return;
  }
  // A key frame serves as its own key frame; another frame is passed with the key frame the event
  // carries for it.
  FExport->ProcessFrame(frame, frame->GetIsKeyFrame() ? frame : event.Frame.KeyFrame, FTransport.GetTime(), true);
}

// Sound goes to the holder even when a callback takes the frames.
void TVqPlaybackExportDriver::OnAudio(const TGUID& audio_source_id, const TVqPlaybackEvent& event) {
  std::lock_guard<std::mutex> g(FHolderLock);
  if (FExport == nullptr || FExport->VideoExporter() == nullptr) return;
  if (!event.AudioValid || event.Audio == nullptr) return;
  FExport->ProcessAudio(audio_source_id, event.Audio);
}

// ---- Detector events ----

void TVqPlaybackExportDriver::ResetEvents(TUTCTime from) {
  // Events queued for an earlier position are thrown away. The known time is inclusive, so a start
  // of 5,000 is stored as 4,999 and an event at exactly 5,000 is still asked for.
  FEvents.clear();
  FEventsKnownUntil = from - 1;
}

void TVqPlaybackExportDriver::AddEvents(TUTCTime from, TUTCTime to) {
  // Every event before `to` is known once the sites have been asked past it; each question
  // moves the known time on, or ends the questions.
  while (FEventsKnownUntil < to - 1 && FEventsKnownUntil != kMaxUTCTime) {
    std::unique_ptr<std::vector<IVqEventPtr>> list = FQueries.GetEventList(FEventsKnownUntil, kEventBatch, false);
    std::vector<IVqEventPtr> batch;
    if (list != nullptr) {
      for (const IVqEventPtr& e : *list) {
        if (e != nullptr && e->GetEventTime() > FEventsKnownUntil) batch.push_back(e);
      }
    }
    // The queue is emptied from the front until an event is too late, which works only if the
    // events stand in time order.
    std::sort(batch.begin(), batch.end(),
              [](const IVqEventPtr& a, const IVqEventPtr& b) { return a->GetEventTime() < b->GetEventTime(); });
    const TUTCTime known = batch.size() < static_cast<size_t>(kEventBatch) ? kMaxUTCTime : batch.back()->GetEventTime();
    for (const IVqEventPtr& e : batch) {
      if (e->GetEventTime() <= known) FEvents.push_back(e);
    }
    FEventsKnownUntil = known;
  }
  // For a window from 1,000 to 1,040, an event at 990 is dropped, those at 1,000 and 1,039 go to
  // the exporter, and one at 1,040 stays queued for the next window.
  while (!FEvents.empty() && FEvents.front()->GetEventTime() < to) {
    const IVqEventPtr e = FEvents.front();
    FEvents.pop_front();
    if (e->GetEventTime() >= from) Exporter().AddEvent(e);
  }
}

// ---- Files ----

void TVqPlaybackExportDriver::CreateMultipleExportDescriptor(const std::string& file_name) const {
  IVqDataPtr doc = CreateVqData();
  IVqDataPtr interval = CreateVqData();
  interval->WriteUTCTime("End", FEndTime);
  interval->WriteUTCTime("Start", FStartTime);
  doc->WriteVqData("Interval", interval);
  IVqDataPtr files = CreateVqData();
  for (const std::string& f : FCreatedFiles) {
    IVqDataPtr entry = files->AddVqData();
    // Stores the bare name without its folder, so the descriptor does not depend on where the
    // files were written.
    entry->WriteString("FileName", std::filesystem::path(f).filename().string());
  }
  doc->WriteVqData("Files", files);
  doc->SaveToFile(file_name);
}

// Prefers the descriptor when several files were made and it is really on disk, otherwise the
// first file whose extension is not exactly ".zkv3". Empty when neither exists, for instance when
// every file is a ".zkv3".
std::string TVqPlaybackExportDriver::ChooseFileNameToPlay() const {
  std::error_code ec;
  if (!FAudioOnly && FCreatedFiles.size() > 1 && !FDescriptorFile.empty() &&
      std::filesystem::exists(FDescriptorFile, ec)) {
    return FDescriptorFile;
  }
  for (const std::string& f : FCreatedFiles) {
    if (std::filesystem::path(f).extension() != ".zkv3") return f;
  }
  return {};
}

// ---- Log events ----

void TVqPlaybackExportDriver::LogEvent(const IVqDataPtr& document) {
  // Sends the record to each server of the primary site, whichever site the camera belongs to.
  // Without a connection or a primary site nothing is logged, and a server that fails does not
  // keep the others from getting the record.
  const IVqConnectionManagerPtr connections = FConnections;
  if (connections == nullptr) return;
  const IVqSiteConnectionPtr primary = connections->GetPrimarySiteConnection();
  if (primary == nullptr) return;
  for (const TGUID& server_id : primary->GetServerIDs()) {
    try {
      connections->CallRegisteredProc(primary->GetSiteID(), server_id, "PlaybackManager", "LogEvent", document, 300);
    } catch (const std::exception& e) {
      DebugPrintException("LogEvent: ", e);
      DumpException(e);
    }
  }
}

void TVqPlaybackExportDriver::LogFrameExported(const std::string& camera_name, TUTCTime frame_time) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteString("EventName", "PlaybackFrameExported");
  doc->WriteString("CameraName", camera_name);
  doc->WriteUTCTime("FrameTime", frame_time);
  LogEvent(doc);
}

void TVqPlaybackExportDriver::LogVideoExportStarted(const std::vector<std::string>& camera_names, TUTCTime start) {
  LogEvent(SpanRecord("PlaybackVideoExportStarted", camera_names, start));
}

void TVqPlaybackExportDriver::LogVideoExportCancelled(const std::vector<std::string>& camera_names, TUTCTime start) {
  LogEvent(SpanRecord("PlaybackVideoExportCancelled", camera_names, start));
}

// ExportToFile calls this after cancelled and failed runs too; EndTime is the end that was asked
// for, not the time reached.
void TVqPlaybackExportDriver::LogVideoExported(const std::vector<std::string>& camera_names, TUTCTime start,
                                               TUTCTime end) {
  IVqDataPtr doc = SpanRecord("PlaybackVideoExported", camera_names, start);
  doc->WriteUTCTime("EndTime", end);
  LogEvent(doc);
}

// ---- The camera ----

TVqExportCamera TVqPlaybackExportDriver::DescribeCamera(const IVqConnectionManagerPtr& connections,
                                                        const TGUID& site_id, const TGUID& camera_id) {
  // The two IDs are filled in before anything can fail, so the caller gets a usable identity even
  // without a site. An exception on the way leaves the fields read so far.
  TVqExportCamera c;
  c.SiteID = site_id;
  c.CameraID = camera_id;
  const IVqSiteConnectionPtr site = connections != nullptr ? connections->GetSiteConnection(site_id) : nullptr;
  if (site == nullptr) return c;
  try {
    c.SiteName = site->GetDisplayName();
    if (auto cameras = site->ManagerAs<TVqClientCameraManager>(TVqClientComponentOrder::CameraManager)) {
      if (IVqCameraPtr camera = cameras->GetCamera(camera_id)) {
        c.CameraName = camera->GetDisplayName();
        c.DeviceClass = camera->GetDeviceClass();
      }
    }
    if (auto alarms = site->ManagerAs<TVqClientAlarmManager>(TVqClientComponentOrder::AlarmManager)) {
      for (const IVqAlarmDetectorPtr& d : alarms->DetectorQueries().GetDetectorsByCameraID(camera_id)) {
        if (d == nullptr) continue;
        // The class stored here is what SetDetectorInfos later compares to recognise license plate
        // detectors.
        c.Detectors.push_back({d->GetItemID(), d->GetDetectorClass(), Utf16ToUtf8(d->GetDisplayName()), d->SaveToVqData()});
      }
    }
  } catch (const std::exception& e) {
    DebugPrintException("Export: ", e);
  }
  return c;
}

}  // namespace vq
