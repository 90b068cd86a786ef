#include "rtspserver/rtsp_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/devices/camera.h"
#include "client/devices/camera_manager.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "data/base_object.h"
#include "data/messages/comm_errors.h"
#include "data/messages/vq_exception.h"
#include "data/vq_data.h"
#include "rtspserver/rtsp_media_session.h"
#include "rtspserver/rtsp_server_errors.h"
#include "comm/tls/tls_socket.h"
#include "comm/transport/socket_errors.h"

namespace vq {
namespace {

constexpr uint64_t kCameraListRefreshIntervalMs = 30000;
constexpr uint64_t kLoginFailureLogIntervalMs = 60000;
constexpr size_t kLoggedNameBytes = 64;

}  // namespace

std::string RTSPSiteLoginFailureReason(const std::exception& e) {
  std::string remote_class;
  if (const auto* remote = dynamic_cast<const EVqRemoteVqException*>(&e)) remote_class = remote->RemoteClassName();
  if (const auto* remote = dynamic_cast<const EVqRemoteException*>(&e)) remote_class = remote->RemoteClassName();
  if (dynamic_cast<const EVqCommLoginFailed*>(&e) || remote_class == "EVqCommLoginFailed") {
    return "the site refused the built-in gateway user (its password is not the site's: give the gateway the "
           "site's builtin-gateway-user file)";
  }
  if (dynamic_cast<const EVqCommSSLConnectionRequired*>(&e)) {
    return "the site requires TLS, which the gateway's [TLS] Level does not offer";
  }
  const auto* with_cause = dynamic_cast<const EVqCommConnectFailedCause*>(&e);
  const bool tls_cause = with_cause && (with_cause->Cause().find("SSL") != std::string::npos ||
                                        with_cause->Cause().find("TLS") != std::string::npos);
  if (tls_cause || dynamic_cast<const EVqSSLSocketException*>(&e) ||
      dynamic_cast<const EVqCommSSLCertificateError*>(&e)) {
    return "TLS with the site failed (the site refused the gateway's certificate, or the gateway the site's)";
  }
  if (dynamic_cast<const EVqCommTimeout*>(&e) || dynamic_cast<const EVqCommNotConnected*>(&e) ||
      dynamic_cast<const EVqCommConnectFailed*>(&e) || dynamic_cast<const EIdException*>(&e)) {
    return "no answer from the site's servers";
  }
  return "an error";
}

namespace {

class TVqRTSPServer final : public IVqRTSPServer {
 public:
  explicit TVqRTSPServer(TVqRTSPServerParams params) : params_(std::move(params)) {
    if (!params_.Login) throw EVqRTSPServer("The RTSP server needs a site login.");
  }
  ~TVqRTSPServer() override { Stop(); }

  bool IsConfigurationValid() const override {
    std::lock_guard lock(state_mutex_);
    return config_.IsValid();
  }

  void LoadConfiguration(const std::string& ini_filename) override {
    std::lock_guard lock(state_mutex_);
    LoadRTSPServerConfig(ini_filename, config_);
  }

  TVqRTSPServerConfig Configuration() const override {
    std::lock_guard lock(state_mutex_);
    return config_;
  }

  TRTSPServerPorts Ports() const override {
    std::lock_guard lock(state_mutex_);
    return GetRTSPServerPorts(library_);
  }

  void Start() override {
    std::lock_guard lock(state_mutex_);
    if (thread_.joinable()) return;
    terminated_ = false;
    {
      std::lock_guard login_lock(login_mutex_);
      login_stopped_ = false;
    }
    login_thread_ = std::thread([this] { LoginLoop(); });
    thread_ = std::thread([this] { Execute(); });
  }

