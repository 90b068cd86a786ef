// The export adapter between the playback engine and the video exporter: the engine hands it
// every frame and audio list it plays during an export; it drops frames outside the export
// range or not newer than what was already written, initialises the exporter with the first
// usable frame, marks at most one frame a second (on the process clock) as a preview frame and
// reports progress to the caller's controller. One export, the engine's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/guid.h"
#include "core/utc_time.h"
#include "core/threads/event.h"
#include "client_library/export/video_exporter.h"
#include "playback/playback_engine.h"

namespace vq {

// The caller's side of an export (a user interface); the engine only calls them.
class IVqClientExportGUIController {
 public:
  virtual ~IVqClientExportGUIController() = default;
  virtual void StateChanged(int32_t state, int32_t param1, int32_t param2, int32_t param3) = 0;
  // The progress in percent of the exported span at a time of the given sub-device.
  virtual void ProgressChanged(TUTCTime time, const TGUID& subdevice_id, float percent, int32_t param) = 0;
  virtual void ExportFinished(bool cancelled, bool audio_only, const std::string& file_name) = 0;
};
using IVqClientExportGUIControllerPtr = std::shared_ptr<IVqClientExportGUIController>;

class IVqClientExportCallback {
 public:
  virtual ~IVqClientExportCallback() = default;
  virtual void OnFrame(const IVqVideoFramePtr& frame) = 0;
  virtual void OnEndOfRecords() = 0;
};
using IVqClientExportCallbackPtr = std::shared_ptr<IVqClientExportCallback>;

class IVqClientExportCancellation {
 public:
  virtual ~IVqClientExportCancellation() = default;
  virtual bool IsCancelled() = 0;
  // Signalled on cancellation, so a wait ends with it; none when the caller has no such handle.
  virtual IEventPtr GetCancelEvent() { return nullptr; }
  virtual void Cancel() = 0;
};
using IVqClientExportCancellationPtr = std::shared_ptr<IVqClientExportCancellation>;

// The engine's export hook while an export runs (a finished preload then starts no clock).
class TVqPlaybackExport final : public IVqPlaybackExportHook {
 public:
  TVqPlaybackExport(TVqVideoExporterBase* video_exporter, bool audio_only, TUTCTime end_export,
                    IVqClientExportGUIControllerPtr gui_controller, IVqClientExportCallbackPtr callback,
                    IVqClientExportCancellationPtr cancellation);

  bool GetCancelled() const;
  void Cancel();
  // Raises Exception "Fail to export the video." when the exporter refused its first frame.
  void TestValid() const;
  void UpdatePreviewFlag();
  // check_time: frames outside the export range are dropped.
  void ProcessFrame(const IVqVideoFramePtr& frame, const IVqVideoFramePtr& key_frame, TUTCTime ref_time,
                    bool check_time);
  void ProcessAudio(const TGUID& audio_source_id, const IVqAudioFramesPtr& frames);
  void UpDateGUI(TUTCTime time, const TGUID& target_subdevice_id);

  TUTCTime EndExport() const { return FEndExport; }
  TVqVideoExporterBase* VideoExporter() const { return FVideoExporter; }
  const IVqClientExportCallbackPtr& Callback() const { return FCallback; }
  TUTCTime LastExportedImage() const { return FLastExportedImage; }
  // A holder made for the next file part goes on from the last one's image time.
  void SetLastExportedImage(TUTCTime time) { FLastExportedImage = time; }
  bool IsPreviewFrame() const { return FThisIsPreviewFrame; }

 private:
  bool FFirst = true;
  IVqClientExportCallbackPtr FCallback;
  bool FAudioOnly;
  IVqClientExportCancellationPtr FCancellation;
  TUTCTime FEndExport;
  bool FInitFailed = false;
  float FPrevProgress = 0;
  TUTCTime FTimeToExport = 0;
  int64_t FLastFrameTick = 0;
  TVqVideoExporterBase* FVideoExporter;
  IVqClientExportGUIControllerPtr FGUIController;
  TUTCTime FLastExportedImage = 0;
  bool FThisIsPreviewFrame = false;
};

}  // namespace vq
