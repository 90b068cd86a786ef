// The live video relay of one gateway client. Each stream a phone opens is subscribed on the
// site through the user's own live video monitoring, re-encoded at the phone's size and
// quality with the user's hidden privacy zones burnt in, and written to the phone's "Stream"
// session through a frame sink of the phone's own login. A second form hands the camera's
// frames unchanged to a handler (the RTSP server's camera streams).
//
// Each phone's stream re-encodes through a stream transcoder (video/sharing/stream_transcoder.h),
// which shares the camera's decode and the encodes of equal outputs process-wide; the relay
// keeps what is the client's: its codec limits and H.265 slots, the masks in force, the sink.
//
// A phone's stream goes like this: it binds a "Stream" session to a stream ID of its choosing
// ("CreateTCPStream"), then asks "VideoMonitoringManager"/"StartVideoMonitoringTCP" with the
// same ID; "SetVideoMonitoringCompression" {MobileFPS: {Type: "res", Width, Height}} resizes it
// (from the next frame on, which starts a new group of pictures); "StopVideoMonitoringTCP" ends
// it, and so does its "Stream" session staying unbound for kUnboundVideoStreamEndMs.
//
// Ownership: the relay keeps its streams by stream ID, one stream per ID; a stream is
// reference counted and a frame handling in flight holds it, so an unsubscription never pulls
// a stream from under a frame. The relay owns the client's codec limits and H.265 slots
// (gateway_shared_video_data.h), shared by its streams.
//
// Threading: subscribe, unsubscribe and SetMobileFPS come on the client's call threads; frames
// on the engine's threads. A stream's lock is held while its transcoder works on a frame and
// released before the frame is written; the shared data's lock nests inside it.
//
// Failures: a subscription that cannot be made raises to the caller (the phone gets an error,
// not a frame rate); a frame that cannot be re-encoded is logged by the transcoder and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "gateway/components/gateway_shared_video_data.h"
#include "live/video_monitoring.h"
#include "site/stream/stream_writer.h"
#include "video/areas/areas.h"
#include "video/sharing/stream_transcoder.h"

namespace vq {

// Streams one client may relay at once; one more start is refused.
inline constexpr size_t kMaxRelayedVideoStreams = 16;
// Feature strings read from one request at most.
inline constexpr size_t kMaxClientFeatures = 64;
// A phone's stream whose "Stream" session has been unbound this long (the session closed
// while the login stays) ends as a stop would end it.
inline constexpr uint64_t kUnboundVideoStreamEndMs = 30000;

// The masks of the camera's zones hidden from the user now; nullopt when they are not known
// (the stream keeps the ones in force). Called on the engine's reader thread under the stream's
// lock, at the camera's key frames: it must not block, and what it refers to (the client's
// cameras) must outlive the stream. It does: the relay's Stop unsubscribes every stream, which
// waits for the frame in flight, before the client lets its cameras go.
using TVqPrivacyZonesSource = std::function<std::optional<TVqMaskArray>()>;

// What a phone's stream is subscribed with.
struct TVqRelayStreamParams {
  TGUID SiteID;
  TGUID StreamID;
  TGUID CameraID;
  int32_t DisplayWidth = 800;
  int32_t DisplayHeight = 480;
  int32_t Quality = 30;
  std::vector<std::string> ClientFeatures;
  TVqMaskArray PrivacyZones;           // in force from the first frame
  TVqPrivacyZonesSource ZonesSource;   // read again at each key frame of the camera; may be empty
  IVqFrameSinkPtr Sink;                // the phone's stream, opened for its own login
};

class IVqGatewayClientVideoStream {
 public:
  virtual ~IVqGatewayClientVideoStream() = default;
  // The stream ID while subscribed; null once closed.
  virtual TGUID GetStreamID() = 0;
  // Ends the subscription and frees the transcoder; frames that arrive later are dropped
  // ("ERROR: No active video stream."). A second call does nothing.
  virtual void UnsubscribeVideoStream() = 0;
  // "MobileFPS" {Type: "res", Width, Height}: the transcoder's new display size, with a new
  // group of pictures; anything else changes nothing. Always -1.
  virtual int32_t SetMobileFPS(const IVqDataPtr& data) = 0;
};
using IVqGatewayClientVideoStreamPtr = std::shared_ptr<IVqGatewayClientVideoStream>;

class IVqGatewayClientVideoMonitoring {
 public:
  virtual ~IVqGatewayClientVideoMonitoring() = default;
  // A phone's stream through its own transcoder. A stream already relayed under the ID is
  // ended first (the new request replaces it: never two transcoders on one stream). Raises
  // when the client already relays kMaxRelayedVideoStreams other streams, when the relay is
  // stopped, or what the engine raises.
  virtual IVqGatewayClientVideoStreamPtr SubscribeVideoStream(TVqRelayStreamParams params) = 0;
  // The camera's frames unchanged to on_read, on the engine's threads. Replaces as above.
  virtual IVqGatewayClientVideoStreamPtr SubscribeVideoStream(const TGUID& site_id, const TGUID& stream_id,
                                                              const TGUID& camera_id,
                                                              TVqVideoStreamReadEvent on_read) = 0;
  // Ends the stream of the ID; none: nothing.
  virtual void UnsubscribeVideoStream(const TGUID& stream_id) = 0;
  // The stream's SetMobileFPS; -1 when there is none.
  virtual int32_t SetMobileFPS(const TGUID& stream_id, const IVqDataPtr& data) = 0;
  virtual size_t GetStreamCount() = 0;
  virtual IVqGatewayClientSharedVideoDataPtr GetSharedData() = 0;
  // Ends every stream, then stops the engine it was given; later subscriptions raise.
  virtual void Stop() = 0;
};
using IVqGatewayClientVideoMonitoringPtr = std::shared_ptr<IVqGatewayClientVideoMonitoring>;

// Over an engine that is already started (the user's own client video monitoring); sets its
// bandwidth to none (-1).
IVqGatewayClientVideoMonitoringPtr CreateGatewayClientVideoMonitoring(IVqVideoMonitoringPtr monitoring);

class TVqGatewayDispatchTable;
// "VideoMonitoringManager": "StartVideoMonitoringTCP", "StopVideoMonitoringTCP",
// "SetVideoMonitoringCompression". The relay with the user's live video monitoring is made on
// the client's first video call (its engine runs threads of its own).
void RegisterGatewayVideoRelay(TVqGatewayDispatchTable& table);

}  // namespace vq