  void Stop() override {
    {
      // Marked before the library server goes, so a pass that begins now creates none.
      std::lock_guard lock(state_mutex_);
      terminated_ = true;
      wake_.notify_all();
    }
    {
      // Events waiting for a login give up now: the library waits for its handlers to return.
      std::lock_guard lock(login_mutex_);
      login_stopped_ = true;
      login_cv_.notify_all();
    }
    DestroyServer();
    std::thread thread;
    {
      std::lock_guard lock(state_mutex_);
      thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
    // No event runs now; a login under way ends before the login thread does.
    std::thread login_thread;
    {
      std::lock_guard lock(state_mutex_);
      login_thread.swap(login_thread_);
    }
    if (login_thread.joinable()) login_thread.join();
    ReleaseSessions();
    IVqRTSPCameraStreamsPtr streams;
    IVqRTSPSiteClientPtr client;
    std::vector<IVqRTSPSiteClientPtr> dropped;
    {
      std::lock_guard lock(login_mutex_);
      streams.swap(streams_);
      client.swap(client_);
      dropped.swap(dropped_);
    }
    streams.reset();
    if (client) client->Disconnect();
    for (const IVqRTSPSiteClientPtr& old : dropped) old->Disconnect();
  }

  void ReleaseClient(const IVqRTSPSiteClientPtr& client) override {
    if (!client) return;
    {
      std::lock_guard lock(login_mutex_);
      if (client_ == client) client_.reset();
    }
    client->Disconnect();
  }

 private:
  void Log(const char* message) { DebugPrintFmt("[RTSPServer] %s", message); }

  void LogV(const char* source, const char* format, va_list args) {
    char text[2048];
    vsnprintf(text, sizeof(text), format, args);
    if (source && *source) DebugPrintFmt("[RTSPServer.%s] %s", source, text);
    else DebugPrintFmt("[RTSPServer] %s", text);
  }

  void Logf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    LogV("", format, args);
    va_end(args);
  }

  // Players choose their user and stream names: a log line holds a bounded part of them.
  static std::string LogName(const char* name) { return LogTextPrefix(name, kLoggedNameBytes); }

  // --- server thread

  void Execute() {
    for (;;) {
      RunServer();
      std::unique_lock lock(state_mutex_);
      if (terminated_) return;
      Clock().WaitFor(wake_, lock, static_cast<uint64_t>(params_.RestartDelayMs), [&] { return terminated_; });
      if (terminated_) return;
    }
  }

  void RunServer() {
    DestroyServer();
    // The sessions of an ended library server cannot be reached through a new one, and its
    // players are gone: they are released before the next.
    ReleaseSessions();
    TRTSPServerHandle server;
    try {
      TVqRTSPServerConfig config;
      {
        std::lock_guard lock(state_mutex_);
        if (terminated_) return;
        config = config_;
      }
      const int32_t port = params_.AnyPorts ? kRTSPAnyPort : config.Port;
      const int32_t http_port = config.HttpPort <= 0 ? 0 : (params_.AnyPorts ? kRTSPAnyPort : config.HttpPort);
      const TRTSPStatus created = CreateRTSPServer(
          port, http_port, [this](TRTSPServerEvent& event) { return OnServerEvent(event); }, server,
          params_.Library);
      if (created != TRTSPStatus::Ok) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "[RTSPServer] Cannot create the RTSP server on port %d (HTTP port %d): %s; tried again in %d ms",
                      config.Port, config.HttpPort,
                      created == TRTSPStatus::CannotListen
                          ? "a port is taken or cannot be bound"
                          : ("status " + std::to_string(static_cast<int>(created))).c_str(),
                      static_cast<int>(params_.RestartDelayMs));
        // The journal shows the first refusal; the retries that follow are the log's.
        if (!port_refusal_told_ && params_.TellOperator) {
          params_.TellOperator(std::string(text) + " (said once: the retries are in the log)");
        } else {
          DebugPrint(text);
        }
        port_refusal_told_ = true;
        return;
      }
      {
        std::lock_guard lock(state_mutex_);
        if (terminated_) {
          DestroyRTSPServer(server);
          return;
        }
        library_ = server;
      }
      // Written here, where the ports listen: a port another program holds fails above.
      const TRTSPServerPorts ports = GetRTSPServerPorts(server);
      Logf("RTSP server started (port %d, HTTP port %d, re-encoding at %lld bit/s)", ports.Rtsp, ports.Http,
           static_cast<long long>(config.TranscodeBitRate()));
      StartRTSPServer(server);
    } catch (const std::exception& e) {
      DebugPrintException(e);
    }
  }

  void DestroyServer() {
    TRTSPServerHandle server;
    {
      std::lock_guard lock(state_mutex_);
      server.swap(library_);
    }
    if (server) DestroyRTSPServer(server);
  }

  void ReleaseSessions() {
    std::map<TGUID, std::unique_ptr<TRTSPMediaSession>> sessions;
    {
      std::lock_guard lock(sessions_mutex_);
      sessions.swap(sessions_);
    }
    for (auto& [camera, session] : sessions) session->Stop();
    sessions.clear();
  }

