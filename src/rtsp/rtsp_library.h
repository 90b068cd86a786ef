// The RTSP server library: the calls the RTSP server and its camera streams make to serve
// cameras to RTSP players, over the GStreamer RTSP server (gst-rtsp-server).
//
// One library server listens on an RTSP port and, when asked, on a second port for RTSP
// tunnelled over HTTP (both ports take either). It asks its event handler for each player's
// password and camera, tells it when a player needs its media and when it has gone, and serves
// media sessions that the handler makes: each is one shared GStreamer media (every player of
// the session watches one pipeline) fed with H.264 NAL units through `BroadcastData`, into
// appsrc ! h264parse ! rtph264pay.
//
// Players authenticate with HTTP Digest (RFC 2069 form, MD5); the password is never sent in
// the clear. Every request but OPTIONS is checked: a wrong password gets 401 each time (the
// handler's answers are kept a short time, and a user that keeps failing at an address, or an
// address where many user names failed, is held back from the handler with 503 and
// Retry-After, so a guesser does not set the pace of the handler's calls), and a
// player is served the media session that the handler chose for its camera at its connect
// event, so two players who name the same stream but were given different cameras each see
// their own.
//
// Threading: `StartRTSPServer` serves on the calling thread until `DestroyRTSPServer` (any
// thread) ends it. Players' requests run on a bounded pool of client threads, never on the
// serving thread, and the handler is called there: the events of one player come one at a
// time and in order, those of different players may come at the same time. `BroadcastData`
// may be called from any thread at any time, also after the server or the session is gone.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/guid.h"
#include "rtsp/rtsp_auth_throttle.h"
#include "rtsp/rtsp_link_gate.h"

