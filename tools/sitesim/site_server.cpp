/*
 * Builds one simulated site server out of its parts and takes it through starting and stopping.
 * Requests arriving on a session reach the request handler, which turns to the hooks set here for
 * procedures that need live state, such as events, video, cameras, alarms and playback. A start
 * loads fixtures, prepares TLS, registers the session managers and only then listens; a stop
 * undoes this in an order that cuts off stream writes before the links close. The stream output is
 * shared by the event and video sources and outlives each start, while the writer inside it is
 * replaced.
 */
#include "sitesim/site_server.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "data/vq_data.h"
#include "sitesim/activity_log.h"
#include "sitesim/alarm_groups_answers.h"
#include "sitesim/alarm_site.h"
#include "sitesim/site_errors.h"

namespace vq::tools {
namespace {

// Gives the communication manager a fixed host ID, so a server presents the ID that its join
// answers name, whichever machine it runs on.
class FixedHostID final : public IVqCommGetLocalHostID {
 public:
  explicit FixedHostID(const TGUID& id) : id_(id) {}
  TGUID GetLocalHostID() override { return id_; }

 private:
  TGUID id_;
};

// Checks a login against the gateway user first and the configured users second, so a failed
// gateway check is no refusal yet. The two take different credentials: the gateway check reads the
// hash and token, the other the plain text.
class UserCheck final : public IVqCommUserAuthentication {
 public:
  UserCheck(SiteUsers users, std::optional<TVqBuiltInCommunicationUser> gateway_user)
      : users_(std::move(users)), gateway_user_(std::move(gateway_user)) {}
  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress& peer, const std::string& login_name,
                       const TPasswordWithText& password, TGUID& user_id) override {
    std::optional<TGUID> id = CheckGatewayUser(login_name, password);
    if (!id) id = users_.Check(login_name, password.PlainText);
    std::string who(1, '"');  // appended piecewise: GCC 12 warns falsely on "literal" + string
    who += Printable(login_name);
    who += "\" from ";
    who += peer.ToString();
    if (!id) {
      Report("login refused: " + who);
      return TVqAuthenticationResult::arRefused;  // "Invalid username or password"
    }
    // Written on acceptance only; after a refusal the caller's `user_id` is left as it was.
    user_id = *id;
    return TVqAuthenticationResult::arAccepted;
  }

 private:
  // The built-in user logs in with its password as the hash and its token, no plain text.
  std::optional<TGUID> CheckGatewayUser(const std::string& login_name, const TPasswordWithText& password) const {
    TGUID id;
    // Without a configured gateway user, or for a name that is not built in, the login goes on to
    // the ordinary user check.
    if (!gateway_user_ || !TVqBuiltInCommunicationUsers::GetUserIDByLoginName(login_name, id)) return std::nullopt;
    const bool same_password = VerifyPassword("plain:" + gateway_user_->FPassword, password.Hash);
    const bool same_token = VerifyPassword("plain:" + gateway_user_->FToken, password.Token);
    // Both must match: a right password with a wrong token gives no ID here, nor does the reverse.
    if (!same_password || !same_token) return std::nullopt;
    return id;
  }

  const SiteUsers users_;
  std::optional<TVqBuiltInCommunicationUser> gateway_user_;
};

// Tells the operator who logged in and whether the link is encrypted; a login's end is
// reported once even if it were announced again.
class LoginReport final : public IVqLoginEvents {
 public:
  void OnLogin(const IVqLoginPtr& login) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      logged_in_.insert(login.get());
    }
    IVqConnectionPtr connection = login->GetConnection();
    const bool secure = connection && connection->GetIsSecure();
    const std::string peer = connection ? connection->GetPeerHost().NetworkAddress.ToString() : std::string("?");
    Report("logged in: \"" + Printable(login->GetLoginName()) + "\" from " + peer + (secure ? " over TLS" : " in plain"));
  }
  void OnLogout(const IVqLoginPtr& login) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      // Erasing finds nothing for a login already reported as ended, or one whose login was not
      // announced, and then no line is written. Erasing also keeps a later login at the same
      // address from being taken for this one.
      if (logged_in_.erase(login.get()) == 0) return;
    }
    Report("logged out: \"" + Printable(login->GetLoginName()) + "\"");
  }

 private:
  std::mutex lock_;
  std::set<const IVqLogin*> logged_in_;  // identity only; the logins are held by their connections
};

