// The RTSP server library over gst-rtsp-server. Five GObject subclasses carry our rules into
// it: the server makes our clients; the client maps a request's path to the media session its
// player was given; the authenticator checks every request and asks the event handler; the
// media factory shares one pipeline per media session and hands its appsrc to the sub-session;
// the thread pool lets go of what a client thread holds of OpenSSL when the thread leaves us.
// GStreamer does not accept links itself: the gate (rtsp_link_gate.h) accepts them, bounds
// what a stranger's link costs, and hands each over. The GStreamer objects reach the library's
// state through a reference-counted `Core`, so a GStreamer object that outlives
// DestroyRTSPServer on one of its threads never sees freed memory.
#include "rtsp/rtsp_library.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/sanitizers.h"
#include "rtsp/rtsp_digest.h"
#include "rtsp/rtsp_request_path.h"

namespace vq {
namespace {

constexpr const char* kRealm = "CorvaneGateway";
// appsrc takes NAL units as they come, holding at most 4 MiB (max-bytes; the oldest go first);
// the parser finds the access units and the payloader repeats the parameter sets before every
// key frame for players that join late. Units are stamped as they leave appsrc
// (StampRunningTime), not as they are pushed.
constexpr const char* kLaunch =
    "( appsrc name=src is-live=true format=time do-timestamp=false block=false leaky-type=downstream "
    "max-bytes=4194304 caps=video/x-h264,stream-format=byte-stream,alignment=nal "
    "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";

// A hand-off from the server's event call to what its handler calls on the same thread: set
// while a handler runs (Core::CallHandler), read by the server's stops, which must not wait for
// the handler they run in, and by RTSPInEventHandler for the handler's own callers.
thread_local bool t_in_handler = false;

void EnsureGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string RandomHex(size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  while (out.size() < 2 * bytes) {
    for (uint8_t b : CreateGUID().Bytes()) {
      if (out.size() == 2 * bytes) break;
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sub-session: the appsrc of every live pipeline of one media session.

struct TRTSPLibSubSession {
  struct Feed {
    GstRTSPMedia* media;  // key only, not referenced
    GstAppSrc* src;       // referenced
    bool waiting_for_key = true;
  };

  std::mutex mutex;
  std::vector<Feed> feeds;
  std::vector<uint8_t> sps, pps;  // the last parameter sets, sent before a feed's first key frame
  bool closed = false;
  bool failed = false;  // FailSubSession: no video will come
  TRTSPPlayerStartHandler on_player_start;

  ~TRTSPLibSubSession() {
    for (Feed& f : feeds) gst_object_unref(f.src);
  }

  static GstBuffer* UnitBuffer(const uint8_t* nal, size_t length) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, length + 4, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
    std::memcpy(map.data, kStart, 4);
    std::memcpy(map.data + 4, nal, length);
    gst_buffer_unmap(buffer, &map);
    return buffer;
  }

  void Broadcast(const uint8_t* nal, size_t length) {
    const int type = nal[0] & 0x1F;
    std::lock_guard lock(mutex);
    if (closed) return;
    if (type == 7) sps.assign(nal, nal + length);
    if (type == 8) pps.assign(nal, nal + length);
    if (feeds.empty()) return;
    GstBuffer* buffer = nullptr;
    for (Feed& f : feeds) {
      if (f.waiting_for_key) {
        if (type != 5) continue;
        // A player starts at a key frame with the parameter sets in front of it, so its
        // decoder never sees a unit that refers to what it did not get.
        if (!sps.empty()) gst_app_src_push_buffer(f.src, UnitBuffer(sps.data(), sps.size()));
        if (!pps.empty()) gst_app_src_push_buffer(f.src, UnitBuffer(pps.data(), pps.size()));
        f.waiting_for_key = false;
      }
      if (!buffer) buffer = UnitBuffer(nal, length);
      // Each pipeline gets a buffer of its own over the one copy of the bytes: its source
      // writes the unit's time into the buffer.
      gst_app_src_push_buffer(f.src, gst_buffer_copy(buffer));
    }
    if (buffer) gst_buffer_unref(buffer);
  }

  // Every player of the session shares one pipeline: one that joins a running pipeline gets
  // its units from where the others are, and its decoder starts at the next key frame that
  // comes. The feeder hears of each start, outside the lock (it may wait for its own, under
  // which it broadcasts).
  void PlayerStarted() {
    TRTSPPlayerStartHandler run;
    {
      std::lock_guard lock(mutex);
      if (closed || failed) return;
      run = on_player_start;
    }
    if (!run) return;
    try {
      run();
    } catch (const std::exception& e) {
      DebugPrintException("RTSP player start handler", e);
    }
  }

  void AddFeed(GstRTSPMedia* media, GstAppSrc* src) {
    std::lock_guard lock(mutex);
    if (closed) {
      gst_app_src_end_of_stream(src);
      gst_object_unref(src);
      return;
    }
    feeds.push_back({media, src});
  }

  void RemoveFeed(GstRTSPMedia* media) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(feeds.begin(), feeds.end(), [&](const Feed& f) { return f.media == media; });
    if (it == feeds.end()) return;
    gst_object_unref(it->src);
    feeds.erase(it);
  }

  // A feed that has had no key frame fails its pipeline, which answers the waiting player 503.
  void FailIfNoVideo(GstRTSPMedia* media) {
    std::lock_guard lock(mutex);
    for (Feed& f : feeds) {
      if (f.media == media && f.waiting_for_key) PostNoVideo(f);
    }
  }

  // The camera cannot be served: every waiting feed fails now, and every later one at once.
  void FailAll() {
    std::lock_guard lock(mutex);
    failed = true;
    for (Feed& f : feeds) {
      if (f.waiting_for_key) PostNoVideo(f);
    }
  }

  bool Failed() {
    std::lock_guard lock(mutex);
    return failed;
  }

  static void PostNoVideo(Feed& f) {
    GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "No video from the camera");
    gst_element_post_message(GST_ELEMENT(f.src), gst_message_new_error(GST_OBJECT(f.src), error, "no key frame"));
    g_error_free(error);
  }

  void Close() {
    std::lock_guard lock(mutex);
    closed = true;
    on_player_start = nullptr;
    for (Feed& f : feeds) {
      gst_app_src_end_of_stream(f.src);
      gst_object_unref(f.src);
    }
    feeds.clear();
  }
};

// ---------------------------------------------------------------------------------------------
// Core: what the GStreamer objects share with the handles.

namespace {

struct Core {
  TRTSPServerEventHandler handler;
  TRTSPServerOptions options;
  GMainContext* context = nullptr;  // the serving thread's; referenced
  GstRTSPMountPoints* mounts = nullptr;

