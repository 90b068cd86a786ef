/*
 * Carries one camera's H.264 from its stream to the players of one library media session. The
 * setup steps depend on each other: media session, sub-session, listing at the server, then Start,
 * whose subscription feeds OnFrame. Stop ends that subscription before it drops the sub-session
 * handle, because OnFrame and the failure handler read the handle without a lock.
 */
#include "rtspserver/rtsp_media_session.h"

#include <algorithm>

#include "video/nal_scan.h"

namespace vq {

TRTSPMediaSession::TRTSPMediaSession(TRTSPServerHandle server, const TGUID& client_id, const TGUID& camera_id,
                                     std::string camera_name)
    : server_(std::move(server)), clients_{client_id}, camera_id_(camera_id), camera_name_(std::move(camera_name)) {
  if (CreateMediaSession(server_, GUIDToString(camera_id_).c_str(), media_) != TRTSPStatus::Ok) media_.reset();
}

TRTSPMediaSession::~TRTSPMediaSession() {
  Stop();
  DestroyMediaSession(server_, media_);
}

bool TRTSPMediaSession::AddH264SubSession() {
  if (!media_ || vq::AddH264SubSession(server_, media_, "h264", sub_) != TRTSPStatus::Ok) return false;
  // Captures the shared key_frame_ask_ and not this, so a call after the session's end finds no
  // streams and does nothing.
  SetPlayerStartHandler(sub_, [ask = key_frame_ask_, camera = camera_id_] {
    IVqRTSPCameraStreamsPtr streams;
    {
      // The pointer is copied out so that RequestKeyFrame runs without this lock.
      std::lock_guard lock(ask->lock);
      streams = ask->streams;
    }
    if (streams) streams->RequestKeyFrame(camera);
  });
  return true;
}

bool TRTSPMediaSession::AddToServer() { return media_ && AddMediaSession(server_, media_) == TRTSPStatus::Ok; }

void TRTSPMediaSession::Start(IVqRTSPCameraStreamsPtr streams) {
  // Does nothing while subscribed, so Resubscribe has to clear streams_ first.
  if (!streams || streams_) return;
  streams_ = std::move(streams);
  {
    std::lock_guard lock(key_frame_ask_->lock);
    key_frame_ask_->streams = streams_;
  }
  // The handlers run until Unsubscribe has returned, which Stop (and so the destructor) waits for.
  streams_->Subscribe(
      camera_id_, camera_name_, this,
      [this](const uint8_t* frame, size_t size, bool, const timeval& time) { OnFrame(frame, size, time); },
      [this](int32_t status) {
        failure_status_ = status;
        FailSubSession(server_, sub_);
      });
}

void TRTSPMediaSession::Resubscribe(IVqRTSPCameraStreamsPtr streams) {
  ForgetStreams();
  if (IVqRTSPCameraStreamsPtr old = std::move(streams_)) old->Unsubscribe(camera_id_, this);
  streams_.reset();
  // Reset after Unsubscribe, when the old handler can no longer set it; a 503 left here would
  // refuse new players.
  failure_status_ = 0;
  Start(std::move(streams));
}

void TRTSPMediaSession::ForgetStreams() {
  std::lock_guard lock(key_frame_ask_->lock);
  key_frame_ask_->streams.reset();
}

void TRTSPMediaSession::Stop() {
  ForgetStreams();
  if (IVqRTSPCameraStreamsPtr streams = std::move(streams_)) streams->Unsubscribe(camera_id_, this);
  streams_.reset();
  sub_.reset();
}

// Erases one entry only: a client listed twice keeps the session until its second disconnect.
void TRTSPMediaSession::RemoveClient(const TGUID& client_id) {
  auto it = std::find(clients_.begin(), clients_.end(), client_id);
  if (it != clients_.end()) clients_.erase(it);
}

void TRTSPMediaSession::OnFrame(const uint8_t* frame, size_t size, const timeval& time) {
  if (!sub_ || !frame || size < 4) return;
  const TVqNALUnits units = DetectNALTypesPresentInFrame(frame, size, vfH264_);
  for (size_t i = 0; i < units.Positions.size(); ++i) {
    const uint8_t* unit = units.Positions[i];
    size_t length = static_cast<size_t>(units.Lengths[i]);
    // For example 00 00 01 65 88 00 (length 6) becomes 65 88 00, then 65 88 (length 2).
    if (length >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) unit += 3, length -= 3;
    while (length > 0 && unit[length - 1] == 0) --length;
    if (length > 0) BroadcastData(server_, sub_, unit, static_cast<int32_t>(length), time);
  }
}

}  // namespace vq