// The stream writer's sessions, each reported when it opens, as the site's other sessions are.
class ReportedStreamSessions final : public IVqSessionManager {
 public:
  explicit ReportedStreamSessions(IVqSessionManagerPtr writer) : writer_(std::move(writer)) {}
  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override {
    // The writer decides on the admission; this class adds only the report and passes the rest of
    // the admission through.
    TVqSessionAdmission admission = writer_->OnSessionConnecting(info, user_request);
    const std::string user = info.FLogin ? Printable(info.FLogin->GetLoginName()) : std::string("?");
    const std::string what = "opened Stream session of " + user + " from " + info.GetPeerHost().NetworkAddress.ToString();
    // The writer's own callback is moved into the new one and runs first, so the session is
    // reported after the writer has taken it. It may be empty, hence the test.
    admission.OnConnected = [inner = std::move(admission.OnConnected), what](const IVqSessionPtr& session) {
      if (inner) inner(session);
      Report(what);
    };
    return admission;
  }

 private:
  IVqSessionManagerPtr writer_;
};

}  // namespace

// Replaces the `extra` and `call` hooks and keeps the index, log and control it was given. It runs
// while the server is still being constructed, before the event and video sources exist, so the
// lambdas may only store `self` here; they use its members once requests arrive. In `call`, a null
// answer means that the procedure belongs to none of these parts.
SiteRequestHooks SiteServer::WithNotifications(SiteRequestHooks hooks, SiteServer* self) {
  hooks.extra = [self](const IVqRequestPtr& request) { return self->notify_->HandleRequest(request); };
  hooks.call = [self](const IVqRequestPtr& request, const std::string& component, const std::string& procedure,
                      const IVqDataPtr& arguments) -> IVqDataPtr {
    IVqSessionPtr session = request->GetSession();
    IVqLoginPtr login = session ? session->GetLogin() : nullptr;
    // A request without a session or login counts as a user with an empty name, which is what the
    // rights checks below receive.
    const std::string user = login ? login->GetLoginName() : std::string();
    // Event and video calls end here: even a null answer is returned at once, without trying the
    // branches below.
    if (component == "EventMonitoringManager") return self->events_->HandleCall(procedure, arguments, user);
    if (component == "VideoMonitoringManager") return self->video_->HandleCall(request, procedure, arguments);
    const std::shared_ptr<CameraSite>& cameras = self->options_.cameras;
    if (component == "CameraManager" && cameras && cameras->Count() > 0) {
      if (procedure == "GetCameraList") return cameras->BuildCameraList();
      const int camera = cameras->Find(arguments ? arguments->ReadGUID("CameraID") : TGUID{});
      // An unknown camera, or one without PTZ, does not match and falls through to the last
      // handler. A match is reported and answered with an empty document; no camera state changes.
      if (procedure == "SetPTZCommand" && camera >= 0 && cameras->Config(size_t(camera)).ptz) {
        Report("PTZ command for " + Printable(cameras->Config(size_t(camera)).name));
        return CreateVqData();
      }
      if (procedure == "GetImage" && camera >= 0) {
        // Each camera has one recording server at a time. With a camera recorded by server 1,
        // asking server 0 for its picture raises, and the caller receives the message as the error
        // answer.
        if (cameras->ServerOf(size_t(camera)) != self->options_.hooks.server_index) {
          throw EVqSite("Camera " + Printable(cameras->Config(size_t(camera)).name) + " is not recorded on this server.");
        }
        Report("picture of " + Printable(cameras->Config(size_t(camera)).name));
        return cameras->BuildSnapshot(size_t(camera));
      }
    }
    if (component == "AlarmManager") {
      // Alarm group procedures get the first try; a null answer from them passes the call on to
      // the alarm commands, whose answer is final.
      if (IVqDataPtr answer = AnswerAlarmGroupsCall(procedure, arguments)) return answer;
      return AnswerAlarmCommand(self->fixtures_, procedure, arguments, user);
    }
    // Tested before the recordings, because these answers come from the fixtures and must work on
    // a server that records nothing.
    if (component == "PlaybackManager" && (procedure == "GetEventsBeforeTime" || procedure == "GetEventsAfterTime")) {
      return AnswerEventsAroundTime(self->fixtures_, procedure == "GetEventsBeforeTime", arguments,
                                    self->options_.config.event_rights, user);
    }
    if (component == "PlaybackManager" && self->options_.recordings) {
      if (IVqDataPtr answer = AnswerPlaybackCall(*self->options_.recordings, self->options_.hooks.server_index,
                                                 self->options_.config.site_id, procedure, arguments)) {
        return answer;
      }
    }
    if (component == "EventQueryManager" && procedure == "GetRegisteredCommands") {
      return EventQuerySessions::RegisteredCommands();
    }
    return self->options_.config.rtsp.HandleCall(component, procedure, arguments);
  };
  return hooks;
}

