// The RTSP server's camera streams over the live video engine: one monitoring item per camera
// however many media sessions subscribe it. The item subscribes the camera once at the engine,
// passes H.264 on unchanged (as Annex B), re-encodes every other format the engine's frames
// can decode (MJPEG, H.265, MPEG-4) to H.264 at the configured bit rate, and asks the site to
// keep the camera in full video mode for this host while it streams, renewed every 30 s also
// after a failed request.
//
// Re-encoding is the gateway's one stream transcoder (TVqStreamTranscoder) with a full-size,
// unmasked output: the picture at its own size (turned as the site marks the camera), libx264
// at the configured bit rate spent over the camera's measured frame rate, a key frame every 30
// pictures. It runs in the camera's shared video, so every RTSP item of the
// camera (whichever login subscribed it) and any other output of equal settings share one
// decode and one encode. A camera whose frames cannot be decoded at all ends its subscribers
// with 415; a subscription the engine refuses ends them with 503, so no player waits for
// nothing.
//
// Subscribers share the item's frames, and their players share each media session's: a player
// that joins a running stream decodes from the next key frame, so its start asks the item for
// one (RequestKeyFrame). The camera's own H.264 goes on as it comes, and such a player starts
// at the camera's next key frame; a re-encoded camera's next picture is a key frame as soon as
// its encode group's spacing of key frames allows (kEncodeGroupMinKeyIntervalMs after the last),
// so on a camera of one picture a second the player's first picture is the camera's next. The
// first frame once that interval has passed after the start asks again: a player may drop the
// packets that come before it has its answer to PLAY, the first key frame among them.
//
// When the last subscriber leaves, the camera's subscription ends at once, the encoder goes,
// full video mode is switched off, and the item itself is let go 2500 ms later (the process
// clock); a new subscriber in that time gets a new item.
//
// Threading: Subscribe and Unsubscribe from any thread. Frames come on the engine's reader of
// the camera, one at a time; an item calls its subscribers under its lock, so once Unsubscribe
// returns the handler is not called again. Site requests and item releases run on the streams'
// own timer thread, outside every lock, with a time-out of 10 s.
// Lifetimes: items are reference counted; the engine's handler holds its item weakly, and a
// stopped item neither delivers nor renews.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "core/mem.h"
#include "live/video_monitoring.h"
#include "video/frame/video_frame.h"
#include "rtspserver/rtsp_site_client.h"

namespace vq {

class TVqStreamTranscoder;

// The transcoder of one camera's RTSP streams (see above), in the camera's shared video;
// bit_rate in bit/s. Its TranscodePicture gives custom H.264 frames.
std::unique_ptr<TVqStreamTranscoder> CreateRTSPTranscoder(const TGUID& site_id, const TGUID& camera_id,
                                                          int32_t bit_rate);

struct TVqRTSPCameraStreamsParams {
  IVqVideoMonitoringPtr Monitoring;  // started; the streams subscribe at it and never stop it
  TGUID SiteID;
  TGUID HostID;  // the "HostID" of the full video mode requests
  // Sends "CameraManager"."SetFullVideoMode" with the request; raises when it fails.
  std::function<void(const IVqDataPtr& request)> SetFullVideoMode;
  int32_t TranscodeBitRate = 512 * 1024;  // bit/s of re-encoded streams
  // Called once the streams are gone (the owner of the engine stops it there).
  std::function<void()> OnDestroyed;
};

class IVqRTSPCameraStreamsControl : public IVqRTSPCameraStreams {
 public:
  static constexpr uint32_t kReleaseDelayMs = 2500;
  static constexpr uint32_t kFullVideoRenewMs = 30000;
  // Items listed now (a released item is no longer listed) and items not yet let go.
  virtual size_t ItemCount() const = 0;
  virtual size_t LiveItemCount() const = 0;
};
using IVqRTSPCameraStreamsControlPtr = std::shared_ptr<IVqRTSPCameraStreamsControl>;

IVqRTSPCameraStreamsControlPtr CreateRTSPCameraStreams(TVqRTSPCameraStreamsParams params);

// The factory the gateway gives the RTSP server: a client video monitoring engine over the
// login's connection manager (unlimited bandwidth), and the streams over it. `host_id` is the
// service's own host ID, the one its links carry: the site keys monitoring and full video mode
// to it.
TVqRTSPCameraStreamsFactory LiveRTSPCameraStreamsFactory(const TGUID& host_id);

}  // namespace vq