namespace vq {

enum class TRTSPStatus : int32_t {
  Ok = 0,
  InvalidArgument,   // null handle, empty name, bad port, codec other than "h264"
  CannotListen,      // a port is taken or the address cannot be bound
  NameTaken,         // another published media session has this name
  AlreadyServing,    // StartRTSPServer on a server that serves or served
  Destroyed,         // the server was destroyed
  AlreadyAdded,      // a second sub-session, or a second AddMediaSession
};

enum class TRTSPEventType : int32_t {
  Connect = 0,          // a player needs its media now; the handler makes or finds it
  Disconnect = 1,       // a player whose connect was accepted has gone
  PasswordRequest = 2,  // a player names a stream with a user name: the handler tells the
                        // password and the camera
};

// One event for the handler. The library owns every pointer; none outlives the call.
struct TRTSPServerEvent {
  TRTSPEventType EventType = TRTSPEventType::PasswordRequest;
  const char* SessionName = "";  // the stream name the player asked for (UTF-8)
  const char* UserName = "";     // UTF-8
  // Password request: the handler writes the password as UTF-8 with its terminating zero,
  // within PasswordBufferSize bytes. The library wipes the buffer after use.
  char* PasswordBuffer = nullptr;
  int32_t PasswordBufferSize = 0;
  TGUID ClientID;  // one per player connection
  TGUID CameraID;  // written by the handler at the password request; given back afterwards
  // Connect: the name of the media session this player is served from (AddMediaSession'd by
  // the time the handler returns); left empty, the session name.
  std::string MediaName;
  // A refusal's RTSP status; 0 gives 401 at a password request and 404 at a connect.
  int32_t RefusalStatus = 0;
};

// Returns true to accept, false to refuse. It must not raise; what it raises counts as a refusal
// and is logged.
using TRTSPServerEventHandler = std::function<bool(TRTSPServerEvent& event)>;

inline constexpr int32_t kRTSPAnyPort = -1;  // a free port of the system's choosing
inline constexpr int32_t kRTSPPasswordBufferSize = 256;

struct TRTSPServerOptions {
  std::string Address = "0.0.0.0";  // where both ports listen
  // A media session that has no video for a new player this long after it was asked answers
  // 503, so no player waits for nothing.
  int32_t NoVideoTimeoutMs = 10000;
  int32_t ClientThreads = 16;         // players beyond this share threads
  int32_t MaxRequestBytes = 65536;    // a larger request body closes the player's link
  // What a link may cost before its player proves a password (rtsp_link_gate.h): the time from
  // its accept, the bytes it sends, and how many such links there may be, in all and from one
  // address. A link past them is closed.
  TRTSPLinkLimits Links;
  // What password requests may cost the handler, and so the site (rtsp_auth_throttle.h).
  TRTSPAuthLimits Auth;
};

struct TRTSPLibServer;
struct TRTSPLibMediaSession;
struct TRTSPLibSubSession;
using TRTSPServerHandle = std::shared_ptr<TRTSPLibServer>;
using TRTSPMediaSessionHandle = std::shared_ptr<TRTSPLibMediaSession>;
using TRTSPSubSessionHandle = std::shared_ptr<TRTSPLibSubSession>;

// Binds the ports (port > 0 or kRTSPAnyPort; http_port 0 for none) with the system's deepest
// listen queue, and makes a server that serves once started. CannotListen when a port is taken.
TRTSPStatus CreateRTSPServer(int32_t port, int32_t http_port, TRTSPServerEventHandler handler,
                             TRTSPServerHandle& server, const TRTSPServerOptions& options = {});
// Serves on the calling thread; returns when DestroyRTSPServer ends it (Ok), or at once on
// failure. Once only per server.
TRTSPStatus StartRTSPServer(const TRTSPServerHandle& server);
// Closes every player's link and the ports, and makes a running StartRTSPServer return.
// When it returns no handler call is running or will come (except when it is called from the
// handler itself, which then ends first). Any thread, any number of times; null is ignored.
void DestroyRTSPServer(const TRTSPServerHandle& server);
// The bound ports (0 for none); useful after kRTSPAnyPort.
struct TRTSPServerPorts {
  int32_t Rtsp = 0;
  int32_t Http = 0;
};
TRTSPServerPorts GetRTSPServerPorts(const TRTSPServerHandle& server);

// True on a thread that is running a server's event handler: one of the threads that serve
// players, where nothing should wait on the site for long.
bool RTSPInEventHandler() noexcept;

TRTSPStatus CreateMediaSession(const TRTSPServerHandle& server, const char* media_name,
                               TRTSPMediaSessionHandle& media);
// codec must be "h264"; one sub-session per media session.
TRTSPStatus AddH264SubSession(const TRTSPServerHandle& server, const TRTSPMediaSessionHandle& media,
                              const char* codec, TRTSPSubSessionHandle& sub_session);
// Publishes the session under its media name.
TRTSPStatus AddMediaSession(const TRTSPServerHandle& server, const TRTSPMediaSessionHandle& media);
// One NAL unit without its start code. The capture time is read for nothing but ordering:
// players get the running time of the server's clock (64-bit nanoseconds) at arrival. Units
// reach a player from its first key frame on (the last parameter sets before it); a player
// that falls 4 MiB behind loses its oldest units.
void BroadcastData(const TRTSPServerHandle& server, const TRTSPSubSessionHandle& sub_session,
                   const uint8_t* nal, int32_t length, const timeval& capture_time);
// Called on a player's thread each time a player of the sub-session starts playing (its PLAY
// was answered and its stream is on). Players of a session share one pipeline, so one that
// joins a running stream decodes from the next key frame the session is fed: the feeder may
// make one now. It must not raise, and should not wait long (the player's requests wait).
using TRTSPPlayerStartHandler = std::function<void()>;
// Replaces the handler (null: none). A destroyed session calls none, though a call under way
// at its destruction may still end after it: the handler holds what it needs. Any thread.
void SetPlayerStartHandler(const TRTSPSubSessionHandle& sub_session, TRTSPPlayerStartHandler handler);
// The sub-session's camera cannot be served: every player still waiting for its first key
// frame, and every later one, is answered 503 at once instead of after the no-video time-out.
// Any thread; null is ignored.
void FailSubSession(const TRTSPServerHandle& server, const TRTSPSubSessionHandle& sub_session);
// Unpublishes the session, ends its players' streams, and empties `media`. The server may be
// null or destroyed.
void DestroyMediaSession(const TRTSPServerHandle& server, TRTSPMediaSessionHandle& media);

}  // namespace vq