// Members are initialised in the order of their declaration, not of this list: the stream output,
// created by its default initialiser, is ready before the event and video sources receive it.
// Without cameras the video source gets an empty camera site, so `video_` is not null and its
// calls need no check. The handler and the event queries are given `fixtures_` while it is still
// empty; Start fills it.
SiteServer::SiteServer(SiteServerOptions options)
    : options_(std::move(options)),
      handler_(fixtures_, [this] { return Identity(); }, WithNotifications(options_.hooks, this)),
      site_manager_(std::make_shared<SiteManagerSessions>(handler_)),
      events_(std::make_unique<EventSource>(streams_, options_.config.site_id, options_.config.event_rights)),
      video_(std::make_unique<VideoSource>(options_.cameras ? options_.cameras
                                                            : std::make_shared<CameraSite>(std::vector<CameraConfig>{},
                                                                                           [](int) { return TGUID{}; }, 1),
                                           options_.config.site_id, options_.hooks.server_index, streams_)),
      files_(std::make_shared<FileRepositorySessions>(options_.hooks.server_index, options_.hooks.log)),
      event_queries_(
          std::make_shared<EventQuerySessions>(fixtures_, options_.hooks.server_index, options_.config.event_rights)),
      login_events_(std::make_shared<LoginReport>()) {}

// Stopping first ends the links while the handler, sources and session managers they call into
// still exist.
SiteServer::~SiteServer() { Stop(); }

// Assembled anew at each call, so a rename or a newly bound port shows in the next answer. The
// port is 0 until the first successful start and keeps its last value while stopped.
SiteIdentity SiteServer::Identity() const {
  const SiteConfig& c = options_.config;
  SiteIdentity site;
  site.site_id = c.site_id;
  site.server_id = options_.server_id.IsNull() ? c.server_id : options_.server_id;
  {
    std::lock_guard<std::mutex> g(name_lock_);
    // A name set to the empty string still replaces the configured one; only an unset name falls
    // back.
    site.name = site_name_.value_or(c.name);
  }
  site.description = c.description;
  site.version2 = c.version2;
  site.host = c.host;
  site.port = Port();
  // Complete files at level "avoid" give enabled but not required; "require" gives both. With
  // "avoid" and no files, both are false.
  site.tls_enabled = options_.tls_level != csDisabled && options_.tls.Complete();
  site.tls_required = site.tls_enabled && options_.tls_level == csSSLRequired;
  if (options_.topology) site.servers = options_.topology();
  site.branch_id = c.branch.id;
  // Port 0 means that the site has no branch server to announce, though the branch ID is passed on
  // regardless.
  if (c.branch.port != 0) {
    site.branch_server = SiteServerEntry{c.branch.server_id, c.name + " Branch", c.branch.host, c.branch.port, "", 0, true};
  }
  return site;
}

