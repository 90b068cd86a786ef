// The RTSP server: every camera of the site as an RTSP stream. One per process; the gateway
// service makes it at start, loads the gateway's INI file into it, starts it when the
// configuration is valid and stops it before the gateway server.
//
// It runs one server of the RTSP library (rtsp/rtsp_library.h) on a thread of its own and
// starts a new one 10 s after one ends. It answers the library's events: a player's password
// request is asked of the site ("SecurityManager"."QueryRTSPUser", through the server's own
// login, made on the server's login thread when an event first needs it and again after it
// was dropped); a player's
// connect makes or joins the media session of the camera the site named for that player, and
// its disconnect leaves it, the last one ending it. Nothing of the site's answer is logged.
//
// Ownership: the service owns the server through IVqRTSPServerPtr; the server owns its thread,
// its login thread, the library server, the media sessions, the camera streams and its login.
// Threading: the service thread calls LoadConfiguration, IsConfigurationValid, Start and Stop.
// Events come on the library's client threads, those of different players at the same time:
// the media sessions are under one lock, and site calls run outside every lock with a time-out
// of SiteCallTimeoutSeconds. Logins and logouts run on the server's login thread; an event
// that needs a login waits for it at most SiteCallTimeoutSeconds. Stop ends the library first,
// then the login thread, so no event or login runs once it returns.
// Failures: an event that fails refuses the player (with 401, 404 or 503) and is logged; the
// library server is retried while the server runs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "rtsp/rtsp_library.h"
#include "rtspserver/rtsp_server_config.h"
#include "rtspserver/rtsp_site_client.h"

namespace vq {

struct TVqRTSPServerParams {
  IVqRTSPSiteLoginPtr Login;                 // required
  TVqRTSPCameraStreamsFactory CameraStreams;  // empty: sessions get no video (players get 503)
  TRTSPServerOptions Library;                 // address, no-video time-out, client threads
  int32_t SiteCallTimeoutSeconds = 10;
  int32_t RestartDelayMs = 10000;             // on the process clock
  // Listen on free ports of the system's choosing instead of the configured ones (tests); the
  // configuration must still be valid, and the HTTP port is served when one is configured.
  bool AnyPorts = false;
  // Where a line the operator must see without opening the log goes as well (the gateway:
  // standard error); empty: the log alone. The first refusal of the RTSP port goes there.
  std::function<void(std::string_view)> TellOperator;
};

class IVqRTSPServer {
 public:
  virtual ~IVqRTSPServer() = default;
  virtual bool IsConfigurationValid() const = 0;
  virtual void LoadConfiguration(const std::string& ini_filename) = 0;
  // Starts the server thread when there is none; nothing otherwise.
  virtual void Start() = 0;
  // Ends the library server, the thread, the media sessions, the camera streams and the login,
  // in that order. Any number of times; Start afterwards starts anew.
  virtual void Stop() = 0;
  // The owner of a login tells the server it was dropped (the site kicked it): the next event
  // logs in anew. The login is disconnected in any case.
  virtual void ReleaseClient(const IVqRTSPSiteClientPtr& client) = 0;

  virtual TVqRTSPServerConfig Configuration() const = 0;
  // The ports of the running library server (0 while none runs).
  virtual TRTSPServerPorts Ports() const = 0;
};
using IVqRTSPServerPtr = std::shared_ptr<IVqRTSPServer>;

// Why the server's own site login failed, in an operator's words, from what it raised: the
// site refused the login, TLS with the site failed, or the site did not answer.
std::string RTSPSiteLoginFailureReason(const std::exception& e);

IVqRTSPServerPtr CreateGatewayRTSPServer(TVqRTSPServerParams params);

}  // namespace vq