  TRTSPServerHandle Library() {
    std::lock_guard lock(state_mutex_);
    return library_;
  }

  // --- events

  bool OnServerEvent(TRTSPServerEvent& event) {
    try {
      switch (event.EventType) {
        case TRTSPEventType::Connect:
          return ConnectAndStartMonitoring(event);
        case TRTSPEventType::Disconnect:
          return StopMonitoringAndDisconnect(event);
        case TRTSPEventType::PasswordRequest:
          return RequestPassword(event);
      }
    } catch (const std::exception& e) {
      Log("Handler exception.");
      DebugPrintException(e);
      event.RefusalStatus = 503;
    }
    return false;
  }

  // The server's login. None there: the login thread is asked for one, and the player's thread
  // waits for it at most as long as for a site call; a login that fails or takes longer
  // refuses this player (503), and the next event asks again. A login is a connect, a join and
  // the managers' first loads: it never runs on a player's thread, where it would hold up
  // every other player served there.
  IVqRTSPSiteClientPtr AuthenticateAndConnect() {
    std::unique_lock lock(login_mutex_);
    if (client_) return client_;
    if (login_stopped_) return nullptr;
    const uint64_t seen = login_attempts_;
    login_wanted_ = true;
    login_cv_.notify_all();
    const uint64_t wait_ms = static_cast<uint64_t>(std::max(params_.SiteCallTimeoutSeconds, 1)) * 1000;
    Clock().WaitFor(login_cv_, lock, wait_ms,
                    [&] { return client_ != nullptr || login_attempts_ != seen || login_stopped_; });
    if (!client_ && login_attempts_ == seen && !login_stopped_) Log("The site login is still under way.");
    return client_;
  }

  // The login thread: logs in when an event asks and no login is there, one login at a time,
  // and logs out the logins that events dropped.
  void LoginLoop() {
    std::unique_lock lock(login_mutex_);
    for (;;) {
      login_cv_.wait(lock, [&] { return login_stopped_ || !dropped_.empty() || (login_wanted_ && !client_); });
      if (login_stopped_) return;
      if (!dropped_.empty()) {
        std::vector<IVqRTSPSiteClientPtr> dropped;
        dropped.swap(dropped_);
        lock.unlock();
        for (const IVqRTSPSiteClientPtr& old : dropped) old->Disconnect();
        dropped.clear();
        lock.lock();
        continue;
      }
      login_wanted_ = false;
      lock.unlock();
      IVqRTSPSiteClientPtr client = LogIn();
      // The camera streams belong to a login: a new one gets new streams.
      IVqRTSPCameraStreamsPtr fresh;
      if (client && params_.CameraStreams) {
        try {
          fresh = params_.CameraStreams(client, TranscodeBitRate());
        } catch (const std::exception& e) {
          DebugPrintException("Cannot make the camera streams", e);
        }
      }
      IVqRTSPCameraStreamsPtr replaced;
      lock.lock();
      if (client) {
        client_ = client;
        if (params_.CameraStreams) {
          replaced = std::move(streams_);
          streams_ = fresh;
        }
        // A new login's camera manager has no list yet: its first missing camera may refresh it.
        refreshed_ = false;
      }
      if (replaced) {
        // The sessions of the old login go on with the new one's streams.
        lock.unlock();
        ResubscribeSessions(fresh);
        replaced.reset();
        lock.lock();
      }
      ++login_attempts_;
      login_cv_.notify_all();
    }
  }

  IVqRTSPSiteClientPtr LogIn() {
    try {
      if (IVqRTSPSiteClientPtr client = params_.Login->Login()) {
        last_login_failure_ms_.reset();
        return client;
      }
      Log("Authentication failed!");
      LogLoginFailure("the login gave no site connection", "");
    } catch (const std::exception& e) {
      Log("Authentication failed!");
      DebugPrintException(e);
      std::string detail = ClassNameOf(e) + ": " + OneLine(e.what());
      if (const auto* failed = dynamic_cast<const EVqCommConnectFailedCause*>(&e)) {
        detail += " " + OneLine(failed->Cause());
      }
      LogLoginFailure(RTSPSiteLoginFailureReason(e), detail);
    }
    return nullptr;
  }

  static std::string OneLine(std::string text) {
    for (char& c : text) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    return LogTextPrefix(text.c_str(), 300);
  }