  GstRTSPMediaFactory* router = nullptr;  // mounted at every stream path a player was given

  std::mutex mutex;
  std::condition_variable idle;
  bool stopping = false;
  int handler_calls = 0;
  int client_loops = 0;  // client threads serving players now
  std::map<std::string, std::shared_ptr<TRTSPLibMediaSession>> published;
  std::set<std::string> routed_paths;
  std::unique_ptr<TRTSPAuthThrottle> throttle;

  ~Core() {
    if (router) g_object_unref(router);
    if (mounts) g_object_unref(mounts);
    if (context) g_main_context_unref(context);
  }

  bool CallHandler(TRTSPServerEvent& event) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      ++handler_calls;
    }
    bool accepted = false;
    t_in_handler = true;
    try {
      accepted = handler(event);
    } catch (const std::exception& e) {
      DebugPrintException("RTSP server event handler", e);
    } catch (...) {
      DebugPrint("RTSP server event handler raised an unknown exception");
    }
    t_in_handler = false;
    std::lock_guard lock(mutex);
    if (--handler_calls == 0) idle.notify_all();
    return accepted;
  }

  // Ends handler calls; waits for the running ones unless called from one.
  void Stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    if (!t_in_handler) idle.wait(lock, [&] { return handler_calls == 0; });
  }

  // Waits until every client thread has left its loop, so none still holds state of the
  // handler's making once the server is destroyed; bounded, as a client the server dropped
  // ends its loop on its own thread.
  void WaitForClientLoops() {
    constexpr auto kLimit = std::chrono::seconds(10);
    std::unique_lock lock(mutex);
    if (t_in_handler) return;
    if (!idle.wait_for(lock, kLimit, [&] { return client_loops == 0; }))
      DebugPrintFmt("RTSP server: %d client thread(s) still serving 10 s after the server was destroyed",
                    client_loops);
  }

  // A player of the user from the address failed: counted, and the back-off that this begins
  // told once (the user at the address, or the address itself).
  void NoteFailure(const std::string& address, const std::string& user) {
    const TRTSPAuthThrottle::Held held = throttle->Failed(address, user);
    if (held.User) {
      DebugPrintFmt("RTSP user %s failed %u times from %s: its passwords from there are checked once per back-off "
                    "(up to %u s) and answered 503 otherwise, until it has not failed for %u s",
                    LogTextPrefix(user, 64).c_str(), held.Failures, address.c_str(), options.Auth.MaxBackoffMs / 1000,
                    options.Auth.ForgetMs / 1000);
    }
    if (held.Address) {
      DebugPrintFmt("RTSP players from %s failed as %u user names: its password requests for names the site has "
                    "not accepted get one turn per back-off (up to %u s) and 503 otherwise, until no name has failed "
                    "there for %u s",
                    address.c_str(), held.Users, options.Auth.MaxBackoffMs / 1000, options.Auth.ForgetMs / 1000);
    }
  }

  GstRTSPMediaFactory* FactoryOf(const std::string& media_name);
  std::shared_ptr<TRTSPLibSubSession> SubSessionOf(const std::string& media_name);
  bool Route(const std::string& raw_path);
};

struct Viewer {
  std::string name;  // the stream name the player asked for
  std::string user;
  std::string password;
  TGUID camera;
  bool connected = false;
  std::string media_name;
  ~Viewer() { Wipe(password); }
};

struct ClientState {
  TGUID id = CreateGUID();
  std::string nonce = RandomHex(16);
  // The link's watch until its player proves a password (rtsp_link_gate.h).
  TRTSPLinkPtr link;
  std::string peer_ip;
  std::string proven_user;  // whose password this link proved last; empty: none yet
  std::vector<std::unique_ptr<Viewer>> viewers;

  Viewer* Find(std::string_view path) {
    for (auto& v : viewers) {
      if (RTSPPathIsUnder(path, v->name)) return v.get();
    }
    return nullptr;
  }
};

}  // namespace

struct TRTSPLibMediaSession {
  std::string name;
  std::weak_ptr<Core> core;
  std::shared_ptr<TRTSPLibSubSession> sub;
  GstRTSPMediaFactory* factory = nullptr;  // referenced
  bool published = false;

  ~TRTSPLibMediaSession() {
    if (factory) g_object_unref(factory);
  }
};

GstRTSPMediaFactory* Core::FactoryOf(const std::string& media_name) {
  std::lock_guard lock(mutex);
  auto it = published.find(media_name);
  return it == published.end() ? nullptr : GST_RTSP_MEDIA_FACTORY(g_object_ref(it->second->factory));
}

std::shared_ptr<TRTSPLibSubSession> Core::SubSessionOf(const std::string& media_name) {
  std::lock_guard lock(mutex);
  auto it = published.find(media_name);
  return it == published.end() ? nullptr : it->second->sub;
}

