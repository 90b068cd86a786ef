// What the RTSP server needs of the site: its own login (as the built-in gateway user, client
// type ctRTSPGateway), made by a provider when an event first needs it and again after it was
// dropped, and the live H.264 of cameras for its media sessions. The gateway provides both from
// its gateway client; `CreateRTSPSiteConnectionLogin` logs in with a plain site connection.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/guid.h"
#include "core/network_address.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"
#include "site/connection_manager.h"
#include "site/site_connection_intf.h"

namespace vq {

// One login of the RTSP server at the site.
class IVqRTSPSiteClient {
 public:
  virtual ~IVqRTSPSiteClient() = default;
  // The login's site connection; null once it is gone. Any thread.
  virtual IVqSiteConnectionPtr GetSiteConnection() const = 0;
  // The connection manager the login's site connection is listed in (the live video engine
  // works through one); null when it has none.
  virtual IVqConnectionManagerPtr GetConnectionManager() const { return nullptr; }
  // "SecurityManager"."QueryRTSPUser" {LoginName, CameraSuffix} at the site, on the road the
  // login's own calls take (the gateway: its dispatch table's row for the RTSP login). The
  // reply, or null when the login has no site connection; the site's failure raises. Blocks
  // the calling thread for at most timeout_s. Any thread.
  virtual IVqDataPtr QueryRTSPUser(const IVqDataPtr& request, int32_t timeout_s) = 0;
  // Logs out. Any thread, any number of times; blocks at most for the site layer's limits.
  virtual void Disconnect() = 0;
};
using IVqRTSPSiteClientPtr = std::shared_ptr<IVqRTSPSiteClient>;

class IVqRTSPSiteLogin {
 public:
  virtual ~IVqRTSPSiteLogin() = default;
  // A new login, connected; raises when the site cannot be reached or refuses. The server calls
  // it on its own login thread (never a player's), one call at a time.
  virtual IVqRTSPSiteClientPtr Login() = 0;
};
using IVqRTSPSiteLoginPtr = std::shared_ptr<IVqRTSPSiteLogin>;

// Logs in with a site connection of its own at the first of `addresses` that answers.
IVqRTSPSiteLoginPtr CreateRTSPSiteConnectionLogin(std::vector<TVqNetworkAddress> addresses, std::string login_name,
                                                  TPasswordWithText password);

// The camera streams of the media sessions: one live subscription per camera for every
// subscriber, H.264 handed over as Annex B access units. The server makes one after its first
// login (and anew after a new login) and keeps it until it stops.
class IVqRTSPCameraStreams {
 public:
  // Called on the stream's own thread, one frame at a time per camera; `frame` is valid for the
  // call only. It must not raise.
  using FrameHandler = std::function<void(const uint8_t* frame, size_t size, bool key_frame, const timeval& time)>;
  // The camera cannot be served: the RTSP status for its players (415: a format that cannot be
  // decoded; 503: no stream). Called at most once, from any thread; the subscription is over
  // by then (Unsubscribe is still allowed). It must not raise.
  using FailureHandler = std::function<void(int32_t rtsp_status)>;
  virtual ~IVqRTSPCameraStreams() = default;
  // Adds a subscriber (an owner token and its handlers); returns at once.
  virtual void Subscribe(const TGUID& camera_id, const std::string& camera_name, const void* owner,
                         FrameHandler handler, FailureHandler failed) = 0;
  // Removes it; once this returns, its handlers are not called again.
  virtual void Unsubscribe(const TGUID& camera_id, const void* owner) = 0;
  // A player joined the camera's running stream: it decodes from the next key frame its
  // subscribers are handed, which a re-encoded camera makes as soon as it may. Any thread;
  // returns at once.
  virtual void RequestKeyFrame(const TGUID& camera_id) { (void)camera_id; }
};
using IVqRTSPCameraStreamsPtr = std::shared_ptr<IVqRTSPCameraStreams>;
// `transcode_bit_rate` (bit/s) is the configured rate of re-encoded streams.
using TVqRTSPCameraStreamsFactory =
    std::function<IVqRTSPCameraStreamsPtr(const IVqRTSPSiteClientPtr& client, int32_t transcode_bit_rate)>;

}  // namespace vq