  // Every refused player asks for a login again: the reason is written once a minute at most
  // (each first failure after a login that worked at once), the failures between counted.
  void LogLoginFailure(const std::string& reason, const std::string& detail) {
    const uint64_t now = Clock().TickMs();
    if (last_login_failure_ms_ && now - *last_login_failure_ms_ < kLoginFailureLogIntervalMs) {
      ++unlogged_login_failures_;
      return;
    }
    std::string line = "[RTSPServer] The RTSP server's site login failed: " + reason;
    if (!detail.empty()) line += " (" + detail + ")";
    if (unlogged_login_failures_ > 0) {
      line += "; " + std::to_string(unlogged_login_failures_) + " more failed since the last line";
    }
    line += "; players get 503 until it works";
    unlogged_login_failures_ = 0;
    last_login_failure_ms_ = now;
    DebugPrint(line);
  }

  void ResubscribeSessions(const IVqRTSPCameraStreamsPtr& streams) {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [camera, session] : sessions_) session->Resubscribe(streams);
  }

  int32_t TranscodeBitRate() const {
    return static_cast<int32_t>(std::clamp<int64_t>(Configuration().TranscodeBitRate(), 0, INT32_MAX));
  }

  // The login thread logs it out: a logout waits on the site too.
  void DropClient(const IVqRTSPSiteClientPtr& client) {
    std::lock_guard lock(login_mutex_);
    if (client_ == client) client_.reset();
    dropped_.push_back(client);
    login_cv_.notify_all();
  }

  IVqRTSPCameraStreamsPtr Streams() {
    std::lock_guard lock(login_mutex_);
    return streams_;
  }

  bool RequestPassword(TRTSPServerEvent& event) {
    Logf("Query RTSP user from server. Login: %s; Suffix: %s", LogName(event.UserName).c_str(),
         LogName(event.SessionName).c_str());
    IVqDataPtr reply;
    // A login whose site is gone (a server that came back under another ID takes no call of
    // it) is dropped and made anew at once, so this player is not refused for it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      IVqRTSPSiteClientPtr client = AuthenticateAndConnect();
      if (!client) {
        event.RefusalStatus = 503;
        return false;
      }
      const TSiteCallResult result = QueryRTSPUser(client, event);
      if (result.Reply || !result.LoginGone) {
        reply = result.Reply;
        break;
      }
      Log("The site login no longer reaches the site: it is dropped and made anew.");
      DropClient(client);
    }
    bool ok = false;
    if (reply && reply->ReadBoolean("Valid", false)) {
      std::string password = reply->ReadText("Password");
      const size_t needed = password.size() + 1;
      if (event.PasswordBuffer && event.PasswordBufferSize > 0 && needed <= static_cast<size_t>(event.PasswordBufferSize)) {
        std::memcpy(event.PasswordBuffer, password.c_str(), needed);
        ok = true;
      } else {
        if (event.PasswordBuffer && event.PasswordBufferSize > 0) event.PasswordBuffer[0] = '\0';
        Log("Failed to copy password!");
      }
      std::fill(password.begin(), password.end(), '\0');
      if (ok) event.CameraID = reply->ReadGUID("CameraID");
    }
    if (ok) {
      Logf("Query RTSP user success. CameraID: %s", GUIDToString(event.CameraID).c_str());
      return true;
    }
    LogQueryRTSPFailed(reply, event);
    return false;
  }

  static bool ReachesSite(const IVqRTSPSiteClientPtr& client) {
    IVqSiteConnectionPtr site = client->GetSiteConnection();
    return site && site->IsPrimaryServerConnected();
  }

  struct TSiteCallResult {
    IVqDataPtr Reply;
    bool LoginGone = false;  // the login has no site connection, or none of its servers answers
  };

  TSiteCallResult QueryRTSPUser(const IVqRTSPSiteClientPtr& client, const TRTSPServerEvent& event) {
    IVqDataPtr request = CreateVqData();
    request->WriteText("LoginName", event.UserName);
    request->WriteText("CameraSuffix", event.SessionName);
    try {
      if (IVqDataPtr reply = client->QueryRTSPUser(request, params_.SiteCallTimeoutSeconds)) return {reply};
      return {nullptr, client->GetSiteConnection() == nullptr};
    } catch (const std::exception& e) {
      DebugPrintException(e);
      return {nullptr, !ReachesSite(client)};
    }
  }

  void LogQueryRTSPFailed(const IVqDataPtr& reply, TRTSPServerEvent& event) {
    if (!reply) {
      Log("Query RTSP user fail! No response.");
      event.RefusalStatus = 503;
      return;
    }
    switch (reply->ReadEnumDef("Result", kRTSPUserQueryResultNames, uqrOk)) {
      case uqrUserNotFound:
        Logf("Query RTSP user fail! User not found. (%s)", LogName(event.UserName).c_str());
        break;
      case uqrCameraNotFound:
        Logf("Query RTSP user fail! Camera not found. (%s)", LogName(event.SessionName).c_str());
        event.RefusalStatus = 404;
        break;
      case uqrCameraDenied:
        Logf("Query RTSP user fail! Camera denied. (%s)", LogName(event.SessionName).c_str());
        break;
      case uqrCameraHasPrivacyMask:
        Logf("Query RTSP user fail! Camera has privacy mask. (%s)", LogName(event.SessionName).c_str());
        break;
      default:
        break;
    }
  }

  std::shared_ptr<TVqClientCameraManager> CameraManager(const IVqSiteConnectionPtr& site) {
    if (!site) return nullptr;
    try {
      return site->ManagerAs<TVqClientCameraManager>(TVqClientComponentOrder::CameraManager);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  std::string GetCameraName(const TGUID& camera_id) {
    IVqRTSPSiteClientPtr client;
    {
      std::lock_guard lock(login_mutex_);
      client = client_;
    }
    if (client) {
      if (auto cameras = CameraManager(client->GetSiteConnection())) {
        if (IVqCameraPtr camera = cameras->GetCamera(camera_id)) return camera->GetDisplayName();
      }
    }
    return GUIDToString(camera_id);
  }

  // The camera, refreshing the camera list when it is missing: at most one refresh per 30 s,
  // however many players ask. Players that find a refresh running wait for it and look again,
  // so the players of a new login are not refused while its first list is on its way.
  IVqCameraPtr FindCamera(const std::shared_ptr<TVqClientCameraManager>& cameras, const TGUID& camera_id) {
    if (IVqCameraPtr camera = cameras->GetCamera(camera_id)) return camera;
    std::lock_guard lock(refresh_mutex_);
    if (IVqCameraPtr camera = cameras->GetCamera(camera_id)) return camera;
    const uint64_t now = Clock().TickMs();
    if (refreshed_ && now - last_refresh_ < kCameraListRefreshIntervalMs) {
      Log("Camera not found.");
      return nullptr;
    }
    refreshed_ = true;
    last_refresh_ = now;
    Log("Camera not found. Try to refresh camera list...");
    IVqCameraPtr camera;
    try {
      cameras->RefreshCameraList();
      camera = cameras->GetCamera(camera_id);
    } catch (const std::exception& e) {
      DebugPrintException(e);
    }
    Log(camera ? "Camera found after refresh." : "Camera not found.");
    return camera;
  }

  bool ConnectAndStartMonitoring(TRTSPServerEvent& event) {
    const std::string client_id = GUIDToString(event.ClientID);
    Logf("Inbound RTSP connection. User: %s; Session: %s; ClientID: %s", LogName(event.UserName).c_str(),
         LogName(event.SessionName).c_str(), client_id.c_str());
    IVqRTSPSiteClientPtr client = AuthenticateAndConnect();
    if (client && !ReachesSite(client)) {
      // The player's password may have been known without the site: its login is renewed here.
      Log("The site login no longer reaches the site: it is dropped and made anew.");
      DropClient(client);
      client = AuthenticateAndConnect();
    }
    if (!client) {
      event.RefusalStatus = 503;
      return false;
    }
    auto cameras = CameraManager(client->GetSiteConnection());
    if (!cameras) {
      Log("Site connection not found.");
      DropClient(client);
      event.RefusalStatus = 503;
      return false;
    }
    IVqCameraPtr camera = FindCamera(cameras, event.CameraID);
    if (!camera) return false;
    // Media sessions are the cameras': a player is served the camera the site named for it,
    // whatever the stream name it used.
    const std::string media_name = GUIDToString(event.CameraID);
    const std::string camera_name = camera->GetDisplayName();
    Logf("[%s] Start creating session. (Camera name: %s)", LogName(event.SessionName).c_str(), camera_name.c_str());
    event.MediaName = media_name;
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(event.CameraID); it != sessions_.end()) {
      if (const int32_t status = it->second->FailureStatus(); status != 0) {
        Logf("[%s] Session has no video for its camera, refuse client.", LogName(event.SessionName).c_str());
        event.RefusalStatus = status;
        return false;
      }
      Logf("[%s] Session exsist, attach client.", LogName(event.SessionName).c_str());
      it->second->AddClient(event.ClientID);
      return true;
    }
    Logf("[%s] Session not exsist, try to create.", LogName(event.SessionName).c_str());
    auto session = std::make_unique<TRTSPMediaSession>(Library(), event.ClientID, event.CameraID, camera_name);
    if (!session->HasMediaSession()) {
      Logf("[%s] Cannot create session.", LogName(event.SessionName).c_str());
      event.RefusalStatus = 503;
      return false;
    }
    if (!session->AddH264SubSession()) {
      Logf("[%s] Cannot create H264 subsession.", LogName(event.SessionName).c_str());
      event.RefusalStatus = 503;
      return false;
    }
    if (!session->AddToServer()) {
      Logf("[%s] Cannot add session to server.", LogName(event.SessionName).c_str());
      event.RefusalStatus = 503;
      return false;
    }
    session->Start(Streams());
    sessions_.emplace(event.CameraID, std::move(session));
    Logf("[%s] Session created.", LogName(event.SessionName).c_str());
    return true;
  }

  bool StopMonitoringAndDisconnect(TRTSPServerEvent& event) {
    const std::string client_id = GUIDToString(event.ClientID);
    Logf("RTSP client disconnect. User: %s; Session: %s; ClientID: %s", LogName(event.UserName).c_str(),
         LogName(event.SessionName).c_str(), client_id.c_str());
    const std::string camera_name = GetCameraName(event.CameraID);
    Logf("[%s] Start destroying session. (Camera name: %s)", LogName(event.SessionName).c_str(), camera_name.c_str());
    std::unique_ptr<TRTSPMediaSession> ended;
    {
      std::lock_guard lock(sessions_mutex_);
      auto it = sessions_.find(event.CameraID);
      if (it == sessions_.end()) {
        Logf("[%s] Session not found.", LogName(event.SessionName).c_str());
        return true;
      }
      it->second->RemoveClient(event.ClientID);
      if (it->second->HasClients()) {
        Logf("[%s] Session has addition client(s), do not stop.", LogName(event.SessionName).c_str());
        return true;
      }
      Logf("[%s] Session has no more client, stop and remove.", LogName(event.SessionName).c_str());
      ended = std::move(it->second);
      sessions_.erase(it);
    }
    ended->Stop();
    Logf("[%s] Session stopped.", LogName(event.SessionName).c_str());
    ended.reset();
    Logf("[%s] Session destroyed.", LogName(event.SessionName).c_str());
    return true;
  }

  const TVqRTSPServerParams params_;

  mutable std::mutex state_mutex_;  // config_, library_, thread_, terminated_
  std::condition_variable wake_;
  TVqRTSPServerConfig config_;
  TRTSPServerHandle library_;
  std::thread thread_;
  bool terminated_ = false;

  std::thread login_thread_;  // under state_mutex_
  bool port_refusal_told_ = false;  // the server thread's own

  // The login thread's own: when the last failure was written, and the failures since.
  std::optional<uint64_t> last_login_failure_ms_;
  uint64_t unlogged_login_failures_ = 0;

  std::mutex login_mutex_;  // the login's state below; never held across a login or a logout
  std::condition_variable login_cv_;
  IVqRTSPSiteClientPtr client_;
  IVqRTSPCameraStreamsPtr streams_;
  std::vector<IVqRTSPSiteClientPtr> dropped_;  // for the login thread to log out
  bool login_wanted_ = false;
  bool login_stopped_ = true;  // until Start
  uint64_t login_attempts_ = 0;  // logins finished, made or failed

  std::mutex refresh_mutex_;  // held across a refresh of the camera list
  std::atomic<bool> refreshed_{false};
  uint64_t last_refresh_ = 0;

  std::mutex sessions_mutex_;
  std::map<TGUID, std::unique_ptr<TRTSPMediaSession>> sessions_;
};

}  // namespace

IVqRTSPServerPtr CreateGatewayRTSPServer(TVqRTSPServerParams params) {
  return std::make_shared<TVqRTSPServer>(std::move(params));
}

}  // namespace vq