// The router is mounted at the path a player used, as it wrote it, so what GStreamer tells the
// player (the content base, the streams' control URLs) is the player's own path. The paths are
// those of accepted players only, and bounded.
bool Core::Route(const std::string& raw_path) {
  constexpr size_t kMaxRoutedPaths = 4096;
  {
    std::lock_guard lock(mutex);
    if (routed_paths.count(raw_path)) return true;
    if (routed_paths.size() >= kMaxRoutedPaths) return false;
    routed_paths.insert(raw_path);
  }
  gst_rtsp_mount_points_add_factory(mounts, raw_path.c_str(), GST_RTSP_MEDIA_FACTORY(g_object_ref(router)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// GObject subclasses. Each holds its share of the state on the heap, freed in finalize.

extern "C" {

struct VqRtspFactory {
  GstRTSPMediaFactory parent;
  std::shared_ptr<TRTSPLibSubSession>* sub;
  std::weak_ptr<Core>* core;
};
struct VqRtspFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

// Mounted at players' paths: hands each player the shared media of its own media session.
struct VqRtspRouter {
  GstRTSPMediaFactory parent;
  std::weak_ptr<Core>* core;
};
struct VqRtspRouterClass {
  GstRTSPMediaFactoryClass parent_class;
};

struct VqRtspClient {
  GstRTSPClient parent;
  std::shared_ptr<Core>* core;
  ClientState* state;
};
struct VqRtspClientClass {
  GstRTSPClientClass parent_class;
};

struct VqRtspAuth {
  GstRTSPAuth parent;
  std::shared_ptr<Core>* core;
};
struct VqRtspAuthClass {
  GstRTSPAuthClass parent_class;
};

struct VqRtspServer {
  GstRTSPServer parent;
  std::shared_ptr<Core>* core;
};
struct VqRtspServerClass {
  GstRTSPServerClass parent_class;
};

struct VqRtspThreadPool {
  GstRTSPThreadPool parent;
  std::shared_ptr<Core>* core;
};
struct VqRtspThreadPoolClass {
  GstRTSPThreadPoolClass parent_class;
};

G_DEFINE_TYPE(VqRtspFactory, vq_rtsp_factory, GST_TYPE_RTSP_MEDIA_FACTORY)
G_DEFINE_TYPE(VqRtspRouter, vq_rtsp_router, GST_TYPE_RTSP_MEDIA_FACTORY)
G_DEFINE_TYPE(VqRtspClient, vq_rtsp_client, GST_TYPE_RTSP_CLIENT)
G_DEFINE_TYPE(VqRtspAuth, vq_rtsp_auth, GST_TYPE_RTSP_AUTH)
G_DEFINE_TYPE(VqRtspServer, vq_rtsp_server, GST_TYPE_RTSP_SERVER)
G_DEFINE_TYPE(VqRtspThreadPool, vq_rtsp_thread_pool, GST_TYPE_RTSP_THREAD_POOL)

}  // extern "C"

namespace {

// --- media factory

void FactoryFinalize(GObject* object) {
  auto* self = reinterpret_cast<VqRtspFactory*>(object);
  delete self->sub;
  delete self->core;
  G_OBJECT_CLASS(vq_rtsp_factory_parent_class)->finalize(object);
}

// Every player of a media session shares one pipeline, whatever host name or path it used.
gchar* FactoryGenKey(GstRTSPMediaFactory*, const GstRTSPUrl*) { return g_strdup("shared"); }

void OnMediaGone(gpointer data, GObject* media) {
  auto* sub = static_cast<std::shared_ptr<TRTSPLibSubSession>*>(data);
  (*sub)->RemoveFeed(reinterpret_cast<GstRTSPMedia*>(media));
  delete sub;
}

void OnMediaUnprepared(GstRTSPMedia* media, gpointer data) {
  (*static_cast<std::shared_ptr<TRTSPLibSubSession>*>(data))->RemoveFeed(media);
}

void DeleteSubRef(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<TRTSPLibSubSession>*>(data); }

struct NoVideoCheck {
  std::shared_ptr<TRTSPLibSubSession> sub;
  GstRTSPMedia* media;  // referenced
};

gboolean OnNoVideoTimeout(gpointer data) {
  auto* check = static_cast<NoVideoCheck*>(data);
  check->sub->FailIfNoVideo(check->media);
  return G_SOURCE_REMOVE;
}

void DeleteNoVideoCheck(gpointer data) {
  auto* check = static_cast<NoVideoCheck*>(data);
  g_object_unref(check->media);
  delete check;
}

// A unit's time is the pipeline's running time when it leaves appsrc. appsrc's own
// do-timestamp stamps at push time with the element's base time, which is still 0 when the
// pipeline has handed out its clock but has not yet set appsrc playing: a unit pushed in that
// window carries the clock's absolute time (hours), and the rate-controlled sink then holds the
// stream for hours while the player gets nothing. Leaving appsrc happens only once the live
// source is playing, when its base time is set.
GstPadProbeReturn StampRunningTime(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstElement* element = gst_pad_get_parent_element(pad);
  if (!element) return GST_PAD_PROBE_OK;
  GstClock* clock = gst_element_get_clock(element);
  const GstClockTime base_time = gst_element_get_base_time(element);
  gst_object_unref(element);
  if (!clock) return GST_PAD_PROBE_OK;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = now > base_time ? now - base_time : 0;
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

void FactoryMediaConstructed(GstRTSPMediaFactory* factory, GstRTSPMedia* media) {
  auto* self = reinterpret_cast<VqRtspFactory*>(factory);
  GstElement* element = gst_rtsp_media_get_element(media);
  GstElement* src = element ? gst_bin_get_by_name(GST_BIN(element), "src") : nullptr;
  if (element) gst_object_unref(element);
  if (!src) return;
  if (GstPad* out = gst_element_get_static_pad(src, "src")) {
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &StampRunningTime, nullptr, nullptr);
    gst_object_unref(out);
  }
  const std::shared_ptr<TRTSPLibSubSession>& sub = *self->sub;
  sub->AddFeed(media, GST_APP_SRC(src));
  g_object_weak_ref(G_OBJECT(media), &OnMediaGone, new std::shared_ptr<TRTSPLibSubSession>(sub));
  g_signal_connect_data(media, "unprepared", G_CALLBACK(&OnMediaUnprepared),
                        new std::shared_ptr<TRTSPLibSubSession>(sub), &DeleteSubRef, GConnectFlags(0));
  if (std::shared_ptr<Core> core = self->core->lock(); core && core->context) {
    // A session whose camera cannot be served fails the new pipeline at once.
    const int32_t wait_ms = sub->Failed() ? 1 : std::max(1, core->options.NoVideoTimeoutMs);
    GSource* timer = g_timeout_source_new(static_cast<guint>(wait_ms));
    g_source_set_callback(timer, &OnNoVideoTimeout,
                          new NoVideoCheck{sub, GST_RTSP_MEDIA(g_object_ref(media))}, &DeleteNoVideoCheck);
    g_source_attach(timer, core->context);
    g_source_unref(timer);
  }
}

// --- router

void RouterFinalize(GObject* object) {
  delete reinterpret_cast<VqRtspRouter*>(object)->core;
  G_OBJECT_CLASS(vq_rtsp_router_parent_class)->finalize(object);
}

// The media of the session that this player's connect event chose, shared by every player of
// that session (the session's own factory keeps it); none for a player that was not accepted.
GstRTSPMedia* RouterConstruct(GstRTSPMediaFactory* factory, const GstRTSPUrl* url) {
  auto* self = reinterpret_cast<VqRtspRouter*>(factory);
  std::shared_ptr<Core> core = self->core->lock();
  GstRTSPContext* ctx = gst_rtsp_context_get_current();
  if (!core || !ctx || !ctx->client || !url || !url->abspath ||
      !G_TYPE_CHECK_INSTANCE_TYPE(ctx->client, vq_rtsp_client_get_type()))
    return nullptr;
  auto* client = reinterpret_cast<VqRtspClient*>(ctx->client);
  std::optional<std::string> path = RTSPDecodedPath(url->abspath);
  Viewer* viewer = path ? client->state->Find(*path) : nullptr;
  if (!viewer || !viewer->connected) return nullptr;
  GstRTSPMediaFactory* own = core->FactoryOf(viewer->media_name);
  if (!own) return nullptr;
  GstRTSPMedia* media = gst_rtsp_media_factory_construct(own, url);
  g_object_unref(own);
  return media;
}

// --- client

void ClientFinalize(GObject* object) {
  auto* self = reinterpret_cast<VqRtspClient*>(object);
  delete self->state;
  delete self->core;
  G_OBJECT_CLASS(vq_rtsp_client_parent_class)->finalize(object);
}

void ClientClosed(GstRTSPClient* client) {
  auto* self = reinterpret_cast<VqRtspClient*>(client);
  if (self->state->link) self->state->link->Release();
  for (auto& v : self->state->viewers) {
    if (!v->connected) continue;
    v->connected = false;
    TRTSPServerEvent event;
    event.EventType = TRTSPEventType::Disconnect;
    event.SessionName = v->name.c_str();
    event.UserName = v->user.c_str();
    event.ClientID = self->state->id;
    event.CameraID = v->camera;
    (*self->core)->CallHandler(event);
  }
  auto* parent = GST_RTSP_CLIENT_CLASS(vq_rtsp_client_parent_class);
  if (parent->closed) parent->closed(client);
}

// GStreamer calls this once a PLAY was answered and the player's stream is on, so a key frame
// the feeder makes from now on reaches it.
void ClientPlayRequest(GstRTSPClient* client, GstRTSPContext* ctx) {
  auto* self = reinterpret_cast<VqRtspClient*>(client);
  std::optional<std::string> path =
      ctx && ctx->uri && ctx->uri->abspath ? RTSPDecodedPath(ctx->uri->abspath) : std::nullopt;
  const Viewer* viewer = path ? self->state->Find(*path) : nullptr;
  if (viewer && viewer->connected) {
    if (std::shared_ptr<TRTSPLibSubSession> sub = (*self->core)->SubSessionOf(viewer->media_name))
      sub->PlayerStarted();
  }
  auto* parent = GST_RTSP_CLIENT_CLASS(vq_rtsp_client_parent_class);
  if (parent->play_request) parent->play_request(client, ctx);
}

// --- authentication

void AuthFinalize(GObject* object) {
  delete reinterpret_cast<VqRtspAuth*>(object)->core;
  G_OBJECT_CLASS(vq_rtsp_auth_parent_class)->finalize(object);
}

// retry_after_s > 0: a busy refusal (503) says when to come again.
gboolean Refuse(GstRTSPContext* ctx, ClientState* state, int status, uint32_t retry_after_s = 0) {
  const auto code = static_cast<GstRTSPStatusCode>(status);
  gst_rtsp_message_init_response(ctx->response, code, gst_rtsp_status_as_text(code), ctx->request);
  if (code == GST_RTSP_STS_UNAUTHORIZED && state) {
    gchar* challenge = g_strdup_printf("Digest realm=\"%s\", nonce=\"%s\"", kRealm, state->nonce.c_str());
    gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_WWW_AUTHENTICATE, challenge);
    g_free(challenge);
  }
  if (retry_after_s > 0) {
    gst_rtsp_message_add_header(ctx->response, GST_RTSP_HDR_RETRY_AFTER, std::to_string(retry_after_s).c_str());
  }
  gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
  return FALSE;
}

// The request's path as the player wrote it, without a trailing stream step or slashes.
std::string RawStreamPath(std::string_view abspath) {
  while (abspath.size() > 1 && abspath.back() == '/') abspath.remove_suffix(1);
  if (const size_t slash = abspath.rfind('/'); slash != std::string_view::npos && slash > 0) {
    const std::string_view step = abspath.substr(slash + 1);
    if (step.substr(0, 7) == "stream=" && step.size() > 7 &&
        step.find_first_not_of("0123456789", 7) == std::string_view::npos)
      abspath = abspath.substr(0, slash);
  }
  while (abspath.size() > 1 && abspath.back() == '/') abspath.remove_suffix(1);
  return std::string(abspath);
}

// The handler's answer to a password request for the user and stream name.
TRTSPAuthThrottle::Answer AskPassword(Core& core, const ClientState& state, const std::string& user,
                                      const std::string& name) {
  std::vector<char> buffer(kRTSPPasswordBufferSize, '\0');
  TRTSPServerEvent event;
  event.EventType = TRTSPEventType::PasswordRequest;
  event.SessionName = name.c_str();
  event.UserName = user.c_str();
  event.PasswordBuffer = buffer.data();
  event.PasswordBufferSize = static_cast<int32_t>(buffer.size());
  event.ClientID = state.id;
  TRTSPAuthThrottle::Answer answer;
  answer.Accepted = core.CallHandler(event);
  answer.RefusalStatus = answer.Accepted ? 0 : event.RefusalStatus;
  if (answer.Accepted) {
    answer.Password.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    answer.CameraID = event.CameraID;
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return answer;
}

bool NeedsMedia(GstRTSPMethod method) {
  return method == GST_RTSP_DESCRIBE || method == GST_RTSP_SETUP || method == GST_RTSP_PLAY;
}

// Every request but OPTIONS proves the password of the player's user for the stream it names.
// The site's answer for a stream is asked once per player connection and user; a request whose
// digest does not match it gets 401, each time, or 503 while its user waits out a back-off at
// its address (rtsp_auth_throttle.h).
gboolean CheckRequest(VqRtspAuth* auth, GstRTSPContext* ctx) {
  if (ctx->method == GST_RTSP_OPTIONS) return TRUE;
  if (!ctx->client || !G_TYPE_CHECK_INSTANCE_TYPE(ctx->client, vq_rtsp_client_get_type()))
    return Refuse(ctx, nullptr, GST_RTSP_STS_INTERNAL_SERVER_ERROR);
  auto* client = reinterpret_cast<VqRtspClient*>(ctx->client);
  ClientState* state = client->state;
  Core& core = **auth->core;

  std::optional<std::string> path = ctx->uri && ctx->uri->abspath ? RTSPDecodedPath(ctx->uri->abspath) : std::nullopt;
  if (!path) return Refuse(ctx, state, GST_RTSP_STS_NOT_FOUND);
  Viewer* viewer = state->Find(*path);
  std::optional<std::string> name = viewer ? viewer->name : RTSPSessionNameFromPath(ctx->uri->abspath);
  if (!name) return Refuse(ctx, state, GST_RTSP_STS_NOT_FOUND);

  std::optional<TRTSPDigestCredentials> digest = RTSPReadDigest(ctx->request);
  if (!digest || digest->Qop || digest->Realm != kRealm || digest->Nonce != state->nonce ||
      digest->User.empty() || digest->User.size() > 256 || digest->User.find('\0') != std::string::npos)
    return Refuse(ctx, state, GST_RTSP_STS_UNAUTHORIZED);

  TRTSPAuthThrottle& throttle = *core.throttle;
  const bool same_user = viewer && viewer->user == digest->User;
  // A connected player cannot change its user on the same stream.
  if (viewer && viewer->connected && !same_user) return Refuse(ctx, state, GST_RTSP_STS_UNAUTHORIZED);
  std::optional<TRTSPAuthThrottle::Answer> answer;
  if (!same_user) answer = throttle.Find(digest->User, *name);
  const bool needs_site = !same_user && !answer;
  // Every check that may be a guess waits its turn, kept answer or not; a link that proved
  // this user's password is no guesser, unless it asks the site for what it has not proved.
  if (state->proven_user != digest->User || needs_site) {
    // Held back: busy, not a wrong password, so the player can tell the two apart.
    if (const TRTSPAuthThrottle::Turn turn = throttle.AskTurn(state->peer_ip, digest->User, needs_site); !turn.Now) {
      if (answer) Wipe(answer->Password);
      return Refuse(ctx, state, GST_RTSP_STS_SERVICE_UNAVAILABLE, (turn.WaitMs + 999) / 1000);
    }
  }
  if (!same_user) {
    if (!answer) {
      answer = AskPassword(core, *state, digest->User, *name);
      throttle.Keep(digest->User, *name, *answer);
    }
    if (!answer->Accepted) {
      Wipe(answer->Password);
      // A refusal for want of the site is not the player's failure.
      if (answer->RefusalStatus != GST_RTSP_STS_SERVICE_UNAVAILABLE) core.NoteFailure(state->peer_ip, digest->User);
      if (viewer) {
        state->viewers.erase(std::find_if(state->viewers.begin(), state->viewers.end(),
                                          [&](auto& v) { return v.get() == viewer; }));
      }
      return Refuse(ctx, state, answer->RefusalStatus > 0 ? answer->RefusalStatus : GST_RTSP_STS_UNAUTHORIZED);
    }
    if (!viewer) {
      state->viewers.push_back(std::make_unique<Viewer>());
      viewer = state->viewers.back().get();
      viewer->name = *name;
    }
    viewer->user = digest->User;
    Wipe(viewer->password);
    viewer->password = std::move(answer->Password);
    Wipe(answer->Password);
    viewer->camera = answer->CameraID;
  }

  gchar* expected = gst_rtsp_generate_digest_auth_response(
      nullptr, gst_rtsp_method_as_text(ctx->method), kRealm, digest->User.c_str(),
      viewer->password.c_str(), digest->Uri.c_str(), state->nonce.c_str());
  const bool match = expected && RTSPDigestResponsesEqual(expected, digest->Response);
  g_free(expected);
  if (!match) {
    // A link that proved the password learns nothing by a wrong one.
    if (state->proven_user != digest->User) core.NoteFailure(state->peer_ip, digest->User);
    return Refuse(ctx, state, GST_RTSP_STS_UNAUTHORIZED);
  }
  state->proven_user = digest->User;
  // A player that proved a password is no stranger: its link leaves the bounds of strangers.
  if (state->link) state->link->Release();

  if (NeedsMedia(ctx->method) && !viewer->connected) {
    TRTSPServerEvent event;
    event.EventType = TRTSPEventType::Connect;
    event.SessionName = viewer->name.c_str();
    event.UserName = viewer->user.c_str();
    event.ClientID = state->id;
    event.CameraID = viewer->camera;
    if (!core.CallHandler(event))
      return Refuse(ctx, state, event.RefusalStatus > 0 ? event.RefusalStatus : GST_RTSP_STS_NOT_FOUND);
    viewer->connected = true;
    viewer->media_name = event.MediaName.empty() ? viewer->name : event.MediaName;
  }
  if (NeedsMedia(ctx->method) && !core.Route(RawStreamPath(ctx->uri->abspath)))
    return Refuse(ctx, state, GST_RTSP_STS_SERVICE_UNAVAILABLE);
  return TRUE;
}

gboolean AuthCheck(GstRTSPAuth* auth, GstRTSPContext* ctx, const gchar* check) {
  if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL)) return CheckRequest(reinterpret_cast<VqRtspAuth*>(auth), ctx);
  // The URL check decided already; players may not choose multicast or other destinations.
  if (g_str_equal(check, GST_RTSP_AUTH_CHECK_CONNECT)) return TRUE;
  if (g_str_has_prefix(check, "auth.check.media.factory.")) return TRUE;
  return FALSE;
}

// --- server

void ServerFinalize(GObject* object) {
  delete reinterpret_cast<VqRtspServer*>(object)->core;
  G_OBJECT_CLASS(vq_rtsp_server_parent_class)->finalize(object);
}

// The link being handed over on this (accepting) thread, for the client GStreamer makes for it:
// a hand-off because GStreamer's transfer call gives its create-client callback no argument of
// ours. Set around that call by HandOver, taken by ServerCreateClient.
thread_local TRTSPLinkPtr t_handed_over;

GstRTSPClient* ServerCreateClient(GstRTSPServer* server) {
  auto* self = reinterpret_cast<VqRtspServer*>(server);
  auto* client = static_cast<VqRtspClient*>(g_object_new(vq_rtsp_client_get_type(), nullptr));
  client->core = new std::shared_ptr<Core>(*self->core);
  client->state = new ClientState();
  client->state->link = std::move(t_handed_over);
  if (client->state->link) client->state->peer_ip = client->state->link->PeerIP();
  GstRTSPClient* base = GST_RTSP_CLIENT(client);
  GstRTSPSessionPool* sessions = gst_rtsp_server_get_session_pool(server);
  gst_rtsp_client_set_session_pool(base, sessions);
  g_object_unref(sessions);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_client_set_mount_points(base, mounts);
  g_object_unref(mounts);
  GstRTSPAuth* auth = gst_rtsp_server_get_auth(server);
  gst_rtsp_client_set_auth(base, auth);
  g_object_unref(auth);
  GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_client_set_thread_pool(base, threads);
  g_object_unref(threads);
  gst_rtsp_client_set_content_length_limit(base, static_cast<guint>((*self->core)->options.MaxRequestBytes));
  return base;
}

// --- thread pool

void ThreadPoolFinalize(GObject* object) {
  delete reinterpret_cast<VqRtspThreadPool*>(object)->core;
  G_OBJECT_CLASS(vq_rtsp_thread_pool_parent_class)->finalize(object);
}

void ThreadEnter(GstRTSPThreadPool* pool, GstRTSPThread* thread) {
  if (thread->type != GST_RTSP_THREAD_TYPE_CLIENT) return;
  Core& core = **reinterpret_cast<VqRtspThreadPool*>(pool)->core;
  std::lock_guard lock(core.mutex);
  ++core.client_loops;
}

// Client threads are GLib's pool threads: they run the handler, which reaches the site through
// OpenSSL, and then go back to GLib's pool, where one may end at any time, also while the
// process exits, after OpenSSL's exit clean-up has already dropped the thread-exit hook that
// would free the thread's OpenSSL state. So a thread frees that state as it leaves us.
void ThreadLeave(GstRTSPThreadPool* pool, GstRTSPThread* thread) {
  OPENSSL_thread_stop();
  if (thread->type != GST_RTSP_THREAD_TYPE_CLIENT) return;
  Core& core = **reinterpret_cast<VqRtspThreadPool*>(pool)->core;
  std::lock_guard lock(core.mutex);
  if (--core.client_loops == 0) core.idle.notify_all();
}

GstRTSPFilterResult RemoveEveryClient(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }
GstRTSPFilterResult RemoveEverySession(GstRTSPSessionPool*, GstRTSPSession*, gpointer) {
  return GST_RTSP_FILTER_REMOVE;
}

}  // namespace

extern "C" {
static void vq_rtsp_factory_class_init(VqRtspFactoryClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = &FactoryFinalize;
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = &FactoryGenKey;
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->media_constructed = &FactoryMediaConstructed;
}
static void vq_rtsp_factory_init(VqRtspFactory* self) {
  self->sub = nullptr;
  self->core = nullptr;
}
static void vq_rtsp_router_class_init(VqRtspRouterClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = &RouterFinalize;
  GST_RTSP_MEDIA_FACTORY_CLASS(klass)->construct = &RouterConstruct;
}
static void vq_rtsp_router_init(VqRtspRouter* self) { self->core = nullptr; }
static void vq_rtsp_client_class_init(VqRtspClientClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = &ClientFinalize;
  GST_RTSP_CLIENT_CLASS(klass)->closed = &ClientClosed;
  GST_RTSP_CLIENT_CLASS(klass)->play_request = &ClientPlayRequest;
}
static void vq_rtsp_client_init(VqRtspClient* self) {
  self->core = nullptr;
  self->state = nullptr;
}
static void vq_rtsp_auth_class_init(VqRtspAuthClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = &AuthFinalize;
  GST_RTSP_AUTH_CLASS(klass)->check = &AuthCheck;
}
static void vq_rtsp_auth_init(VqRtspAuth* self) { self->core = nullptr; }
static void vq_rtsp_server_class_init(VqRtspServerClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = &ServerFinalize;
  GST_RTSP_SERVER_CLASS(klass)->create_client = &ServerCreateClient;
}
static void vq_rtsp_server_init(VqRtspServer* self) { self->core = nullptr; }
static void vq_rtsp_thread_pool_class_init(VqRtspThreadPoolClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = &ThreadPoolFinalize;
  GST_RTSP_THREAD_POOL_CLASS(klass)->thread_enter = &ThreadEnter;
  GST_RTSP_THREAD_POOL_CLASS(klass)->thread_leave = &ThreadLeave;
}
static void vq_rtsp_thread_pool_init(VqRtspThreadPool* self) { self->core = nullptr; }
}  // extern "C"

// ---------------------------------------------------------------------------------------------
// The server handle.

struct TRTSPLibServer {
  enum class State { Created, Serving, Ended, Destroyed };

  std::shared_ptr<Core> core;
  GMainLoop* loop = nullptr;
  GstRTSPServer* servers[2] = {nullptr, nullptr};  // RTSP port, HTTP port
  std::unique_ptr<TRTSPLinkGate> gate;             // accepts the links of both
  GSource* session_watch = nullptr;
  GstRTSPSessionPool* sessions = nullptr;
  TRTSPServerPorts ports;

  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Created;
  bool quit_requested = false;

  ~TRTSPLibServer() {
    DestroyRTSPServer(std::shared_ptr<TRTSPLibServer>(this, [](TRTSPLibServer*) {}));
  }

  // Closes the players' links and the ports; on the serving thread after its loop, else on the
  // destroying thread when the server never served.
  void Teardown() {
    if (gate) gate->Stop();
    for (GstRTSPServer* s : servers) {
      if (s) gst_rtsp_server_client_filter(s, &RemoveEveryClient, nullptr);
    }
    if (sessions) gst_rtsp_session_pool_filter(sessions, &RemoveEverySession, nullptr);
    if (session_watch) {
      g_source_destroy(session_watch);
      g_source_unref(session_watch);
      session_watch = nullptr;
    }
    for (GstRTSPServer*& s : servers) {
      if (s) g_object_unref(s);
      s = nullptr;
    }
    if (sessions) g_object_unref(sessions);
    sessions = nullptr;
    if (loop) g_main_loop_unref(loop);
    loop = nullptr;
  }
};

namespace {

// Gives an accepted link to GStreamer, which makes its client on this thread and serves it on
// one of its client threads; a link GStreamer refuses ends here.
void HandOver(GstRTSPServer* server, int fd, const std::string& ip, int port, const TRTSPLinkPtr& link) {
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(fd, &error);
  if (!socket) {
    DebugPrintFmt("RTSP link from %s dropped: %s", ip.c_str(), error ? error->message : "unknown error");
    if (error) g_error_free(error);
    close(fd);
    link->Release();
    return;
  }
  t_handed_over = link;
  const gboolean served = gst_rtsp_server_transfer_connection(server, socket, ip.c_str(), port, nullptr);
  t_handed_over.reset();
  if (!served) link->Release();
}

gboolean QuitLoop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

GstRTSPServer* MakeServer(const std::shared_ptr<Core>& core, const TRTSPServerOptions& options, int32_t port,
                          GstRTSPAuth* auth, GstRTSPThreadPool* threads, GstRTSPSessionPool* sessions,
                          TRTSPLinkGate& gate, int32_t* bound) {
  auto* server = static_cast<VqRtspServer*>(g_object_new(vq_rtsp_server_get_type(), nullptr));
  server->core = new std::shared_ptr<Core>(core);
  GstRTSPServer* base = GST_RTSP_SERVER(server);
  gst_rtsp_server_set_mount_points(base, core->mounts);
  gst_rtsp_server_set_auth(base, auth);
  gst_rtsp_server_set_thread_pool(base, threads);
  gst_rtsp_server_set_session_pool(base, sessions);
  try {
    // The gate accepts for GStreamer, which gets each link once it passed the gate's caps.
    *bound = gate.Listen(options.Address, port == kRTSPAnyPort ? 0 : port,
                         [base](int fd, const std::string& ip, int peer_port, const TRTSPLinkPtr& link) {
                           HandOver(base, fd, ip, peer_port, link);
                         });
  } catch (const std::exception& e) {
    DebugPrintFmt("RTSP server cannot listen on %s port %d: %s", options.Address.c_str(), port, e.what());
    g_object_unref(base);
    return nullptr;
  }
  return base;
}

}  // namespace

TRTSPStatus CreateRTSPServer(int32_t port, int32_t http_port, TRTSPServerEventHandler handler,
                             TRTSPServerHandle& server, const TRTSPServerOptions& options) {
  server.reset();
  const auto valid_port = [](int32_t p) { return p == kRTSPAnyPort || (p > 0 && p <= 65535); };
  if (!handler || !valid_port(port) || !(http_port == 0 || valid_port(http_port)) || options.ClientThreads < 1 ||
      options.MaxRequestBytes < 1024)
    return TRTSPStatus::InvalidArgument;
  EnsureGStreamer();

  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  core->options = options;
  core->throttle = std::make_unique<TRTSPAuthThrottle>(options.Auth);
  core->context = g_main_context_new();
  core->mounts = gst_rtsp_mount_points_new();
  auto* router = static_cast<VqRtspRouter*>(g_object_new(vq_rtsp_router_get_type(), nullptr));
  router->core = new std::weak_ptr<Core>(core);
  core->router = GST_RTSP_MEDIA_FACTORY(router);

  auto result = std::make_shared<TRTSPLibServer>();
  result->core = core;
  result->loop = g_main_loop_new(core->context, FALSE);
  result->sessions = gst_rtsp_session_pool_new();

  auto* auth = static_cast<VqRtspAuth*>(g_object_new(vq_rtsp_auth_get_type(), nullptr));
  auth->core = new std::shared_ptr<Core>(core);
  auto* pool = static_cast<VqRtspThreadPool*>(g_object_new(vq_rtsp_thread_pool_get_type(), nullptr));
  pool->core = new std::shared_ptr<Core>(core);
  GstRTSPThreadPool* threads = GST_RTSP_THREAD_POOL(pool);
  gst_rtsp_thread_pool_set_max_threads(threads, options.ClientThreads);

  result->gate = std::make_unique<TRTSPLinkGate>(options.Links);
  bool ok = (result->servers[0] = MakeServer(core, options, port, GST_RTSP_AUTH(auth), threads, result->sessions,
                                             *result->gate, &result->ports.Rtsp)) != nullptr;
  if (ok && http_port != 0) {
    ok = (result->servers[1] = MakeServer(core, options, http_port, GST_RTSP_AUTH(auth), threads, result->sessions,
                                          *result->gate, &result->ports.Http)) != nullptr;
  }
  g_object_unref(auth);
  g_object_unref(threads);
  if (!ok) {
    result->Teardown();
    result->state = TRTSPLibServer::State::Destroyed;
    return TRTSPStatus::CannotListen;
  }
  server = std::move(result);
  return TRTSPStatus::Ok;
}

TRTSPStatus StartRTSPServer(const TRTSPServerHandle& server) {
  if (!server) return TRTSPStatus::InvalidArgument;
  {
    std::lock_guard lock(server->mutex);
    if (server->state == TRTSPLibServer::State::Destroyed) return TRTSPStatus::Destroyed;
    if (server->state != TRTSPLibServer::State::Created) return TRTSPStatus::AlreadyServing;
    server->state = TRTSPLibServer::State::Serving;
    if (server->quit_requested) {
      server->state = TRTSPLibServer::State::Ended;
      server->changed.notify_all();
      return TRTSPStatus::Destroyed;
    }
  }
  GMainContext* context = server->core->context;
  g_main_context_push_thread_default(context);
  server->gate->Start();
  server->session_watch = gst_rtsp_session_pool_create_watch(server->sessions);
  g_source_attach(server->session_watch, context);
  g_main_loop_run(server->loop);
  {
    // The loop ended on a destroy's quit, which read the loop under this lock and handed the
    // quit over through GLib; taking the lock orders that read before the teardown frees the
    // loop, and a destroy from here on leaves the loop alone.
    std::lock_guard lock(server->mutex);
    server->quit_requested = true;
  }
  server->Teardown();
  g_main_context_pop_thread_default(context);
  std::lock_guard lock(server->mutex);
  server->state = TRTSPLibServer::State::Ended;
  server->changed.notify_all();
  return TRTSPStatus::Ok;
}

void DestroyRTSPServer(const TRTSPServerHandle& server) {
  if (!server) return;
  server->core->Stop();
  std::unique_lock lock(server->mutex);
  switch (server->state) {
    case TRTSPLibServer::State::Destroyed:
      return;
    case TRTSPLibServer::State::Created:
      server->quit_requested = true;
      server->Teardown();
      break;
    case TRTSPLibServer::State::Serving:
      if (!server->quit_requested) {
        server->quit_requested = true;
        // An idle call rather than g_main_loop_quit: a loop that has not begun to run yet would
        // miss a quit made before it.
        GSource* idle = g_idle_source_new();
        g_source_set_callback(idle, &QuitLoop, g_main_loop_ref(server->loop),
                              reinterpret_cast<GDestroyNotify>(&g_main_loop_unref));
        g_source_attach(idle, server->core->context);
        g_source_unref(idle);
      }
      server->changed.wait(lock, [&] { return server->state == TRTSPLibServer::State::Ended; });
      break;
    case TRTSPLibServer::State::Ended:
      break;
  }
  server->state = TRTSPLibServer::State::Destroyed;
  lock.unlock();
  server->core->WaitForClientLoops();
  std::lock_guard core_lock(server->core->mutex);
  server->core->published.clear();
}

bool RTSPInEventHandler() noexcept { return t_in_handler; }

TRTSPServerPorts GetRTSPServerPorts(const TRTSPServerHandle& server) {
  return server ? server->ports : TRTSPServerPorts{};
}

TRTSPStatus CreateMediaSession(const TRTSPServerHandle& server, const char* media_name,
                               TRTSPMediaSessionHandle& media) {
  media.reset();
  if (!server || !media_name || !*media_name) return TRTSPStatus::InvalidArgument;
  {
    std::lock_guard lock(server->mutex);
    if (server->state == TRTSPLibServer::State::Destroyed) return TRTSPStatus::Destroyed;
  }
  auto result = std::make_shared<TRTSPLibMediaSession>();
  result->name = media_name;
  result->core = server->core;
  media = std::move(result);
  return TRTSPStatus::Ok;
}

TRTSPStatus AddH264SubSession(const TRTSPServerHandle& server, const TRTSPMediaSessionHandle& media,
                              const char* codec, TRTSPSubSessionHandle& sub_session) {
  sub_session.reset();
  if (!server || !media || !codec || std::string_view(codec) != "h264") return TRTSPStatus::InvalidArgument;
  if (media->sub) return TRTSPStatus::AlreadyAdded;
  auto sub = std::make_shared<TRTSPLibSubSession>();
  auto* factory = static_cast<VqRtspFactory*>(g_object_new(vq_rtsp_factory_get_type(), nullptr));
  factory->sub = new std::shared_ptr<TRTSPLibSubSession>(sub);
  factory->core = new std::weak_ptr<Core>(media->core);
  GstRTSPMediaFactory* base = GST_RTSP_MEDIA_FACTORY(factory);
  gst_rtsp_media_factory_set_launch(base, kLaunch);
  gst_rtsp_media_factory_set_shared(base, TRUE);
  gst_rtsp_media_factory_set_suspend_mode(base, GST_RTSP_SUSPEND_MODE_NONE);
  gst_rtsp_media_factory_set_transport_mode(base, GST_RTSP_TRANSPORT_MODE_PLAY);
  gst_rtsp_media_factory_set_protocols(base, GstRTSPLowerTrans(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
  media->factory = base;
  media->sub = sub;
  sub_session = std::move(sub);
  return TRTSPStatus::Ok;
}

TRTSPStatus AddMediaSession(const TRTSPServerHandle& server, const TRTSPMediaSessionHandle& media) {
  if (!server || !media || !media->factory) return TRTSPStatus::InvalidArgument;
  Core& core = *server->core;
  std::lock_guard lock(core.mutex);
  if (core.stopping) return TRTSPStatus::Destroyed;
  if (media->published) return TRTSPStatus::AlreadyAdded;
  if (core.published.count(media->name)) return TRTSPStatus::NameTaken;
  media->published = true;
  core.published[media->name] = media;
  return TRTSPStatus::Ok;
}

void BroadcastData(const TRTSPServerHandle& server, const TRTSPSubSessionHandle& sub_session, const uint8_t* nal,
                   int32_t length, const timeval& capture_time) {
  if (!sub_session || !nal || length <= 0) return;
  sub_session->Broadcast(nal, static_cast<size_t>(length));
}

void SetPlayerStartHandler(const TRTSPSubSessionHandle& sub_session, TRTSPPlayerStartHandler handler) {
  if (!sub_session) return;
  std::lock_guard lock(sub_session->mutex);
  if (!sub_session->closed) sub_session->on_player_start = std::move(handler);
}

void FailSubSession(const TRTSPServerHandle&, const TRTSPSubSessionHandle& sub_session) {
  if (sub_session) sub_session->FailAll();
}

void DestroyMediaSession(const TRTSPServerHandle& server, TRTSPMediaSessionHandle& media) {
  if (!media) return;
  if (std::shared_ptr<Core> core = media->core.lock()) {
    std::lock_guard lock(core->mutex);
    auto it = core->published.find(media->name);
    if (it != core->published.end() && it->second == media) core->published.erase(it);
  }
  media->published = false;
  if (media->sub) media->sub->Close();
  media.reset();
}

}  // namespace vq

#if defined(VQ_ADDRESS_SANITIZER)
// GLib allocates a buffer in its load-time constructor and keeps it for the life of the process
// where LeakSanitizer cannot see it. GLib is built without frame pointers, so the sanitizer's
// fast unwinder stops at GLib's allocator and that allocation cannot be told apart from others
// made by GLib: leaks whose stack ends inside GLib are excused. Our own objects, and the state
// the GStreamer objects hold on the C++ heap, are still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
#endif
