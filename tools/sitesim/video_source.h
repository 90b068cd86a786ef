// The live video of one simulated server. A client binds a "Stream" session to a stream ID
// ("CreateTCPStream", the stream writer) and asks for a camera on it with the registered
// procedure "VideoMonitoringManager"."StartVideoMonitoringTCP" {SiteID, CameraID, StreamID,
// HostID, LowQuality, ...}; from then on every frame of the camera's clip goes to that stream as
// a "Video" packet (the frame record: SiteID, CameraID, ImageTime, ..., FrameID rising from 1,
// KeyFrame, ReferenceFrame, DisplaySettings, Frame), paced by the process clock at the camera's
// rate and starting at a key frame. "StopVideoMonitoringTCP" {SiteID, CameraID, StreamID} ends
// it. With `frame_ids = camera` a stream starts at the camera's latest key frame and numbers
// and times each packet as every other stream of the camera does (its "ImageTime" is the
// packet's place on the camera's timeline, so a receiver can tell which frames it missed). With
// `frame_ids = subscription` it starts there too, with the same packets and picture times, but
// numbers its frames from 1, as a site that counts each subscription's frames does. A
// camera stopped for a user is refused to that user's login. A camera that another server records is refused with the class
// "EVqVideoMonitoringInvalidServerID". "SetMotionInfo", "ReportCamerasResolutionAndBandwidth"
// and "LogEvent" are answered with an empty document and reported.
//
// H.264 and H.265 frames travel in the custom frame (format 0x8002 / 0x8008), MJPEG frames in
// the native frame (vfSTDMJPEG). A subscription ends with its stop, with the caller's login, or
// with a stop command the site sends ("VideoMonitoring" {Command: "StopVideoMonitoringTCP",
// CameraID}).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "core/utc_time.h"
#include "data/vq_data_fwd.h"
#include "sitesim/camera_site.h"
#include "sitesim/stream_output.h"

namespace vq::tools {

class VideoSource {
 public:
  static constexpr size_t kMaxSubscriptions = 4096;

  VideoSource(std::shared_ptr<CameraSite> cameras, const TGUID& site_id, int server_index,
              std::shared_ptr<StreamOutput> output);
  ~VideoSource();
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // The answer of a "VideoMonitoringManager" call, or null when the procedure is not one of
  // ours. `arguments` is the call's "Data"; `request` the call (its login bounds the
  // subscription). Raises what it refuses.
  IVqDataPtr HandleCall(const IVqRequestPtr& request, const std::string& procedure, const IVqDataPtr& arguments);
  // Sends the server's stop command to every stream of the camera (only those of the login
  // name `user` unless it is empty) and forgets them; the count.
  int SendStop(const TGUID& camera_id, const std::string& user = {});
  // Forgets every subscription (the server stopped: its links are gone).
  void Clear();
  size_t SubscriptionCount() const;

 private:
  struct Subscription {
    TGUID stream_id;
    size_t camera = 0;
    bool low = false;
    std::weak_ptr<IVqLogin> login;
    bool has_login = false;
    std::string user;  // the login's name
    std::shared_ptr<const CameraClip> clip;
    size_t next = 0;       // packet index
    uint64_t due = 0;      // clock tick of the next frame
    int32_t frame_id = 0;  // of the last frame sent
    // On the camera's timeline (frame_ids camera or subscription): the camera's packet count
    // of the next frame and the tick of its packet 0; the stream keeps to that timeline
    // (catching up at once after its start). first: the count of its first frame.
    FrameIds ids = FrameIds::Stream;
    uint64_t index = 0;
    uint64_t first = 0;
    uint64_t epoch = 0;
    TUTCTime epoch_time = 0;  // the UTC time of packet 0
  };
  // A camera-wide timeline: the clock tick and the UTC time of its packet 0.
  struct Epoch {
    uint64_t tick = 0;
    TUTCTime time = 0;
  };
  struct Outgoing {
    TGUID stream_id;
    IVqDataPtr record;
    bool key = false;
  };

  IVqDataPtr Start(const IVqRequestPtr& request, const IVqDataPtr& arguments);
  IVqMemPtr BuildFrame(const Subscription& s, const ClipPacket& packet) const;
  IVqDataPtr BuildRecord(const Subscription& s, const ClipPacket& packet, const IVqMemPtr& frame) const;
  // Paces and sends the streams of the cameras of one player (camera % kPlayers).
  void Run(size_t player);
  static size_t PlayerOf(const Subscription& s) { return s.camera % kPlayers; }

  const std::shared_ptr<CameraSite> cameras_;
  const TGUID site_id_;
  const int server_index_;
  const std::shared_ptr<StreamOutput> output_;

  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Subscription> subscriptions_;
  std::map<std::pair<size_t, bool>, Epoch> epochs_;  // per camera and sub-stream, camera-wide IDs
  // A site sends many cameras at once: one thread pacing every stream fell behind the
  // cameras' rate at about a thousand streams.
  static constexpr size_t kPlayers = 4;
  bool changed_[kPlayers] = {};  // a player's streams changed while it waited
  bool stopping_ = false;
  std::vector<std::thread> players_;
};

}  // namespace vq::tools
