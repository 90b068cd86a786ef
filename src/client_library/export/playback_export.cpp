#include "client_library/export/playback_export.h"

#include "core/clock.h"
#include "core/exception.h"

namespace vq {

TVqPlaybackExport::TVqPlaybackExport(TVqVideoExporterBase* video_exporter, bool audio_only, TUTCTime end_export,
                                     IVqClientExportGUIControllerPtr gui_controller,
                                     IVqClientExportCallbackPtr callback,
                                     IVqClientExportCancellationPtr cancellation)
    : FCallback(std::move(callback)),
      FAudioOnly(audio_only),
      FCancellation(std::move(cancellation)),
      FEndExport(end_export),
      FVideoExporter(video_exporter),
      FGUIController(std::move(gui_controller)) {
  if (FVideoExporter != nullptr) {
    const TVqExportVideoOptions o = FVideoExporter->GetOptions();
    FTimeToExport = UTCTimeBetween(o.ExportEnd, o.ExportStart);
  }
}

bool TVqPlaybackExport::GetCancelled() const { return FCancellation != nullptr && FCancellation->IsCancelled(); }

void TVqPlaybackExport::Cancel() {
  if (FCancellation != nullptr) FCancellation->Cancel();
}

void TVqPlaybackExport::TestValid() const {
  if (FInitFailed) throw Exception("Fail to export the video.");
}

void TVqPlaybackExport::UpdatePreviewFlag() {
  const int64_t now = static_cast<int64_t>(Clock().TickMs());
  FThisIsPreviewFrame = FLastFrameTick == 0 || now - FLastFrameTick > 1000;
  if (FThisIsPreviewFrame) FLastFrameTick = now;
}

void TVqPlaybackExport::ProcessFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame,
                                     TUTCTime ref_time, bool check_time) {
  if (frame == nullptr || FVideoExporter == nullptr) return;
  const TUTCTime t = frame->GetImageTime();
  if (check_time) {
    const TVqExportVideoOptions o = FVideoExporter->GetOptions();
    if (t < o.ExportStart || t > o.ExportEnd) return;
  }
  // The engine shows its active frame again at every step: a frame no newer than the last one
  // written is that frame again (or an older one), and writing it would repeat it in the file.
  if (FLastExportedImage != 0 && t <= FLastExportedImage) return;
  if (FFirst) {
    const TVqExportResult r = FVideoExporter->Initalize(frame, key_frame);
    if (r == erOk) {
      FFirst = false;
      FLastExportedImage = t;
    } else if (r == erFail) {
      FFirst = false;
      FInitFailed = true;
    }
    // The first frame went in through Initalize: handing it on again would write it twice.
    UpdatePreviewFlag();
    return;
  }
  UpdatePreviewFlag();
  if (FInitFailed) return;
  FVideoExporter->AddFrame(frame, key_frame, ref_time, FThisIsPreviewFrame);
  FLastExportedImage = t;
}

void TVqPlaybackExport::ProcessAudio(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames) {
  if (FVideoExporter == nullptr) return;
  try {
    FVideoExporter->AddAudioFrame(audio_source_id, frames);
  } catch (...) {
    if (FAudioOnly) UpdatePreviewFlag();
    throw;
  }
  if (FAudioOnly) UpdatePreviewFlag();
}

void TVqPlaybackExport::UpDateGUI(TUTCTime time, const TGUID& target_subdevice_id) {
  if (FGUIController == nullptr || !FThisIsPreviewFrame || FVideoExporter == nullptr) return;
  const TVqExportVideoOptions o = FVideoExporter->GetOptions();
  const TUTCTime span = o.ExportEnd - o.GUIExportStart;
  if (span <= 0) return;
  const float progress = static_cast<float>(static_cast<double>(time - o.GUIExportStart) / static_cast<double>(span) * 100.0);
  if (progress >= FPrevProgress + 1) {
    FPrevProgress = progress;
    // No preview picture is made in this system: the controller gets none.
    FGUIController->ProgressChanged(time, target_subdevice_id, progress, 0);
  }
}

}  // namespace vq
