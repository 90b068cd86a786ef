// One media session of the RTSP server: the library's media session of one camera, its H.264
// sub-session, the players attached to it, and its subscription to the camera's stream. Each
// player's start asks the camera's stream for a key frame: every player after the first joins
// a running stream and decodes from the next one.
//
// Ownership: the server owns it (one per camera). Threading: the server calls it under its
// sessions lock; frames come on the camera stream's thread until Stop has unsubscribed, so no
// frame reaches the library with the handle of a stopped sub-session.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/guid.h"
#include "rtsp/rtsp_library.h"
#include "rtspserver/rtsp_site_client.h"

namespace vq {

class TRTSPMediaSession {
 public:
  // Creates the library's media session, named by the camera ID's text.
  TRTSPMediaSession(TRTSPServerHandle server, const TGUID& client_id, const TGUID& camera_id, std::string camera_name);
  ~TRTSPMediaSession();
  TRTSPMediaSession(const TRTSPMediaSession&) = delete;
  TRTSPMediaSession& operator=(const TRTSPMediaSession&) = delete;

  bool HasMediaSession() const { return media_ != nullptr; }
  bool AddH264SubSession();
  bool AddToServer();
  // Subscribes the camera (streams may be null: nothing feeds the session).
  void Start(IVqRTSPCameraStreamsPtr streams);
  // Unsubscribes from the streams it has and subscribes at `streams` (a new login's), keeping
  // the sub-session and its players.
  void Resubscribe(IVqRTSPCameraStreamsPtr streams);
  // Unsubscribes, then drops the sub-session. Any number of times.
  void Stop();

  // The RTSP status new players get when the camera cannot be served (0 while it can).
  int32_t FailureStatus() const { return failure_status_.load(); }

  void AddClient(const TGUID& client_id) { clients_.push_back(client_id); }
  void RemoveClient(const TGUID& client_id);
  bool HasClients() const { return !clients_.empty(); }
  const TGUID& CameraID() const { return camera_id_; }

  // An Annex B access unit of the camera: each NAL unit goes to the library on its own, without
  // its start code and without trailing zero bytes (the next start code's, or padding).
  void OnFrame(const uint8_t* frame, size_t size, const timeval& time);

 private:
  void ForgetStreams();

  TRTSPServerHandle server_;
  std::vector<TGUID> clients_;  // duplicates allowed: a player may join twice
  // The streams a player's start asks for a key frame: the library calls on a player's thread,
  // and may outlive the session.
  struct KeyFrameAsk {
    std::mutex lock;
    IVqRTSPCameraStreamsPtr streams;  // set while subscribed
  };

  const TGUID camera_id_;
  const std::string camera_name_;
  TRTSPMediaSessionHandle media_;
  TRTSPSubSessionHandle sub_;
  IVqRTSPCameraStreamsPtr streams_;  // set while subscribed
  const std::shared_ptr<KeyFrameAsk> key_frame_ask_ = std::make_shared<KeyFrameAsk>();
  std::atomic<int32_t> failure_status_{0};
};

}  // namespace vq