void SiteServer::SetSiteName(const std::string& name) {
  std::lock_guard<std::mutex> g(name_lock_);
  site_name_ = name;
}

// Start and Stop use `communication_` as the mark of a started server and take no lock, so callers
// must not run them at the same time.
void SiteServer::Start() {
  if (communication_) throw std::runtime_error("the site server is already started");
  if (!options_.config.fixtures_dir.empty()) {
    fixtures_.LoadFolder(options_.config.fixtures_dir);
    // Answers of this server alone, over the site's own: <fixtures>/server<index>/.
    const std::string own = options_.config.fixtures_dir + "/server" + std::to_string(options_.hooks.server_index);
    if (std::filesystem::is_directory(own)) fixtures_.LoadFolder(own);
    files_->LoadFolder(options_.config.fixtures_dir);
  }

  IVqCommunicationPtr communication =
      CreateCommunication(std::make_shared<FixedHostID>(Identity().server_id),
                          std::make_shared<UserCheck>(options_.config.users, options_.config.gateway_user), false);
  try {
    ConfigureTls(*communication, options_.tls, options_.tls_level);
    communication->RegisterSessionManager("SiteManager", site_manager_);
    IVqStreamWriterControlPtr writer = CreateStreamWriter(communication);
    writer->Start();
    if (auto manager = std::dynamic_pointer_cast<IVqSessionManager>(writer)) {
      communication->RegisterSessionManager("Stream", std::make_shared<ReportedStreamSessions>(manager));
    }
    streams_->Set(writer);
    communication->RegisterSessionManager("ClientNotifyMgr", notify_);
    communication->RegisterSessionManager("FileRepository", files_);
    communication->RegisterSessionManager("EventQueryManager", event_queries_);
    if (options_.recordings) {
      communication->RegisterSessionManager(
          "PlaybackManager",
          std::make_shared<PlaybackSessions>(options_.recordings, options_.hooks.server_index, options_.hooks.log));
    }
    communication->RegisterLoginEvents(login_events_);
    // Listening comes last, so the first client already finds TLS, every session manager and the
    // stream writer in place.
    communication->StartServer(options_.port, options_.bind_address);
  } catch (...) {
    // There is a writer to stop only if the failure came after it was put into the stream output.
    // `communication_` is still null and a held port stays held, so Start can be tried again.
    if (IVqStreamWriterControlPtr writer = streams_->Get()) writer->Stop();
    streams_->Set(nullptr);
    communication->Shutdown();
    throw;
  }
  port_ = communication->GetTCPPort();
  // With a configured port of 0 the system picks a free one, say 50000; storing it makes the next
  // start ask for 50000 instead of another free port.
  options_.port = port_;  // a restart listens where the site announced this server
  communication_ = std::move(communication);
  port_hold_.Release();  // the listener holds the port now
  running_ = true;
}

void SiteServer::Stop() {
  if (!communication_) return;
  running_ = false;
  video_->Clear();
  IVqStreamWriterControlPtr writer = streams_->Get();
  // Emptied before the writer stops, so events and frames arriving from now on find no writer
  // rather than a stopped one.
  streams_->Set(nullptr);
  if (writer) writer->Stop();
  communication_->Shutdown();
  communication_.reset();
  // Held until the next start, so that it finds its port free to listen on again.
  std::string error;
  // Failing to hold the port is only reported: the server counts as stopped, and the next start
  // tries to listen all the same.
  if (!port_hold_.Take(options_.bind_address, port_, error)) {
    Report("port " + std::to_string(port_) + " cannot be held while stopped: " + error);
  }
}

}  // namespace vq::tools
