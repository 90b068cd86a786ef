// Recorded video of the simulated site: every camera is recorded in periods of 30 s, 20 s of
// recording and a gap of 10 s, over the hour before the site started; the servers take the
// periods in turn (period k on server k mod the server count), so a playback has to merge
// what every server sends. A recorded second is one group of pictures: 5 frames 200 ms apart,
// the first a key frame, H.264 made with FFmpeg's libx264 at 160x120 (or the site's
// "recording_size") from a moving pattern with
// the frame's time (UTC, to the tenth of a second) written into the picture. Groups are encoded
// when first asked for and kept (a bounded number), so the site starts at once.
//
// "PlaybackManager" sessions answer the playback protocol: "OpenPlayback" (feature
// "DoubleSpeedMultipler"), "AddSubDevice", "RemoveSubDevice", "LocateBackward" (also with
// "ImageByTime"), "StepForward", "StepBackward", "PlayForward", "PlayBackward", "Stop",
// "SetSpeedMultipler", "SetBandwithLimit", "SetMotionInfo", and the datagram "PlaybackStep".
// While playing, a session pushes one "PlaybackData" datagram per recorded second of this
// server (the items of every added camera, "PlaybackID", "Time"), up to the time the last
// "PlaybackStep" named (3 s past the start until one comes); the datagram that reaches it
// carries "Last" true, "Time" equal to that time and "NextTimeAfterReload", and the session
// then waits for a "PlaybackStep" further on. Past the last recording of the server a
// datagram carries "NoMoreData" true and "Last" true. Requests go to the site's request log.
//
// Single pictures are registered procedures of "PlaybackManager" (AnswerPlaybackCall):
// "GetSimapleImageServerAndTime" (any server, for the whole site) answers per requested camera
// the last recorded frame at or before "ImageTime" (its key frame with "KeyOnly"), the server
// that recorded it and, unless "OnlyTimeAndServerInfo", its frames from the key frame on as
// "ImageData"; "GetSimapleImage" (the recording server) answers {"CameraID", "Time"} entries
// with those frames, an empty list where the server recorded nothing then;
// "ClearSimpleImageCache" answers empty. "GetEventList" (any server, for the whole site) answers
// an event density for a time bar: for each sub-device of the request's "SubDevices" (named by
// its ID, {StartTime, PixelCount}) at "MilliSecondsPerPixel", an item of the answer's
// "SubDevices" {SubDeviceID, Data} with one byte a pixel: the share of the pixel's time that
// is recorded, in percent (at least 1 where anything is), 0 for a camera the site lacks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/utc_time.h"
#include "core/mem.h"
#include "sitesim/camera_site.h"

namespace vq::tools {

class RequestLog;

class PlaybackRecordings {
 public:
  static constexpr TUTCTime kPeriodMs = 30000;
  static constexpr TUTCTime kRecordedMs = 20000;
  static constexpr TUTCTime kFrameMs = 200;
  static constexpr int kFramesPerSecond = 5;
  static constexpr int kDefaultWidth = 160;
  static constexpr int kDefaultHeight = 120;
  static constexpr size_t kMaxCachedGroups = 512;

  // The recordings end at the last period boundary at or before `now`, and start an hour
  // earlier; their pictures are width by height (even sides).
  PlaybackRecordings(std::shared_ptr<CameraSite> cameras, int servers, TUTCTime now, int width = kDefaultWidth,
                     int height = kDefaultHeight);

  const std::shared_ptr<CameraSite>& Cameras() const { return cameras_; }
  TUTCTime Begin() const { return begin_; }
  TUTCTime End() const { return end_; }
  // Whether the second that starts at `second` (a multiple of 1000) is recorded on the server.
  bool Recorded(int server, TUTCTime second) const;
  // The first recorded second of the server at or after / at or before `second`; 0 when none.
  TUTCTime NextRecorded(int server, TUTCTime second) const;
  TUTCTime PrevRecorded(int server, TUTCTime second) const;
  // The custom frames of the group that starts at `second` (5, the first a key frame).
  std::shared_ptr<const std::vector<IVqMemPtr>> Group(TUTCTime second);
  // The server that recorded the second, or -1.
  int RecorderOf(TUTCTime second) const;
  // How many milliseconds of [from, to) any server recorded.
  TUTCTime RecordedWithin(TUTCTime from, TUTCTime to) const;
  // The last recorded frame at or before t on any server: its second (0 when none) and index.
  std::pair<TUTCTime, int> FrameAtOrBefore(TUTCTime t) const;

 private:
  std::shared_ptr<CameraSite> cameras_;
  int servers_;
  int width_, height_;
  TUTCTime begin_;
  TUTCTime end_;
  std::mutex lock_;
  std::map<TUTCTime, std::shared_ptr<const std::vector<IVqMemPtr>>> groups_;
};

// The answer to a registered procedure of "PlaybackManager" on server `server_index` of the
// site `site_id`; null for a procedure it does not know. Raises EVqSite on a malformed request.
IVqDataPtr AnswerPlaybackCall(PlaybackRecordings& recordings, int server_index, const TGUID& site_id,
                              const std::string& procedure, const IVqDataPtr& arguments);

class PlaybackSessions final : public IVqSessionManager {
 public:
  PlaybackSessions(std::shared_ptr<PlaybackRecordings> recordings, int server_index, std::shared_ptr<RequestLog> log)
      : recordings_(std::move(recordings)), server_index_(server_index), log_(std::move(log)) {}
  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;

 private:
  std::shared_ptr<PlaybackRecordings> recordings_;
  const int server_index_;
  const std::shared_ptr<RequestLog> log_;
};

}  // namespace vq::tools
