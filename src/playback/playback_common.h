// The small value types that the playback engine, its per-server sessions, the frame caches,
// the clip bookmarks and the exporters pass to each other: the two time tests, the playing
// state, the playback event handed to a sub-device's reader, the export results and the list of
// sub-devices chosen for an export or a clip with its document form. They own no thread and no
// lock; copies share their interface members.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_frame.h"
#include "core/guid.h"
#include "core/guid_array.h"
#include "core/utc_time.h"
#include "data/vq_data_fwd.h"
#include "video/frame/video_frame.h"

namespace vq {

// In playback the smallest time stands for none or an open start and the largest for an open
// end. TimeValid excludes both and 0; TimeNotValid holds only for the two bounds (0 passes
// neither test).
constexpr bool TimeValid(TUTCTime t) noexcept { return t != kMinUTCTime && t != kMaxUTCTime && t != 0; }
constexpr bool TimeNotValid(TUTCTime t) noexcept { return t == kMinUTCTime || t == kMaxUTCTime; }

// The latest time a recording server may name: the end of the year 9999. A time
// from a server outside 1 .. this is read as no time (0), so that no sum or difference of two
// such times can overflow.
inline constexpr TUTCTime kMaxPlaybackTime = 265046774399999;
// "name" of doc as a time from a server: def when absent, 0 when out of range.
TUTCTime ReadPlaybackTime(const IVqDataPtr& doc, std::string_view name, TUTCTime def = 0);

enum class TVqPlayingMode : uint8_t { pmForward, pmBackward, pmStopped };
using enum TVqPlayingMode;
// What produced a playback event.
enum class TVqUpDateType : uint8_t { utStepBackward, utStepForwad, utLocate, utPlayForwad, utPlayBackward };
using enum TVqUpDateType;
enum class TVqNearestType : uint8_t { ntBigest, ntSmallest };
using enum TVqNearestType;
// The result of a writer's add or create step.
enum class TVqExportResult : uint8_t {
  erOk,
  erFail,
  erFormatChanged,
  erSourceFormatInvalid,
  erCannotCreateFile,
  erAddFrameError,
  erCreateStreamError,
  erFileLimitReached,
  erDisconnected
};
using enum TVqExportResult;

struct TVqPlayingState {
  TVqPlayingMode PlayingState = pmStopped;
  double SpeedMultipler = 0.0;

  void Init(TVqPlayingMode playing_state, double speed_multipler) {
    PlayingState = playing_state;
    SpeedMultipler = speed_multipler;
  }
  void Clear() { Init(pmStopped, 0.0); }
  static TVqPlayingState Create(TVqPlayingMode playing_state, double speed_multipler) {
    TVqPlayingState s;
    s.Init(playing_state, speed_multipler);
    return s;
  }
};

// The picture part of a playback event.
struct TVqPlaybackVideoFrame {
  bool NoData = false;               // the server had no recording at the time
  TUTCTime ReferenceTime = 0;        // time of the picture
  IVqVideoFramePtr KeyFrame;         // key frame of the picture's group
  IVqVideoFramePtr VideoFrame;       // the frame to show
  bool LossOfSignal = false;         // the camera had lost its signal then
  IVqVideoFramePtr PreDecompressFrame;  // decoded ahead of display (backward play)
};

struct TVqPlaybackVideoEvent {
  TUTCTime Time = 0;
};

// What a sub-device's reader is handed.
struct TVqPlaybackEvent {
  TVqPlaybackVideoFrame Frame;
  bool FrameValid = false;
  TVqPlaybackVideoEvent Event;
  bool EventValid = false;
  IVqAudioFramesPtr Audio;
  bool AudioValid = false;
  bool ShowGrayed = false;       // the reader shows the picture greyed
  bool ShowImmediately = false;  // the reader shows it without waiting
  TVqUpDateType Source = utStepBackward;  // the action that produced the event
};

// Called once per playback event of a subscribed sub-device: (sub-device, site, event).
using TVqPlaybackStreamReadEvent =
    std::function<void(const TGUID& subdevice_id, const TGUID& site_id, const TVqPlaybackEvent& event)>;

// One sub-device taking part in an export or a clip.
struct TVqExportSubDeviceData {
  TGUID SiteID;
  TGUID SubDeviceID;
  std::string Category;  // "Camera", "AudioSource" or "AlarmManager"
  std::string DisplayName;
  bool Enabled = false;
  IVqDataPtr EventData;  // an event attached to a camera entry, or none
};
using TVqExportSubDeviceDataArray = std::vector<TVqExportSubDeviceData>;

struct TVqExportSubDevices {
  TVqExportSubDeviceDataArray Audios;
  TVqExportSubDeviceDataArray Cameras;
  TVqExportSubDeviceDataArray Detectors;

  void Init();
  // A copy made through the document form: new entries whose event documents are the very
  // documents of source; an entry without one gets an empty document.
  void Init(const TVqExportSubDevices& source);
  int32_t AudioCount() const { return static_cast<int32_t>(Audios.size()); }
  int32_t CameraCount() const { return static_cast<int32_t>(Cameras.size()); }
  int32_t DetectorCount() const { return static_cast<int32_t>(Detectors.size()); }
  TVqExportSubDeviceDataArray CopyAudios() const { return Audios; }
  void AssignAudios(const TVqExportSubDeviceDataArray& audios) { Audios = audios; }
  bool IsContainSubdevice(const TGUIDArray& subdevice_ids) const;
  // By category, exact; any other category adds nothing. A present entry is added again.
  void Add(const TGUID& site_id, const TGUID& subdevice_id, const std::string& category,
           const std::string& display_name);
  void RemoveAudio(const TGUID& audio_id);
  void RemoveCamera(const TGUID& camera_id);
  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqDataPtr& data);
};

}  // namespace vq
