// The RTSP server's camera streams over the live video engine: one monitoring item per camera
// however many media sessions subscribe it. The item subscribes the camera once at the engine,
// passes H.264 on unchanged (as Annex B), re-encodes every other format the engine's frames
// can decode (MJPEG, H.265, MPEG-4) to H.264 at the configured bit rate, and asks the site to
// keep the camera in full video mode for this host while it streams, renewed every 30 s also
// after a failed request. A camera whose frames cannot be decoded at all ends its subscribers
// with 415; a subscription the engine refuses ends them with 503, so no player waits for
// nothing.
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
#include "video/encode/h26x_video_encoder.h"
#include "video/frame/video_frame.h"
#include "rtspserver/rtsp_site_client.h"

namespace vq {

// Re-encodes one camera's frames that are not H.264 as H.264 (Annex B, libx264 at the given bit
// rate, GOP 30): the frame's picture decoded at full size, the encoder kept while the size stays
// and made anew when it changes. The encoder spends the bit rate over the frames it is told come
// in a second, so it is told the camera's own frame rate, measured over the frames' times: a
// 10 fps camera would otherwise get a third of the rate. The first picture is encoded at once at
// an assumed 30 fps, so a player gets video with the camera's first frame; the first interval
// gives the camera's rate, and an encoder at another rate is made anew at it (starting with a
// key frame) rather than spend a whole GOP at the wrong rate; each 30 intervals after it give a
// steadier rate, which the encoder takes at its next key frame. One thread at a time.
class TVqH264Recompressor {
 public:
  TVqH264Recompressor(std::string camera_name, int32_t bit_rate);
  ~TVqH264Recompressor();
  // The frame as H.264 (`key_frame` set), or null when this frame is lost: it did not decode
  // or encode (the next one tries again), or its format has no decoder (`unsupported`).
  IVqMemPtr Recompress(const IVqVideoFramePtr& frame, bool& key_frame, bool& unsupported);
  bool HasEncoder() const { return encoder_ != nullptr; }
  void Reset() { encoder_.reset(); }

 private:
  void MeasureFrameRate(TUTCTime time);

  static constexpr int32_t kFpsWindow = 30;
  static constexpr int32_t kGOPSize = 30;
  const std::string camera_name_;
  const int32_t bit_rate_;
  IVqH26xVideoEncoderPtr encoder_;
  int32_t fps_ = 30;  // until measured, and when the frames' times do not move
  bool timed_ = false;       // a picture's time has started the measure
  bool rate_known_ = false;  // the first interval was measured
  bool reopen_ = false;      // the encoder is made anew at the measured rate with the next picture
  TUTCTime window_start_ = 0;
  int32_t window_intervals_ = 0;
};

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
